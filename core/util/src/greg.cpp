// GREG: registry keys and values over the system registry, the file store
// or a command connection; the redirection that chooses; GRegGetValue.
#include "greg.h"

#include <ctype.h>
#include <string.h>

#include <atomic>
#include <string>

#include "debug.h"
#include "greg_platform.h"
#include "gstrlst.h"
#include "gvariant.h"
#include "port/gport.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "snprintf.h"

namespace {

// The process default mode; the first GREG loads it (DEFAULT_LOADED
// publishes it) while other threads that build one wait, and the loader's
// own GREGs go on without waiting.
enum { DEFAULT_PENDING, DEFAULT_LOADING, DEFAULT_LOADED };
// Process-wide mode returned by EffectiveMode for every GREG built with GREG_RED_USE_DEFAULT. It
// starts as the built-in default. MrSetDefaultRedirection replaces it, and
// MrResetDefaultRedirection restores it.
std::atomic<DWORD> s_defaultMode{GREG_RED_BUILT_IN_DEFAULT};
// Moves from PENDING to LOADING to LOADED once, through the compare-exchange in the constructor.
// MrResetDefaultRedirection puts it back to PENDING, so the next GREG constructed loads the mode
// again.
std::atomic<int> s_defaultState{DEFAULT_PENDING};
// Holds the id of the thread running the load, and 0 at other times. GRegLoadDefaultRedirection
// builds GREGs itself, and this id lets their constructors return instead of waiting for a load
// that their own thread is running.
std::atomic<uint32_t> s_defaultLoader{0};

// Kept in lower case because MrRedirect lower-cases only the subkey before comparing. The length
// used there is sizeof minus 1, which leaves out the terminating NUL.
const char ORBELUND_PREFIX[] = "software\\orbelund";

// Maps a predefined root to a one-bit mask given by its position in the table: HKEY_CLASSES_ROOT
// gives 1 and HKEY_LOCAL_MACHINE gives 4. Any other handle gives 0, which MrRedirect treats as
// never redirected. The table order therefore decides which mode bit selects which root.
DWORD RootBit(HKEY root)
{
    const HKEY roots[] = {HKEY_CLASSES_ROOT,     HKEY_CURRENT_USER,   HKEY_LOCAL_MACHINE, HKEY_USERS,
                          HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG, HKEY_DYN_DATA};
    for (unsigned i = 0; i < sizeof roots / sizeof roots[0]; ++i)
        if (roots[i] == root)
            return DWORD(1) << i;
    return 0;
}

// The names MrSetDefaultRedirection accepts, each with its mode bit. A name missing from this
// table adds nothing to the mode.
const struct {
    const char* name;
    DWORD bit;
} RED_NAMES[] = {
    {"GREG_RED_HKCR", GREG_RED_HKCR},
    {"GREG_RED_HKCU", GREG_RED_HKCU},
    {"GREG_RED_HKLM", GREG_RED_HKLM},
    {"GREG_RED_HKU", GREG_RED_HKU},
    {"GREG_RED_HKPD", GREG_RED_HKPD},
    {"GREG_RED_HKCC", GREG_RED_HKCC},
    {"GREG_RED_HKDD", GREG_RED_HKDD},
    {"GREG_RED_NULL", GREG_RED_NULL},
    {"GREG_RED_FS", GREG_RED_FS},
    {"GREG_RED_VISTA_ONLY", GREG_RED_VISTA_ONLY},
    {"GREG_RED_RESTRICTED_ONLY", GREG_RED_RESTRICTED_ONLY},
    {"GREG_RED_ADMIN_ONLY", GREG_RED_ADMIN_ONLY},
    {"GREG_RED_ORBELUND_ONLY", GREG_RED_ORBELUND_ONLY},
};

// True only when the process token is in the administrators group and is also elevated.
// CanWriteRegistry uses it to decide whether HKEY_LOCAL_MACHINE is writable.
bool ElevatedAdministrator()
{
    bool admin = false, elevated = false;
    GRegAdminStatus(&admin, &elevated);
    return admin && elevated;
}

// An unsigned decimal number: leading blanks skipped, stops at the first
// other character, 0 without digits.
uint32_t LeadingDecimal(const unsigned char* text, DWORD length)
{
    DWORD i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // Every index is bounded by length, so data without a terminating NUL is read correctly. For
    // example, "  42abc" gives 42, and "abc" gives 0.
    uint32_t value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + uint32_t(text[i] - '0');
    return value;
}

// The bytes of a DWORD record (little-endian, zero-extended); false after
// the report when there are more than four.
bool DwordOf(const GREG_ITEM& item, DWORD& value)
{
    // Values longer than four bytes (eight-byte data, for example) are refused. Shorter data is
    // zero-extended: the bytes 2A 01 give 0x012A, which is 298.
    if (item.DataLength() > sizeof(DWORD)) {
        DebugAssert(__FILE__, __LINE__, "GREG::GetValue", "Item.DataLength() <= sizeof( DWORD )");
        return false;
    }
    value = 0;
    for (DWORD i = 0; i < item.DataLength(); ++i)
        value |= DWORD(item.Data()[i]) << (8 * i);
    return true;
}

// Compares with ASCII case ignored. A text shorter than the prefix fails, and an empty prefix
// always matches.
bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || tolower((unsigned char)text[i]) != tolower((unsigned char)prefix[i]))
            return false;
    return true;
}

