#include "payload_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fnmatch.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "gzip_header.h"
#include "port/gport_filetime.h"
#include "source_file.h"
#include "stored_gzip.h"

namespace {

constexpr uint64_t PAYLOAD_LIMIT = 0x80000000ull;  // readers compare the size as signed 32-bit
constexpr size_t CHUNK = 1 << 16;
constexpr uint32_t ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t ATTRIBUTE_ARCHIVE = 0x20;

// A member source: a file on disk (read through the tree's shared
// descriptors) or bytes in memory, read in chunks up to the scanned size.
class SOURCE {
public:
    SOURCE(const PACK_FILE& file, SOURCE_FILES* files = nullptr, size_t index = 0)
        : m_file(file), m_files(files), m_index(index)
    {
    }
    ~SOURCE()
    {
        if (m_fd >= 0)
            m_files->Release(m_index);
    }
    bool Open(std::string* error)
    {
        m_at = 0;
        m_error = error;
        if (m_file.sourcePath.empty() || m_fd >= 0)
            return true;
        m_fd = m_files->Acquire(m_index, error);
        return m_fd >= 0;
    }
    // Returns the bytes read; 0 at the end; -1 on an error (its message
    // already given).
    long Read(unsigned char* buffer, size_t size)
    {
        if (m_fd < 0) {
            size_t n = size_t(std::min<uint64_t>(size, m_file.content.size() - m_at));
            memcpy(buffer, m_file.content.data() + size_t(m_at), n);
            m_at += n;
            return long(n);
        }
        const size_t n = size_t(std::min<uint64_t>(size, m_file.size - m_at));
        if (n && !SOURCE_FILES::ReadExactly(m_fd, m_file, m_at, reinterpret_cast<char*>(buffer), n, m_error))
            return -1;
        m_at += n;
        return long(n);
    }

private:
    const PACK_FILE& m_file;
    SOURCE_FILES* m_files;
    size_t m_index;
    int m_fd = -1;
    uint64_t m_at = 0;
    std::string* m_error = nullptr;
};

// Where gzip output goes: memory, a spill file, or the payload itself.
using SINK = std::function<bool(const void*, size_t)>;

// Writes source as one gzip stream with the build's header into sink.
bool GzipStream(SOURCE& source, int level, const std::string& header, const SINK& sink, uint64_t* rawSize,
                std::string* error)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = "cannot start deflate";
        return false;
    }
    std::unique_ptr<unsigned char[]> in(new unsigned char[CHUNK]), out(new unsigned char[CHUNK]);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    bool ok = sink(header.data(), header.size());
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        long n = source.Read(in.get(), CHUNK);
        if (n < 0) {
            ok = false;
            break;
        }
        crc = crc32(crc, in.get(), uInt(n));
        total += uint64_t(n);
        z.next_in = in.get();
        z.avail_in = uInt(n);
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.get();
            z.avail_out = CHUNK;
            deflate(&z, flush);
            ok = sink(out.get(), CHUNK - z.avail_out);
        } while (ok && z.avail_out == 0);
    }
    deflateEnd(&z);
    uint8_t trailer[8];
    PutU32(trailer, uint32_t(crc));
    PutU32(trailer + 4, uint32_t(total));
    ok = ok && sink(trailer, sizeof trailer);
    *rawSize = total;
    return ok;
}

// Writes the payload from the stream's position at the start on (an
// installer file has the stub before it); offsets are the payload's own.
class WRITER {
public:
    WRITER(FILE* out, std::string* error, uint64_t limit = PAYLOAD_LIMIT, bool writeBack = false)
        : m_out(out), m_error(error), m_limit(limit), m_writeBack(writeBack)
    {
        const off_t at = ftello(out);
        m_base = at > 0 ? uint64_t(at) : 0;
    }

    uint64_t Offset() const { return m_offset; }

