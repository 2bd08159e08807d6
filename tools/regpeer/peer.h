// The request handler of regpeer, the registry peer: one request line of
// the registry command protocol (greg_remote.h) in, one reply line out,
// served from the library's file store.
//
// Safety rules of the peer: key paths follow the store's rules
// (GRegMrFsRedSafeKey: empty pieces dropped; refused ("ERR-BAD_KEY") when a
// piece is "." or "..", ends in a dot or a blank, holds a control byte or
// one of / : * ? " < > | ;, is a Windows device name (CON, NUL, COM1, ...)
// or is longer than 255 bytes); value names with a control byte are
// refused too.  Keys are created and values written only below
// HKLM\Software\Orbelund, where the store keeps its values; elsewhere the
// reply is ACCESS_DENIED.  Malformed requests get "ERR-BAD_REQUEST".
#pragma once

#include <string>

struct REGPEER_REQUEST {
    std::string command;
    std::string first, second, third;
};

// WORD "first" "second" "third": the first two arguments end at the next
// double quote, the third at the last one of the line (a value line holds
// quotes of its own).
bool RegPeerParse(const std::string& line, REGPEER_REQUEST& request);

// The key path with empty pieces dropped and single backslashes between
// the rest; false when a piece breaks the rules above.
bool RegPeerSafeKey(const std::string& key, std::string& cleaned);

// The reply (without its CR LF) to one request line.
std::string RegPeerAnswer(const std::string& line);

// The longest request line the peer reads, and the longest reply it sends
// (the client's own limit).
constexpr int REGPEER_MAX_REQUEST = 262144;
constexpr size_t REGPEER_MAX_REPLY = 100000;
