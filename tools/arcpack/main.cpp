// arcpack: builds self-extracting installers for Windows and Linux.
//
//   arcpack [--command CMD [--type 2|3]] [--target windows|linux] [--level 0-9]
//           [--stub PATH] FOLDER -o OUTPUT
//   arcpack attach --payload FILE [--target windows|linux] [--stub PATH] -o OUTPUT
//   arcpack payload INSTALLER -o FILE
//   arcpack list [--json] INSTALLER
//   arcpack verify [--target windows|linux] [--ca-file FILE] INSTALLER
//   arcpack --version
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "attach.h"
#include "debugheap.h"
#include "payload_check.h"
#include "payload_writer.h"
#include "port/gport_filetime.h"
#include "sign.h"
#include "stored_gzip.h"
#include "temporary_files.h"

namespace {

#ifndef ARCPACK_VERSION
#define ARCPACK_VERSION "0.0.0"
#endif
// Where the installed stubs lie, relative to the folder of arcpack itself.
#ifndef ARCPACK_STUB_DIR
#define ARCPACK_STUB_DIR "../lib/arcexe"
#endif

// Printed as is to stdout by -h and --help, which then exit with code 0.
const char USAGE[] = "usage: arcpack [options] FOLDER -o OUTPUT        build an installer from FOLDER\n"
                     "       arcpack attach --payload FILE [--target T] [--stub PATH] -o OUTPUT\n"
                     "       arcpack payload INSTALLER -o FILE         take the raw payload back out\n"
                     "       arcpack list [--json] INSTALLER           show the tree and the command\n"
                     "       arcpack verify [--target T] [--ca-file FILE] INSTALLER\n"
                     "                                                 check every bound, gzip stream and signature\n"
                     "\n"
                     "  --command CMD      command to run after extraction (may be empty)\n"
                     "  --type 2|3         2: run and keep the tree; 3: run, wait, delete the tree (default 3)\n"
                     "  --target T         windows or linux (default: windows when OUTPUT ends in .exe, else linux)\n"
                     "  --level N          deflate level 0-9 (default 9; 0 stores every file)\n"
                     "  --store PATTERN    keep matching files stored (may repeat; matched against the path\n"
                     "                     below FOLDER and against the name, shell wildcards)\n"
                     "  --exclude PATTERN  leave matching files and folders out (may repeat)\n"
                     "  -L, --dereference  pack what symbolic links point to instead of the links\n"
                     "  --allow-outside-links  keep links whose target leaves FOLDER (Linux)\n"
                     "  --mtime TIME       clamp every stored time to TIME (seconds since 1970, @SECONDS,\n"
                     "                     or YYYY-MM-DD[THH:MM[:SS]] UTC); default: SOURCE_DATE_EPOCH\n"
                     "  --threads N        compression threads (default: one per core, one fewer\n"
                     "                     for trees of 1024 files or more)\n"
                     "  --stub PATH        the stub program (default: the installed one, else the one beside\n"
                     "                     arcpack; --version shows which)\n"
                     "  --sign-cert FILE   sign the Windows installer (Authenticode, by osslsigncode) with this\n"
                     "                     certificate chain...\n"
                     "  --sign-key FILE    ...and this private key\n"
                     "  --sign-pass-file FILE  the key's password, in a file\n"
                     "  --timestamp URL    time-stamp the signature (RFC 3161); no network without it\n"
                     "  --ca-file FILE     verify: the trusted roots for a signature (default: the system's)\n"
                     "  -o, --output FILE  the installer (for payload: the raw payload) to write\n"
                     "  -q, --quiet        no progress bar and no summary\n"
                     "  --json             list as JSON\n"
                     "  -h, --help, --version\n";

// Runtime failures print one prefixed line to stderr and give exit code 1, which callers return
// straight out of main.
int Fail(const std::string& message)
{
    fprintf(stderr, "arcpack: %s\n", message.c_str());
    return 1;
}

// A usage error: one line, exit code 2.
int Usage(const std::string& message)
{
    fprintf(stderr, "arcpack: %s (arcpack --help lists the options)\n", message.c_str());
    return 2;
}

std::string SelfDirectory()
{
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is kept back for the one placed below; a
    // failure or an empty result falls back to the current folder.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string self(path);
    size_t slash = self.find_last_of('/');
    // For /opt/x/bin/arcpack this gives /opt/x/bin; a path without any slash gives ".".
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// Where arcpack looks for a stub: the installed layout relative to itself
// (bin/arcpack, lib/arcexe/), then its own folder (the build tree).
std::vector<std::string> StubCandidates(INSTALLER_KIND kind)
{
    const std::string self = SelfDirectory();
    const char* name = kind == KIND_WINDOWS ? "arcexe.exe" : "arcexe";
    // Both candidates are plain concatenations, so the installed one keeps its ".." segments, e.g.
    // /opt/x/bin/../lib/arcexe/arcexe; FindStub cleans the one it picks.
    return {self + "/" ARCPACK_STUB_DIR "/" + name, self + "/" + name};
}

// The first stub found, as a clean absolute path; empty when there is none.
std::string FindStub(INSTALLER_KIND kind)
{
    for (const std::string& candidate : StubCandidates(kind)) {
        struct stat info;
        // A candidate counts only when it is a regular file that can be read; a folder or
        // unreadable file with the stub's name is passed over and the next one is tried.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), R_OK) == 0) {
            char clean[PATH_MAX];
            // realpath resolves the ".." segments and links; when it fails the uncleaned candidate
            // is still returned rather than nothing.
            return realpath(candidate.c_str(), clean) ? std::string(clean) : candidate;
        }
    }
    return std::string();
}

void PrintVersion()
{
    printf("arcpack %s\n", ARCPACK_VERSION);
    // Each kind's stub is reported: the path found, or both candidate paths that were tried.
    for (INSTALLER_KIND kind : {KIND_LINUX, KIND_WINDOWS}) {
        const std::string stub = FindStub(kind);
        const char* what = kind == KIND_WINDOWS ? "Windows stub" : "Linux stub";
        if (!stub.empty())
            printf("%s: %s\n", what, stub.c_str());
        else {
            const std::vector<std::string> looked = StubCandidates(kind);
            printf("%s: not found (looked for %s and %s)\n", what, looked[0].c_str(), looked[1].c_str());
        }
    }
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    if (text.size() < tail.size())
        return false;
    // Compared case-insensitively, so OUTPUT.EXE also counts as ending in .exe.
    return strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// --mtime: seconds since 1970 (or @SECONDS), or a UTC date and time.
bool ParseTime(const std::string& text, int64_t* seconds)
{
    // The leading @ is dropped only for the all-digit form; an @ in front of a date falls through
    // to the date parser, where it makes sscanf fail.
    const std::string digits = !text.empty() && text[0] == '@' ? text.substr(1) : text;
    // At most 18 digits keeps the value below the int64_t limit, so strtoll cannot overflow; there
    // is no sign, so negative times are refused.
    if (!digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string::npos) {
        *seconds = strtoll(digits.c_str(), nullptr, 10);
        return true;
    }
    struct tm parts;
    memset(&parts, 0, sizeof parts);
    int used = 0;
    // %n records how many characters the date used; requiring exactly 10 rejects a one-digit month
    // or day, since %2d then reads fewer characters.
    if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &used) != 3 || used != 10)
        return false;
    // What follows the date may be nothing, a time introduced by T or a space, or a trailing Z.
    std::string rest = text.substr(10);
    if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
        int more = 0;
        // The time must be exactly HH:MM, five characters after the separator; 6 then skips the
        // separator and those five.
        if (sscanf(rest.c_str() + 1, "%2d:%2d%n", &parts.tm_hour, &parts.tm_min, &more) != 2 || more != 5)
            return false;
        rest = rest.substr(6);
        if (!rest.empty() && rest[0] == ':') {
            // Seconds must be exactly two digits; 3 skips the colon and those two.
            if (sscanf(rest.c_str() + 1, "%2d%n", &parts.tm_sec, &more) != 1 || more != 2)
                return false;
            rest = rest.substr(3);
        }
    }
    // A Z is accepted after the date or time and otherwise ignored, since the value is read as UTC
    // in any case.
    if (rest == "Z")
        rest.clear();
    // Day 31 passes for any month and tm_sec may reach 60; timegm normalizes such values by
    // carrying them into the next day or minute.
    if (!rest.empty() || parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60)
        return false;
    // struct tm counts years from 1900 and months from 0, so the calendar values are shifted just
    // before timegm reads them as UTC.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    *seconds = int64_t(timegm(&parts));
    return true;
}

