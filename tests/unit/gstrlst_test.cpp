// String lists and argument lists: the three splitters by table, the
// string list's own operations, switches and values, argument-list
// look-ups, response files (lines, nesting, files that name themselves,
// the bound on their number) and, on POSIX, the process command line
// rebuilt by the port and split back into the very same arguments.
#include "gstrlst.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

typedef std::vector<std::string> WORDS;

// Copies each item's text into a std::string so that a list can be compared with a table row by
// EXPECT_EQ. The index stays within 0..Items()-1, so GetString never misses here; a miss would log
// an error event that the StringLists fixture counts.
WORDS Words(STRING_LIST& list)
{
    WORDS words;
    for (int i = 0; i < list.Items(); ++i)
        words.push_back(Text(list.GetString(i)));
    return words;
}

// The same copy for an argument list, read through operator[], which returns a pointer to each
// parsed argument.
WORDS Arguments(GARG_LIST& args)
{
    WORDS words;
    for (int i = 0; i < args.Items(); ++i)
        words.push_back(Text(args[i]->GetText()));
    return words;
}

// A printable form of a word list for failure messages.
std::string Show(const WORDS& words)
{
    std::string shown;
    for (const std::string& word : words) {
        shown += "[";
        // Tab, CR and LF are spelled out, and each word is bracketed, so that a failure shows
        // blanks, empty words and line ends. For example, {"a\tb", ""} prints as [a\tb][].
        for (char c : word)
            shown += c == '\t'   ? std::string("\\t")
                     : c == '\r' ? std::string("\\r")
                     : c == '\n' ? std::string("\\n")
                                 : std::string(1, c);
        shown += "]";
    }
    return shown;
}

// Records the trace events raised during each test. The base SetUp runs before CaptureEvents, and
// Errors then counts the captured errors.
class StringLists : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
    }
    // Counts only TRACE_ERROR events whose module and message match exactly. A test can then
    // assert that a miss was reported exactly once, not merely that something was reported.
    static int Errors(const std::string& module, const std::string& message)
    {
        int count = 0;
        for (const CAPTURED_EVENT& event : Events())
            if (event.code == TRACE_ERROR && event.module == module && event.message == message)
                ++count;
        return count;
    }
};

// ------------------------------------------------------------- Split

TEST_F(StringLists, SplitByTable)
{
    struct ROW {
        const char* text;
        bool quoted;
        bool escapes;
        WORDS words;
    };
    const ROW rows[] = {
        // Plain: spaces only, tabs are ordinary, quotes are ordinary.
        {"  a  b ", false, false, {"a", "b"}},
        {"a\tb c", false, false, {"a\tb", "c"}},
        {"a \"b c\"", false, false, {"a", "\"b", "c\""}},
        {"", false, false, {}},
        // Quoted, without escapes.
        {"prog \"C:\\Program Files\\x.exe\" -a", true, false, {"prog", "C:\\Program Files\\x.exe", "-a"}},
        {"prog \"\" b", true, false, {"prog", "", "b"}},
        {"prog \"C:\\dir\\\" rest of line", true, false, {"prog", "C:\\dir\" rest of line"}},
        {"prog \"C:\\dir\\\" a\" b", true, false, {"prog", "C:\\dir\" a", "b"}},
        {"ab\"cd ef\"", true, false, {"abcd ef"}},
        {"\"ab\"cd", true, false, {"ab", "cd"}},
        {"  a \t b\t", true, false, {"a", "b"}},
        {"a \"  b ", true, false, {"a", "  b "}},
        {"a \"", true, false, {"a", ""}},
        {"c\\\\d e\\\"f \\x a\\", true, false, {"c\\\\d", "e\"f", "\\x", "a\\"}},
        {"a\\\\\"b c\"", true, false, {"a\\\"b", "c"}},
        {"   ", true, false, {}},
        {"", true, false, {}},
        // Quoted, with escapes.
        {"\"a\\tb\" c\\\\d e\\\"f \\x", true, true, {"a\tb", "c\\d", "e\"f", "\\x"}},
        {"l\\nf c\\rr a\\", true, true, {"l\nf", "c\rr", "a\\"}},
        {"a\\\\\"b c\"", true, true, {"a\\b c"}},
    };
    for (const ROW& row : rows) {
        // Names the row's text and flags, so that a failing row can be told from the others.
        SCOPED_TRACE(testing::Message() << "'" << row.text << "'" << (row.quoted ? " quoted" : "")
                                        << (row.escapes ? " escapes" : ""));
        // A fresh list for each row, because Split appends to what is already there.
        STRING_LIST list;
        list.Split(row.text, row.quoted, row.escapes);
        EXPECT_EQ(Words(list), row.words) << Show(Words(list));
    }
}

