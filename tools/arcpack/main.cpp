// arcpack: builds self-extracting installers for Windows and Linux.
//
//   arcpack [--command CMD [--type 2|3]] [--target windows|linux] [--level 0-9]
//           [--stub PATH] FOLDER -o OUTPUT
//   arcpack attach --payload FILE [--target windows|linux] [--stub PATH] -o OUTPUT
//   arcpack payload INSTALLER -o FILE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "attach.h"
#include "payload_writer.h"

namespace {

const char USAGE[] =
    "usage: arcpack [--command CMD [--type 2|3]] [--target windows|linux] [--level 0-9]\n"
    "               [--stub PATH] FOLDER -o OUTPUT\n"
    "       arcpack attach --payload FILE [--target windows|linux] [--stub PATH] -o OUTPUT\n"
    "       arcpack payload INSTALLER -o FILE\n"
    "\n"
    "  --command CMD   command to run after extraction (may be empty)\n"
    "  --type 2|3      2: run and keep the tree; 3: run, wait, delete the tree (default 3)\n"
    "  --target T      windows or linux (default: windows when OUTPUT ends in .exe, else linux)\n"
    "  --level N       deflate level 0-9 (default 9; 0 stores every file)\n"
    "  --stub PATH     the stub program (default: the stub built beside arcpack)\n";

int Fail(const std::string& message)
{
    fprintf(stderr, "arcpack: %s\n", message.c_str());
    return 1;
}

int Usage(const std::string& message)
{
    fprintf(stderr, "arcpack: %s\n%s", message.c_str(), USAGE);
    return 2;
}

std::string SelfDirectory()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string self(path);
    size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string DefaultStub(INSTALLER_KIND kind)
{
    return SelfDirectory() + (kind == KIND_WINDOWS ? "/arcexe.exe" : "/arcexe");
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    if (text.size() < tail.size())
        return false;
    return strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

struct ARGUMENTS {
    std::string mode;  // "", "attach" or "payload"
    std::string folder;
    std::string output;
    std::string payload;
    std::string stub;
    std::string target;
    PACK_OPTIONS options;
    bool typeGiven = false;
};

// Returns 0 when the arguments are complete, else the exit code to use.
int ParseArguments(int argc, char** argv, ARGUMENTS* args)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            fputs(USAGE, stdout);
            exit(0);
        }
        else if (arg == "-o" || arg == "--output") {
            if (!value(&args->output))
                return Usage("missing value after " + arg);
        }
        else if (arg == "--command") {
            if (!value(&args->options.command))
                return Usage("missing value after --command");
            args->options.hasCommand = true;
        }
        else if (arg == "--type") {
            if (!value(&text) || (text != "2" && text != "3"))
                return Usage("--type takes 2 or 3");
            args->options.commandType = uint32_t(text[0] - '0');
            args->typeGiven = true;
        }
        else if (arg == "--target") {
            if (!value(&args->target) || (args->target != "windows" && args->target != "linux"))
                return Usage("--target takes windows or linux");
        }
        else if (arg == "--level") {
            if (!value(&text) || text.size() != 1 || text[0] < '0' || text[0] > '9')
                return Usage("--level takes a number from 0 to 9");
            args->options.level = text[0] - '0';
        }
        else if (arg == "--stub") {
            if (!value(&args->stub))
                return Usage("missing value after --stub");
        }
        else if (arg == "--payload") {
            if (!value(&args->payload))
                return Usage("missing value after --payload");
        }
        else if (arg.size() > 1 && arg[0] == '-')
            return Usage("unknown option " + arg);
        else
            positional.push_back(arg);
    }
    if (!positional.empty() && (positional[0] == "attach" || positional[0] == "payload")) {
        args->mode = positional[0];
        positional.erase(positional.begin());
    }
    if (args->typeGiven && !args->options.hasCommand)
        return Usage("--type needs --command");
    if (args->output.empty())
        return Usage("missing -o OUTPUT");
    if (args->mode == "attach") {
        if (args->payload.empty() || !positional.empty())
            return Usage("attach takes --payload FILE and no folder");
    }
    else if (positional.size() != 1)
        return Usage(args->mode == "payload" ? "payload takes one INSTALLER" : "give exactly one FOLDER");
    else
        args->folder = positional[0];
    return 0;
}

INSTALLER_KIND TargetKind(const ARGUMENTS& args)
{
    if (args.target == "windows")
        return KIND_WINDOWS;
    if (args.target == "linux")
        return KIND_LINUX;
    return EndsWith(args.output, ".exe") ? KIND_WINDOWS : KIND_LINUX;
}

int Attach(const ARGUMENTS& args, INSTALLER_KIND kind, const std::string& payloadPath)
{
    const std::string stub = args.stub.empty() ? DefaultStub(kind) : args.stub;
    if (access(stub.c_str(), R_OK) != 0)
        return Fail("cannot find the " + std::string(kind == KIND_WINDOWS ? "Windows" : "Linux") + " stub '" + stub +
                    "' (build it, or name it with --stub)");
    std::string error;
    if (!AttachPayload(kind, stub, payloadPath, args.output, &error))
        return Fail(error);
    return 0;
}

int Pack(const ARGUMENTS& args)
{
    const INSTALLER_KIND kind = TargetKind(args);
    PACK_OPTIONS options = args.options;
    options.windowsTarget = kind == KIND_WINDOWS;
    PACK_TREE tree;
    std::string error;
    if (!ScanTree(args.folder, options, &tree, &error))
        return Fail(error);

    // The payload goes to a temporary file first: the installer appears
    // whole or not at all.
    std::string payloadPath = args.output + ".payload-tmp";
    FILE* payload = fopen(payloadPath.c_str(), "w+b");
    if (!payload)
        return Fail("cannot create '" + payloadPath + "'");
    PACK_STATS stats;
    bool written = WritePayload(tree, options, payload, &stats, &error);
    written = fclose(payload) == 0 && written;
    int result = written ? Attach(args, kind, payloadPath) : Fail(error);
    unlink(payloadPath.c_str());
    if (result == 0)
        printf("arcpack: %s: %llu files, %llu directories, %llu bytes in, %llu bytes of payload\n",
               args.output.c_str(), (unsigned long long)stats.files, (unsigned long long)stats.directories,
               (unsigned long long)stats.bytesIn, (unsigned long long)stats.bytesOut);
    return result;
}

int TakePayload(const ARGUMENTS& args)
{
    INSTALLER_KIND kind = KIND_UNKNOWN;
    uint64_t offset = 0, size = 0;
    std::string error;
    if (!LocatePayload(args.folder, &kind, &offset, &size, &error))
        return Fail(error);
    if (kind == KIND_RAW)
        return Fail(args.folder + ": neither a Windows nor a Linux installer");
    if (!CopyRange(args.folder, offset, size, args.output, &error))
        return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ARGUMENTS args;
    if (int code = ParseArguments(argc, argv, &args))
        return code;
    if (args.mode == "attach")
        return Attach(args, TargetKind(args), args.payload);
    if (args.mode == "payload")
        return TakePayload(args);
    return Pack(args);
}