// Everything the command line sets; mode selects the subcommand, and folder holds its one operand,
// which for list, verify and payload is the installer path.
struct ARGUMENTS {
    std::string mode;  // "", "attach" or "payload"
    std::string folder;
    std::string output;
    std::string payload;
    std::string stub;
    std::string target;
    std::string caFile;
    SIGN_OPTIONS sign;
    PACK_OPTIONS options;
    // Recorded so --type without --command can be refused once all options have been read, in
    // whichever order they came.
    bool typeGiven = false;
    // When set, SOURCE_DATE_EPOCH is ignored and the --mtime value stands.
    bool mtimeGiven = false;
    bool quiet = false;
    bool json = false;
};

// Codes for long options with no short letter start at 256, past any character getopt_long returns
// for a short option.
enum {
    OPTION_COMMAND = 256,
    OPTION_TYPE,
    OPTION_TARGET,
    OPTION_LEVEL,
    OPTION_STORE,
    OPTION_EXCLUDE,
    OPTION_THREADS,
    OPTION_STUB,
    OPTION_PAYLOAD,
    OPTION_JSON,
    OPTION_VERSION,
    OPTION_SIGN_CERT,
    OPTION_SIGN_KEY,
    OPTION_SIGN_PASS_FILE,
    OPTION_TIMESTAMP,
    OPTION_CA_FILE,
    OPTION_ALLOW_OUTSIDE_LINKS,
    OPTION_MTIME,
};