// Returns -1 for any character that is not a hex digit, and SetValue rejects the whole text when
// it sees -1.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- GREG

GREG::GREG(DWORD redirection)
    : m_hkey(nullptr), m_root(nullptr), m_connection(nullptr), m_access(0), m_redirection(redirection), m_report(true),
      m_view32(false)
{
    RF rf("GREG::GREG");
    // Fast path once the load has finished. The acquire here pairs with the release store at the
    // end of the load, so the mode written by the loader is visible to this thread.
    if (s_defaultState.load(std::memory_order_acquire) == DEFAULT_LOADED)
        return;
    int expected = DEFAULT_PENDING;
    // Exactly one thread wins the move from PENDING to LOADING and runs the load.
    if (s_defaultState.compare_exchange_strong(expected, DEFAULT_LOADING)) {
        s_defaultLoader.store(PortCurrentThreadId());
        // When the platform reports itself initialised, the stored mode is left as it is, but the
        // state still becomes LOADED.
        if (!GRegPlatformInitialised())
            GRegLoadDefaultRedirection();
        // The loader id is cleared before LOADED is published, so no later thread can mistake
        // itself for the loader.
        s_defaultLoader.store(0);
        s_defaultState.store(DEFAULT_LOADED, std::memory_order_release);
        return;
    }
    // A GREG built on the loader thread during the load, such as the ones in
    // GRegLoadDefaultRedirection, must not wait, because the load could then never finish.
    if (s_defaultLoader.load() == PortCurrentThreadId())
        return;
    // Other threads that lost the race sleep in a loop until the loader publishes LOADED.
    while (s_defaultState.load(std::memory_order_acquire) != DEFAULT_LOADED)
        PortSleep(1);
}

GREG::~GREG() { Close(); }

// Releases the key handle and forgets the root, subkey and access. It also disconnects and deletes
// the connection, which this GREG owns. Every field is reset, so a second call does nothing more.
// Open and OpenOrCreate call it on the local path before they reopen.
void GREG::Close()
{
    RF rf("GREG::Close");
    if (m_hkey) {
        PortRegCloseKey(m_hkey);
        m_hkey = nullptr;
    }
    m_root = nullptr;
    m_subKey.Empty();
    m_access = 0;
    if (m_connection) {
        m_connection->Disconnect();
        delete m_connection;
        m_connection = nullptr;
    }
}

// Takes ownership of the connection. A different connection bound earlier is disconnected and
// deleted; binding the same pointer again keeps it. Close and the destructor release whatever is
// bound at that time.
void GREG::BindConnection(GREG_CONNECTION* connection)
{
    if (m_connection && m_connection != connection) {
        m_connection->Disconnect();
        delete m_connection;
    }
    m_connection = connection;
}

// GREG_RED_USE_DEFAULT is resolved on every call rather than at construction, so a later
// MrSetDefaultRedirection also changes the behaviour of GREGs that already exist.
DWORD GREG::EffectiveMode() const
{
    return m_redirection == GREG_RED_USE_DEFAULT ? s_defaultMode.load() : m_redirection;
}

DWORD GREG::MrGetDefaultRedirection() { return s_defaultMode.load(); }

