// The payload's writer: members back to back (deflated in blocks on
// several threads, or stored), then the tables, the end record, the
// command, the section table and the trailer, within the payload's limit.
#include "payload_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "block_deflate.h"
#include "gzip_header.h"
#include "gzip_stream.h"
#include "port/gport_filetime.h"
#include "source_file.h"
#include "stored_gzip.h"
#include "stub_checks.h"
#include "table_stream.h"

namespace {

constexpr uint64_t PAYLOAD_LIMIT = 0x80000000ull;  // readers compare the size as signed 32-bit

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