// Options with a short form (-o, -q, -h, -L) return that letter, so one switch case serves both
// spellings; the all-null entry ends the table for getopt_long.
const struct option LONG_OPTIONS[] = {
    {"command", required_argument, nullptr, OPTION_COMMAND},
    {"type", required_argument, nullptr, OPTION_TYPE},
    {"target", required_argument, nullptr, OPTION_TARGET},
    {"level", required_argument, nullptr, OPTION_LEVEL},
    {"store", required_argument, nullptr, OPTION_STORE},
    {"exclude", required_argument, nullptr, OPTION_EXCLUDE},
    {"threads", required_argument, nullptr, OPTION_THREADS},
    {"stub", required_argument, nullptr, OPTION_STUB},
    {"payload", required_argument, nullptr, OPTION_PAYLOAD},
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"sign-cert", required_argument, nullptr, OPTION_SIGN_CERT},
    {"sign-key", required_argument, nullptr, OPTION_SIGN_KEY},
    {"sign-pass-file", required_argument, nullptr, OPTION_SIGN_PASS_FILE},
    {"timestamp", required_argument, nullptr, OPTION_TIMESTAMP},
    {"ca-file", required_argument, nullptr, OPTION_CA_FILE},
    {"dereference", no_argument, nullptr, 'L'},
    {"allow-outside-links", no_argument, nullptr, OPTION_ALLOW_OUTSIDE_LINKS},
    {"mtime", required_argument, nullptr, OPTION_MTIME},
    {nullptr, 0, nullptr, 0},
};

// Returns 0 when the arguments are complete, else the exit code to use.
// GNU conventions: --opt=value or --opt value, options anywhere among the
// operands, "--" ends the options.
int ParseArguments(int argc, char** argv, ARGUMENTS* args)
{
    opterr = 0;  // our own one-line messages
    // Reset so parsing starts again at argv[1].
    optind = 1;
    int option;
    int index = -1;
    // The leading colon makes getopt_long return ':' for a missing value instead of '?', so that
    // error can be told apart from an unknown option.
    while ((option = getopt_long(argc, argv, ":ho:qL", LONG_OPTIONS, &index)) != -1) {
        // The ':' and unknown-option cases quote this word as it was typed.
        const std::string arg = argv[optind - 1] ? argv[optind - 1] : "";
        const std::string name = index >= 0 ? std::string("--") + LONG_OPTIONS[index].name : arg;
        // index is filled only when a long option matched, so it is cleared each time to keep a
        // later short option from taking the previous long name.
        index = -1;
        const std::string text = optarg ? optarg : "";
        switch (option) {
        // -h and --version print and exit at once; arguments after them are never checked.
        case 'h': fputs(USAGE, stdout); exit(0);
        case OPTION_VERSION: PrintVersion(); exit(0);
        case 'q': args->quiet = true; break;
        case OPTION_JSON: args->json = true; break;
        case OPTION_STORE:
        case OPTION_EXCLUDE:
            if (text.empty())
                return Usage("missing pattern after " + name);
            (option == OPTION_STORE ? args->options.storePatterns : args->options.excludePatterns).push_back(text);
            break;
        case OPTION_THREADS:
            // One to four digits with a value of at least 1, so atoi cannot overflow: 1 to 9999
            // threads.
            if (text.find_first_not_of("0123456789") != std::string::npos || text.empty() || text.size() > 4 ||
                atoi(text.c_str()) < 1)
                return Usage("--threads takes a number from 1 on");
            args->options.threads = unsigned(atoi(text.c_str()));
            break;
        case 'o': args->output = text; break;
        case OPTION_COMMAND:
            args->options.command = text;
            args->options.hasCommand = true;
            break;
        case OPTION_TYPE:
            if (text != "2" && text != "3")
                return Usage("--type takes 2 or 3");
            // Only "2" or "3" reach here, so the first character alone gives the number.
            args->options.commandType = uint32_t(text[0] - '0');
            args->typeGiven = true;
            break;
        case OPTION_TARGET:
            if (text != "windows" && text != "linux")
                return Usage("--target takes windows or linux");
            args->target = text;
            break;
        case OPTION_LEVEL:
            // Exactly one digit character, so a two-digit value such as 10 is refused.
            if (text.size() != 1 || text[0] < '0' || text[0] > '9')
                return Usage("--level takes a number from 0 to 9");
            args->options.level = text[0] - '0';
            break;
        case OPTION_STUB: args->stub = text; break;
        case OPTION_PAYLOAD: args->payload = text; break;
        case OPTION_SIGN_CERT: args->sign.certificate = text; break;
        case OPTION_SIGN_KEY: args->sign.key = text; break;
        case OPTION_SIGN_PASS_FILE: args->sign.passwordFile = text; break;
        case OPTION_TIMESTAMP: args->sign.timestampUrl = text; break;
        case OPTION_CA_FILE: args->caFile = text; break;
        case 'L': args->options.dereference = true; break;
        case OPTION_ALLOW_OUTSIDE_LINKS: args->options.allowOutsideLinks = true; break;
        case OPTION_MTIME:
            if (!ParseTime(text, &args->options.clampSeconds))
                return Usage("--mtime takes seconds since 1970, @SECONDS or YYYY-MM-DD[THH:MM[:SS]] (UTC)");
            args->options.clampTimes = true;
            args->mtimeGiven = true;
            break;
        // A known option whose required value is missing, reported under the word typed.
        case ':': return Usage("missing value after " + arg);
        default: {
            // An unknown long option: its name without any "=value".
            std::string unknown = optopt ? std::string("-") + char(optopt) : arg;
            const size_t equals = unknown.find('=');
            // Cutting at '=' reports --foo=bar as --foo.
            if (!optopt && equals != std::string::npos)
                unknown.resize(equals);
            return Usage("unknown option '" + unknown + "'");
        }
        }
    }
    // GNU getopt_long moves the operands behind the options, so every operand lies from optind on.
    std::vector<std::string> positional(argv + optind, argv + argc);
    // Only the first operand can name a subcommand; it is removed so the remaining operands are
    // counted the same way in every mode.
    if (!positional.empty() && (positional[0] == "attach" || positional[0] == "payload" || positional[0] == "list" ||
                                positional[0] == "verify")) {
        args->mode = positional[0];
        positional.erase(positional.begin());
    }
    // Checked after the loop, since --type may come before --command.
    if (args->typeGiven && !args->options.hasCommand)
        return Usage("--type needs --command");
    // The reproducible-builds convention; --mtime comes first.
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    // An unset or empty SOURCE_DATE_EPOCH leaves times unclamped; the value must be plain digits,
    // at most 18 of them so strtoll cannot overflow.
    if (!args->mtimeGiven && epoch && *epoch) {
        const std::string text(epoch);
        if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
            return Usage("SOURCE_DATE_EPOCH is not a number of seconds: '" + text + "'");
        args->options.clampSeconds = strtoll(epoch, nullptr, 10);
        args->options.clampTimes = true;
    }
    // The CA file is only used to check a signature, so any mode but verify refuses it.
    if (!args->caFile.empty() && args->mode != "verify")
        return Usage("--ca-file is for verify");
    // Signing applies only to building or attach; list, verify and payload refuse the signing
    // options.
    if (args->sign.Wanted() && !args->mode.empty() && args->mode != "attach")
        return Usage("signing options are for building an installer");
    // list and verify need no -o: they only read the installer named by their one operand.
    if (args->mode == "list" || args->mode == "verify") {
        if (positional.size() != 1)
            return Usage(args->mode + " takes one INSTALLER");
        args->folder = positional[0];
        return 0;
    }
    if (args->output.empty())
        return Usage("missing -o OUTPUT");
    // attach takes its input from --payload and so no operand; payload and building each need
    // exactly one.
    if (args->mode == "attach") {
        if (args->payload.empty() || !positional.empty())
            return Usage("attach takes --payload FILE and no folder");
    } else if (positional.size() != 1)
        return Usage(args->mode == "payload" ? "payload takes one INSTALLER" : "give exactly one FOLDER");
    else
        args->folder = positional[0];
    return 0;
}