// Restores the built-in mode and marks the default as pending, so the next GREG constructed runs
// the load again.
void GREG::MrResetDefaultRedirection()
{
    s_defaultMode = GREG_RED_BUILT_IN_DEFAULT;
    s_defaultState.store(DEFAULT_PENDING, std::memory_order_release);
}

// GRegRootName yields an empty name for a root it cannot name, and every remote caller treats that
// as failure.
bool GREG::RemoteRootName(GSTRING& name) const
{
    name = GRegRootName(m_root, true);
    return !name.IsEmpty();
}

// Decides whether a root and subkey pair goes to the file store instead of the registry. It never
// redirects a GREG that is not local. The root's bit must be set in the mode, and each qualifier
// bit that is set can only narrow the decision further.
bool GREG::MrRedirect(HKEY root, const GSTRING& subKey)
{
    RF rf("GREG::MrRedirect");
    if (!Local())
        return false;
    const DWORD mode = EffectiveMode();
    const DWORD bit = RootBit(root);
    if (!bit || !(mode & bit))
        return false;
    if ((mode & GREG_RED_VISTA_ONLY) && !GRegIsVistaOrLater())
        return false;
    // The token is queried only when a qualifier needs it. ADMIN_ONLY requires membership of the
    // administrators group. RESTRICTED_ONLY redirects every token except one that is both admin
    // and elevated.
    if (mode & (GREG_RED_ADMIN_ONLY | GREG_RED_RESTRICTED_ONLY)) {
        bool admin = false, elevated = false;
        GRegAdminStatus(&admin, &elevated);
        if ((mode & GREG_RED_ADMIN_ONLY) && !admin)
            return false;
        if ((mode & GREG_RED_RESTRICTED_ONLY) && admin && elevated)
            return false;
    }
    // A subkey shorter than the prefix is never redirected. Only the first characters are
    // compared, so the subkey needs no separator right after the prefix.
    if (mode & GREG_RED_ORBELUND_ONLY) {
        const int length = int(sizeof ORBELUND_PREFIX - 1);
        if (subKey.Length() < length)
            return false;
        for (int i = 0; i < length; ++i)
            if (tolower((unsigned char)subKey.CharAt(i)) != ORBELUND_PREFIX[i])
                return false;
    }
    return true;
}

void GREG::MrSetDefaultRedirection(const GSTRING& names)
{
    RF rf("GREG::MrSetDefaultRedirection");
    // This exact text leaves the current default unchanged. GRegLoadDefaultRedirection writes it
    // when no setting exists yet.
    if (names == "GREG_RED_USE_DEFAULT")
        return;
    STRING_LIST pieces;
    // The text is split into names at the characters in "| \t". The bits of the known names are
    // ORed together, so "GREG_RED_HKLM | GREG_RED_FS" gives both bits. When no name is known the
    // mode becomes 0, and then no root is redirected.
    pieces.Tokenize(names, "| \t", "|", false, false, true, false);
    DWORD mode = 0;
    for (int i = 0; i < pieces.Items(); ++i) {
        const GSTRING& piece = pieces.GetString(i);
        for (const auto& known : RED_NAMES)
            if (piece == known.name)
                mode |= known.bit;
    }
    s_defaultMode = mode;
}

// For redirected paths, GREG_RED_NULL makes every lookup fail even when GREG_RED_FS is also set. A
// mode with neither bit fails as well. The three functions that follow apply the same rule to key
// creation, value reads and value writes.
bool GREG::MrRedKey(GREG_ITEM& item, HKEY root, const GSTRING& child, const GSTRING& parent)
{
    RF rf("GREG::MrRedKey");
    const DWORD mode = EffectiveMode();
    if (mode & GREG_RED_NULL)
        return false;
    return (mode & GREG_RED_FS) && GRegMrFsRedKey(item, root, child, parent);
}

bool GREG::MrRedKeyCreate(HKEY root, const GSTRING& child, const GSTRING& parent)
{
    RF rf("GREG::MrRedKeyCreate");
    const DWORD mode = EffectiveMode();
    if (mode & GREG_RED_NULL)
        return false;
    return (mode & GREG_RED_FS) && GRegMrFsRedKeyCreate(root, child, parent);
}

bool GREG::MrRedKeyValue(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key)
{
    RF rf("GREG::MrRedKeyValue");
    const DWORD mode = EffectiveMode();
    if (mode & GREG_RED_NULL)
        return false;
    // Passes m_report, so the report flag that GetValue sets temporarily reaches the store lookup.
    return (mode & GREG_RED_FS) && GRegMrFsRedKeyValue(item, root, name, key, m_report);
}

