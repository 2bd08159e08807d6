// GVERINFO, its version-resource reader and the package reader GMPO.
//
// The PE walk: DOS header, "PE\0\0", the optional header's resource data
// directory, the section that holds it, then the resource tree (type 16,
// RT_VERSION; its first name; its first language) down to the data entry.
// Every read goes through a bounds check against the mapped file.
#include "gverinfo.h"

#include <string.h>

#include "port/gport_text.h"
#include "rf.h"

namespace {

// Resource type looked up only at the root level of the resource tree; the name and language
// levels below it take the first entry found.
constexpr uint32_t RT_VERSION_ID = 16;
// Most path segments QueryValue descends before giving up, so a path of more than eight names
// fails even where the tree holds it.
constexpr int MAX_DEPTH = 8;

// A bounded view of bytes.
struct BYTES {
    // The reads below do no bounds check of their own, so every U16 or U32 at an offset must
    // follow a Has covering it.
    const uint8_t* data;
    uint64_t size;

    // Written as length <= size - offset after offset <= size so the sum never overflows: with
    // size 100, offset 96 and length 4 pass, length 5 fails.
    bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    // Little-endian, as PE and version data are stored: bytes 0x34 0x12 give 0x1234.
    uint16_t U16(uint64_t offset) const { return uint16_t(data[offset] | data[offset + 1] << 8); }
    uint32_t U32(uint64_t offset) const
    {
        return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
               uint32_t(data[offset + 3]) << 24;
    }
};

void SetText(GSTRING& target, const char* text, uint32_t length)
{
    if (!length) {
        target.Empty();
        return;
    }
    // The terminator goes at buffer[length], one past the size asked for; when GetBuffer fails the
    // target keeps its old text.
    char* buffer = target.GetBuffer(int(length));
    if (!buffer)
        return;
    memcpy(buffer, text, length);
    buffer[length] = 0;
}

// The resource data directory's section, for RVA-to-offset lookups.
struct PE_IMAGE {
    // The whole mapped file, kept so section headers and ranges are checked against it.
    BYTES file;
    // File offset of the first 40-byte section header; sectionCount headers follow, all inside the
    // file as OpenImage checked.
    uint64_t sections;
    uint32_t sectionCount;

