// The command connection of a remote GREG (greg_remote.h).
#include "greg_remote.h"

#include <string.h>

#include "debug.h"
#include "rf.h"

namespace {

// These lengths must match the prefixes tested in SpecialWord and GetValue. They skip to the text
// that follows each prefix.
const int SPECIAL_LENGTH = 11;  // "OK-SPECIAL:"
const int VALUE_LENGTH = 9;     // "OK-VALUE:"

// The condition word of an "OK-SPECIAL:" reply, compared without regard
// to case; false for any other reply.
bool SpecialWord(const GSTRING& line, GSTRING& word)
{
    if (!line.StartsWith("OK-SPECIAL:", false))
        return false;
    word = static_cast<const char*>(line) + SPECIAL_LENGTH;
    word.SetCaseSensitive(true, false);
    return true;
}

// Out-flags are optional. A null pointer means the caller did not ask for that condition.
void Clear(bool* flag)
{
    if (flag)
        *flag = false;
}

void Raise(bool* flag)
{
    if (flag)
        *flag = true;
}

// Whether an argument can travel inside the request line: no line break
// (it would end the line and leave the replies out of step) and, in the
// first two arguments, no double quote (it would end the argument).
bool Carried(const GSTRING& argument, bool quoteAllowed)
{
    for (int i = 0; i < argument.Length(); ++i) {
        const char c = argument.CharAt(i);
        if (c == '\r' || c == '\n' || (c == '"' && !quoteAllowed))
            return false;
    }
    return true;
}

// Sets the watchdog time-out back to 0 on every way out of an exchange.
class EXCHANGE_TIMEOUT_GUARD {
public:
    explicit EXCHANGE_TIMEOUT_GUARD(GSOCK& sock) : m_sock(sock)
    {
        // Each exchange runs under EXCHANGE_TIMEOUT, and the destructor sets the time-out back to
        // 0.
        m_sock.SetWatchdogTimeout(GREG_COMMAND_CONNECTION::EXCHANGE_TIMEOUT);
    }
    ~EXCHANGE_TIMEOUT_GUARD() { m_sock.SetWatchdogTimeout(0); }

    EXCHANGE_TIMEOUT_GUARD(const EXCHANGE_TIMEOUT_GUARD&) = delete;
    EXCHANGE_TIMEOUT_GUARD& operator=(const EXCHANGE_TIMEOUT_GUARD&) = delete;

private:
    GSOCK& m_sock;
};

}  // namespace

// The inner channel starts empty and is owned once it is set.
GREG_COMMAND_CONNECTION::GREG_COMMAND_CONNECTION(GSOCK_BASE* base) : GSOCK(base), m_inner(nullptr) {}

GREG_COMMAND_CONNECTION::~GREG_COMMAND_CONNECTION() { delete m_inner; }

// Takes ownership, deleting a different channel set earlier. Setting the same pointer again keeps
// it.
void GREG_COMMAND_CONNECTION::SetInnerChannel(GREG_COMMAND_CONNECTION* inner)
{
    if (m_inner && m_inner != inner)
        delete m_inner;
    m_inner = inner;
}

// The inner channel is disconnected and deleted before this socket closes.
void GREG_COMMAND_CONNECTION::Disconnect()
{
    RF rf("GREG_COMMAND_CONNECTION::Disconnect");
    if (m_inner) {
        m_inner->Disconnect();
        delete m_inner;
        m_inner = nullptr;
    }
    Close();
}

bool GREG_COMMAND_CONNECTION::Exchange(const char* format, const GSTRING& first, const GSTRING& second,
                                       const GSTRING& third, GSTRING& line)
{
    RF rf("GREG_COMMAND_CONNECTION::Exchange");
    // Both are cleared first, so every failure leaves the last reply and the line empty.
    m_lastReply.Empty();
    line.Empty();
    if (!Opened())
        return false;
    // The arguments are checked before anything is sent, so a refused request leaves the
    // connection in step.
    if (!Carried(first, false) || !Carried(second, false) || !Carried(third, true)) {
        DebugError(__FILE__, __LINE__, "GREG", "Request argument holds a line break or a quote: nothing sent");
        return false;
    }
    EXCHANGE_TIMEOUT_GUARD guard(*this);
    // An empty second argument is sent as a single blank between its quotes.
    if (!printf(format, static_cast<const char*>(first), second.IsEmpty() ? " " : static_cast<const char*>(second),
                static_cast<const char*>(third)))
        return false;
    if (!ReadLine(line, '\n', REPLY_MAX_LENGTH))
        return false;
    // Keeps the raw reply line before the case setting changes the copy that callers compare.
    m_lastReply = line;
    line.SetCaseSensitive(true, false);
    return true;
}

