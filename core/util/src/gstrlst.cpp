// STRING_NODE, STRING_LIST with its splitters, GARG and GARG_LIST.
#include "gstrlst.h"

#include <new>

#include "debug.h"
#include "port/gport.h"
#include "rf.h"

namespace {

const char GARG_LIST_MODULE[] = "GARG_LIST";

// A token being built one character at a time.  It keeps its own length,
// so an append costs no scan of the text, and emptying it keeps the buffer.
class TOKEN {
public:
    TOKEN() : m_length(0) {}
    explicit TOKEN(int reserve) : m_length(0) { m_text.GetBuffer(reserve); }

    void Append(char c)
    {
        if (!c)
            return;  // a GSTRING ends at its first NUL
        int blocks = m_text.GetBlocks();
        if (blocks > 0 && int64_t(m_length) + 1 < int64_t(blocks) * 16) {
            char* buffer = m_text;
            buffer[m_length++] = c;
            buffer[m_length] = 0;
        } else {
            m_text += c;  // grows by the string's own rule
            m_length = m_text.Length();
        }
    }
    void Clear()
    {
        m_text.ClrEol(0);
        m_length = 0;
    }
    void TrimSpaces()
    {
        m_text.TrimLeft();
        m_text.TrimRight();
        m_length = m_text.Length();
    }
    bool IsEmpty() const { return m_length == 0; }
    const GSTRING& Text() const { return m_text; }

private:
    GSTRING m_text;
    int m_length;
};

// Membership table of a character set given as a text (null: empty).
struct CHAR_SET {
    bool has[256] = {false};
    explicit CHAR_SET(const char* chars)
    {
        for (const char* c = chars; c && *c; ++c)
            has[(unsigned char)*c] = true;
    }
    bool operator()(char c) const { return has[(unsigned char)c]; }
};

inline char Fold(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

}  // namespace

// ------------------------------------------------------------ STRING_NODE

bool STRING_NODE::IsLessOrEqual(GNODE* other)
{
    if (STRING_NODE* node = dynamic_cast<STRING_NODE*>(other))
        return m_text <= node->m_text;
    return GNODE::IsLessOrEqual(other);
}

bool STRING_NODE::IsGreaterOrEqual(GNODE* other)
{
    if (STRING_NODE* node = dynamic_cast<STRING_NODE*>(other))
        return m_text >= node->m_text;
    return GNODE::IsGreaterOrEqual(other);
}

// ------------------------------------------------------------ STRING_LIST

STRING_NODE* STRING_LIST::Add(const GSTRING& text, uint32_t data)
{
    STRING_NODE* node = new (std::nothrow) STRING_NODE(text, data);
    if (node && AddTail(node)) {
        delete node;
        node = nullptr;
    }
    return node;
}

GSTRING& STRING_LIST::GetString(int index)
{
    if (STRING_NODE* node = dynamic_cast<STRING_NODE*>(GetAt(index)))
        return node->m_text;
    static thread_local GSTRING none;
    none.Empty();
    return none;
}

void STRING_LIST::Split(const GSTRING& text, bool quoted, bool escapes)
{
    const char* s;
    int length;
    text.GetData(s, length);
    TOKEN token;

    if (!quoted) {
        for (int i = 0; i < length; ++i) {
            if (s[i] == ' ') {
                if (!token.IsEmpty())
                    Add(token.Text());
                token.Clear();
            } else {
                token.Append(s[i]);
            }
        }
        if (!token.IsEmpty())
            Add(token.Text());
        return;
    }

    bool inQuotes = false;
    for (int i = 0; i < length; ++i) {
        char c = s[i];
        char next = i + 1 < length ? s[i + 1] : 0;
        if (c == ' ' || c == '\t') {
            if (inQuotes) {
                token.Append(c);
            } else {
                token.TrimSpaces();
                if (!token.IsEmpty())
                    Add(token.Text());
                token.Clear();
            }
        } else if (c == '"') {
            if (inQuotes) {
                Add(token.Text());  // a closing quote ends a word, even an empty one
                token.Clear();
            }
            inQuotes = !inQuotes;
        } else if (c == '\\' && !escapes) {
            if (next == '"') {
                token.Append('"');
                ++i;
            } else {
                token.Append('\\');
            }
        } else if (c == '\\') {
            switch (next) {
            case '"':
                token.Append('"');
                ++i;
                break;
            case '\\':
                token.Append('\\');
                ++i;
                break;
            case 'n':
                token.Append('\n');
                ++i;
                break;
            case 'r':
                token.Append('\r');
                ++i;
                break;
            case 't':
                token.Append('\t');
                ++i;
                break;
            default: token.Append('\\'); break;  // the next character is read as usual
            }
        } else {
            token.Append(c);
        }
    }
    if (inQuotes) {
        Add(token.Text());  // an unterminated quote keeps everything, even nothing
    } else {
        token.TrimSpaces();
        if (!token.IsEmpty())
            Add(token.Text());
    }
}

void STRING_LIST::Tokenize(const GSTRING& text, const char* drop, const char* separators, bool separatorStartsToken,
                           bool quotes, bool clearFirst, bool keepEmpty)
{
    if (clearFirst)
        Clear();
    const CHAR_SET dropped(drop), splitting(separators);
    const char* s;
    int length;
    text.GetData(s, length);
    TOKEN token;
    auto flush = [&]() {
        if (!token.IsEmpty() || keepEmpty)
            Add(token.Text());
        token.Clear();
    };
    bool inQuotes = false;
    char quote = '"';
    for (int i = 0; i < length; ++i) {
        char c = s[i];
        bool split = false, drops = false;
        if (!inQuotes) {
            split = splitting(c);
            if (quotes && (c == '"' || c == '\'')) {
                inQuotes = true;
                quote = c;
            }
            drops = dropped(c);
        } else if (c == quote) {
            inQuotes = false;
            drops = dropped(c);
        }
        if (split && separatorStartsToken) {
            flush();
            if (!drops)
                token.Append(c);
        } else if (split) {
            if (!drops)
                token.Append(c);
            flush();
        } else if (!drops) {
            token.Append(c);
        }
    }
    flush();
}

void STRING_LIST::SplitLines(const GSTRING& text, char separator, bool trim, bool keepTrailingEmpty, bool clearFirst)
{
    if (clearFirst)
        Clear();
    const char* s;
    int length;
    text.GetData(s, length);
    // One buffer for every piece: lines are usually far shorter.
    TOKEN token(32768);
    for (int i = 0; i < length; ++i) {
        char c = s[i];
        if (c == separator) {
            if (trim)
                token.TrimSpaces();
            Add(token.Text());
            token.Clear();
        } else if (!(c == '\r' && separator == '\n')) {
            token.Append(c);
        }
    }
    bool endsWithSeparator = length > 0 && s[length - 1] == separator;
    if (!token.IsEmpty() || (endsWithSeparator && keepTrailingEmpty)) {
        if (trim)
            token.TrimSpaces();
        Add(token.Text());
    }
}

// ------------------------------------------------------------------- GARG

void GARG::SetText(const GSTRING& text)
{
    m_text = text;
    m_valid = true;
}

bool GARG::IsSwitch(const GSTRING& name)
{
    const char* text;
    int length;
    m_text.GetData(text, length);
    const char* wanted;
    int wantedLength;
    name.GetData(wanted, wantedLength);
    bool isSwitch = length > 0 && (text[0] == '-' || text[0] == '/');
    if (wantedLength == 0)
        return !isSwitch;
    if (!isSwitch || length - 1 < wantedLength)
        return false;
    for (int i = 0; i < wantedLength; ++i)
        if (Fold(text[i + 1]) != Fold(wanted[i]))
            return false;
    m_valueOffset = wantedLength + 1;
    return true;
}

GSTRING GARG::Value(const GSTRING& defaultText) const
{
    if (!m_valid)
        return defaultText;
    int length = m_text.Length();
    // The offset belongs to the text it was found in; a shorter text set
    // since then must not be read past its end.
    int offset = m_valueOffset < length ? m_valueOffset : length;
    if (offset < length && m_text.CharAt(offset) == '=')
        ++offset;
    return m_text.Mid(offset, length - 1);
}

// -------------------------------------------------------------- GARG_LIST

GARG_LIST::GARG_LIST() { Parse(PortGetCommandLine()); }

GARG_LIST::GARG_LIST(const char* commandLine) { Parse(commandLine); }

GARG* GARG_LIST::Empty()
{
    // Handed out to every caller: whatever one of them wrote into it is
    // undone, so it stays the invalid, empty argument.
    m_empty.m_valid = false;
    m_empty.m_valueOffset = 0;
    m_empty.m_text.Empty();
    return &m_empty;
}

GARG* GARG_LIST::Find(const GSTRING& name, int occurrence, int* index)
{
    GCS_LOCK lock(GetLock());
    int seen = 0;
    for (int i = 0; i < Items(); ++i) {
        GARG* arg = dynamic_cast<GARG*>(GetAt(i));
        if (arg && arg->IsSwitch(name) && seen++ == occurrence) {
            if (index)
                *index = i;
            return arg;
        }
    }
    if (index)
        *index = -1;
    return Empty();
}

GARG* GARG_LIST::operator[](int index)
{
    GCS_LOCK lock(GetLock());
    GARG* arg = index >= 0 && index < Items() ? dynamic_cast<GARG*>(GetAt(index)) : nullptr;
    return arg ? arg : Empty();
}

void GARG_LIST::Parse(const char* commandLine)
{
    RF rf("GARG_LIST::Parse");
    GCS_LOCK lock(GetLock());
    Clear();
    STRING_LIST words;
    words.Split(GSTRING(commandLine), true, false);
    Reserve(words.Items());
    // The first word is the program path.
    for (int i = 1; i < words.Items(); ++i)
        if (GARG* arg = new (std::nothrow) GARG(words.GetString(i)))
            AddTail(arg);

    // Response files.  Lines are appended to the list being searched, so a
    // file may name further files.  Each name is read once per Parse (a
    // repeated name, as in a file that names itself directly or through
    // others, is skipped), and at most MAX_RESPONSE_FILES files are read,
    // which bounds the expansion even when names keep changing.
    // One pass over the growing list: each argument is looked at once, so
    // the expansion costs time in proportion to what is read.
    STRING_LIST read;
    for (int k = 0; k < Items(); ++k) {
        GARG* response = dynamic_cast<GARG*>(GetAt(k));
        if (!response || !response->IsSwitch("@"))
            continue;
        GSTRING name = response->Value();
        bool seen = false;
        for (int i = 0; i < read.Items() && !seen; ++i)
            seen = read.GetString(i) == name;
        if (seen) {
            DebugWarning(__FILE__, __LINE__, GARG_LIST_MODULE, GSTRING("Response file read already, skipped: ") + name);
            continue;
        }
        if (read.Items() >= MAX_RESPONSE_FILES) {
            DebugError(__FILE__, __LINE__, GARG_LIST_MODULE, GSTRING("Too many response files, skipped: ") + name);
            continue;
        }
        read.Add(name);

        // The reader maps the file, so an empty file cannot be opened either.
        STRING_LIST lines;
        if (!GLoadTextLines(name, lines))
            DebugError(__FILE__, __LINE__, GARG_LIST_MODULE, GSTRING("Unable to open: ") + name);
        // Grown once for the whole file: growing a step at a time copies
        // the list once a step, which is quadratic in a long file.
        Reserve(Items() + lines.Items());
        for (int i = 0; i < lines.Items(); ++i) {
            GSTRING line = lines.GetString(i);
            line.Trim(" \t");
            if (line.IsEmpty())
                continue;
            if (line.CharAt(0) != '-')
                line = GSTRING("-") + line;
            if (GARG* arg = new (std::nothrow) GARG(line))
                AddTail(arg);
        }
    }
}