    // The file offset of rva .. rva + length, all inside one section's raw
    // data and inside the file.
    bool Offset(uint32_t rva, uint32_t length, uint64_t* offset) const
    {
        // The first section whose raw data holds rva decides; a range running past that section's
        // end fails rather than spilling into the next one.
        for (uint32_t i = 0; i < sectionCount; ++i) {
            const uint64_t header = sections + uint64_t(i) * 40;
            const uint32_t address = file.U32(header + 12);
            const uint32_t rawSize = file.U32(header + 16);
            const uint32_t rawOffset = file.U32(header + 20);
            // The subtraction runs only after rva >= address, so it never wraps; an rva in a
            // section's virtual tail beyond its raw size counts as not found.
            if (rva < address || uint64_t(rva) - address >= rawSize)
                continue;
            const uint64_t inside = uint64_t(rva) - address;
            // Example: rawSize 0x200, inside 0x1F0, length 0x20 gives 0x20 > 0x10, so the lookup
            // fails.
            if (length > rawSize - inside)
                return false;
            *offset = uint64_t(rawOffset) + inside;
            // A section header may claim raw data beyond the end of the file, so the result is
            // checked against the file as well.
            return file.Has(*offset, length);
        }
        return false;
    }
};

bool OpenImage(const BYTES& file, PE_IMAGE* image, uint32_t* resourceRva, uint32_t* resourceSize)
{
    // The full 64-byte DOS header is needed because the PE header's offset is read from 0x3C.
    if (!file.Has(0, 64) || file.data[0] != 'M' || file.data[1] != 'Z')
        return false;
    const uint64_t pe = file.U32(0x3C);
    // 24 bytes cover the signature and the 20-byte file header, whose section count is at +6 and
    // optional-header size at +20.
    if (!file.Has(pe, 24) || memcmp(file.data + pe, "PE\0\0", 4) != 0)
        return false;
    const uint32_t sectionCount = file.U16(pe + 6);
    const uint32_t optionalSize = file.U16(pe + 20);
    const uint64_t optional = pe + 24;
    // At least two bytes so the magic word that follows can be read.
    if (!file.Has(optional, optionalSize) || optionalSize < 2)
        return false;
    uint64_t countAt, directories;
    // The magic word picks the layout: PE32+ has wider fields, so the directory count and the
    // directories sit 16 bytes further on.
    switch (file.U16(optional)) {
    case 0x10B:  // PE32
        countAt = 92;
        directories = 96;
        break;
    case 0x20B:  // PE32+
        countAt = 108;
        directories = 112;
        break;
    default: return false;
    }
    // The resource directory is data directory 2.
    if (optionalSize < directories + 3 * 8 || file.U32(optional + countAt) < 3)
        return false;
    *resourceRva = file.U32(optional + directories + 16);
    *resourceSize = file.U32(optional + directories + 20);
    image->file = file;
    // The section table follows the optional header directly, so its start comes from the declared
    // optional size.
    image->sections = optional + optionalSize;
    image->sectionCount = sectionCount;
    // A zero RVA or size means no resource directory at all.
    return file.Has(image->sections, uint64_t(sectionCount) * 40) && *resourceRva && *resourceSize;
}

// In one resource directory (offset from the resource root), the first
// entry with that id (any entry when id is 0) of the wanted kind; returns
// its offset field without the subdirectory bit.
bool FindEntry(const BYTES& resources, uint64_t directory, uint32_t id, bool subdirectory, uint32_t* child)
{
    // A directory is a 16-byte header, with named and id entry counts at 12 and 14, followed by
    // 8-byte entries.
    if (!resources.Has(directory, 16))
        return false;
    // Both counts are 16-bit, so their sum fits easily and the whole entry array is checked in one
    // Has.
    const uint32_t count = uint32_t(resources.U16(directory + 12)) + resources.U16(directory + 14);
    if (!resources.Has(directory + 16, uint64_t(count) * 8))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = directory + 16 + uint64_t(i) * 8;
        const uint32_t name = resources.U32(entry);
        const uint32_t offset = resources.U32(entry + 4);
        // With a nonzero id, named entries (high bit set) are skipped and only an exact id
        // matches; id 0 takes the first entry of either kind.
        if (id && ((name & 0x80000000u) || name != id))
            continue;
        // The high bit of the offset marks a subdirectory; the version lookup wants a directory, a
        // directory, then a leaf data entry.
        if (bool(offset & 0x80000000u) != subdirectory)
            continue;
        *child = offset & 0x7FFFFFFFu;
        return true;
    }
    return false;
}

// The version resource of a mapped image: where it lies in the file.
bool LocateVersion(const BYTES& file, uint64_t* offset, uint32_t* size)
{
    PE_IMAGE image;
    uint32_t rva, length;
    if (!OpenImage(file, &image, &rva, &length))
        return false;
    uint64_t root;
    // The resource tree may be shorter than its directory entry says: what
    // is read must lie in the section, checked entry by entry.
    if (!image.Offset(rva, 16, &root))
        return false;
    // The view ends where the raw data of the section holding rva ends, then is clipped to the
    // file, so every tree offset is bounded by real bytes; e.g. rva 0x3000 in a section at 0x3000
    // with raw size 0x800 gives a view of 0x800 bytes.
    uint64_t rootEnd = root;
    for (uint32_t i = 0; i < image.sectionCount; ++i) {
        const uint64_t header = image.sections + uint64_t(i) * 40;
        const uint32_t address = file.U32(header + 12);
        const uint32_t rawSize = file.U32(header + 16);
        if (rva >= address && uint64_t(rva) - address < rawSize)
            rootEnd = root + (rawSize - (uint64_t(rva) - address));
    }
    if (rootEnd > file.size)
        rootEnd = file.size;
    // Tree offsets are relative to the resource root, so the view starts there and FindEntry's
    // offsets index it directly.
    const BYTES resources = {file.data + root, rootEnd - root};
    uint32_t types, names, language;
    if (!FindEntry(resources, 0, RT_VERSION_ID, true, &types) || !FindEntry(resources, types, 0, true, &names) ||
        !FindEntry(resources, names, 0, false, &language) || !resources.Has(language, 16))
        return false;
    // A data entry holds an RVA (not a root-relative offset) and a size, so it goes back through
    // the section table.
    const uint32_t dataRva = resources.U32(language);
    const uint32_t dataSize = resources.U32(language + 4);
    if (!dataSize || !image.Offset(dataRva, dataSize, offset))
        return false;
    *size = dataSize;
    return true;
}

bool MapFile(GFM& map, const GSTRING& name, BYTES* bytes)
{
    if (!map.OpenForRead(name))
        return false;
    bytes->data = map.GetData();
    // The size is cut to 32 bits; bytes points into map's data, so both callers use it only while
    // their local map lives.
    bytes->size = uint64_t(uint32_t(map.GetSize()));
    return bytes->data != nullptr;
}