INSTALLER_KIND TargetKind(const ARGUMENTS& args)
{
    // An explicit --target wins; otherwise an output ending in .exe, in any letter case, means
    // Windows, and anything else Linux.
    if (args.target == "windows")
        return KIND_WINDOWS;
    if (args.target == "linux")
        return KIND_LINUX;
    return EndsWith(args.output, ".exe") ? KIND_WINDOWS : KIND_LINUX;
}

// The stub to attach: --stub, else the one found; false with a message when
// there is none.
bool ChooseStub(const ARGUMENTS& args, INSTALLER_KIND kind, std::string* stub, std::string* error)
{
    const char* what = kind == KIND_WINDOWS ? "Windows" : "Linux";
    // An explicit --stub is only checked for readability; it is neither searched for nor cleaned,
    // and the error names the path as given.
    if (!args.stub.empty()) {
        *stub = args.stub;
        if (access(stub->c_str(), R_OK) == 0)
            return true;
        *error = "cannot read the " + std::string(what) + " stub '" + *stub + "'";
        return false;
    }
    *stub = FindStub(kind);
    if (!stub->empty())
        return true;
    const std::vector<std::string> looked = StubCandidates(kind);
    *error = "cannot find the " + std::string(what) + " stub (looked for " + looked[0] + " and " + looked[1] +
             "; build it, or name it with --stub)";
    return false;
}

// Checks what can be checked before packing: the stub and the signing options.
bool CheckOutputOptions(const ARGUMENTS& args, INSTALLER_KIND kind, std::string* stub, std::string* error)
{
    // The stub is chosen before the signing checks, so a missing stub is reported first; signing
    // options with a Linux target are refused even when they are otherwise valid.
    if (!ChooseStub(args, kind, stub, error))
        return false;
    if (!args.sign.Wanted())
        return true;
    if (kind != KIND_WINDOWS) {
        *error = "only Windows installers are signed (Authenticode)";
        return false;
    }
    return CheckSignOptions(args.sign, error);
}

// Puts the payload onto the stub and signs the result when asked to: the
// payload resource goes in first, so the signature covers it.
int Attach(const ARGUMENTS& args, INSTALLER_KIND kind, const std::string& payloadPath, const std::string& stub)
{
    std::string error;
    // Without signing, the stub and payload are written straight to the output path.
    if (!args.sign.Wanted())
        return AttachPayload(kind, stub, payloadPath, args.output, &error) ? 0 : Fail(error);
    // With signing, an intermediate file beside the output receives the stub and payload, and
    // SignInstaller then writes the signed result to the output.
    TEMPORARY_FILE unsignedFile;
    if (!unsignedFile.Create(args.output, "unsigned-tmp", &error))
        return Fail(error);
    // Closed so AttachPayload can write the file by its path.
    unsignedFile.Close();
    bool ok = AttachPayload(kind, stub, payloadPath, unsignedFile.Path(), &error) &&
              SignInstaller(args.sign, unsignedFile.Path(), args.output, &error);
    return ok ? 0 : Fail(error);
}

int AttachOnly(const ARGUMENTS& args)
{
    // The same stub choice and signing checks as a build, then the given payload file is attached
    // as it is.
    const INSTALLER_KIND kind = TargetKind(args);
    std::string stub, error;
    if (!CheckOutputOptions(args, kind, &stub, &error))
        return Fail(error);
    return Attach(args, kind, args.payload, stub);
}