TEST_F(StringLists, SplitAppendsWithoutClearing)
{
    STRING_LIST list;
    // A quoted split followed by a plain one into the same list: the result holds both splits'
    // words, in call order.
    list.Split("a b", true, false);
    list.Split("c", false, false);
    EXPECT_EQ(Words(list), (WORDS{"a", "b", "c"}));
}

TEST_F(StringLists, SplitReadsAViewWithinItsLength)
{
    // Five characters with no terminator, of which only three are attached. Getting {"a", "b"}
    // shows that Split stops at the view's length and never reaches 'X', 'Y' or past the array.
    const char text[] = {'a', ' ', 'b', 'X', 'Y'};
    GSTRING view;
    view.Attach(text, 3);
    STRING_LIST list;
    list.Split(view, true, false);
    EXPECT_EQ(Words(list), (WORDS{"a", "b"}));
}

// ---------------------------------------------------------- Tokenize

TEST_F(StringLists, TokenizeByTable)
{
    struct ROW {
        const char* what;
        const char* text;
        const char* drop;
        const char* separators;
        bool separatorStartsToken, quotes, keepEmpty;
        WORDS words;
    };
    // As the rows show, characters in drop are removed from tokens, separators included when
    // listed there. Otherwise a separator stays with its token, at the end by default or at the
    // start when asked. With quotes on, a quoted token keeps its separators inside, and only the
    // opening quote's character closes it. Null sets make the whole text one token. An empty text
    // gives nothing, or a single empty token when empty tokens are kept.
    const ROW rows[] = {
        {"registry path", "a\\\\b\\c", "\\", "\\", false, false, false, {"a", "b", "c"}},
        {"registry path, empty kept", "a\\\\b\\c", "\\", "\\", false, false, true, {"a", "", "b", "c"}},
        {"leading separator", "\\a", "\\", "\\", false, false, false, {"a"}},
        {"leading separator, empty kept", "\\a", "\\", "\\", false, false, true, {"", "a"}},
        {"comma list", "a, b,c", ", ", ",", false, false, false, {"a", "b", "c"}},
        {"separator ends the token", "a+b+c", "", "+", false, false, false, {"a+", "b+", "c"}},
        {"separator starts the token", "a+b+c", "", "+", true, false, false, {"a", "+b", "+c"}},
        {"multi-line value",
         "one\r\n\"two\nlines\"\r\nthree",
         "\r\n",
         "\n",
         true,
         true,
         false,
         {"one", "\"two\nlines\"", "three"}},
        {"multi-line value, no quotes",
         "one\r\n\"two\nlines\"\r\nthree",
         "\r\n",
         "\n",
         true,
         false,
         false,
         {"one", "\"two", "lines\"", "three"}},
        {"apostrophes", "a,'b,c',d", ",", ",", false, true, false, {"a", "'b,c'", "d"}},
        {"only the opening quote closes", "\"it's\",x", "\",", ",", false, true, false, {"it's", "x"}},
        {"unterminated quote", "a,\"b,c", ",", ",", false, true, false, {"a", "\"b,c"}},
        {"null sets", "a b", nullptr, nullptr, false, false, false, {"a b"}},
        {"nothing", "", ",", ",", false, false, false, {}},
        {"nothing, empty kept", "", ",", ",", false, false, true, {""}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        STRING_LIST list;
        // The sixth argument is true, which clears the list first (see
        // TokenizeClearsOnlyWhenAsked).
        list.Tokenize(row.text, row.drop, row.separators, row.separatorStartsToken, row.quotes, true, row.keepEmpty);
        EXPECT_EQ(Words(list), row.words) << Show(Words(list));
    }
}

TEST_F(StringLists, TokenizeClearsOnlyWhenAsked)
{
    STRING_LIST list;
    list.Add("old");
    // With the sixth argument false, the tokens are appended after "old". With it true, on the
    // next call, the list is cleared first.
    list.Tokenize("a,b", ",", ",", false, false, false, false);
    EXPECT_EQ(Words(list), (WORDS{"old", "a", "b"}));
    list.Tokenize("c", ",", ",", false, false, true, false);
    EXPECT_EQ(Words(list), (WORDS{"c"}));
}

// -------------------------------------------------------- SplitLines

TEST_F(StringLists, SplitLinesByTable)
{
    struct ROW {
        const char* text;
        char separator;
        bool trim, keepTrailingEmpty;
        WORDS words;
    };
    // With '\n' as the separator, a CR before it is dropped, but a CR before a comma stays
    // ("a\r,b" gives "a\r"). An empty piece after the last separator is kept only when asked,
    // while an empty text gives nothing even then. Trimming strips blanks around each piece, and
    // can leave an empty one ("a, " gives "a", "").
    const ROW rows[] = {
        {"a,b,", ',', false, true, {"a", "b", ""}},
        {"a,b,", ',', false, false, {"a", "b"}},
        {"a,,b", ',', false, false, {"a", "", "b"}},
        {"one\r\ntwo\r\n", '\n', false, false, {"one", "two"}},
        {"one\r\ntwo\r\n", '\n', false, true, {"one", "two", ""}},
        {"one\r\ntwo", '\n', false, false, {"one", "two"}},
        {" a , b ", ',', true, false, {"a", "b"}},
        {" a , b ", ',', false, false, {" a ", " b "}},
        {"a\r,b", ',', false, false, {"a\r", "b"}},
        {"", ',', false, true, {}},
        {",", ',', false, false, {""}},
        {",", ',', false, true, {"", ""}},
        {"a, ", ',', true, false, {"a", ""}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(testing::Message() << "'" << row.text << "'" << (row.trim ? " trim" : "")
                                        << (row.keepTrailingEmpty ? " keep" : ""));
        STRING_LIST list;
        // The last argument true clears the list first. In the long-line test below, false keeps
        // the "old" item.
        list.SplitLines(row.text, row.separator, row.trim, row.keepTrailingEmpty, true);
        EXPECT_EQ(Words(list), row.words) << Show(Words(list));
    }
}

TEST_F(StringLists, SplitLinesHandlesLinesLongerThanItsBuffer)
{
    // 40,000 characters exceed the buffer. The final 'y' would reveal a line cut short or split at
    // a buffer boundary, and the two trailing spaces on the second copy must be trimmed away.
    std::string longLine(40000, 'x');
    longLine[39999] = 'y';
    std::string text = "short\n" + longLine + "\n" + longLine + "  \nend";
    STRING_LIST list;
    list.Add("old");
    list.SplitLines(text.c_str(), '\n', true, false, false);
    EXPECT_EQ(Words(list), (WORDS{"old", "short", longLine, longLine, "end"}));
}

// ------------------------------------------------------- STRING_LIST

TEST_F(StringLists, AddKeepsACopyAndTheData)
{
    STRING_LIST list;
    char text[] = "first";
    // Adds the text with data 7. Changing the caller's array afterwards must not change the node,
    // which shows the node holds its own copy. The GSTRING added next carries no data and gets 0.
    STRING_NODE* node = list.Add(text, 7);
    text[0] = 'F';
    GSTRING second("second");
    list.Add(second);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Text(node->m_text), "first");
    EXPECT_EQ(node->m_data, 7u);
    EXPECT_EQ(static_cast<STRING_NODE*>(list.GetAt(1))->m_data, 0u);
    // GetString returns a reference to the node's own text, so this assignment renames the second
    // item in place.
    list.GetString(1) = "changed";  // a reference to the node's own text
    EXPECT_EQ(Words(list), (WORDS{"first", "changed"}));
}

TEST_F(StringLists, GetStringOutsideTheListIsAnEmptyScratchString)
{
    STRING_LIST list;
    list.Add("a");
    // Index 3 of a one-item list logs one error from GLNKLIST and returns an empty scratch string,
    // not a list item.
    GSTRING& none = list.GetString(3);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(Errors("GLNKLIST", "index(3) >= m_items(1)"), 1);
    // Writing into the scratch string must neither change the list nor show up on a later miss,
    // such as the one at index -1.
    none = "written";  // harmless: the next miss is empty again
    EXPECT_TRUE(list.GetString(-1).IsEmpty());
    EXPECT_EQ(Words(list), (WORDS{"a"}));
}

TEST_F(StringLists, StringNodesOrderByText)
{
    STRING_LIST list;
    // AddSort keeps the list in order as nodes arrive, and keeps duplicates. Case-sensitive order
    // puts "Zebra" before the lowercase words, since 'Z' sorts below 'a'. Sort(true) reverses the
    // order.
    for (const char* word : {"pear", "apple", "fig", "apple", "Zebra"})
        list.AddSort(new STRING_NODE(word));
    EXPECT_EQ(Words(list), (WORDS{"Zebra", "apple", "apple", "fig", "pear"}));
    list.Sort(true);
    EXPECT_EQ(Words(list), (WORDS{"pear", "fig", "apple", "apple", "Zebra"}));

    // A node whose text ignores case orders that way.
    STRING_LIST folded;
    for (const char* word : {"b", "C", "a"}) {
        STRING_NODE* node = new STRING_NODE(word);
        // Makes this node's text compare without regard to case, so Sort(false) gives a, b, C
        // rather than the byte order C, a, b.
        node->m_text.SetCaseSensitive(true, false);
        folded.AddTail(node);
    }
    folded.Sort(false);
    EXPECT_EQ(Words(folded), (WORDS{"a", "b", "C"}));
}

// -------------------------------------------------------------- GARG

TEST_F(StringLists, SwitchesAndValuesByTable)
{
    struct ROW {
        const char* text;
        const char* name;
        bool isSwitch;
        const char* value;  // after a successful IsSwitch
    };
    // As the rows show, a switch starts with '-' or '/'. The name is matched as a prefix, without
    // regard to case. One '=' after the name is skipped ("-Dest==x" gives "=x"), and the value is
    // the rest. An empty name matches only text that is not a switch, and then no value is
    // checked.
    const ROW rows[] = {
        {"-Dest=D:\\x", "Dest", true, "D:\\x"},
        {"/dest=D:\\x", "Dest", true, "D:\\x"},
        {"/DestD:\\x", "Dest", true, "D:\\x"},
        {"-DEST=x", "Dest", true, "x"},
        {"-Dest==x", "Dest", true, "=x"},
        {"-Dest", "Dest", true, ""},
        {"-Destination", "Dest", true, "ination"},  // the name is a prefix
        {"Dest=x", "Dest", false, nullptr},
        {"-De", "Dest", false, nullptr},
        {"-", "a", false, nullptr},
        {"", "a", false, nullptr},
        {"/@file", "@", true, "file"},
        {"-@=file", "@", true, "file"},
        {"plain", "", true, nullptr},
        {"", "", true, nullptr},
        {"-a", "", false, nullptr},
        {"/a", "", false, nullptr},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(testing::Message() << "'" << row.text << "' as '" << row.name << "'");
        GARG arg;
        arg.SetText(row.text);
        // Any text set makes the argument valid, the empty text included.
        EXPECT_TRUE(arg.IsValid());
        EXPECT_EQ(arg.IsSwitch(row.name), row.isSwitch);
        // The value is checked only for rows that give one, all of them after IsSwitch returned
        // true.
        if (row.value) {
            EXPECT_EQ(Text(arg.Value("default")), row.value);
        }
    }
}

TEST_F(StringLists, ValueOfAnInvalidArgumentIsTheDefault)
{
    GARG arg;
    // A default-constructed argument is invalid, so Value returns the given default, or the empty
    // string when none is given.
    EXPECT_FALSE(arg.IsValid());
    EXPECT_EQ(Text(arg.Value("fallback")), "fallback");
    EXPECT_EQ(Text(arg.Value()), "");
}

TEST_F(StringLists, ValueNeverReadsPastAShortenedText)
{
    // Matching "-Destination=x" puts the value after 13 characters. After SetText("-x") that point
    // lies past the end of the text. The argument stays valid, so Value must give "" rather than
    // the default "d".
    GARG arg("-Destination=x");
    ASSERT_TRUE(arg.IsSwitch("Destination"));
    arg.SetText("-x");
    EXPECT_EQ(Text(arg.Value("d")), "");
}

// --------------------------------------------------------- GARG_LIST

TEST_F(StringLists, ParseSkipsTheProgramPath)
{
    struct ROW {
        const char* line;
        WORDS args;
    };
    // The first word, quoted or not, is the program and is skipped. An empty quoted argument is
    // kept, and a line of only the program, or no line at all, gives no arguments.
    const ROW rows[] = {
        {"prog -a -b c", {"-a", "-b", "c"}},
        {"\"C:\\Program Files\\prog.exe\" \"C:\\My Files\\in.txt\" -a", {"C:\\My Files\\in.txt", "-a"}},
        {"prog \"\" x", {"", "x"}},
        {"prog", {}},
        {"", {}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.line);
        GARG_LIST args(row.line);
        EXPECT_EQ(Arguments(args), row.args);
    }
    // A null line is accepted and gives an empty list.
    GARG_LIST nothing(nullptr);
    EXPECT_EQ(nothing.Items(), 0);
}

TEST_F(StringLists, ParseReplacesTheArguments)
{
    GARG_LIST args("prog -a");
    // Unlike Split, Parse drops the earlier arguments instead of appending to them.
    args.Parse("prog -b -c");
    EXPECT_EQ(Arguments(args), (WORDS{"-b", "-c"}));
}

TEST_F(StringLists, FindCountsOccurrences)
{
    GARG_LIST args("prog -a1 -b -a2 plain");
    int index = 99;
    // Occurrence 1 is the second match: "-a1" is at index 0 and "-a2" at 2, so index becomes 2 and
    // the value is the text after the name.
    GARG* second = args.Find("a", 1, &index);
    EXPECT_EQ(Text(second->GetText()), "-a2");
    EXPECT_EQ(index, 2);
    EXPECT_EQ(Text(second->Value()), "2");
    EXPECT_EQ(Text(args.Find("A")->Value()), "1");
    // An empty name finds the first argument that is not a switch, "plain" at index 3.
    EXPECT_EQ(Text(args.Find("", 0, &index)->GetText()), "plain");
    EXPECT_EQ(index, 3);

    // A third "-a" does not exist. Find returns an invalid argument rather than null and sets
    // index to -1, so callers can chain ->Value(default) without checking.
    GARG* none = args.Find("a", 2, &index);
    EXPECT_FALSE(none->IsValid());
    EXPECT_EQ(index, -1);
    EXPECT_EQ(Text(none->Value("default")), "default");
}

TEST_F(StringLists, IndexingOutsideTheListGivesTheEmptyArgument)
{
    GARG_LIST args("prog -a");
    EXPECT_EQ(Text(args[0]->GetText()), "-a");
    // Each bad index gives a non-null invalid argument. Unlike a STRING_LIST miss, no trace event
    // is raised, as the empty event list shows.
    for (int bad : {-1, 1, 100}) {
        SCOPED_TRACE(bad);
        ASSERT_NE(args[bad], nullptr);
        EXPECT_FALSE(args[bad]->IsValid());
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(StringLists, TheEmptyArgumentStaysEmpty)
{
    GARG_LIST args("prog -a");
    GARG* none = args.Find("zz");
    // Writing into the argument returned by a miss must not leak into the next miss. That one is
    // still invalid, with empty text, and yields the default value.
    none->SetText("-zzjunk");  // a caller writing into what it was given
    GARG* again = args.Find("yy");
    EXPECT_FALSE(again->IsValid());
    EXPECT_EQ(Text(again->Value("d")), "d");
    EXPECT_EQ(Text(again->GetText()), "");
}

TEST_F(StringLists, DestOptionForms)
{
    struct ROW {
        const char* line;
        const char* dest;
    };
    // The quotes may wrap the whole switch or just its value. The first of several Dest switches
    // wins because Find defaults to occurrence 0. "Dest=" without '-' or '/' is not a switch, so
    // the default is returned.
    const ROW rows[] = {
        {"arcexe.exe /Dest=D:\\Setup", "D:\\Setup"},
        {"arcexe.exe -dest=D:\\Setup", "D:\\Setup"},
        {"arcexe.exe /DestD:\\Setup", "D:\\Setup"},
        {"arcexe.exe -DEST=D:\\Setup", "D:\\Setup"},
        {"arcexe.exe \"/Dest=C:\\My Setup\"", "C:\\My Setup"},
        {"arcexe.exe /Dest=\"C:\\My Setup\"", "C:\\My Setup"},
        {"arcexe.exe -x /Dest=first /Dest=second", "first"},
        {"arcexe.exe Dest=D:\\Setup", "TEMP\\arcexe"},
        {"arcexe.exe", "TEMP\\arcexe"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.line);
        GARG_LIST args(row.line);
        EXPECT_EQ(Text(args.Find("Dest")->Value("TEMP\\arcexe")), row.dest);
    }
}

// ---------------------------------------------------- response files

class ResponseFiles : public ScratchFolder {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, then the captured trace is cleared and the capture hook
        // installed. TearDown removes the hook before the folder goes away, so the hook is not
        // left installed after the test.
        ScratchFolder::SetUp();
        TRACE_CAPTURE::Clear();
        DebugSetTraceEvent(TRACE_CAPTURE::Event);
    }
    void TearDown() override
    {
        DebugSetTraceEvent(nullptr);
        ScratchFolder::TearDown();
    }
    // A file in the scratch folder; returns its path.
    std::string File(const std::string& name, const std::string& content)
    {
        std::string path = Path(name);
        WriteBytes(path, content);
        return path;
    }
    // Counts events from module GARG_LIST with this exact code and message, so each test can check
    // warnings and errors separately.
    static int Reports(long code, const std::string& message)
    {
        int count = 0;
        for (const CAPTURED_EVENT& event : TRACE_CAPTURE::Events())
            if (event.code == code && event.module == "GARG_LIST" && event.message == message)
                ++count;
        return count;
    }
};

TEST_F(ResponseFiles, LinesBecomeSwitches)
{
    // Holds a blank line of spaces and a tab, lines with CRLF and LF ends, and a tab-indented line
    // with trailing blanks.
    std::string path = File("r.txt", "  \t \r\nx\r\n-y\r\n/z\n\tDest=C:\\out  \n\n");
    GARG_LIST args(("prog -first \"/@" + path + "\" -last").c_str());
    // The response switch stays in the list, and the file's lines come after all command-line
    // arguments. Blank lines vanish and lines are trimmed. A line already starting with '-' is
    // kept as is, and any other gets '-' in front, '/' included ("/z" becomes "-/z").
    EXPECT_EQ(Arguments(args), (WORDS{"-first", "/@" + path, "-last", "-x", "-y", "-/z", "-Dest=C:\\out"}));
    EXPECT_EQ(Text(args.Find("Dest")->Value()), "C:\\out");
    EXPECT_TRUE(TRACE_CAPTURE::Events().empty());
}

TEST_F(ResponseFiles, EveryLineEndCounts)
{
    struct ROW {
        const char* what;
        const char* content;
        WORDS lines;
    };
    // LF, CRLF, CR and LF CR each end one line, without making empty lines between. A last line
    // without a line end is still read.
    const ROW rows[] = {
        {"LF", "a\nb\n", {"-a", "-b"}},    {"CR LF", "a\r\nb\r\n", {"-a", "-b"}},       {"CR", "a\rb\r", {"-a", "-b"}},
        {"LF CR", "a\n\rb", {"-a", "-b"}}, {"no final line end", "a\nb", {"-a", "-b"}}, {"one line", "a", {"-a"}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        std::string path = File("r.txt", row.content);
        // The same file name is rewritten for each row, and a new list is built each time.
        GARG_LIST args(("prog \"-@=" + path + "\"").c_str());
        WORDS expected = {"-@=" + path};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(Arguments(args), expected);
    }
}

TEST_F(ResponseFiles, AResponseFileMayNameAnother)
{
    std::string inner = File("inner.txt", "-inner\n");
    std::string outer = File("outer.txt", "-outer\n@" + inner + "\n-after\n");
    GARG_LIST args(("prog \"/@" + outer + "\"").c_str());
    // The "@inner" line becomes "-@inner" in the outer file's place. The inner file's lines come
    // only after every line of the outer file.
    EXPECT_EQ(Arguments(args), (WORDS{"/@" + outer, "-outer", "-@" + inner, "-after", "-inner"}));
}

TEST_F(ResponseFiles, AFileNamingItselfIsReadOnce)
{
    std::string path = Path("self.txt");
    WriteBytes(path, "-x\n@" + path + "\n");
    GARG_LIST args(("prog \"/@" + path + "\"").c_str());
    // The line naming the file itself stays as "-@path", but the file is not read a second time.
    // One warning names it.
    EXPECT_EQ(Arguments(args), (WORDS{"/@" + path, "-x", "-@" + path}));
    EXPECT_EQ(Reports(TRACE_WARNING, "Response file read already, skipped: " + path), 1);
}

TEST_F(ResponseFiles, ACycleThroughOtherFilesEnds)
{
    std::string a = Path("a.txt"), b = Path("b.txt"), c = Path("c.txt");
    WriteBytes(a, "-a\n@" + b + "\n");
    WriteBytes(b, "-b\n@" + c + "\n");
    WriteBytes(c, "-c\n@" + a + "\n@" + b + "\n");
    // File a is given twice and the files name each other in a ring. Each file is read once, so
    // the list ends at c's lines "-@a" and "-@b" with no further reading.
    GARG_LIST args(("prog \"/@" + a + "\" \"/@" + a + "\"").c_str());
    EXPECT_EQ(Arguments(args), (WORDS{"/@" + a, "/@" + a, "-a", "-@" + b, "-b", "-@" + c, "-c", "-@" + a, "-@" + b}));
}

TEST_F(ResponseFiles, ManyLinesNamingFilesAreEachLookedAtOnce)
{
    // 40,000 lines that name a response file again: each is skipped as read
    // already, in one pass over the list (the expansion once searched the
    // whole list again for every one of them).
    std::string path = Path("many.rsp");
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "@" + path + "\n";
    WriteBytes(path, text + "Dest=D:\\Last\n");
    GARG_LIST args(("prog \"/@" + path + "\"").c_str());
    // One command-line argument, 40,000 response lines and the Dest line.
    EXPECT_EQ(args.Items(), 1 + 40000 + 1);
    EXPECT_EQ(std::string(args.Find("Dest")->Value()), "D:\\Last");
    EXPECT_EQ(Reports(TRACE_WARNING, "Response file read already, skipped: " + path), 40000);
}

TEST_F(ResponseFiles, AMissingFileIsReportedAndParsingGoesOn)
{
    std::string missing = Path("missing.txt");
    std::string present = File("present.txt", "-found\n");
    GARG_LIST args(("prog \"/@" + missing + "\" -mid \"/@" + present + "\"").c_str());
    // The missing file's switch stays in the list, one error names it, and the next response file
    // is still read.
    EXPECT_EQ(Arguments(args), (WORDS{"/@" + missing, "-mid", "/@" + present, "-found"}));
    EXPECT_EQ(Reports(TRACE_ERROR, "Unable to open: " + missing), 1);
}

TEST_F(ResponseFiles, AnEmptyFileAddsNothing)
{
    // Response files are read through a mapping, and an empty file cannot
    // be mapped: it is reported like a missing one.
    std::string path = File("empty.txt", "");
    // The empty file's switch stays and "-a" follows. Nothing is added from the file.
    GARG_LIST args(("prog \"/@" + path + "\" -a").c_str());
    EXPECT_EQ(Arguments(args), (WORDS{"/@" + path, "-a"}));
    EXPECT_EQ(Reports(TRACE_ERROR, "Unable to open: " + path), 1);
}

TEST_F(ResponseFiles, DestFromAResponseFile)
{
    std::string path = File("dest.rsp", "Dest=D:\\FromFile\r\n");
    struct ROW {
        std::string line;
        const char* dest;
    };
    // The /@, -@ and /@= forms all read the file. A Dest given on the command line wins, because
    // the file's lines are appended after the command line and Find takes the first match.
    const ROW rows[] = {
        {"arcexe.exe \"/@" + path + "\"", "D:\\FromFile"},
        {"arcexe.exe \"-@" + path + "\"", "D:\\FromFile"},
        {"arcexe.exe \"/@=" + path + "\"", "D:\\FromFile"},
        {"arcexe.exe -Dest=D:\\Given \"/@" + path + "\"", "D:\\Given"},  // the command line comes first
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.line);
        GARG_LIST args(row.line.c_str());
        EXPECT_EQ(Text(args.Find("Dest")->Value("default")), row.dest);
    }
}

TEST_F(ResponseFiles, TheNumberOfFilesReadIsBounded)
{
    // A chain of distinct files, each naming the next: longer than the
    // bound, so that only the bound ends it.
    const int files = GARG_LIST::MAX_RESPONSE_FILES + 20;
    for (int i = 0; i < files; ++i) {
        std::string next = Path("f" + std::to_string(i + 1));
        WriteBytes(Path("f" + std::to_string(i)), "-v" + std::to_string(i) + "\n@" + next + "\n");
    }
    GARG_LIST args(("prog \"/@" + Path("f0") + "\"").c_str());
    int values = 0;
    // Find("v", n) matches "-v<n>" by prefix. Counting until the first miss gives the number of
    // files read.
    while (args.Find("v", values, nullptr)->IsValid())
        ++values;
    // Files f0 to f(MAX-1) are read, and f(MAX) is refused with one error. Since f(MAX) is never
    // read, the files after it are never named.
    EXPECT_EQ(values, int(GARG_LIST::MAX_RESPONSE_FILES));
    std::string skipped = Path("f" + std::to_string(GARG_LIST::MAX_RESPONSE_FILES));
    EXPECT_EQ(Reports(TRACE_ERROR, "Too many response files, skipped: " + skipped), 1);
}

// ------------------------------------------- the process command line

#if !defined(_WIN32)

// The child of ProcessCommandLine.GivesBackEveryArgument: writes the
// arguments the default constructor finds, each followed by a NUL, to the
// file named in the environment.
TEST_CHILD_MODE(dump_arguments)
{
    // Exits with 2 when no output file is named, and with 3 when the write fails. Both show up as
    // a non-zero exit code in the parent.
    const char* out = getenv("ARCEXE_GARG_DUMP");
    if (!out)
        return 2;
    // The default constructor reads this process's own command line.
    GARG_LIST list;
    std::ofstream file(out, std::ios::binary);
    for (int i = 0; i < list.Items(); ++i) {
        std::string text = Text(list[i]->GetText());
        // Writing size()+1 bytes includes the terminating NUL, so empty arguments and embedded
        // blanks survive in the file.
        file.write(text.c_str(), std::streamsize(text.size() + 1));
    }
    return file.good() ? 0 : 3;
}

class ProcessCommandLine : public ScratchFolder {};

TEST_F(ProcessCommandLine, GivesBackEveryArgument)
{
    // Everything the port's quoting can carry (an argument holding a blank
    // and ending in a backslash cannot be written).
    const WORDS words = {"--gtest_also_run_disabled_tests",
                         "--gtest_filter=ProcessCommandLineChild.DISABLED_Dump",
                         "plain",
                         "a b",
                         "tab\there",
                         "quote\"inside",
                         "\"",
                         "",
                         "back\\slash",
                         "trailing\\",
                         "two  spaces",
                         "  lead",
                         "trail  ",
                         "\\\"mixed\\\\\"",
                         "-Dest=C:\\My Setup"};
    // The scratch file the child writes its arguments to.
    const std::string dump = Path("dump.bin");
    CHILD_PROCESS child("dump_arguments", words);
    child.Environment("ARCEXE_GARG_DUMP", dump);
    ASSERT_TRUE(child.Start());
    const CHILD_RESULT result = child.Wait();
    ASSERT_TRUE(result.ended);
    // On a non-zero exit, the child's output is shown alongside the failure.
    ASSERT_EQ(result.exitCode, 0u) << result.output;

    // Splits the file at each NUL the child wrote after every argument. An empty argument shows up
    // as two NULs in a row and becomes "".
    std::string bytes = ReadBytes(dump);
    WORDS found;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\0', start);
        found.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    // The arguments found must equal the words passed, in order and all of them, the first two
    // included.
    EXPECT_EQ(found, words) << Show(found);
}

#endif

}  // namespace
