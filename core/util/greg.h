// The registry family: GREG, the library's one door to the registry; its
// value records GREG_ITEM; GRegGetValue, a DWORD setting with a default;
// the redirection of selected keys to a file store (or to nothing); and the
// store itself.
//
// A GREG holds at most one open key.  Each key operation first asks
// MrRedirect whether the key is redirected (by the object's own mode or the
// process default mode); a redirected key is served by the file store when
// the mode targets it (GREG_RED_FS) and refused otherwise.  Other keys go to
// the system registry through the port layer (on POSIX a file tree of the
// same format, see port/gport_registry.h).  A GREG bound to a command
// connection sends its operations to another process instead.
//
// The file store: under its home folder H (FsRedHome, else c:\orbelundreg
// when it exists, else the common application-data folder +
// "Orbelund\settings"; see GRegMrFsRedHomePath), one folder per key,
//   H + "HKLM\" + key path, and one file per value, "kv_" + value name,
// holding the value text: a key line and a value line, each ending in LF:
//   [HKEY_LOCAL_MACHINE\Software\Orbelund\Perf\Gsock]
//   "FastLoopback"=dword:00000001
// Strings are "quoted" with the escapes \t \r \n \" \\; every other type
// is hex bytes ("hex:01,ff" for type 3, "hex(7):61,00,..." otherwise),
// wrapped with "\" LF and two blanks.
//
// Key paths are held to GRegMrFsRedSafeKey, so that no key leaves the
// store; keys and value files are found without regard to ASCII case, as
// in the registry (a new key or value keeps the caller's spelling).  A key
// folder never begins with "kv_": a key piece that begins with "kv", any
// number of '%' and '_' (in any case) gets one more '%' after "kv", so
// keys and values never meet.  Value files are regular files of at most
// GREG_VALUE_FILE_MAX bytes.  Readers share the file for deletion and hold
// a shared lock on its first 1024 bytes; a writer writes a private file
// (value file + "." + thread id + ".new") and renames it over the value
// file, retrying while a reader that shares less holds it, never writing
// in place, so a value is always whole; it removes the .new files that
// writers which died left beside the value.
//
// The environment variable ARCEXE_REGISTRY_HOME (PORT_REGISTRY_HOME_VARIABLE)
// names a folder that replaces the store's home (FsRedHome is then neither
// read nor written) and, on POSIX, the folder of the system registry; the
// tests set it so that they never touch the machine's own settings.
//
// Failures are reported (module "GREG", "GREG_ITEM") and returned as false;
// nothing here throws.
#pragma once

#include <stdint.h>

#include "gstring.h"
#include "port/gport_registry.h"

// Redirection bits; the names are also the tokens of the RedSettings text.
constexpr DWORD GREG_RED_HKCR = 0x1;
constexpr DWORD GREG_RED_HKCU = 0x2;
constexpr DWORD GREG_RED_HKLM = 0x4;
constexpr DWORD GREG_RED_HKU = 0x8;
constexpr DWORD GREG_RED_HKPD = 0x10;
constexpr DWORD GREG_RED_HKCC = 0x20;
constexpr DWORD GREG_RED_HKDD = 0x40;
constexpr DWORD GREG_RED_NULL = 0x100;               // target: nothing
constexpr DWORD GREG_RED_FS = 0x200;                 // target: the file store
constexpr DWORD GREG_RED_VISTA_ONLY = 0x10000;       // OS major version 6 or more
constexpr DWORD GREG_RED_RESTRICTED_ONLY = 0x20000;  // not an elevated administrator
constexpr DWORD GREG_RED_ADMIN_ONLY = 0x40000;       // in the Administrators group
constexpr DWORD GREG_RED_ORBELUND_ONLY = 0x80000;    // keys under software\orbelund
constexpr DWORD GREG_RED_USE_DEFAULT = 0x80000000u;  // not a bit: the process default
// The built-in process default: HKLM | FS | VISTA_ONLY | ORBELUND_ONLY.
constexpr DWORD GREG_RED_BUILT_IN_DEFAULT = 0x00090204;

// The type of a record that holds a key, not a value.
constexpr DWORD GREG_KEY_TYPE = 0xFFFFFFFFu;

