// Attaching a payload to a stub and taking it back out.
//
// Windows: the payload becomes resource RT_RCDATA 1 of the PE32 stub, in a
// new ".rsrc" section written straight into the image (no Windows tools).
// The stub's own version resource is kept: the new resource directory
// points at its data in the stub's section.
// Linux: the payload is appended to the ELF stub, followed by the 16-byte
// locator footer (payload offset u32, payload size u32, "ARCXPAY1").
#pragma once

#include <stdint.h>

#include <stdio.h>

#include <functional>
#include <string>

enum INSTALLER_KIND { KIND_UNKNOWN, KIND_WINDOWS, KIND_LINUX, KIND_RAW };

// Writes stub + payload (a file) to output, atomically: the output appears
// whole or not at all.  Refuses a stub that already carries a payload.
bool AttachPayload(INSTALLER_KIND kind, const std::string& stubPath, const std::string& payloadPath,
                   const std::string& outputPath, std::string* error);

// Builds a Linux installer in one pass: the stub, then the payload as
// writePayload makes it (from the stream's position on), then the footer,
// atomically as AttachPayload.  Sets *tried to false, writing nothing, when
// the stub would be refused or the output cannot be created: the caller
// then takes the two-step way, which reports those problems in their turn.
bool PackElfInOnePass(const std::string& stubPath, const std::string& outputPath,
                      const std::function<bool(FILE* out, uint64_t* payloadSize)>& writePayload, bool* tried,
                      std::string* error);

// Finds the payload inside an installer file (PE or ELF): its offset and
// size in the file.  A file that is neither counts as a raw payload.
bool LocatePayload(const std::string& installerPath, INSTALLER_KIND* kind, uint64_t* offset, uint64_t* size,
                   std::string* error);

// Copies a byte range of one file to a new file, atomically.
bool CopyRange(const std::string& from, uint64_t offset, uint64_t size, const std::string& to, std::string* error);