// ------------------------------------------------ the version block tree
// A node: wLength, wValueLength, wType, a UTF-16 key, padding, the value,
// padding, the children.
struct VERSION_NODE {
    // All positions are offsets into the block; end is start plus wLength.
    uint64_t start, end;        // the node's bytes
    uint64_t key, keyLength;    // key position, length in characters
    uint64_t value, valueSize;  // value position and size in bytes
    // wType 1 marks text, where wValueLength counts UTF-16 characters rather than bytes.
    bool text;
    uint64_t children;
};

// Rounds up to a multiple of four: 13 gives 16, 16 stays 16.
uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t(3); }

bool ReadNode(const BYTES& block, uint64_t start, uint64_t limit, VERSION_NODE* node)
{
    if (start + 6 > limit || !block.Has(start, 6))
        return false;
    const uint16_t length = block.U16(start);
    const uint16_t valueLength = block.U16(start + 2);
    const uint16_t type = block.U16(start + 4);
    // A node shorter than its header or running past its parent's limit is rejected, which ends
    // QueryValue's sibling scan.
    if (length < 6 || start + length > limit)
        return false;
    node->start = start;
    node->end = start + length;
    node->key = start + 6;
    uint64_t at = node->key;
    // The key must reach its NUL inside the node; without one the node is rejected.
    while (true) {
        if (at + 2 > node->end)
            return false;
        if (block.U16(at) == 0)
            break;
        at += 2;
    }
    node->keyLength = (at - node->key) / 2;
    node->value = Align4(at + 2);
    node->text = type == 1;
    // Example: a text value with wValueLength 6 takes 12 bytes.
    node->valueSize = node->text ? uint64_t(valueLength) * 2 : valueLength;
    // An overlong value is clipped to the node rather than refused, so value and valueSize never
    // reach past end.
    if (node->value > node->end)
        node->value = node->end;
    if (node->valueSize > node->end - node->value)
        node->valueSize = node->end - node->value;
    node->children = Align4(node->value + node->valueSize);
    return true;
}