    bool Put(const void* data, size_t size)
    {
        if (m_offset + size >= m_limit) {
            *m_error = "the payload would reach the 2 GiB limit";
            m_limitReached = true;
            return false;
        }
        if (size && fwrite(data, 1, size, m_out) != size) {
            *m_error = std::string("cannot write the payload: ") + strerror(errno);
            return false;
        }
        m_offset += size;
        m_end = std::max(m_end, m_offset);
        if (m_writeBack && m_offset - m_sent >= WRITE_BACK_STEP)
            StartWriteBack();
        return true;
    }
    bool LimitReached() const { return m_limitReached; }
    // Goes back to an earlier offset (a member that is stored after all):
    // what follows is written over the abandoned bytes.
    bool Rewind(uint64_t offset)
    {
        if (fflush(m_out) != 0 || fseeko(m_out, off_t(m_base + offset), SEEK_SET) != 0) {
            *m_error = std::string("cannot write the payload: ") + strerror(errno);
            return false;
        }
        m_offset = offset;
        m_sent = std::min(m_sent, offset);
        m_limitReached = false;
        return true;
    }
    // Cuts off abandoned bytes beyond the end (a memory stream ends at the
    // position by itself).
    bool Finish()
    {
        if (fflush(m_out) != 0) {
            *m_error = std::string("cannot finish the payload: ") + strerror(errno);
            return false;
        }
        const int fd = fileno(m_out);
        if (m_end > m_offset && fd >= 0 && ftruncate(fd, off_t(m_base + m_offset)) != 0) {
            *m_error = std::string("cannot finish the payload: ") + strerror(errno);
            return false;
        }
        return true;
    }
    bool PutU32(uint32_t value)
    {
        uint8_t bytes[4];
        ::PutU32(bytes, value);
        return Put(bytes, 4);
    }
    SINK Sink()
    {
        return [this](const void* data, size_t size) { return Put(data, size); };
    }
    // A member kept as it is, as a gzip stream of stored blocks, so that
    // its CRC-32 and length guard it like any other member.  A block is
    // written once the next read tells whether it is the last.
    bool PutStored(SOURCE& source, uint64_t* rawSize, const std::string& gzipHeader)
    {
        std::unique_ptr<unsigned char[]> in(new unsigned char[2 * STORED_BLOCK_LIMIT]);
        unsigned char* blocks[2] = {in.get(), in.get() + STORED_BLOCK_LIMIT};
        *rawSize = 0;
        uLong crc = crc32(0, nullptr, 0);
        if (!Put(gzipHeader.data(), gzipHeader.size()))
            return false;
        long have = ReadBlock(source, blocks[0]);
        for (int at = 0; have >= 0; at ^= 1) {
            const long next = have == long(STORED_BLOCK_LIMIT) ? ReadBlock(source, blocks[at ^ 1]) : 0;
            if (next < 0)
                return false;
            uint8_t header[STORED_BLOCK_HEADER_SIZE];
            PutStoredBlockHeader(header, uint32_t(have), next == 0);
            if (!Put(header, sizeof header) || !Put(blocks[at], size_t(have)))
                return false;
            crc = crc32(crc, blocks[at], uInt(have));
            *rawSize += uint64_t(have);
            if (next == 0)
                break;
            have = next;
        }
        if (have < 0)
            return false;
        uint8_t trailer[GZIP_TRAILER_SIZE];
        ::PutU32(trailer, uint32_t(crc));
        ::PutU32(trailer + 4, uint32_t(*rawSize));
        return Put(trailer, sizeof trailer);
    }

private:
    // Fills a whole stored block unless the source ends first; the bytes
    // read, or -1.
    long ReadBlock(SOURCE& source, unsigned char* block)
    {
        long have = 0;
        while (have < long(STORED_BLOCK_LIMIT)) {
            const long n = source.Read(block + have, STORED_BLOCK_LIMIT - size_t(have));
            if (n < 0)
                return -1;  // the source gave its message
            if (n == 0)
                break;
            have += n;
        }
        return have;
    }

    // The file is the installer, flushed to disk when it is complete: its
    // pages are handed to the disk as they fill, while the members are
    // still being deflated, so that final flush has little left to wait for.
    static constexpr uint64_t WRITE_BACK_STEP = 4u << 20;
    void StartWriteBack()
    {
        const int fd = fileno(m_out);
        if (fd < 0 || fflush(m_out) != 0)
            return;  // a failed flush shows again at the next write or at the end
        sync_file_range(fd, off_t(m_base + m_sent), off_t(m_offset - m_sent), SYNC_FILE_RANGE_WRITE);
        m_sent = m_offset;
    }

    FILE* m_out;
    std::string* m_error;
    uint64_t m_limit;
    bool m_writeBack;
    uint64_t m_base = 0;
    uint64_t m_sent = 0;  // payload bytes handed to the disk so far
    uint64_t m_offset = 0;
    uint64_t m_end = 0;
    bool m_limitReached = false;
};