// Returns true whenever the reply is understood. "OK-" sets subKeyFound, SUBKEY_NOT_FOUND leaves
// it false, and KEY_NOT_FOUND raises keyNotFound. Any other reply returns false.
bool GREG_COMMAND_CONNECTION::CheckKey(const GSTRING& root, const GSTRING& key, const GSTRING& subKey,
                                       bool& subKeyFound, bool* keyNotFound)
{
    RF rf("GREG_COMMAND_CONNECTION::CheckKey");
    subKeyFound = false;
    Clear(keyNotFound);
    GSTRING line;
    if (!Exchange("REG_CHECKKEY \"%s\" \"%s\" \"%s\"\r\n", root, key, subKey, line))
        return false;
    GSTRING word;
    if (SpecialWord(line, word)) {
        if (word == "KEY_NOT_FOUND") {
            Raise(keyNotFound);
            return true;
        }
        return word == "SUBKEY_NOT_FOUND";
    }
    if (line == "OK-") {
        subKeyFound = true;
        return true;
    }
    return false;
}

// "OK-" and each of the three known conditions return true, and the raised flag tells which
// condition occurred. Any other reply returns false.
bool GREG_COMMAND_CONNECTION::CreateKey(const GSTRING& root, const GSTRING& key, const GSTRING& subKey,
                                        bool* keyNotFound, bool* subKeyExists, bool* accessDenied)
{
    RF rf("GREG_COMMAND_CONNECTION::CreateKey");
    Clear(keyNotFound);
    Clear(subKeyExists);
    Clear(accessDenied);
    GSTRING line;
    if (!Exchange("REG_CREATEKEY \"%s\" \"%s\" \"%s\"\r\n", root, key, subKey, line))
        return false;
    GSTRING word;
    if (SpecialWord(line, word)) {
        if (word == "KEY_NOT_FOUND")
            Raise(keyNotFound);
        else if (word == "SUBKEY_EXISTS")
            Raise(subKeyExists);
        else if (word == "ACCESS_DENIED")
            Raise(accessDenied);
        else
            return false;
        return true;
    }
    return line == "OK-";
}

// An "OK-VALUE:" reply yields the text after the prefix as the value. KEY_NOT_FOUND and
// VAL_NOT_FOUND return true with their flag raised.
bool GREG_COMMAND_CONNECTION::GetValue(const GSTRING& root, const GSTRING& subKey, const GSTRING& name, GSTRING& value,
                                       bool* keyNotFound, bool* valueNotFound)
{
    RF rf("GREG_COMMAND_CONNECTION::GetValue");
    value.Empty();
    Clear(keyNotFound);
    Clear(valueNotFound);
    GSTRING line;
    if (!Exchange("REG_GETVALUE \"%s\" \"%s\" \"%s\"\r\n", root, subKey, name, line))
        return false;
    GSTRING word;
    if (SpecialWord(line, word)) {
        if (word == "KEY_NOT_FOUND")
            Raise(keyNotFound);
        else if (word == "VAL_NOT_FOUND")
            Raise(valueNotFound);
        else
            return false;
        return true;
    }
    if (line.StartsWith("OK-VALUE:", false)) {
        value = static_cast<const char*>(line) + VALUE_LENGTH;
        return true;
    }
    return false;
}

bool GREG_COMMAND_CONNECTION::SetValue(const GSTRING& root, const GSTRING& subKey, const GSTRING& valueLine,
                                       bool* keyNotFound, bool* accessDenied)
{
    RF rf("GREG_COMMAND_CONNECTION::SetValue");
    Clear(keyNotFound);
    Clear(accessDenied);
    GSTRING line;
    if (!Exchange("REG_SETVALUE \"%s\" \"%s\" \"%s\"\r\n", root, subKey, valueLine, line))
        return false;
    GSTRING word;
    if (SpecialWord(line, word)) {
        if (word == "KEY_NOT_FOUND")
            Raise(keyNotFound);
        else if (word == "ACCESS_DENIED")
            Raise(accessDenied);
        else
            return false;
        return true;
    }
    return line == "OK-";
}

// Dispatches by command name onto the methods above, starting from a freshly reset reply. An
// unknown name returns false and sends nothing. CreateKey gets no subKeyExists flag, so an
// existing subkey counts as success.
bool GREG_COMMAND_CONNECTION::Command(const char* command, const GSTRING& first, const GSTRING& second,
                                      const GSTRING& third, REPLY& reply)
{
    reply = REPLY();
    reply.subKeyFound = false;
    if (strcmp(command, "REG_CHECKKEY") == 0)
        return CheckKey(first, second, third, reply.subKeyFound, &reply.keyNotFound);
    if (strcmp(command, "REG_CREATEKEY") == 0)
        return CreateKey(first, second, third, &reply.keyNotFound, nullptr, &reply.accessDenied);
    if (strcmp(command, "REG_GETVALUE") == 0)
        return GetValue(first, second, third, reply.text, &reply.keyNotFound, &reply.valueNotFound);
    if (strcmp(command, "REG_SETVALUE") == 0)
        return SetValue(first, second, third, &reply.keyNotFound, &reply.accessDenied);
    return false;
}
