// The stub's command line: switches, response files, "--" and the quoting
// of the command's arguments.
#include "switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"

using arcexe::ParseSwitches;
using arcexe::SWITCHES;

namespace {

struct SWITCH_CASE {
    const char* label;
    const char* line;
    bool accepted;
    // For example, "...n. dest=/opt/app" means only noexec was set, with that folder.
    const char* summary;  // help list check noexec quiet, then dest, then the command's words
};

std::string Summary(const SWITCHES& s)
{
    std::string text;
    text += s.help ? 'h' : '.';
    text += s.list ? 'l' : '.';
    text += s.check ? 'c' : '.';
    text += s.noexec ? 'n' : '.';
    text += s.quiet ? 'q' : '.';
    text += " dest=" + (s.hasDest ? s.dest : std::string("-"));
    for (const std::string& word : s.commandArguments)
        text += " [" + word + "]";
    if (!s.unknownSwitch.empty())
        text += " unknown=" + s.unknownSwitch;
    return text;
}

// The table shows that the /, - and -- prefixes and any letter case are accepted, and that the
// first folder given wins. Parsing goes on past an unknown switch, so in the bogus row /list is
// still set. Only words after the first -- become the command's, with their quotes removed.
const SWITCH_CASE CASES[] = {
    {"nothing", "setup", true, "..... dest=-"},
    {"each form and case", "setup /LIST -Check --noExec --quiet /?", true, "hlcnq dest=-"},
    {"help words", "setup -h", true, "h.... dest=-"},
    {"dest forms", "setup /DestC:\\x", true, "..... dest=C:\\x"},
    {"dest with equals", "setup -dest=/opt/app", true, "..... dest=/opt/app"},
    {"double-dash dest", "setup --Dest=/opt/app", true, "..... dest=/opt/app"},
    {"target and its word", "setup --target /opt/app --noexec", true, "...n. dest=/opt/app"},
    {"target with equals", "setup /target=/opt/app", true, "..... dest=/opt/app"},
    {"the first folder counts", "setup --target /a /Dest=/b", true, "..... dest=/a"},
    {"quoted folder", "setup \"/Dest=/opt/my app\"", true, "..... dest=/opt/my app"},
    {"plain words are not read", "setup hello", true, "..... dest=-"},
    {"unknown switch", "setup --bogus /list", false, ".l... dest=- unknown=--bogus"},
    {"a bare dash", "setup -", false, "..... dest=- unknown=-"},
    {"target without a folder", "setup --target", false, "..... dest=- unknown=--target"},
    {"words after -- are the command's", "setup /quiet -- --bogus \"a b\" \"\" /Dest=x", true,
     "....q dest=- [--bogus] [a b] [] [/Dest=x]"},
    {"a quoted -- counts too", "setup \"--\" x", true, "..... dest=- [x]"},
    {"only the first -- ends the switches", "setup -- -- y", true, "..... dest=- [--] [y]"},
    {"a quote inside a word", "setup -- say\\\"hi\\\"", true, "..... dest=- [say\"hi\"]"},
};

}  // namespace

TEST(Switches, CommandLinesAsTable)
{
    for (const SWITCH_CASE& c : CASES) {
        SCOPED_TRACE(c.label);
        // A fresh SWITCHES for each row, so no flag carries over.
        SWITCHES switches;
        EXPECT_EQ(ParseSwitches(c.line, &switches), c.accepted);
        EXPECT_EQ(Summary(switches), c.summary);
    }
}

class SwitchFiles : public ScratchFolder {};

TEST_F(SwitchFiles, ResponseFilesAddSwitchesAndUnreadableOnesAreRefused)
{
    const std::string good = Path("good.txt");
    // One switch per line, without its prefix; CRLF endings and leading spaces are accepted, and
    // target takes its folder on the same line.
    WriteBytes(good, "noexec\r\n  target " + Path("dest") + "\n");
    const std::string empty = Path("empty.txt");
    WriteBytes(empty, "");
    SWITCHES switches;
    EXPECT_TRUE(ParseSwitches(("setup /@" + good).c_str(), &switches));
    EXPECT_TRUE(switches.noexec);
    EXPECT_EQ(switches.dest, Path("dest"));
    // The same SWITCHES object is reused across the calls that follow.
    EXPECT_TRUE(ParseSwitches(("setup -@" + empty).c_str(), &switches)) << "an empty file is read";

    const std::string missing = Path("missing.txt");
    EXPECT_FALSE(ParseSwitches(("setup /@" + missing).c_str(), &switches));
    EXPECT_EQ(switches.unreadableFile, missing);
    // A folder counts as unreadable, like a missing file.
    EXPECT_FALSE(ParseSwitches(("setup /@" + m_root.string()).c_str(), &switches)) << "a folder";
    WriteBytes(Path("bad.txt"), "bogus\n");
    EXPECT_FALSE(ParseSwitches(("setup /@" + Path("bad.txt")).c_str(), &switches));
    EXPECT_EQ(switches.unknownSwitch, "-bogus") << "a response file's line is a switch";
    // After "--" a response-file word is the command's.
    EXPECT_TRUE(ParseSwitches(("setup -- /@" + missing).c_str(), &switches));
}

TEST(Switches, ArgumentsQuotedForEachPlatform)
{
    struct QUOTE_CASE {
        const char* argument;
        const char* posix;
        const char* windows;
    };
    // POSIX wraps any non-plain word in single quotes and writes an inner ' as '\''. Windows
    // quotes only words that are empty or contain spaces or quotes. It doubles backslashes only
    // where they come before a quote or the closing quote, so "C:\dir\" stays as it is.
    const QUOTE_CASE cases[] = {
        {"plain", "plain", "plain"},
        {"", "''", "\"\""},
        {"two words", "'two words'", "\"two words\""},
        {"it's", "'it'\\''s'", "it's"},
        {"$HOME;`x`", "'$HOME;`x`'", "$HOME;`x`"},
        {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "'C:\\dir\\'", "C:\\dir\\"},
        {"C:\\my dir\\", "'C:\\my dir\\'", "\"C:\\my dir\\\\\""},
        {"a\\\"b", "'a\\\"b'", "\"a\\\\\\\"b\""},
    };
    for (const QUOTE_CASE& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(arcexe::QuotePosixArgument(c.argument), c.posix);
        EXPECT_EQ(arcexe::QuoteWindowsArgument(c.argument), c.windows);
    }
    // The flag picks Windows quoting, and with no arguments the command comes back unchanged.
    EXPECT_EQ(arcexe::AppendArguments("run", {"a b", "c"}, false), "run 'a b' c");
    EXPECT_EQ(arcexe::AppendArguments("run", {"a b", "c"}, true), "run \"a b\" c");
    EXPECT_EQ(arcexe::AppendArguments("run", {}, true), "run");
}