bool PutGzipOfBytes(WRITER& writer, const std::string& bytes, int level, const std::string& header, std::string* error)
{
    PACK_FILE holder;
    holder.content = bytes;
    SOURCE source(holder);
    uint64_t raw = 0;
    return source.Open(error) && GzipStream(source, level, header, writer.Sink(), &raw, error);
}

// Members are deflated in blocks of this size, each on its own thread with
// the 32 KiB before it as its dictionary, and joined into one gzip stream
// as pigz does: every block but the last ends with a sync flush (byte
// aligned, no final bit).  A block depends only on the input, so the
// stream is the same whatever the thread count.
constexpr uint64_t BLOCK_SIZE = 1u << 20;
constexpr size_t DICTIONARY_SIZE = 32768;

// One block of one member, deflated ahead of the writer.
struct BLOCK {
    size_t file = 0;
    uint64_t offset = 0;  // in the member's bytes
    uint64_t size = 0;
    bool last = false;
    bool done = false;
    bool failed = false;
    bool stored = false;  // a member's only block that deflate does not make smaller
    std::string error;
    std::string deflated;  // or, when stored, the member's bytes as read
    uint64_t raw = 0;
    uint32_t crc = 0;
};

// Reads a member's bytes [offset, offset + size) from its shared
// descriptor (or its content in memory); a file that ends early has
// changed since it was scanned.
bool ReadRange(SOURCE_FILES& files, size_t index, const PACK_FILE& file, uint64_t offset, uint64_t size,
               std::string* bytes, std::string* error)
{
    if (file.sourcePath.empty()) {
        if (offset + size > file.content.size()) {
            *error = "a member changed while it was packed";
            return false;
        }
        bytes->assign(file.content, size_t(offset), size_t(size));
        return true;
    }
    const int fd = files.Acquire(index, error);
    if (fd < 0)
        return false;
    bytes->resize(size_t(size));
    return SOURCE_FILES::ReadExactly(fd, file, offset, &(*bytes)[0], size, error);
}

// A deflate state per worker, reset for every block.
class DEFLATER {
public:
    explicit DEFLATER(int level)
    {
        memset(&m_z, 0, sizeof m_z);
        m_ready = deflateInit2(&m_z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DEFLATER()
    {
        if (m_ready)
            deflateEnd(&m_z);
    }
    void Run(SOURCE_FILES& files, const PACK_FILE& file, BLOCK* block)
    {
        // The input buffers live as long as the worker: no heap traffic per block.
        std::string& input = m_input;
        std::string& dictionary = m_dictionary;
        dictionary.clear();
        const bool single = block->offset == 0 && block->last;
        if (!m_ready) {
            block->error = "cannot start deflate";
            block->failed = true;
            return;
        }
        const bool read = ReadRange(files, block->file, file, block->offset, block->size, &input, &block->error) &&
                          (!block->offset || ReadRange(files, block->file, file, block->offset - DICTIONARY_SIZE,
                                                       DICTIONARY_SIZE, &dictionary, &block->error));
        files.Release(block->file);
        if (!read) {
            block->failed = true;
            return;
        }
        deflateReset(&m_z);
        if (!dictionary.empty())
            deflateSetDictionary(&m_z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
        block->raw = input.size();
        block->crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(input.data()), uInt(input.size())));
        // Deflated into the worker's own buffer, then copied at its size:
        // the block holds no more than it needs until the writer takes it.
        std::string& output = m_output;
        output.resize(std::max<size_t>(output.size(), deflateBound(&m_z, uLong(input.size())) + 16));
        m_z.next_in = reinterpret_cast<Bytef*>(&input[0]);
        m_z.avail_in = uInt(input.size());
        size_t have = 0;
        const int flush = block->last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            m_z.next_out = reinterpret_cast<Bytef*>(&output[have]);
            m_z.avail_out = uInt(output.size() - have);
            const int status = deflate(&m_z, flush);
            have = output.size() - m_z.avail_out;
            if (status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && m_z.avail_out != 0 && m_z.avail_in == 0))
                break;
            if (status != Z_OK && status != Z_BUF_ERROR) {
                block->error = "deflate failed";
                block->failed = true;
                return;
            }
            output.resize(output.size() * 2);
        }
        // A whole member whose gzip stream would not be smaller is kept as
        // read: the writer stores it without opening the file again.
        if (single && sizeof GZIP_HEADER + have + 8 >= StoredGzipSize(input.size())) {
            block->stored = true;
            block->deflated.assign(input);
        } else
            block->deflated.assign(output, 0, have);
    }

