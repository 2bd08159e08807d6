// The command connection of a remote GREG (greg.h): each key or value
// operation is one request line to the peer that owns the registry and one
// reply line back, over a GSOCK.
//
// Requests, 8-bit text ending in CR LF, the arguments inserted unchanged:
//   REG_CHECKKEY "root" "key" "sub-key"      (GREG::Open; the key is " ")
//   REG_CREATEKEY "root" "key" "sub-key"     (GREG::OpenOrCreate)
//   REG_GETVALUE "root" "sub-key" "name"     (GREG::GetValue)
//   REG_SETVALUE "root" "sub-key" "line"     (GREG::SetValue; the bare value
//                                             line of greg.h's value text)
// An empty second argument is sent as one blank.  Replies, compared without
// regard to case: "OK-", "OK-VALUE:" + a value line (GETVALUE), or
// "OK-SPECIAL:" + KEY_NOT_FOUND, SUBKEY_NOT_FOUND, SUBKEY_EXISTS,
// VAL_NOT_FOUND or ACCESS_DENIED; a reply line is at most 100000 bytes.
// During an exchange the connection's watchdog is armed for 5 minutes, so
// a silent peer has the connection closed and the exchange fails.
#pragma once

#include <stdint.h>

#include "greg.h"
#include "gsock.h"

class GREG_COMMAND_CONNECTION : public GSOCK, public GREG_CONNECTION {
public:
    enum : uint32_t { EXCHANGE_TIMEOUT = 300000 };  // ms
    enum : int { REPLY_MAX_LENGTH = 100000 };

    // Takes a reference on the connection's core (see GSOCK).
    explicit GREG_COMMAND_CONNECTION(GSOCK_BASE* base = nullptr);
    ~GREG_COMMAND_CONNECTION() override;

    // Each exchange returns true when a reply of the expected kind arrived;
    // the flags (optional where a pointer) are cleared first and set by the
    // condition words the command accepts.
    bool CheckKey(const GSTRING& root, const GSTRING& key, const GSTRING& subKey, bool& subKeyFound, bool* keyNotFound);
    bool CreateKey(const GSTRING& root, const GSTRING& key, const GSTRING& subKey, bool* keyNotFound,
                   bool* subKeyExists, bool* accessDenied);
    bool GetValue(const GSTRING& root, const GSTRING& subKey, const GSTRING& name, GSTRING& value, bool* keyNotFound,
                  bool* valueNotFound);
    bool SetValue(const GSTRING& root, const GSTRING& subKey, const GSTRING& valueLine, bool* keyNotFound,
                  bool* accessDenied);

    // GREG_CONNECTION: the four commands by name, for GREG.
    bool Command(const char* command, const GSTRING& first, const GSTRING& second, const GSTRING& third,
                 REPLY& reply) override;
    // Closes and destroys the inner channel, then closes this connection.
    void Disconnect() override;

    // The last reply line as received (without its CR LF); emptied at the
    // start of every exchange.
    const GSTRING& GetLastReply() const { return m_lastReply; }
    // A second connection owned by this one (null releases it).
    void SetInnerChannel(GREG_COMMAND_CONNECTION* inner);
    GREG_COMMAND_CONNECTION* GetInnerChannel() const { return m_inner; }

private:
    // Sends one request and reads its reply into line (case-insensitive).
    bool Exchange(const char* format, const GSTRING& first, const GSTRING& second, const GSTRING& third, GSTRING& line);

    GREG_COMMAND_CONNECTION* m_inner;
    GSTRING m_lastReply;
};