bool GREG::MrRedKeyValueCreate(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key)
{
    RF rf("GREG::MrRedKeyValueCreate");
    const DWORD mode = EffectiveMode();
    if (mode & GREG_RED_NULL)
        return false;
    return (mode & GREG_RED_FS) && GRegMrFsRedKeyValueCreate(item, root, name, key);
}

// A remote GREG always answers true, and the peer reports an access-denied reply instead. A
// redirected path answers false because the registry is not used for it. On GRegIsVistaOrLater
// systems, HKEY_LOCAL_MACHINE needs an elevated administrator. Open uses the answer to drop write
// rights, OpenOrCreate to fall back to Open, SetValue to refuse the write, and GRegGetValue to
// switch to HKEY_CURRENT_USER.
bool GREG::CanWriteRegistry(HKEY root, const GSTRING& subKey)
{
    RF rf("GREG::CanWriteRegistry");
    if (!Local())
        return true;
    if (MrRedirect(root, subKey))
        return false;
    if (root == HKEY_LOCAL_MACHINE && GRegIsVistaOrLater())
        return ElevatedAdministrator();
    return true;
}

bool GREG::Open(HKEY root, const GSTRING& subKey, REGSAM access, bool report)
{
    RF rf("GREG::Open");
    (void)report;
    // The remote check sends an empty key and the subkey as the third argument. Each negative
    // reply is reported and the call still returns false. On this path m_access is not recorded
    // and the connection is not closed.
    if (!Local()) {
        const GSTRING name = GRegRootName(root, true);
        if (name.IsEmpty())
            return false;
        GREG_CONNECTION::REPLY reply;
        if (!m_connection->Command("REG_CHECKKEY", name, GSTRING(), subKey, reply))
            return false;
        const bool bKeyNotFound = reply.keyNotFound, bSubKeyFound = reply.subKeyFound;
        // The report quotes the expression as written.
        // clang-format off
        G_ASSERT("GREG", ! bKeyNotFound);
        // clang-format on
        G_ASSERT("GREG", bSubKeyFound);
        if (bKeyNotFound || !bSubKeyFound)
            return false;
        m_root = root;
        m_subKey = subKey;
        return true;
    }
    // Closing first means a failed open leaves the GREG with no handle, rather than with the
    // handle it had before.
    Close();
    // No handle is opened for a redirected path. An empty subkey opens the root without consulting
    // the store; any other subkey must exist there and must not be marked deleted.
    if (MrRedirect(root, subKey)) {
        if (!subKey.IsEmpty()) {
            GREG_ITEM item;
            if (!MrRedKey(item, root, subKey, GSTRING()) || item.Deleted())
                return false;
        }
    } else {
        REGSAM mask = access;
        if (m_view32)
            mask |= KEY_WOW64_32KEY;
        // Keeps only the read rights, so an open that asks for write access still succeeds as
        // read-only where writing is not allowed.
        if (!CanWriteRegistry(root, subKey))
            mask &= KEY_READ;
        // The predefined handle itself serves as the key. GetValue recognises it to choose its
        // growing-buffer query.
        if (root == HKEY_PERFORMANCE_DATA && subKey.IsEmpty()) {
            m_hkey = HKEY_PERFORMANCE_DATA;
        } else {
            HKEY key = nullptr;
            if (PortRegOpenKeyEx(root, subKey, mask, &key) != ERROR_SUCCESS)
                return false;
            m_hkey = key;
        }
    }
    // Root, subkey and access are stored only on success, after every earlier return.
    m_root = root;
    m_subKey = subKey;
    m_access = access;
    return true;
}