// The largest value file the store reads or writes.
constexpr uint32_t GREG_VALUE_FILE_MAX = 1048576;

// One value record (or, with type GREG_KEY_TYPE, one key line).
class GREG_ITEM {
public:
    GREG_ITEM();
    GREG_ITEM(const GREG_ITEM& other);
    GREG_ITEM& operator=(const GREG_ITEM& other);
    virtual ~GREG_ITEM();

    bool Deleted() const { return m_deleted; }
    void SetDeleted(bool deleted) { m_deleted = deleted; }
    DWORD Type() const { return m_type; }
    void SetType(DWORD type) { m_type = type; }
    // Trailing backslashes are removed whenever these are set.
    const GSTRING& KeyPath() const { return m_keyPath; }
    void SetKeyPath(const GSTRING& path);
    const GSTRING& Name() const { return m_name; }
    void SetName(const GSTRING& name);
    HKEY Root() const { return m_root; }
    void SetRoot(HKEY root) { m_root = root; }

    const unsigned char* Data() const { return m_data; }
    DWORD DataLength() const { return m_dataLength; }
    // Frees the old data and allocates exactly length bytes (none for 0),
    // copying source in when given; the buffer, or null for length 0 or
    // when it cannot be allocated (the length is then 0).
    unsigned char* SetData(const void* source, DWORD length);

    // Appends the value text: the key line when this is a key record or
    // withKey is set, then (values only) the value line; each followed by
    // LF when lineFeeds is set.  Long hex data is wrapped only with line
    // feeds.
    void Export(GSTRING& out, bool withKey, bool lineFeeds) const;
    // Fills the record from one logical line (a key line or a value line,
    // without comment, surrounding blanks or continuations).  Errors are
    // reported (module "GREG_ITEM") and give false.
    bool Import(const GSTRING& line);
    // Whether Export's text of this value record reads back as the same
    // record: a value name without a control byte, '=' or '"', a key path
    // without a control byte or ';', a type other than GREG_KEY_TYPE and,
    // with the key line, a root that the key line can name.
    bool ReadsBack(bool withKey) const;

private:
    bool m_deleted;
    DWORD m_type;
    GSTRING m_keyPath;
    GSTRING m_name;
    unsigned char* m_data;
    DWORD m_dataLength;
    HKEY m_root;
};

// The command connection of a remote GREG: one exchange per key or value
// operation with the peer that owns the registry.  This library binds none;
// GREG::BindConnection hands one over (GREG_COMMAND_CONNECTION, in
// greg_remote.h, is the one over a socket).
class GREG_CONNECTION {
public:
    // What a reply said.
    struct REPLY {
        bool keyNotFound = false;
        bool subKeyFound = true;
        bool accessDenied = false;
        bool valueNotFound = false;
        GSTRING text;  // the value text of a REG_GETVALUE reply
    };
    virtual ~GREG_CONNECTION() {}
    // Sends the command ("REG_CHECKKEY", "REG_CREATEKEY", "REG_GETVALUE",
    // "REG_SETVALUE") with its three arguments; false when the exchange
    // fails.
    virtual bool Command(const char* command, const GSTRING& first, const GSTRING& second, const GSTRING& third,
                         REPLY& reply) = 0;
    virtual void Disconnect() = 0;
};

class GREG {
public:
    // redirection: a set of GREG_RED_ bits, 0 for none, or
    // GREG_RED_USE_DEFAULT.  The first GREG of the process loads the
    // default redirection (GRegLoadDefaultRedirection).
    explicit GREG(DWORD redirection = GREG_RED_USE_DEFAULT);
    virtual ~GREG();

    GREG(const GREG&) = delete;
    GREG& operator=(const GREG&) = delete;

    void Close();
    bool Local() const { return m_connection == nullptr; }
    // Takes ownership of a command connection (the object becomes remote).
    void BindConnection(GREG_CONNECTION* connection);

    // False for a redirected key, and for HKEY_LOCAL_MACHINE on Vista or
    // later unless the process is an elevated administrator.
    bool CanWriteRegistry(HKEY root, const GSTRING& subKey);
    bool Open(HKEY root, const GSTRING& subKey, REGSAM access, bool report);
    bool OpenOrCreate(HKEY root, const GSTRING& subKey, REGSAM access);

