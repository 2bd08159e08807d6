/*
 * Builds the gzip member headers the packer emits: the fixed header copied as is, or, when a
 * member has a Unix mode or the directory table has UTF-8 names, that header with the flag byte
 * set to FEXTRA and one subfield appended.
 */
#include "gzip_header.h"

#include "payload.h"

namespace {

std::string WithSubfield(uint8_t si2, const std::string& data)
{
    std::string header(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER);
    header[3] = char(GZIP_FLAG_EXTRA);
    // XLEN counts the subfield's four ID and length bytes plus its data: 8 for a four-byte mode,
    // making a 20-byte header.
    const size_t extraLength = 4 + data.size();
    header += char(extraLength & 0xFF);
    header += char(extraLength >> 8);
    header += char(GZIP_EXTRA_ID);
    header += char(si2);
    header += char(data.size() & 0xFF);
    header += char(data.size() >> 8);
    return header + data;
}

}  // namespace

std::string MemberGzipHeader(uint32_t unixMode)
{
    if (!unixMode)
        return std::string(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER);
    uint8_t mode[4];
    PutU32(mode, unixMode);
    return WithSubfield(GZIP_EXTRA_UNIX_MODE, std::string(reinterpret_cast<char*>(mode), 4));
}

std::string DirectoryTableGzipHeader(bool utf8Names)
{
    if (!utf8Names)
        return std::string(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER);
    return WithSubfield(GZIP_EXTRA_NAME_ENCODING, std::string(1, char(NAME_ENCODING_UTF8)));
}