bool GREG::OpenOrCreate(HKEY root, const GSTRING& subKey, REGSAM access)
{
    RF rf("GREG::OpenOrCreate");
    if (!Local()) {
        const GSTRING name = GRegRootName(root, true);
        if (name.IsEmpty())
            return false;
        GREG_CONNECTION::REPLY reply;
        // An existing subkey is not an error here: CreateKey gets no flag for SUBKEY_EXISTS and
        // returns true for that reply.
        if (!m_connection->Command("REG_CREATEKEY", name, GSTRING(), subKey, reply))
            return false;
        const bool bKeyNotFound = reply.keyNotFound, bAccessDenied = reply.accessDenied;
        // The report quotes the expression as written.
        // clang-format off
        G_ASSERT("GREG", ! bKeyNotFound);
        G_ASSERT("GREG", ! bAccessDenied);
        // clang-format on
        if (bKeyNotFound || bAccessDenied)
            return false;
        m_root = root;
        m_subKey = subKey;
        return true;
    }
    Close();
    // When GRegMrFsRedSafeKey refuses the path, the result is a plain lookup. When the key is
    // missing or marked deleted, each level is created in turn: "A\\B\\C" creates A under "", B
    // under "A" and C under "A\\B". An empty subkey creates nothing.
    if (MrRedirect(root, subKey)) {
        GREG_ITEM item;
        GSTRING cleaned;
        // A refused path creates no level at all.
        if (!GRegMrFsRedSafeKey(subKey, cleaned))
            return MrRedKey(item, root, subKey, GSTRING());
        if (!subKey.IsEmpty() && !(MrRedKey(item, root, subKey, GSTRING()) && !item.Deleted())) {
            STRING_LIST pieces;
            pieces.Tokenize(subKey, "\\", "\\", false, false, true, false);
            GSTRING parent;
            for (int i = 0; i < pieces.Items(); ++i) {
                const GSTRING piece = pieces.GetString(i);
                if (!MrRedKeyCreate(root, piece, parent))
                    return false;
                if (!parent.IsEmpty())
                    parent += "\\";
                parent += piece;
            }
        }
    } else {
        // Without write rights, this falls back to a read-only Open, so the caller gets an open
        // key instead of a failure when the key already exists.
        if (!CanWriteRegistry(root, subKey))
            return Open(root, subKey, access, true);
        REGSAM mask = access;
        if (m_view32)
            mask |= KEY_WOW64_32KEY;
        HKEY key = nullptr;
        if (PortRegCreateKeyEx(root, subKey, mask, &key) != ERROR_SUCCESS)
            return false;
        m_hkey = key;
    }
    m_root = root;
    m_subKey = subKey;
    m_access = access;
    return true;
}

bool GREG::GetValue(GREG_ITEM& item, const GSTRING& name, bool report)
{
    RF rf("GREG::GetValue");
    // The redirection test comes first, and it is false for remote GREGs. The report flag is
    // swapped in only for this one store lookup and then restored.
    if (MrRedirect(m_root, m_subKey)) {
        const bool saved = m_report;
        m_report = report;
        GREG_ITEM found;
        const bool ok = MrRedKeyValue(found, m_root, name, m_subKey);
        m_report = saved;
        // A value file that holds a key line alone holds no value.
        if (!ok || found.Deleted() || found.Type() == GREG_KEY_TYPE)
            return false;
        item = found;
        return true;
    }
    if (!Local()) {
        GSTRING root;
        if (!RemoteRootName(root))
            return false;
        GREG_CONNECTION::REPLY reply;
        if (!m_connection->Command("REG_GETVALUE", root, m_subKey, name, reply))
            return false;
        const bool bKeyNotFound = reply.keyNotFound, bValNotFound = reply.valueNotFound;
        // The report quotes the expression as written.
        // clang-format off
        G_ASSERT("GREG", ! bKeyNotFound);
        G_ASSERT("GREG", ! bValNotFound);
        // clang-format on
        if (bKeyNotFound || bValNotFound)
            return false;
        // A deleted value or a key line holds no value, as in the store.
        GREG_ITEM found;
        // The reply text is parsed with Import into a separate item, so the caller's item is left
        // untouched on any failure.
        if (!found.Import(reply.text) || found.Deleted() || found.Type() == GREG_KEY_TYPE)
            return false;
        item = found;
        return true;
    }
    if (!m_hkey) {
        DebugAssert(__FILE__, __LINE__, "GREG::GetValue", "m_hkey");
        return false;
    }
    DWORD type = 0;
    if (m_hkey == HKEY_PERFORMANCE_DATA) {
        // Performance data cannot report its size up front, so the buffer doubles on
        // ERROR_MORE_DATA: 64 KiB, 128 KiB, and so on, for 15 tries. At 0x40000000 bytes the loop
        // stops and GetValue fails.
        for (int32_t size = 65536;; size *= 2) {
            GDynArray<unsigned char> buffer(size);
            if (!buffer.m_buffer)
                return false;
            DWORD length = DWORD(size);
            const LONG status = PortRegQueryValueEx(m_hkey, name, &type, buffer.m_buffer, &length);
            if (status == ERROR_MORE_DATA && size < 0x40000000)
                continue;
            if (status != ERROR_SUCCESS)
                return false;
            item.SetData(buffer.m_buffer, length);
            break;
        }
    } else {
        // The first query gets the size and the second gets the data. A value that grows between
        // the two calls makes the second query fail. A zero-length value is allowed even when the
        // buffer is null.
        DWORD length = 0;
        if (PortRegQueryValueEx(m_hkey, name, &type, nullptr, &length) != ERROR_SUCCESS)
            return false;
        GDynArray<unsigned char> buffer{int32_t(length)};
        if (length && !buffer.m_buffer)
            return false;
        if (PortRegQueryValueEx(m_hkey, name, &type, buffer.m_buffer, &length) != ERROR_SUCCESS)
            return false;
        item.SetData(buffer.m_buffer, length);
    }
    // Only the registry path fills these fields here. Items from the store or the peer already
    // carry them from the lookup or Import.
    item.SetRoot(m_root);
    item.SetKeyPath(m_subKey);
    item.SetName(name);
    item.SetType(type);
    item.SetDeleted(false);
    return true;
}