    bool GetValue(GREG_ITEM& item, const GSTRING& name, bool report);
    bool GetValue(const GSTRING& name, DWORD& value, bool report);
    bool GetValue(const GSTRING& name, GSTRING& value, bool report);
    bool SetValue(GREG_ITEM& item, const GSTRING& name);
    bool SetValue(const GSTRING& name, DWORD value);
    // type GREG_KEY_TYPE: the type comes from the text ("hex(n):..." bytes).
    bool SetValue(const GSTRING& name, const GSTRING& text, DWORD type);

    // Redirection (the store functions below do the work).
    bool MrRedirect(HKEY root, const GSTRING& subKey);
    static void MrSetDefaultRedirection(const GSTRING& names);
    bool MrRedKey(GREG_ITEM& item, HKEY root, const GSTRING& child, const GSTRING& parent);
    bool MrRedKeyCreate(HKEY root, const GSTRING& child, const GSTRING& parent);
    bool MrRedKeyValue(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key);
    bool MrRedKeyValueCreate(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key);

    bool GetReport() const { return m_report; }
    void SetReport(bool report) { m_report = report; }
    bool Get32BitView() const { return m_view32; }
    void Set32BitView(bool view32) { m_view32 = view32; }

    HKEY GetHandle() const { return m_hkey; }
    HKEY GetRoot() const { return m_root; }
    const GSTRING& GetSubKey() const { return m_subKey; }
    REGSAM GetAccess() const { return m_access; }
    DWORD GetRedirection() const { return m_redirection; }

    // The process default mode, and (tests) putting it back to the
    // built-in value with the loader due again on the next construction.
    static DWORD MrGetDefaultRedirection();
    static void MrResetDefaultRedirection();

private:
    DWORD EffectiveMode() const;
    bool RemoteRootName(GSTRING& name) const;

    HKEY m_hkey;
    HKEY m_root;
    GSTRING m_subKey;
    GREG_CONNECTION* m_connection;
    REGSAM m_access;
    DWORD m_redirection;
    bool m_report;
    bool m_view32;
};

// A DWORD setting under HKEY_LOCAL_MACHINE (or HKEY_CURRENT_USER, see the
// switches) with a default; with create a missing or unreadable value is
// written with the default.  A value that reads is never overwritten.
DWORD GRegGetValue(const GSTRING& subKey, const GSTRING& name, DWORD defaultValue, bool create, bool hkcuIfHklmReadOnly,
                   bool useHkcu);

// "HKLM" or "HKEY_LOCAL_MACHINE" ...; empty for a handle that is no root.
const char* GRegRootName(HKEY root, bool shortName);
// "HKLM\" ...; empty for a handle that is no root.
const char* GRegRootPrefix(HKEY root);

// Reads RedSettings (written with "GREG_RED_USE_DEFAULT" when missing) and
// sets the process default mode from it.
void GRegLoadDefaultRedirection();

// The file store.
// The key path with empty pieces dropped and single backslashes between
// the rest.  False when a piece is "." or "..", ends in a dot or a blank,
// holds a control byte or one of / : * ? " < > | ;, is a Windows device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension)
// or is longer than 255 bytes, or the path is longer than 1024 bytes.
bool GRegMrFsRedSafeKey(const GSTRING& key, GSTRING& cleaned);
bool GRegMrFsRedHomePath(GSTRING& home, const char* preferred);
bool GRegMrFsRedKey(GREG_ITEM& item, HKEY root, const GSTRING& child, const GSTRING& parent);
bool GRegMrFsRedKeyCreate(HKEY root, const GSTRING& child, const GSTRING& parent);
bool GRegMrFsRedKeyValue(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key, bool warn);
bool GRegMrFsRedKeyValueCreate(const GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key);
bool GRegMrFsRedItemRead(GREG_ITEM& item, const GSTRING& file);
bool GRegMrFsRedItemWrite(const GREG_ITEM& item, const GSTRING& file);
// The name without '.' and the characters files cannot hold; at most one
// warning "Illegal chars found in value name: ".
GSTRING GRegValidateValueName(const GSTRING& name, bool warn);
// Tests: forget the home folder so that the next store call works it out
// again (ARCEXE_REGISTRY_HOME read anew).
void GRegMrFsRedResetHome();
