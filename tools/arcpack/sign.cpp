/*
 * Builds osslsigncode command lines and runs them as child processes, reading their combined
 * output through one pipe. CheckSignOptions checks the certificate, key and password files, and
 * checks that the tool starts. SignInstaller signs into a vacated temporary name beside the
 * output, makes the result executable and renames it over the output. HasSignature looks only at
 * the certificate-table entry within the first 4096 bytes of a PE image. VerifySignature reads the
 * tool's verify report for the signer, the two digests and the verdict.
 */
#include "sign.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "payload.h"
#include "temporary_files.h"

// The child gets this process's environment unchanged.
extern char** environ;

namespace {

const char OSSLSIGNCODE[] = "osslsigncode";

// Runs a program found along PATH with stdin from /dev/null and both output
// streams captured; false when it cannot be started.
bool RunCaptured(const std::vector<std::string>& args, std::string* output, int* status, std::string* error)
{
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions still give it copies on
    // descriptors 1 and 2, which dup2 leaves open across exec.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno,
    // hence strerror(started) below.
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close now: read reports end of file only once no writer is left,
    // so without this the loop below would never end.
    close(pipeEnds[1]);
    if (started != 0) {
        close(pipeEnds[0]);
        *error = "cannot run " + args[0] + ": " + strerror(started) +
                 (started == ENOENT ? " (apt-get install osslsigncode)" : "");
        return false;
    }
    char buffer[4096];
    ssize_t n;
    output->clear();
    // Reads until end of file; EINTR retries, and any other error stops with what was gathered so
    // far.
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output->append(buffer, size_t(n));
    }
    close(pipeEnds[0]);
    // The child is reaped only after its output is drained, so a child that fills the pipe cannot
    // stall against a waiting parent. True only means the program ran; the caller judges status.
    while (waitpid(child, status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// A child ended by a signal counts as failed, as does any nonzero exit code.
bool Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The tool's own diagnostics, on one line.
std::string OneLine(const std::string& text)
{
    // Each newline, carriage return or tab becomes one space, never at the start or after another
    // space: "a\r\nb\n" gives "a b".
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
        } else
            line += c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// The value after "key" on the first line that has it, trimmed.
std::string ValueAfter(const std::string& text, const std::string& key, size_t from = 0)
{
    // When from is npos because a marker was not found, the key is not found either and the value
    // is empty.
    const size_t at = text.find(key, from);
    if (at == std::string::npos)
        return std::string();
    size_t begin = at + key.size();
    size_t end = text.find('\n', begin);
    std::string value = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Leading colons go too, so key "Signature verification" on "Signature verification: ok" gives
    // "ok"; a trailing '\r' of CRLF output is dropped.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == ':'))
        value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    return value;
}

bool Readable(const std::string& path, const char* what, std::string* error)
{
    struct stat info;
    // stat follows links, so a link to a readable regular file passes.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), R_OK) != 0) {
        *error = std::string("cannot read the ") + what + " '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace

bool CheckSignOptions(const SIGN_OPTIONS& options, std::string* error)
{
    if (options.certificate.empty() || options.key.empty()) {
        *error = "signing needs both --sign-cert and --sign-key";
        return false;
    }
    if (!Readable(options.certificate, "signing certificate", error) || !Readable(options.key, "signing key", error))
        return false;
    if (!options.passwordFile.empty() && !Readable(options.passwordFile, "password file", error))
        return false;
    std::string output;
    int status = 0;
    // Only whether the tool can be started matters; its exit status and output are ignored.
    return RunCaptured({OSSLSIGNCODE, "--version"}, &output, &status, error);
}

bool SignInstaller(const SIGN_OPTIONS& options, const std::string& input, const std::string& output, std::string* error)
{
    // A new name of our own, which osslsigncode creates (it refuses to
    // write over an existing file) and which goes on failure or a signal.
    TEMPORARY_FILE signedFile;
    if (!signedFile.Create(output, "signed-tmp", error))
        return false;
    // From here until RenameTo, the destructor or a signal removes whatever the tool leaves at
    // this name.
    signedFile.Vacate();
    const std::string temporary = signedFile.Path();
    // Paths only: the key and its password stay in their files.
    std::vector<std::string> args = {OSSLSIGNCODE,        "sign", "-h",       "sha256", "-certs",
                                     options.certificate, "-key", options.key};
    if (!options.passwordFile.empty())
        args.insert(args.end(), {"-readpass", options.passwordFile});
    if (!options.timestampUrl.empty())
        args.insert(args.end(), {"-ts", options.timestampUrl});
    args.insert(args.end(), {"-in", input, "-out", temporary});
    std::string text;
    int status = 0;
    if (!RunCaptured(args, &text, &status, error))
        return false;
    if (!Succeeded(status)) {
        *error = "signing failed: " + OneLine(text);
        return false;
    }
    // The tool created this file anew, with whatever mode it chose; 0755 makes the installer
    // executable before it appears under its final name.
    if (chmod(temporary.c_str(), 0755) != 0) {
        *error = "cannot create '" + output + "': " + strerror(errno);
        return false;
    }
    // On a failed rename the name stays armed, so the destructor still removes the signed
    // temporary.
    return signedFile.RenameTo(output, error);
}

bool HasSignature(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    // Only these bytes are examined, so a PE header lying beyond them counts as unsigned.
    uint8_t header[4096];
    const size_t n = fread(header, 1, sizeof header, file);
    fclose(file);
    if (n < 0x40 || header[0] != 'M' || header[1] != 'Z')
        return false;
    const uint32_t pe = GetU32(header + 0x3C);
    // The bounds test keeps the "PE" signature and the optional header's magic word inside the
    // bytes read.
    if (uint64_t(pe) + 24 + 2 > n || memcmp(header + pe, "PE\0\0", 4) != 0)
        return false;
    const uint32_t optional = pe + 24;
    const uint16_t magic = uint16_t(header[optional] | header[optional + 1] << 8);
    // Magic 0x20B marks PE32+, whose data directories start 112 bytes into the optional header
    // rather than 96; e.g. pe = 128 gives directories at 264 and the certificate entry at 296.
    const uint32_t directories = optional + (magic == 0x20B ? 112 : 96);
    const uint32_t security = directories + 8 * 4;  // data directory 4: the certificate table
    // The word just before the directories is their count; four or fewer means no certificate
    // entry exists.
    if (uint64_t(security) + 8 > n || GetU32(header + directories - 4) <= 4)
        return false;
    // Signed means the entry's file offset and size are both nonzero.
    return GetU32(header + security) != 0 && GetU32(header + security + 4) != 0;
}

bool VerifySignature(const std::string& path, const std::string& caFile, SIGNATURE_CHECK* check, std::string* error)
{
    std::vector<std::string> args = {OSSLSIGNCODE, "verify"};
    if (!caFile.empty())
        args.insert(args.end(), {"-CAfile", caFile});
    args.insert(args.end(), {"-in", path});
    std::string text;
    int status = 0;
    // A failing exit is not an error here: it becomes an unsound verdict and true is still
    // returned.
    if (!RunCaptured(args, &text, &status, error))
        return false;
    // Subject is searched only from the signer's certificate heading on, so a Subject printed
    // earlier is not taken.
    check->signer = ValueAfter(text, "Subject", text.find("Signer's certificate:"));
    const std::string current = ValueAfter(text, "Current message digest");
    const std::string calculated = ValueAfter(text, "Calculated message digest");
    // Sound needs both a zero exit and the report's verdict reading exactly "ok".
    check->sound = Succeeded(status) && ValueAfter(text, "Signature verification") == "ok";
    if (check->sound)
        return true;
    // Reasons are tried in order: differing digests, then the value of an Error line, then the
    // report's last 400 characters on one line.
    if (!current.empty() && current != calculated)
        check->detail = "the file was changed after it was signed";
    else if (!ValueAfter(text, "Error:").empty())
        check->detail = ValueAfter(text, "Error");
    else
        check->detail = "osslsigncode verify: " + OneLine(text.substr(text.size() > 400 ? text.size() - 400 : 0));
    // True means the check ran; the verdict is in check->sound.
    return true;
}