bool GREG::GetValue(const GSTRING& name, DWORD& value, bool report)
{
    RF rf("GREG::GetValue");
    // Reset first, so every failure returns 0.
    value = 0;
    GREG_ITEM item;
    if (!GetValue(item, name, report))
        return false;
    switch (item.Type()) {
    // String types yield the leading decimal, and text without digits gives 0 but still succeeds.
    // For REG_MULTI_SZ the digits stop at the first NUL, so only the first string counts. Every
    // other type is read as up to four little-endian bytes.
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:  // its first string
        value = LeadingDecimal(item.Data(), item.DataLength());
        return true;
    default: return DwordOf(item, value);
    }
}

bool GREG::GetValue(const GSTRING& name, GSTRING& value, bool report)
{
    RF rf("GREG::GetValue");
    value.Empty();
    GREG_ITEM item;
    if (!GetValue(item, name, report))
        return false;
    const unsigned char* data = item.Data();
    const DWORD length = item.DataLength();
    std::string text;
    switch (item.Type()) {
    // Stops at the first NUL or at the end of the data, whichever comes first.
    case REG_SZ:
    case REG_EXPAND_SZ:
        for (DWORD i = 0; i < length && data[i]; ++i)
            text += char(data[i]);
        break;
    case REG_DWORD: {
        DWORD number = 0;
        if (!DwordOf(item, number))
            return false;
        char digits[16];
        // Printed as signed, so 0xFFFFFFFF gives "-1". The longest output, "-2147483648", is 11
        // characters and fits in digits.
        GSnprintf(digits, sizeof digits, "%ld", long(int32_t(number)));
        text = digits;
        break;
    }
    // Strings are joined with CRLF up to the empty string that ends the list. "a\0b\0\0" gives
    // "a\r\nb".
    case REG_MULTI_SZ: {
        DWORD i = 0;
        bool first = true;
        while (i < length && data[i]) {
            if (!first)
                text += "\r\n";
            first = false;
            for (; i < length && data[i]; ++i)
                text += char(data[i]);
            ++i;  // its NUL
        }
        break;
    }
    default: {
        // Other types become comma-separated hex pairs: REG_BINARY bytes 01 AB give "hex:01,ab",
        // and type 7 gives the form "hex(7):...".
        if (item.Type() == REG_BINARY) {
            text = "hex:";
        } else {
            char kind[24];
            GSnprintf(kind, sizeof kind, "hex(%u):", unsigned(item.Type()));
            text = kind;
        }
        static const char HEX[] = "0123456789abcdef";
        for (DWORD i = 0; i < length; ++i) {
            if (i)
                text += ',';
            text += HEX[data[i] >> 4];
            text += HEX[data[i] & 15];
        }
        break;
    }
    }
    value = text.c_str();
    return true;
}

