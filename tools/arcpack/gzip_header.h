// The gzip headers the installer build writes: the fixed ten bytes, and
// with this project's extension (FEXTRA subfields 'A' 'u' for a member's
// Unix mode, 'A' 'n' for the name encoding in the directory-table member)
// when a member carries it.  Readers that know nothing of it skip it.
#pragma once

#include <stdint.h>

#include <string>

// A member's header: the plain one when unixMode is 0, else one that
// carries the mode.
std::string MemberGzipHeader(uint32_t unixMode);
// The directory-table member's header: marks the names as UTF-8 when
// utf8Names (Windows payloads with names beyond ASCII).
std::string DirectoryTableGzipHeader(bool utf8Names);
