// arcpack's temporary outputs (the installer before it is renamed into
// place, a payload between its two steps): each created exclusively under
// a new name beside its final file, never through a link, and removed on
// any failure and on SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <stdio.h>

#include <string>

class TEMPORARY_FILE {
public:
    TEMPORARY_FILE() = default;
    ~TEMPORARY_FILE() { Remove(); }
    TEMPORARY_FILE(const TEMPORARY_FILE&) = delete;
    TEMPORARY_FILE& operator=(const TEMPORARY_FILE&) = delete;

    // Creates "<beside>.<tag>-XXXXXX" (mode 0600) and opens it as a stream
    // for reading and writing; false with a message.
    bool Create(const std::string& beside, const char* tag, std::string* error);
    FILE* Stream() const { return m_stream; }
    const std::string& Path() const { return m_path; }
    // Closes the stream (false when its last writes failed).
    bool Close();
    // Closes and deletes the file but keeps its name for removal (for a
    // program that writes the name itself and refuses an existing file).
    void Vacate();
    // Renames the file over target; it is no longer removed.
    bool RenameTo(const std::string& target, std::string* error);
    // Closes and deletes the file (nothing when it is gone already).
    void Remove();

private:
    std::string m_path;
    FILE* m_stream = nullptr;
    int m_slot = -1;
};

// Installs the handlers that remove every temporary file on SIGINT,
// SIGTERM and SIGHUP before the signal ends the process as usual.
void RemoveTemporaryFilesOnSignals();