// A one-line progress bar on a terminal, redrawn at most ten times a second.
class PROGRESS {
public:
    // Drawn only when asked for and stderr is a terminal, so redirected output gets no control
    // sequences.
    PROGRESS(bool show, uint64_t total) : m_show(show && isatty(2)), m_total(total) {}
    ~PROGRESS()
    {
        // Erases the bar line with a carriage return and clear-to-end-of-line, but only if it was
        // ever drawn, so the next message starts on a clean line.
        if (m_drawn)
            fputs("\r\033[K", stderr);
    }
    void Update(uint64_t done, uint64_t files)
    {
        if (!m_show)
            return;
        auto now = std::chrono::steady_clock::now();
        // The first call always draws; a later one within 100 ms of the last drawing is skipped.
        if (m_drawn && now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        m_drawn = true;
        // An empty tree (total 0) shows 100%; each # stands for 4%, so 50% draws 12 marks and 13
        // spaces to fill the 25 columns.
        const int percent = m_total ? int(done * 100 / m_total) : 100;
        const int marks = percent / 4;
        fprintf(stderr, "\rarcpack: [%.*s%*s] %3d%%  %llu files", marks, "#########################", 25 - marks, "",
                percent, (unsigned long long)files);
        fflush(stderr);
    }

private:
    bool m_show;
    uint64_t m_total;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_last;
};

int Pack(const ARGUMENTS& args)
{
    const auto started = std::chrono::steady_clock::now();
    const INSTALLER_KIND kind = TargetKind(args);
    PACK_OPTIONS options = args.options;
    // Set before ScanTree receives the options, so scanning already knows the target.
    options.windowsTarget = kind == KIND_WINDOWS;
    PACK_TREE tree;
    std::string error, stub;
    // The folder is scanned before the stub and signing are checked, so a bad folder is reported
    // first.
    if (!ScanTree(args.folder, options, &tree, &error))
        return Fail(error);
    if (!CheckOutputOptions(args, kind, &stub, &error))
        return Fail(error);

    // The sum of all file sizes is the 100% mark of the progress bar.
    uint64_t total = 0;
    for (const PACK_FILE& file : tree.files)
        total += file.size;
    PROGRESS progress(!args.quiet, total);
    // The callback holds progress by reference; progress lives until Pack returns, after every
    // payload write.
    options.progress = [&progress](uint64_t done, uint64_t files) { progress.Update(done, files); };

    PACK_STATS stats;
    int result = 0;
    bool tried = false;
    // Signed builds and Windows builds always take the temporary-file path below.
    if (kind == KIND_LINUX && !args.sign.Wanted()) {
        // One pass: the payload goes straight into the installer behind
        // the stub, written to disk while the members are deflated.
        PACK_OPTIONS direct = options;
        direct.writeBack = true;
        const bool packed = PackElfInOnePass(
            stub, args.output,
            [&](FILE* out, uint64_t* payloadSize) {
                const bool ok = WritePayload(tree, direct, out, &stats, &error);
                *payloadSize = stats.bytesOut;
                return ok;
            },
            &tried, &error);
        // tried stays false when PackElfInOnePass did not attempt the build, and the
        // temporary-file path then runs instead; once tried, its result stands, success or not.
        if (tried)
            result = packed ? 0 : Fail(error);
    }
    if (!tried) {
        // The payload goes to a temporary file first: the installer appears
        // whole or not at all.
        TEMPORARY_FILE payload;
        if (!payload.Create(args.output, "payload-tmp", &error))
            return Fail(error);
        bool written = WritePayload(tree, options, payload.Stream(), &stats, &error);
        // Close runs even when writing failed and its failure fails the build too; calling it
        // first keeps short-circuiting from skipping it.
        written = payload.Close() && written;
        // Attach reads the payload by its path while the temporary file object is still in scope.
        result = written ? Attach(args, kind, payload.Path(), stub) : Fail(error);
    }
    // The ratio is output over input: 40.0% means the payload is 40% of the source bytes, and an
    // empty input shows 100%; the time counts from before the scan.
    if (result == 0 && !args.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        printf("arcpack: %s: %llu files, %llu directories, %llu bytes in, %llu bytes out (%.1f%%), %.2f s\n",
               args.output.c_str(), (unsigned long long)stats.files, (unsigned long long)stats.directories,
               (unsigned long long)stats.bytesIn, (unsigned long long)stats.bytesOut,
               stats.bytesIn ? 100.0 * double(stats.bytesOut) / double(stats.bytesIn) : 100.0, seconds);
    }
    return result;
}

// Reads the payload of an installer (or a raw payload file).
bool LoadPayload(const std::string& path, INSTALLER_KIND* kind, std::vector<uint8_t>* bytes, std::string* error)
{
    uint64_t offset = 0, size = 0;
    // LocatePayload gives the kind and the payload's offset and size within the file; the bytes
    // are then read with one fread.
    if (!LocatePayload(path, kind, &offset, &size, error))
        return false;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file || fseeko(file, off_t(offset), SEEK_SET) != 0) {
        *error = "cannot read '" + path + "'";
        if (file)
            fclose(file);
        return false;
    }
    bytes->resize(size_t(size));
    // A short read, such as a file that shrank after it was located, is an error.
    const bool ok = fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    fclose(file);
    if (!ok)
        *error = "cannot read '" + path + "'";
    return ok;
}