bool GREG::SetValue(GREG_ITEM& item, const GSTRING& name)
{
    RF rf("GREG::SetValue");
    item.SetRoot(m_root);
    item.SetKeyPath(m_subKey);
    item.SetDeleted(false);
    item.SetName(name);
    // Stamps the item with this GREG's root, key and name before the write. The store and the peer
    // keep values as text, so a value for which ReadsBack(false) fails is refused on both paths.
    const bool redirected = MrRedirect(m_root, m_subKey);
    // The store and the peer keep values as value text: one that would not
    // read back is refused rather than written.
    if ((redirected || !Local()) && !item.ReadsBack(false)) {
        DebugError(__FILE__, __LINE__, "GREG", "Value cannot be written as value text");
        return false;
    }
    if (redirected)
        return MrRedKeyValueCreate(item, m_root, name, m_subKey);
    if (!Local()) {
        GSTRING root;
        if (!RemoteRootName(root))
            return false;
        GSTRING line;
        // The item is exported as one line and sent as the third argument, where Carried allows
        // double quotes.
        item.Export(line, false, false);
        GREG_CONNECTION::REPLY reply;
        if (!m_connection->Command("REG_SETVALUE", root, m_subKey, line, reply))
            return false;
        const bool bKeyNotFound = reply.keyNotFound, bAccessDenied = reply.accessDenied;
        // The report quotes the expression as written.
        // clang-format off
        G_ASSERT("GREG", ! bKeyNotFound);
        G_ASSERT("GREG", ! bAccessDenied);
        // clang-format on
        return !bKeyNotFound && !bAccessDenied;
    }
    // The write permission is checked before the handle, so a refused write returns false without
    // the handle report.
    if (!CanWriteRegistry(m_root, m_subKey))
        return false;
    if (!m_hkey) {
        DebugAssert(__FILE__, __LINE__, "GREG::SetValue", "m_hkey");
        return false;
    }
    return PortRegSetValueEx(m_hkey, name, item.Type(), item.Data(), item.DataLength()) == ERROR_SUCCESS;
}

bool GREG::SetValue(const GSTRING& name, DWORD value)
{
    RF rf("GREG::SetValue");
    GREG_ITEM item;
    item.SetType(REG_DWORD);
    // Little-endian, matching DwordOf: 0x12345678 is stored as 78 56 34 12.
    const unsigned char bytes[4] = {(unsigned char)value, (unsigned char)(value >> 8), (unsigned char)(value >> 16),
                                    (unsigned char)(value >> 24)};
    item.SetData(bytes, 4);
    return SetValue(item, name);
}

bool GREG::SetValue(const GSTRING& name, const GSTRING& text, DWORD type)
{
    RF rf("GREG::SetValue");
    GREG_ITEM item;
    item.SetType(type);
    const char* chars = nullptr;
    int length = 0;
    text.GetData(chars, length);
    std::string rest(chars, size_t(length));
    // Includes the terminating NUL: "ab" is stored as three bytes.
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        item.SetData(rest.c_str(), DWORD(rest.size() + 1));
        return SetValue(item, name);
    }
    if (type == REG_DWORD) {
        const uint32_t value = GSTRING::ParseDecimal(text);
        const unsigned char bytes[4] = {(unsigned char)value, (unsigned char)(value >> 8), (unsigned char)(value >> 16),
                                        (unsigned char)(value >> 24)};
        item.SetData(bytes, 4);
        return SetValue(item, name);
    }
    // Each line is followed by a NUL, and the list ends with one more NUL. "a\r\nb" gives
    // "a\0b\0\0", and an empty text gives two NULs.
    if (type == REG_MULTI_SZ) {
        STRING_LIST lines;
        lines.Tokenize(text, "\r\n", "\n", false, true, true, false);
        std::string data;
        for (int i = 0; i < lines.Items(); ++i) {
            const GSTRING& line = lines.GetString(i);
            data.append((const char*)line, size_t(line.Length()));
            data += '\0';
        }
        data += '\0';
        if (data.size() < 2)
            data += '\0';  // an empty list is two NULs
        item.SetData(data.data(), DWORD(data.size()));
        return SetValue(item, name);
    }
    // An optional "hex(N):" prefix sets the actual type to N, and any other prefix before the
    // colon is rejected. For "hex(7):", the size is 7, and substr(4, 1) takes "7". Without a
    // colon, the whole text is hex bytes and GREG_KEY_TYPE is kept.
    if (type == GREG_KEY_TYPE) {
        const size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            const std::string prefix = rest.substr(0, colon + 1);
            const bool shaped =
                prefix.size() >= 6 && StartsWithNoCase(prefix, "hex(") && prefix[prefix.size() - 2] == ')';
            if (!shaped)
                return false;
            item.SetType(GSTRING::ParseDecimal(GSTRING(prefix.substr(4, prefix.size() - 6).c_str())));
            rest.erase(0, colon + 1);
        }
    }
    // Parses comma-separated hex bytes. Blanks and empty pieces are skipped, and the extra comma
    // at the end flushes the last piece. "0a, ff,,1" gives 0A FF 01. A piece above FF, such as
    // "100", or one with a non-hex character makes the call fail. Every type not handled above,
    // REG_BINARY for example, comes through here.
    std::string bytes;
    std::string piece;
    for (size_t i = 0; i <= rest.size(); ++i) {
        const char c = i < rest.size() ? rest[i] : ',';
        if (c == ' ')
            continue;
        if (c != ',') {
            piece += c;
            continue;
        }
        if (piece.empty())
            continue;
        uint32_t value = 0;
        for (char d : piece) {
            const int digit = HexDigit(d);
            if (digit < 0)
                return false;
            value = value * 16 + uint32_t(digit);
            if (value > 0xFF)
                return false;
        }
        bytes += char(value);
        piece.clear();
    }
    item.SetData(bytes.data(), DWORD(bytes.size()));
    return SetValue(item, name);
}