private:
    z_stream m_z;
    bool m_ready = false;
    std::string m_input;
    std::string m_output;
    std::string m_dictionary;
};

// A table deflated on its own thread while the members are written: the
// writer appends the bytes as it learns them, and the gzip stream is ready
// (or nearly) when the members end.  Deflate gives the same bytes however
// its input is split, so the stream is the one a single call would make.
class TABLE_STREAM {
public:
    TABLE_STREAM(int level, const std::string& header) : m_header(header), m_thread([this, level] { Run(level); }) {}
    ~TABLE_STREAM() { Finish(); }

    void Append(const char* data, size_t size)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pending.append(data, size);
        m_wake.notify_one();
    }
    // Waits for the whole stream; false (with a message) when deflate could not start.
    bool Finish(std::string* error = nullptr)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_ending = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        if (!m_ready && error)
            *error = "cannot start deflate";
        return m_ready;
    }
    const std::string& Bytes() const { return m_out; }

private:
    void Run(int level)
    {
        z_stream z;
        memset(&z, 0, sizeof z);
        m_ready = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK;
        m_out = m_header;
        uLong crc = crc32(0, nullptr, 0);
        uint64_t total = 0;
        std::string input;
        bool last = false;
        while (!last) {
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_wake.wait(hold, [&] { return m_ending || !m_pending.empty(); });
                input.clear();
                input.swap(m_pending);
                last = m_ending;
            }
            if (!m_ready)
                continue;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), uInt(input.size()));
            total += input.size();
            z.next_in = reinterpret_cast<Bytef*>(&input[0]);
            z.avail_in = uInt(input.size());
            const int flush = last ? Z_FINISH : Z_NO_FLUSH;
            int status;
            do {
                const size_t have = m_out.size();
                m_out.resize(have + CHUNK);
                z.next_out = reinterpret_cast<Bytef*>(&m_out[have]);
                z.avail_out = CHUNK;
                status = deflate(&z, flush);
                m_out.resize(have + CHUNK - z.avail_out);
            } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        }
        if (!m_ready)
            return;
        deflateEnd(&z);
        uint8_t trailer[8];
        PutU32(trailer, uint32_t(crc));
        PutU32(trailer + 4, uint32_t(total));
        m_out.append(reinterpret_cast<char*>(trailer), sizeof trailer);
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::string m_pending;
    bool m_ending = false;
    bool m_ready = false;
    std::string m_out;
    std::string m_header;
    std::thread m_thread;  // last: starts once the rest is built
};

}  // namespace

std::string GzipBytes(const std::string& data, int level)
{
    PACK_FILE holder;
    holder.content = data;
    SOURCE source(holder);
    std::string result, error;
    uint64_t raw = 0;
    source.Open(&error);
    GzipStream(
        source, level, MemberGzipHeader(0),
        [&result](const void* bytes, size_t size) {
            result.append(static_cast<const char*>(bytes), size);
            return true;
        },
        &raw, &error);
    return result;
}

bool IsUtf8Text(const std::string& text)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = at + text.size();
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80)
            continue;
        int more;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF)
            more = 1, code = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF)
            more = 2, code = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4)
            more = 3, code = lead & 0x07;
        else
            return false;
        if (end - at < more)
            return false;
        for (int i = 0; i < more; ++i, ++at) {
            if ((*at & 0xC0) != 0x80)
                return false;
            code = code << 6 | (*at & 0x3F);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || (code >= 0xD800 && code <= 0xDFFF) ||
            code > 0x10FFFF)
            return false;
    }
    return true;
}