const char* KindName(INSTALLER_KIND kind)
{
    // Anything but the two installer kinds is named a raw payload.
    return kind == KIND_WINDOWS ? "windows" : kind == KIND_LINUX ? "linux" : "raw payload";
}

bool WindowsRules(const ARGUMENTS& args, INSTALLER_KIND kind)
{
    // Decides which rule set the payload checks use: --target first, otherwise the installer's own
    // kind.
    if (args.target == "windows")
        return true;
    if (args.target == "linux")
        return false;
    return kind != KIND_LINUX;  // a raw payload is held to the stricter rules
}

std::string LocalTime(const ARC_TIME& time)
{
    // The two 32-bit halves are joined high word first into the 64-bit tick count
    // PortUnixSecondsOfFileTime converts.
    const int64_t ticks = int64_t((uint64_t(time.high) << 32) | time.low);
    time_t seconds = time_t(PortUnixSecondsOfFileTime(ticks));
    struct tm local;
    char text[32];
    // Shown in the local time zone; a time localtime_r cannot convert prints as ?.
    if (!localtime_r(&seconds, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local))
        return "?";
    return text;
}

std::string AttributeLetters(uint32_t attributes)
{
    // Four attribute bits in fixed positions, a dash for each unset one: 0x21 gives R--A.
    std::string letters;
    letters += attributes & 0x1 ? 'R' : '-';
    letters += attributes & 0x2 ? 'H' : '-';
    letters += attributes & 0x4 ? 'S' : '-';
    letters += attributes & 0x20 ? 'A' : '-';
    return letters;
}

// A member's Unix mode as ls shows it; empty when it carries none.
std::string ModeText(uint32_t mode)
{
    if (!mode)
        return std::string();
    std::string text;
    const uint32_t type = mode & UNIX_TYPE_MASK;
    // Only links and regular files get a type letter; any other type shows ?.
    text += type == UNIX_TYPE_LINK ? 'l' : type == UNIX_TYPE_FILE ? '-' : '?';
    const char* letters = "rwxrwxrwx";
    // Bits 8 down to 0 map onto rwxrwxrwx, so a regular file with permission bits 0755 shows as
    // -rwxr-xr-x.
    for (int bit = 0; bit < 9; ++bit)
        text += (mode >> (8 - bit)) & 1 ? letters[bit] : '-';
    return text;
}

// What this project's extension says of a member: its mode (0 for none)
// and, for a link, its target text.
struct MEMBER_EXTRA {
    uint32_t mode = 0;
    bool isLink = false;
    std::string target;
};

MEMBER_EXTRA ReadMemberExtra(const PAYLOAD_REPORT& report, const ARC_FILE_RECORD& record)
{
    MEMBER_EXTRA extra;
    // A raw member has no gzip header, so it carries no extension and gets the empty result.
    if (!record.compressed)
        return extra;
    const uint8_t* member = report.layout.archive + record.offset;
    extra.mode = MemberUnixMode(member, record.size);
    // Only the type bits decide whether the member is a link.
    extra.isLink = (extra.mode & UNIX_TYPE_MASK) == UNIX_TYPE_LINK;
    if (extra.isLink) {
        uint64_t length = 0;
        std::string problem;
        // A link's target is its member's inflated content; when inflating fails the target shows
        // as ?.
        if (!InflateMember(member, record.size, &extra.target, &length, 65536, &problem))
            extra.target = "?";
    }
    return extra;
}

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += char(c);
        else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else
            out += char(c);
    }
    return out + "\"";
}

// A name or command as a terminal shows it: control bytes (escape
// sequences, line breaks) and DEL as \xNN.  (A backslash stays itself: it
// is the payload's separator.)
std::string Printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Tab and newline are escaped too: a name holding a newline prints with \x0A, so each
        // listed entry stays on one line.
        if (c < 0x20 || c == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else
            out += char(c);
    }
    return out;
}

// The extracted size of a member: stored bytes as they are; a gzip stream's
// trailer holds the size modulo 4 GiB.
uint64_t ExtractedSize(const PAYLOAD_REPORT& report, const ARC_FILE_RECORD& record)
{
    // No gzip stream shorter than 18 bytes (10-byte header, 8-byte trailer) has a size field, so
    // such members report their own size; otherwise a 5 GiB file lists as 1 GiB.
    if (!record.compressed || record.size < 18)
        return record.size;
    return GetU32(report.layout.archive + record.offset + record.size - 4);
}

// How a member holds its file: "gzip" (deflated), "stored" (a gzip stream
// of stored blocks) or "raw" (the bytes alone, without a checksum, as
// older builds kept files that deflate did not make smaller).
const char* MemberMethod(const PAYLOAD_REPORT& report, const ARC_FILE_RECORD& record)
{
    if (!record.compressed)
        return "raw";
    // A compressed member counts as stored when ReadStoredGzip accepts it as stored blocks;
    // anything else it holds is called gzip.
    return ReadStoredGzip(report.layout.archive + record.offset, record.size, nullptr, nullptr) == STORED_GZIP_OK
               ? "stored"
               : "gzip";
}