// ---------------------------------------------------------- free functions

DWORD GRegGetValue(const GSTRING& subKey, const GSTRING& name, DWORD defaultValue, bool create, bool hkcuIfHklmReadOnly,
                   bool useHkcu)
{
    RF rf("GRegGetValue");
    GREG reg(GREG_RED_USE_DEFAULT);
    // Without create, a missing key or value is expected, so reports are switched off.
    if (!create)
        reg.SetReport(false);
    HKEY root = HKEY_LOCAL_MACHINE;
    // HKEY_CURRENT_USER is used when asked for, or when HKEY_LOCAL_MACHINE is not writable and
    // that fallback is allowed.
    if (useHkcu || (hkcuIfHklmReadOnly && !reg.CanWriteRegistry(HKEY_LOCAL_MACHINE, subKey)))
        root = HKEY_CURRENT_USER;
    const GSTRING both = subKey + name;
    if (!reg.Open(root, subKey, KEY_READ, true)) {
        if (!create)
            return defaultValue;
        if (!reg.OpenOrCreate(root, subKey, KEY_READ | KEY_WRITE)) {
            DebugWarning(__FILE__, __LINE__, "GREG", GSTRING("Returning default value for: ") + both);
            return defaultValue;
        }
    }
    DWORD value = 0;
    if (reg.GetValue(name, value, reg.GetReport()))
        return value;
    // GetValue also fails for a value that exists but cannot be converted, such as one longer than
    // four bytes. With create, such a value is then overwritten with the default.
    if (!create)
        return defaultValue;
    // The key was opened with KEY_READ, so it is reopened with write access before the default is
    // stored.
    reg.Close();
    if (!reg.OpenOrCreate(root, subKey, KEY_READ | KEY_WRITE)) {
        DebugWarning(__FILE__, __LINE__, "GREG", GSTRING("Returning default value for: ") + both);
        return defaultValue;
    }
    if (!reg.SetValue(name, defaultValue))
        DebugError(__FILE__, __LINE__, "GREG", GSTRING("unable to set value: ") + both);
    return defaultValue;
}

void GRegLoadDefaultRedirection()
{
    RF rf("GRegLoadDefaultRedirection");
    GSTRING text;
    {
        // These GREGs are built on the loader thread, so their constructors return without waiting
        // for the load that is in progress.
        GREG reg(0);
        if (reg.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND", KEY_READ, false))
            reg.GetValue("RedSettings", text, false);
    }
    // A missing or empty setting is created as GREG_RED_USE_DEFAULT. MrSetDefaultRedirection
    // treats that text as keeping the current mode.
    if (text.IsEmpty()) {
        text = "GREG_RED_USE_DEFAULT";
        GREG reg(0);
        if (reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND", KEY_WRITE))
            reg.SetValue("RedSettings", text, REG_SZ);
    }
    GREG::MrSetDefaultRedirection(text);
}