bool KeyIs(const BYTES& block, const VERSION_NODE& node, const char* key, size_t length)
{
    if (node.keyLength != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        // Safe to read: ReadNode found the key's terminator inside the node after keyLength units.
        uint16_t c = block.U16(node.key + 2 * i);
        unsigned char k = (unsigned char)key[i];
        // Only ASCII letters fold; a UTF-16 unit above 0xFF can never equal a narrow byte.
        if (c >= 'A' && c <= 'Z')
            c = uint16_t(c + 32);
        if (k >= 'A' && k <= 'Z')
            k = (unsigned char)(k + 32);
        if (c != k)
            return false;
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------- GMPO

uint32_t GMPO_ITEM::Flags() const
{
    // A little-endian 32-bit word from bytes 66 to 69 of the copied header.
    return uint32_t(m_header[66]) | uint32_t(m_header[67]) << 8 | uint32_t(m_header[68]) << 16 |
           uint32_t(m_header[69]) << 24;
}

bool GMPO::Load(const GSTRING& name)
{
    RF rf("GMPO::Load");
    // Drops earlier items and mapping, so a reload starts empty.
    Close();
    if (!m_file.OpenForReadAllowRename(name))
        return false;
    // Set as soon as the file is open, so the Close on a bad signature still unmaps it.
    m_mapped = true;
    const BYTES file = {m_file.GetData(), uint64_t(uint32_t(m_file.GetSize()))};
    if (!file.data || !file.Has(0, 12) || memcmp(file.data, "MPO!", 4) != 0) {
        Close();
        return false;
    }
    // The first record's offset comes from byte 8 of the file header.
    uint64_t position = file.U32(8);
    // A record is read only while its header fits before the end of the file.
    while (position + GMPO_ITEM::HEADER_SIZE < file.size) {
        const uint32_t recordSize = file.U32(position + 56);
        const uint64_t dataOffset = file.U16(position + 60);
        const uint64_t firstLength = file.U16(position + 62);
        const uint64_t secondLength = file.U16(position + 64);
        const uint64_t texts = position + dataOffset;
        // The two texts lie dataOffset bytes after the record start and must fit in the file
        // together.
        if (!file.Has(texts, firstLength + secondLength))
            break;
        // The value list must end (an empty name) inside the file.
        const uint64_t values = texts + firstLength + secondLength;
        // The list is pairs of NUL-terminated name and value strings, ended by an empty name; a
        // list that never ends stops the load.
        uint64_t at = values;
        bool ended = false;
        while (at < file.size) {
            if (file.data[at] == 0) {
                ended = true;
                break;
            }
            const void* nameEnd = memchr(file.data + at, 0, size_t(file.size - at));
            if (!nameEnd)
                break;
            at = uint64_t(static_cast<const uint8_t*>(nameEnd) - file.data) + 1;
            if (at >= file.size)
                break;
            const void* valueEnd = memchr(file.data + at, 0, size_t(file.size - at));
            if (!valueEnd)
                break;
            at = uint64_t(static_cast<const uint8_t*>(valueEnd) - file.data) + 1;
        }
        // A malformed record ends the load, but Load still returns true with the items gathered so
        // far.
        if (!ended)
            break;
        GMPO_ITEM item;
        memcpy(item.m_header, file.data + position, GMPO_ITEM::HEADER_SIZE);
        SetText(item.m_first, reinterpret_cast<const char*>(file.data + texts), uint32_t(firstLength));
        SetText(item.m_second, reinterpret_cast<const char*>(file.data + texts + firstLength), uint32_t(secondLength));
        // Points into the mapping, so items are valid only while the file stays mapped; Close
        // clears the items before unmapping.
        item.m_values = file.data + values;
        if (!m_items.Add(item, 0))
            break;
        // A size of 0 would read the same record for ever.
        if (recordSize == 0)
            break;
        position += recordSize;
    }
    // True once the signature passes, even with no items.
    return true;
}

void GMPO::Close()
{
    m_items.Clear();
    if (m_mapped)
        m_file.Close();
    m_mapped = false;
}

bool GMPO::GetValue(const char* name, GSTRING& value)
{
    value.Empty();
    const int count = m_items.Items();
    for (int i = 0; i < count; ++i) {
        GMPO_ITEM& item = m_items.GetValue(i);
        // Only the first item carrying VERSION_FLAG is searched; its result decides and later
        // items are not looked at.
        if (!(item.Flags() & GMPO_ITEM::VERSION_FLAG))
            continue;
        // The list was checked to end inside the mapping when it was read.
        const char* at = reinterpret_cast<const char*>(item.m_values);
        while (at && *at) {
            const char* pairValue = at + strlen(at) + 1;
            bool same = true;
            const char* a = at;
            const char* b = name;
            // ASCII case-insensitive comparison of the requested name against each name in the
            // list.
            for (; *a && *b; ++a, ++b) {
                char x = (*a >= 'A' && *a <= 'Z') ? char(*a + 32) : *a;
                char y = (*b >= 'A' && *b <= 'Z') ? char(*b + 32) : *b;
                if (x != y) {
                    same = false;
                    break;
                }
            }
            // Both strings must end together, so "File" does not match "FileVersion".
            if (same && *a == 0 && *b == 0) {
                value = pairValue;
                return true;
            }
            // Skips past the value's NUL to the next name.
            at = pairValue + strlen(pairValue) + 1;
        }
        return false;
    }
    return false;
}

// --------------------------------------------------------------- GVERINFO

GVERINFO::GVERINFO() : m_pVersionData(nullptr), m_versionSize(0), m_language(0), m_codePage(1252) {}

GVERINFO::~GVERINFO() { Release(); }

// Frees the copied resource and the package mapping so Load can start fresh.
void GVERINFO::Release()
{
    delete[] m_pVersionData;
    m_pVersionData = nullptr;
    m_versionSize = 0;
    m_package.Close();
}

bool GVERINFO::Load(const GSTRING& name)
{
    RF rf("GVERINFO::Load");
    Release();
    // A package file wins: when it loads, m_pVersionData stays null and GetValue answers from the
    // package.
    if (m_package.Load(name))
        return true;
    // The file is mapped once to size the copy and again to fill it.
    const uint32_t size = GetFileVersionInfoSize(name);
    if (!size)
        return false;
    uint8_t* data = new (std::nothrow) uint8_t[size];
    if (!data)
        return false;
    if (!GetFileVersionInfo(name, size, data)) {
        delete[] data;
        return false;
    }
    m_pVersionData = data;
    m_versionSize = size;
    const uint8_t* translation = nullptr;
    uint32_t length = 0;
    // Translation holds a language word then a code-page word; without it the constructor's
    // language 0 and code page 1252 remain.
    if (QueryValue(data, size, "\\VarFileInfo\\Translation", &translation, &length, nullptr) && length >= 4) {
        m_language = uint16_t(translation[0] | translation[1] << 8);
        m_codePage = uint16_t(translation[2] | translation[3] << 8);
    }
    return true;
}

bool GVERINFO::GetValue(const GSTRING& name, GSTRING& value)
{
    RF rf("GVERINFO::GetValue");
    value.Empty();
    if (m_package.Mapped())
        return m_package.GetValue(name, value);
    if (!m_pVersionData)
        return false;
    GSTRING path;
    // Example: language 0x0409 and code page 1252 (0x04E4) give
    // \StringFileInfo\040904e4\FileVersion.
    path.Format("\\StringFileInfo\\%04x%04x\\%s", unsigned(m_language), unsigned(m_codePage), (const char*)name);
    return QueryValue(m_pVersionData, m_versionSize, path, nullptr, nullptr, &value);
}

GSTRING GVERINFO::GetFileVersion()
{
    GSTRING value;
    // A missing value comes back as an empty string.
    if (!GetValue("FileVersion", value))
        value.Empty();
    return value;
}

uint32_t GVERINFO::GetFileVersionInfoSize(const GSTRING& name)
{
    GFM map;
    BYTES file;
    uint64_t offset;
    uint32_t size;
    if (!MapFile(map, name, &file) || !LocateVersion(file, &offset, &size))
        return 0;
    return size;
}

bool GVERINFO::GetFileVersionInfo(const GSTRING& name, uint32_t size, uint8_t* data)
{
    GFM map;
    BYTES file;
    uint64_t offset;
    uint32_t found;
    if (!MapFile(map, name, &file) || !LocateVersion(file, &offset, &found))
        return false;
    // The buffer is zeroed, then the smaller of found and size is copied, so a file that changed
    // between the two mappings cannot overrun data.
    memset(data, 0, size);
    memcpy(data, file.data + offset, found < size ? found : size);
    return true;
}

bool GVERINFO::QueryValue(const uint8_t* data, uint32_t size, const char* path, const uint8_t** value, uint32_t* length,
                          GSTRING* text)
{
    const BYTES block = {data, size};
    VERSION_NODE node;
    // The root node spans the whole block.
    if (!data || !ReadNode(block, 0, size, &node))
        return false;
    int depth = 0;
    const char* at = path;
    while (true) {
        // Leading and repeated backslashes are skipped, so an empty path or a lone backslash
        // yields the root node itself.
        while (*at == '\\')
            ++at;
        if (!*at)
            break;
        const char* end = at;
        while (*end && *end != '\\')
            ++end;
        if (++depth > MAX_DEPTH)
            return false;
        // The child with this key.
        bool found = false;
        VERSION_NODE child;
        // Children are siblings at 4-byte alignment up to the parent's end; the first unreadable
        // child ends the scan.
        for (uint64_t next = node.children; next < node.end;) {
            if (!ReadNode(block, next, node.end, &child))
                break;
            if (KeyIs(block, child, at, size_t(end - at))) {
                found = true;
                break;
            }
            next = Align4(child.end);
        }
        if (!found)
            return false;
        node = child;
        at = end;
    }
    if (value)
        *value = data + node.value;
    // In characters for text nodes, in bytes otherwise.
    if (length)
        *length = uint32_t(node.text ? node.valueSize / 2 : node.valueSize);
    if (text) {
        // The UTF-16 text up to its NUL, in the ANSI code page.
        const uint64_t characters = node.valueSize / 2;
        uint64_t used = 0;
        while (used < characters && block.U16(node.value + 2 * used) != 0)
            ++used;
        text->Empty();
        if (used) {
            PORT_WCHAR* wide = new (std::nothrow) PORT_WCHAR[used];
            // On allocation failure text stays empty and the query fails.
            if (!wide)
                return false;
            for (uint64_t i = 0; i < used; ++i)
                wide[i] = PORT_WCHAR(block.U16(node.value + 2 * i));
            // Measured first, then converted into a buffer of that size and terminated after what
            // was stored.
            const int room = PortWideCharToMultiByte(0, wide, int(used), nullptr, 0);
            char* buffer = room > 0 ? text->GetBuffer(room) : nullptr;
            if (buffer) {
                const int stored = PortWideCharToMultiByte(0, wide, int(used), buffer, room);
                buffer[stored > 0 ? stored : 0] = 0;
            }
            delete[] wide;
        }
    }
    return true;
}