std::string PayloadNameProblem(const std::string& name, bool windowsTarget)
{
    if (name.size() > FILE_NAME_SIZE - 1)
        return "name longer than 255 bytes";
    if (name.find('\\') != std::string::npos)
        return "name contains a backslash, the payload's separator";
    if (windowsTarget) {
        for (unsigned char c : name)
            if (c < 32 || strchr("<>:\"|?*", c))
                return "name contains a character Windows does not allow";
        if (name.back() == '.' || name.back() == ' ')
            return "name ends with a dot or blank, which Windows drops";
        if (IsWindowsDeviceName(name))
            return "name is a Windows device name";
        // Names beyond ASCII reach Windows as UTF-8 through its wide calls.
        if (!IsUtf8Text(name))
            return "name is not UTF-8 text, which a Windows installer cannot carry";
    }
    if (!IsSafeFileName(name, windowsTarget))
        return "name cannot be a file name in the payload";
    return std::string();
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& relative)
{
    const size_t slash = relative.find_last_of('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    for (const std::string& pattern : patterns)
        if (fnmatch(pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
    return false;
}

namespace {

// The stub's refusal of a tree, in its own words.
std::string StubRefusal(int number, const std::string& where)
{
    return "the installer would refuse this tree with \"Internal error " + std::to_string(number) + "\" (" +
           PayloadErrorText(number) + ")" + (where.empty() ? "" : ": " + where);
}

// The stub's checks of the tables (counts, caps, path limits, names that
// are one file on the target), made with the stub's own code on the tables
// as they will be, members aside.
bool CheckTablesAsTheStub(const PACK_TREE& tree, const std::string& directoryTable, bool windowsRules,
                          std::string* error)
{
    if (tree.directories.size() > PAYLOAD_DIRECTORY_CAP) {
        *error = StubRefusal(PAYLOAD_TOO_MANY_DIRECTORIES, std::to_string(tree.directories.size()) + " folders");
        return false;
    }
    if (tree.files.size() > PAYLOAD_FILE_CAP) {
        *error = StubRefusal(PAYLOAD_TOO_MANY_FILES, std::to_string(tree.files.size()) + " files");
        return false;
    }
    if (directoryTable.size() > PAYLOAD_TABLE_CAP) {
        *error = StubRefusal(PAYLOAD_TABLE_TOO_LARGE, "the directory table");
        return false;
    }
    std::vector<std::string_view> entries;
    if (int number = ReadDirectoryTable(reinterpret_cast<const uint8_t*>(directoryTable.data()), directoryTable.size(),
                                        windowsRules, &entries)) {
        std::string where;
        for (const std::string& text : tree.directories)
            if (PayloadPathLength(text) > PayloadPathLimit(windowsRules) || where.empty())
                where = text;
        *error = StubRefusal(number, number == PAYLOAD_PATH_TOO_LONG ? "folder " + where : "");
        return false;
    }
    std::string names(4 + tree.files.size() * FILE_RECORD_SIZE, '\0');
    PutU32(reinterpret_cast<uint8_t*>(&names[0]), uint32_t(tree.files.size()));
    for (size_t i = 0; i < tree.files.size(); ++i) {
        ARC_FILE_RECORD record;
        memset(&record, 0, sizeof record);
        record.directoryIndex = tree.files[i].directoryIndex;
        memcpy(record.name, tree.files[i].name.data(), std::min<size_t>(tree.files[i].name.size(), FILE_NAME_SIZE - 1));
        EncodeFileRecord(record, reinterpret_cast<uint8_t*>(&names[4 + i * FILE_RECORD_SIZE]));
    }
    uint64_t failed = 0;
    if (int number = CheckFileTable(reinterpret_cast<const uint8_t*>(names.data()), names.size(), entries, 0,
                                    windowsRules, nullptr, &failed)) {
        std::string where;
        if (failed < tree.files.size())
            where = tree.directories[tree.files[failed].directoryIndex] + tree.files[failed].name;
        else if (number == PAYLOAD_NAME_CLASH)
            where = "a name of the 8.3 form with a '~' beside a long name Windows may shorten to it";
        *error = StubRefusal(number, where);
        return false;
    }
    return true;
}

}  // namespace

bool WritePayload(const PACK_TREE& tree, const PACK_OPTIONS& options, FILE* out, PACK_STATS* stats, std::string* error)
{
    *stats = PACK_STATS();
    for (const PACK_FILE& file : tree.files) {
        std::string problem = PayloadNameProblem(file.name, options.windowsTarget);
        if (!problem.empty()) {
            *error = problem + ": " + file.name;
            return false;
        }
    }

    // The blocks of every compressed member in table order.  Workers deflate
    // them at most `window` blocks ahead of the writer, so memory stays
    // bounded; the writer joins them in order, so the output does not
    // depend on the thread count.
    const size_t count = tree.files.size();
    std::vector<BLOCK> blocks;
    std::vector<size_t> firstBlock(count + 1);
    const bool deflating = options.level > 0;
    for (size_t i = 0; i < count; ++i) {
        firstBlock[i] = blocks.size();
        const PACK_FILE& file = tree.files[i];
        if (!deflating || file.forceStored)
            continue;  // stored: the writer copies the source itself
        const uint64_t pieces = std::max<uint64_t>(1, (file.size + BLOCK_SIZE - 1) / BLOCK_SIZE);
        for (uint64_t k = 0; k < pieces; ++k) {
            BLOCK block;
            block.file = i;
            block.offset = k * BLOCK_SIZE;
            block.size = std::min<uint64_t>(BLOCK_SIZE, file.size - block.offset);
            block.last = k + 1 == pieces;
            blocks.push_back(std::move(block));
        }
    }
    firstBlock[count] = blocks.size();
    // Each file is opened once: the blocks of a large member share its
    // descriptor, and the writer keeps it until the member is written (it
    // may store the bytes after all).
    SOURCE_FILES sources(tree);
    for (size_t i = 0; i < count; ++i) {
        const size_t pieces = firstBlock[i + 1] - firstBlock[i];
        sources.SetUsers(i, pieces > 1 ? int(pieces) + 1 : 1);
    }
    // By default a worker per core; with many members one fewer, so the
    // writer and the file table's deflate, which the end waits for, keep
    // a core between them.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned threads = options.threads ? options.threads : cores > 2 && count >= 1024 ? cores - 1 : cores;
    threads = unsigned(std::min<size_t>(threads, std::max<size_t>(blocks.size(), 1)));
    // The window: workers stay at most this many input bytes ahead of the
    // writer (a block counts at least a page, so empty members count too),
    // and a block may always start when fewer than `threads` are ahead, so
    // one large block never stalls the pool.  Memory stays bounded by the
    // window, and thousands of small members keep every worker busy.
    const uint64_t windowBytes = uint64_t(threads) * (4u << 20);
    std::vector<uint64_t> blockEnd(blocks.size() + 1);  // blockEnd[b]: weight of blocks [0, b)
    for (size_t b = 0; b < blocks.size(); ++b)
        blockEnd[b + 1] = blockEnd[b] + std::max<uint64_t>(blocks[b].size, 4096);
    std::mutex lock;
    // Workers wait for room in the window, the writer for its next block:
    // each side wakes only the other.
    std::condition_variable room, finished;
    size_t next = 0, consumed = 0;
    bool stop = false;
    auto work = [&] {
        DEFLATER deflater(options.level);
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> hold(lock);
                room.wait(hold, [&] {
                    return stop || next >= blocks.size() || next < consumed + threads ||
                           blockEnd[next + 1] - blockEnd[consumed] <= windowBytes;
                });
                if (stop || next >= blocks.size())
                    return;
                index = next++;
            }
            room.notify_one();  // the window may hold more than this block: wake the next worker
            deflater.Run(sources, tree.files[blocks[index].file], &blocks[index]);
            std::lock_guard<std::mutex> hold(lock);
            blocks[index].done = true;
            finished.notify_one();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads && !blocks.empty(); ++i)
        pool.emplace_back(work);
    struct JOIN {
        std::vector<std::thread>& pool;
        std::mutex& lock;
        std::condition_variable& room;
        bool& stop;
        ~JOIN()
        {
            {
                std::lock_guard<std::mutex> hold(lock);
                stop = true;
            }
            room.notify_all();
            for (std::thread& thread : pool)
                thread.join();
        }
    } join{pool, lock, room, stop};

    WRITER writer(out, error, std::min<uint64_t>(options.payloadLimit, PAYLOAD_LIMIT), options.writeBack);
    // The writer takes blocks strictly in table order: a failed block
    // reports its error when its turn comes, so errors come in the order
    // of the tables whatever the thread count.
    auto awaitBlock = [&](size_t b) {
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return blocks[b].done; });
        }
        if (blocks[b].failed) {
            *error = blocks[b].error;
            return false;
        }
        return true;
    };
    auto releaseBlock = [&](size_t b) {
        std::string().swap(blocks[b].deflated);
        {
            std::lock_guard<std::mutex> hold(lock);
            consumed = b + 1;
        }
        room.notify_one();
    };
    uint8_t number[4];
    std::string directoryTable;
    PutU32(number, uint32_t(tree.directories.size()));
    directoryTable.append(reinterpret_cast<char*>(number), 4);
    for (const std::string& text : tree.directories) {
        uint8_t length[4];
        PutU32(length, uint32_t(text.size() + 1));
        directoryTable.append(reinterpret_cast<char*>(length), 4);
        directoryTable.append(text);
        directoryTable.push_back('\0');
    }

    if (!CheckTablesAsTheStub(tree, directoryTable, options.windowsTarget, error))
        return false;

    // The tables are always gzip streams, even when files are stored.
    // Deflating, both streams are made on their own threads while the
    // members are written (stored deflate blocks could depend on how the
    // input arrives, so level 0 makes them at the end in one piece).
    const int tableLevel = options.level > 0 ? options.level : 0;
    // A Windows payload with names beyond ASCII says that they are UTF-8.
    bool wideNames = false;
    if (options.windowsTarget) {
        auto beyondAscii = [](const std::string& text) {
            return std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c >= 0x80; });
        };
        wideNames = std::any_of(tree.directories.begin(), tree.directories.end(), beyondAscii) ||
                    std::any_of(tree.files.begin(), tree.files.end(),
                                [&](const PACK_FILE& file) { return beyondAscii(file.name); });
    }
    const std::string directoryHeader = DirectoryTableGzipHeader(wideNames);
    std::unique_ptr<TABLE_STREAM> directoryStream, fileStream;
    if (tableLevel > 0) {
        directoryStream.reset(new TABLE_STREAM(tableLevel, directoryHeader));
        directoryStream->Append(directoryTable.data(), directoryTable.size());
        fileStream.reset(new TABLE_STREAM(tableLevel, MemberGzipHeader(0)));
    }
    constexpr size_t TABLE_SLICE = 1 << 16;  // file table bytes handed over at a time
    std::string fileTable;
    size_t fileTableSent = 0;
    PutU32(number, uint32_t(count));
    fileTable.append(reinterpret_cast<char*>(number), 4);
    for (size_t i = 0; i < count; ++i) {
        const PACK_FILE& file = tree.files[i];
        ARC_FILE_RECORD record;
        memset(&record, 0, sizeof record);
        record.directoryIndex = file.directoryIndex;
        memcpy(record.name, file.name.data(), file.name.size());
        record.offset = uint32_t(writer.Offset());
        record.creation = file.creation;
        record.access = file.access;
        record.write = file.write;
        record.attributes = file.attributes;

        // The gzip stream goes straight into the payload; a member that
        // deflate does not make smaller than its stored blocks would be (or
        // that would pass the limit only as a stream) is written over with
        // its stored blocks.
        uint64_t raw = 0;
        bool compressed = firstBlock[i] != firstBlock[i + 1];
        std::string kept;  // the bytes of a member a worker found not worth deflating
        bool haveKept = false;
        if (compressed && blocks[firstBlock[i]].last) {
            BLOCK& block = blocks[firstBlock[i]];
            if (!awaitBlock(firstBlock[i]))
                return false;
            if (block.stored) {
                kept.swap(block.deflated);
                haveKept = true;
                compressed = false;
                releaseBlock(firstBlock[i]);
            }
        }
        const std::string header = MemberGzipHeader(file.unixMode);
        if (compressed) {
            bool fits = writer.Put(header.data(), header.size());
            uLong crc = crc32(0, nullptr, 0);
            for (size_t b = firstBlock[i]; b < firstBlock[i + 1]; ++b) {
                if (!awaitBlock(b))
                    return false;
                BLOCK& block = blocks[b];
                fits = fits && writer.Put(block.deflated.data(), block.deflated.size());
                if (!fits && !writer.LimitReached())
                    return false;
                crc = crc32_combine(crc, block.crc, z_off_t(block.raw));
                raw += block.raw;
                releaseBlock(b);
            }
            uint8_t trailer[8];
            PutU32(trailer, uint32_t(crc));
            PutU32(trailer + 4, uint32_t(raw));
            fits = fits && writer.Put(trailer, sizeof trailer);
            if (!fits && !writer.LimitReached())
                return false;
            // Both ways carry the same header.
            compressed =
                fits && writer.Offset() - record.offset < StoredGzipSize(raw) + (header.size() - sizeof GZIP_HEADER);
            if (!compressed && !writer.Rewind(record.offset))
                return false;
        }
        bool checked = compressed;  // a gzip stream, with its CRC-32 and length
        if (haveKept) {
            PACK_FILE holder;
            holder.content.swap(kept);
            SOURCE source(holder);
            if (!source.Open(error) || !writer.PutStored(source, &raw, header))
                return false;
            checked = true;
            ++stats->stored;
        } else if (!compressed) {
            SOURCE source(file, &sources, i);
            if (!source.Open(error) || !writer.PutStored(source, &raw, header))
                return false;
            checked = true;
            ++stats->stored;
        }
        // An empty file needs no stream: no member byte can be damaged, and
        // the file table that holds its size has its own CRC.  One that
        // carries its mode keeps its stream.
        if (checked && raw == 0 && !file.unixMode) {
            if (!writer.Rewind(record.offset))
                return false;
            checked = false;
        }
        if (firstBlock[i + 1] - firstBlock[i] > 1)
            sources.Release(i);  // the writer's hold on a large member's file
        record.compressed = checked ? 1 : 0;
        record.size = uint32_t(writer.Offset() - record.offset);
        stats->bytesIn += raw;
        uint8_t encoded[FILE_RECORD_SIZE];
        EncodeFileRecord(record, encoded);
        fileTable.append(reinterpret_cast<char*>(encoded), FILE_RECORD_SIZE);
        if (fileStream && fileTable.size() - fileTableSent >= TABLE_SLICE) {
            fileStream->Append(fileTable.data() + fileTableSent, fileTable.size() - fileTableSent);
            fileTableSent = fileTable.size();
        }
        if (options.progress)
            options.progress(stats->bytesIn, i + 1);
    }

    const uint32_t directoryOffset = uint32_t(writer.Offset());
    if (directoryStream) {
        if (!directoryStream->Finish(error) ||
            !writer.Put(directoryStream->Bytes().data(), directoryStream->Bytes().size()))
            return false;
    } else if (!PutGzipOfBytes(writer, directoryTable, tableLevel, directoryHeader, error))
        return false;
    const uint32_t fileOffset = uint32_t(writer.Offset());
    if (fileStream) {
        fileStream->Append(fileTable.data() + fileTableSent, fileTable.size() - fileTableSent);
        if (!fileStream->Finish(error) || !writer.Put(fileStream->Bytes().data(), fileStream->Bytes().size()))
            return false;
    } else if (!PutGzipOfBytes(writer, fileTable, tableLevel, MemberGzipHeader(0), error))
        return false;
    if (fileTable.size() > PAYLOAD_TABLE_CAP) {
        *error = StubRefusal(PAYLOAD_TABLE_TOO_LARGE, "the file table");
        return false;
    }
    if (!writer.PutU32(ARCHIVE_END_MARKER) || !writer.PutU32(directoryOffset) || !writer.PutU32(fileOffset))
        return false;
    const uint32_t archiveSize = uint32_t(writer.Offset());

    const uint32_t commandOffset = archiveSize;
    if (options.hasCommand && !writer.Put(options.command.data(), options.command.size()))
        return false;
    const uint32_t tableOffset = uint32_t(writer.Offset());
    const uint32_t sections = options.hasCommand ? 2 : 1;
    if (!writer.PutU32(sections) || !writer.PutU32(SECTION_ARCHIVE) || !writer.PutU32(0) || !writer.PutU32(archiveSize))
        return false;
    if (options.hasCommand && (!writer.PutU32(options.commandType) || !writer.PutU32(commandOffset) ||
                               !writer.PutU32(uint32_t(options.command.size()))))
        return false;
    if (!writer.PutU32(tableOffset) || !writer.PutU32(PAYLOAD_MAGIC))
        return false;
    // Tables out of all proportion to the payload (a great many empty
    // files) are what a hostile payload looks like to the stub.
    if (directoryTable.size() + fileTable.size() > PayloadTableBudget(uint32_t(writer.Offset()))) {
        *error = StubRefusal(PAYLOAD_TABLES_OUT_OF_PROPORTION,
                             std::to_string(directoryTable.size() + fileTable.size()) +
                                 " bytes of tables in a payload of " + std::to_string(writer.Offset()) + " bytes");
        return false;
    }
    if (!writer.Finish())
        return false;
    stats->files = count;
    stats->directories = tree.directories.size();
    stats->bytesOut = writer.Offset();
    return true;
}