// Loads an installer's payload (bytes keep what the report points into) and
// checks it; false only when the file cannot be read.
bool ReadInstaller(const ARGUMENTS& args, bool checkMembers, INSTALLER_KIND* kind, std::vector<uint8_t>* bytes,
                   PAYLOAD_REPORT* report, std::string* error)
{
    if (!LoadPayload(args.folder, kind, bytes, error))
        return false;
    // Payloads of 2 GiB or more are turned away before CheckPayload, which takes a 32-bit size;
    // they get the PAYLOAD_TOO_SMALL code with their own detail text.
    if (bytes->size() >= 0x80000000ull) {
        report->error = PAYLOAD_TOO_SMALL;
        report->detail = "the payload reaches 2 GiB";
    } else
        CheckPayload(bytes->data(), uint32_t(bytes->size()), WindowsRules(args, *kind), checkMembers, report);
    return true;
}

int List(const ARGUMENTS& args)
{
    INSTALLER_KIND kind = KIND_UNKNOWN;
    std::vector<uint8_t> bytes;
    std::string error;
    PAYLOAD_REPORT report;
    // false for checkMembers, where Verify passes true.
    if (!ReadInstaller(args, false, &kind, &bytes, &report, &error))
        return Fail(error);
    // A bad command type still lists, since the table itself could be read; any other error stops
    // with the check's detail.
    if (report.error && report.error != PAYLOAD_BAD_COMMAND_TYPE)
        return Fail(args.folder + ": " + Printable(report.detail));
    const PAYLOAD_LAYOUT& layout = report.layout;
    // layout.command points into bytes, which stays alive until List returns.
    const bool hasCommand = layout.command != nullptr;
    const std::string command =
        hasCommand ? std::string(reinterpret_cast<const char*>(layout.command), layout.commandSize) : "";

    if (args.json) {
        printf("{\"installer\": %s, \"kind\": %s, \"payloadSize\": %u,\n", Json(args.folder).c_str(),
               Json(KindName(kind)).c_str(), unsigned(bytes.size()));
        // Fewer than two sections means the payload has no command, shown as null.
        if (layout.sectionCount >= 2)
            printf(" \"command\": {\"type\": %u, \"text\": %s},\n", unsigned(layout.commandType),
                   Json(command).c_str());
        else
            printf(" \"command\": null,\n");
        printf(" \"directories\": [");
        for (size_t i = 0; i < report.directories.size(); ++i)
            printf("%s%s", i ? ", " : "", Json(report.directories[i]).c_str());
        printf("],\n \"files\": [");
        for (size_t i = 0; i < report.records.size(); ++i) {
            const ARC_FILE_RECORD& r = report.records[i];
            const MEMBER_EXTRA extra = ReadMemberExtra(report, r);
            printf("%s\n  {\"directory\": %s, \"name\": %s, \"size\": %llu, \"packedSize\": %u, "
                   "\"compressed\": %s, \"method\": %s, \"creation\": %s, \"access\": %s, \"write\": %s, "
                   "\"attributes\": %u",
                   i ? "," : "", Json(report.directories[r.directoryIndex]).c_str(), Json(r.name).c_str(),
                   (unsigned long long)ExtractedSize(report, r), unsigned(r.size), r.compressed ? "true" : "false",
                   Json(MemberMethod(report, r)).c_str(), Json(LocalTime(r.creation)).c_str(),
                   Json(LocalTime(r.access)).c_str(), Json(LocalTime(r.write)).c_str(), unsigned(r.attributes));
            // The mode and link keys appear only for members that carry them.
            if (extra.mode)
                printf(", \"mode\": %u", unsigned(extra.mode));
            if (extra.isLink)
                printf(", \"link\": %s", Json(extra.target).c_str());
            printf("}");
        }
        printf("]}\n");
        return 0;
    }
    printf("%s (%s), payload of %u bytes\n", Printable(args.folder).c_str(), KindName(kind), unsigned(bytes.size()));
    if (layout.sectionCount < 2)
        printf("command: none\n");
    else
        printf("command (type %u%s): %s\n", unsigned(layout.commandType),
               layout.commandType == 2   ? ": run, keep the tree"
               : layout.commandType == 3 ? ": run, wait, delete the tree"
                                         : ": unknown",
               Printable(command).c_str());
    printf("%12s %12s %-10s %-19s  %-19s  %-19s  %-10s %-4s %s\n", "size", "packed", "method", "created", "accessed",
           "written", "mode", "attr", "path");
    // Each folder's files in table order, found in one pass.
    std::vector<std::vector<size_t>> inFolder(report.directories.size());
    // Records name their folder by directoryIndex; grouping them first keeps each folder's files,
    // in table order, under that folder even where the table mixes folders.
    for (size_t i = 0; i < report.records.size(); ++i)
        inFolder[report.records[i].directoryIndex].push_back(i);
    for (size_t d = 0; d < report.directories.size(); ++d) {
        const std::string folder = Printable(report.directories[d]);
        // Each folder gets its own row, marked folder in the method column, before its files.
        printf("%12s %12s %-10s %-19s  %-19s  %-19s  %-10s %-4s %s\n", "", "", "folder", "", "", "", "", "",
               folder.c_str());
        for (size_t i : inFolder[d]) {
            const ARC_FILE_RECORD& r = report.records[i];
            const MEMBER_EXTRA extra = ReadMemberExtra(report, r);
            // The path column is the folder text followed directly by the name, as the payload
            // stores them; a link adds -> and its target.
            printf("%12llu %12u %-10s %-19s  %-19s  %-19s  %-10s %-4s %s%s%s%s\n",
                   (unsigned long long)ExtractedSize(report, r), unsigned(r.size), MemberMethod(report, r),
                   LocalTime(r.creation).c_str(), LocalTime(r.access).c_str(), LocalTime(r.write).c_str(),
                   ModeText(extra.mode).c_str(), AttributeLetters(r.attributes).c_str(), folder.c_str(),
                   Printable(r.name).c_str(), extra.isLink ? " -> " : "", Printable(extra.target).c_str());
        }
    }
    printf("%zu files, %zu folders\n", report.records.size(), report.directories.size());
    return 0;
}

// A signed Windows installer: its signature is checked too (osslsigncode
// verify); the exit code is 1 when it does not hold.
int VerifySigned(const ARGUMENTS& args, INSTALLER_KIND kind)
{
    // Only Windows installers that carry a signature are checked; anything else adds nothing and
    // passes with 0.
    if (kind != KIND_WINDOWS || !HasSignature(args.folder))
        return 0;
    SIGNATURE_CHECK check;
    std::string error;
    // Failing to run the check is an error of its own, distinct from a signature found not to
    // hold.
    if (!VerifySignature(args.folder, args.caFile, &check, &error))
        return Fail(error);
    const std::string signer = check.signer.empty() ? "an unknown signer" : check.signer;
    if (check.sound) {
        printf("%s: signature sound, signed by %s\n", args.folder.c_str(), signer.c_str());
        return 0;
    }
    printf("%s: signature is NOT sound (signed by %s): %s\n", args.folder.c_str(), signer.c_str(),
           check.detail.c_str());
    return 1;
}

int Verify(const ARGUMENTS& args)
{
    INSTALLER_KIND kind = KIND_UNKNOWN;
    std::vector<uint8_t> bytes;
    std::string error;
    PAYLOAD_REPORT report;
    // true: the members are checked too, unlike in List.
    if (!ReadInstaller(args, true, &kind, &bytes, &report, &error))
        return Fail(error);
    if (report.error) {
        printf("%s: %s payload is NOT sound: %s\n", args.folder.c_str(), KindName(kind),
               Printable(report.detail).c_str());
        // The error code is printed as the stub's internal error number, except for a damaged
        // member, which gets no such line.
        if (report.error != PAYLOAD_MEMBER_DAMAGED)
            printf("the stub would stop with \"Internal error %d\"\n", report.error);
        // Its exit code is ignored here; the payload failure alone gives 1.
        VerifySigned(args, kind);  // whether the damage came after signing
        return 1;
    }
    printf("%s: sound %s payload: %zu files, %zu folders, %u bytes\n", args.folder.c_str(), KindName(kind),
           report.records.size(), report.directories.size(), unsigned(bytes.size()));
    for (const std::string& warning : report.warnings)
        printf("warning: %s\n", Printable(warning).c_str());
    size_t links = 0, modes = 0;
    for (const ARC_FILE_RECORD& r : report.records) {
        const MEMBER_EXTRA extra = ReadMemberExtra(report, r);
        modes += extra.mode != 0;
        links += extra.isLink;
        // Modes and links are counted in every case, but links are warned about only under the
        // Windows rules.
        if (extra.isLink && WindowsRules(args, kind))
            printf("warning: '%s%s' is a symbolic link, which a Windows stub writes as a file holding its target\n",
                   Printable(report.directories[r.directoryIndex]).c_str(), Printable(r.name).c_str());
    }
    if (modes)
        printf("%zu members carry their Unix mode, %zu of them symbolic links\n", modes, links);
    // A sound payload still fails when its signature does not hold.
    return VerifySigned(args, kind);
}

int TakePayload(const ARGUMENTS& args)
{
    INSTALLER_KIND kind = KIND_UNKNOWN;
    uint64_t offset = 0, size = 0;
    std::string error;
    if (!LocatePayload(args.folder, &kind, &offset, &size, &error))
        return Fail(error);
    // A raw payload file has nothing around it to take away, so only the two installer kinds are
    // accepted.
    if (kind == KIND_RAW)
        return Fail(args.folder + ": neither a Windows nor a Linux installer");
    // The payload bytes are copied to the -o file with no check of their contents.
    if (!CopyRange(args.folder, offset, size, args.output, &error))
        return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    RemoveTemporaryFilesOnSignals();
    ARGUMENTS args;
    // Every nonzero code here comes from Usage, so it is 2 and its message is already printed.
    if (int code = ParseArguments(argc, argv, &args))
        return code;
    if (args.mode == "attach")
        return AttachOnly(args);
    if (args.mode == "payload")
        return TakePayload(args);
    if (args.mode == "list" || args.mode == "verify") {
        // Memory that runs out reading a payload is the stub's refusal
        // ("Internal error 20"), reported, not the heap's fatal exit.
        DebugHeapSetRefuseWhenExhausted(true);
        try {
            // A bad_alloc from either reading is caught below and reported with the stub's
            // out-of-memory code, exit 1.
            return args.mode == "list" ? List(args) : Verify(args);
        }
        catch (const std::bad_alloc&) {
            printf("%s: not enough memory to read the payload\nthe stub would stop with \"Internal error %d\"\n",
                   args.folder.c_str(), int(PAYLOAD_NO_MEMORY));
            return 1;
        }
    }
    // With no subcommand, FOLDER is packed into a new installer.
    return Pack(args);
}
