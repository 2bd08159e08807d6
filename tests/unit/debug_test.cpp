// The trace log, assertions, function-failed reports, the critical message
// and the small services beside them (settings probe, exit functions, main
// thread, initialisation and the environment trace module).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "debug.h"
#include "gdebuginit.h"
#include "gstring.h"
#include "port/gport.h"
#include "port_check.h"
#include "rf.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

// Sets the variable for this process, or removes it when value is null. On Windows _putenv_s with
// an empty value also removes the variable, so there null and "" behave the same, while on POSIX
// "" leaves it set but empty.
void SetEnvironment(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

// Restores an environment variable when the test ends.
class ENVIRONMENT_VARIABLE {
public:
    // Records at construction whether the variable existed and what it held, so the destructor can
    // put back exactly that state. Only the pointer m_name is kept, so the name must outlive the
    // object, as the string literals passed in these tests do.
    explicit ENVIRONMENT_VARIABLE(const char* name) : m_name(name)
    {
        const char* value = getenv(name);
        m_had = value != nullptr;
        if (value)
            m_value = value;
    }
    // Puts back the saved value, or removes the variable if it did not exist before, whatever Set
    // did in between.
    ~ENVIRONMENT_VARIABLE() { SetEnvironment(m_name, m_had ? m_value.c_str() : nullptr); }
    void Set(const char* value) { SetEnvironment(m_name, value); }

private:
    const char* m_name;
    bool m_had;
    std::string m_value;
};

// Computed once during static initialisation. Tests compare reports against the system text for
// this code, because that wording differs from platform to platform.
const std::string ACCESS_DENIED_TEXT = ErrorText(ERROR_ACCESS_DENIED);

}  // namespace

// ------------------------------------------------------------ local lines

class LevelCalls : public TraceSinks {};

// Trace and info write one line ending in \r\n. Warning, error and critical are wrapped as "Level
// in <chain>: " plus an extra \r\n, and the chain is empty here because no RF frame is open.
// Critical puts its code and a colon before the message, and negative lines and codes print with
// their sign.
TEST_F(LevelCalls, WriteTheirLocalLinesWithFourBracketedFields)
{
    // Without frames the level block has an empty function and chain.
    struct ROW {
        const char* label;
        void (*call)();
        const char* expected;
    };
    const ROW rows[] = {
        {"trace", [] { DebugTrace("src/f.cpp", 12, "MOD", "hello"); }, "[MOD][<T>][src/f.cpp@12] hello\r\n"},
        {"banner", [] { DebugTrace("src/f.cpp", 12, "MOD", "hello", true); },
         "[MOD][<T>][src/f.cpp@12] ***** hello *****\r\n"},
        {"info", [] { DebugTraceInfo("f.cpp", 3, "GFIO", "opened"); }, "[GFIO][<T>][f.cpp@3] opened\r\n"},
        {"warning", [] { DebugWarning("f.cpp", 7, "STACK", "deep"); },
         "Warning in : [STACK][<T>][f.cpp@7] deep\r\n\r\n"},
        {"error", [] { DebugError("f.cpp", 8, "GFIO", "failed"); }, "Error in : [GFIO][<T>][f.cpp@8] failed\r\n\r\n"},
        {"critical", [] { DebugCritical("f.cpp", 9, 5, "GSTRING", "null"); },
         "Error in : [GSTRING][<T>][f.cpp@9] CRITICAL:5:null\r\n\r\n"},
        {"negative line and code", [] { DebugCritical("f.cpp", -1, -2048, "M", "x"); },
         "Error in : [M][<T>][f.cpp@-1] CRITICAL:-2048:x\r\n\r\n"},
    };
    CaptureText();
    for (const ROW& row : rows) {
        // Clearing before each row lets the size check below demand exactly one text per call.
        TRACE_CAPTURE::Clear();
        row.call();
        ASSERT_EQ(Texts().size(), 1u) << row.label;
        EXPECT_EQ(Stamped(Texts()[0]), row.expected) << row.label;
    }
}

// The message is written as plain text, never used as a format. If it were, %d, %s and %n would
// read arguments that were never passed, and %% would shrink to one character.
TEST_F(LevelCalls, PrintAPercentInTheMessageAsItStands)
{
    CaptureText();
    DebugTrace("f.cpp", 1, "M", "100%d %s %n done");
    DebugWarning("f.cpp", 2, "M", "50%s");
    DebugCritical("f.cpp", 3, 7, "M", "%ld%%");
    ASSERT_EQ(Texts().size(), 3u);
    EXPECT_EQ(Stamped(Texts()[0]), "[M][<T>][f.cpp@1] 100%d %s %n done\r\n");
    EXPECT_EQ(Stamped(Texts()[1]), "Warning in : [M][<T>][f.cpp@2] 50%s\r\n\r\n");
    EXPECT_EQ(Stamped(Texts()[2]), "Error in : [M][<T>][f.cpp@3] CRITICAL:7:%ld%%\r\n\r\n");
}

TEST_F(LevelCalls, CutAnOverlongMessageToTheirBuffers)
{
    // The inner line of a level block holds 8191 characters, the whole
    // text 16383.
    CaptureText();
    // 20000 characters is more than both the inner-line buffer and the whole-text buffer, so both
    // cuts are exercised.
    const std::string message(20000, 'm');
    DebugError("f.cpp", 1, "M", message.c_str());
    DebugTrace("f.cpp", 1, "M", message.c_str());
    ASSERT_EQ(Texts().size(), 2u);
    const std::string inner = "[M][<T>][f.cpp@1] ";
    std::string block = Stamped(Texts()[0]);
    // Worked number: 11 characters of "Error in : ", plus 8191 for the cut inner line, plus 4 for
    // the two \r\n pairs, gives 8206.
    EXPECT_EQ(Texts()[0].size(), std::string("Error in : ").size() + 8191 + 4);
    EXPECT_EQ(block.substr(0, 11 + inner.size()), "Error in : " + inner);
    // The terminators are added after the cut, so the block still ends with its line breaks.
    EXPECT_EQ(block.substr(block.size() - 6), "mm\r\n\r\n");
    // A plain trace has no level wrapping, so it is cut at the whole-text limit of 16383.
    EXPECT_EQ(Texts()[1].size(), 16383u);
}

TEST_F(LevelCalls, KeepTheThreadsLastError)
{
    CaptureText();
    // Each of the three reports below may call system functions. The check at the end fails if any
    // of them leaves a different last error behind.
    PortSetLastError(ERROR_SHARING_VIOLATION);
    DebugError("f.cpp", 1, "M", "x");
    DebugAssert("f.cpp", 1, "M", "x");
    // DebugHresultFromWin32(5) gives 0x80070005, as the HresultRule rows show.
    DebugFunctionFailed("f.cpp", 1, "M", DebugHresultFromWin32(5), "CreateFileA()");
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION));
}

TEST_F(LevelCalls, StampTheLocalTimeWithAndWithoutMilliseconds)
{
    char plain[DEBUG_TIMESTAMP_SIZE];
    char precise[DEBUG_TIMESTAMP_SIZE];
    // DebugTimestamp returns the buffer it was given.
    EXPECT_EQ(DebugTimestamp(false, plain), plain);
    DebugTimestamp(true, precise);
    EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << plain;
    EXPECT_TRUE(
        std::regex_match(precise, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}")))
        << precise;
    PORT_LOCALTIME now;
    PortGetLocalTime(&now);
    // atoi stops at the first '-', so it reads only the four-digit year.
    EXPECT_EQ(atoi(plain), now.year);
}

// -------------------------------------------------------- inactive state

TEST_F(LevelCalls, FormatNothingWithoutASink)
{
    // %n stores the count of what was formatted: untouched means untouched.
    int count = -1;
    // %n would store 3 if the text were formatted. With no sink installed, count stays -1, which
    // shows that formatting was skipped entirely, not merely discarded.
    DebugTraceOut("abc%n", &count);
    EXPECT_EQ(count, -1);
    DebugTrace("f.cpp", 1, "M", "dropped");
    DebugAssert("f.cpp", 1, "M", "dropped");

    CaptureText();
    DebugTraceOut("abc%n", &count);
    EXPECT_EQ(count, 3);
    // Neither the trace nor the assertion made before the sink existed was buffered for later.
    ASSERT_EQ(Texts().size(), 1u) << "nothing from before the sink was kept";
    EXPECT_EQ(Texts()[0], "abc");

    // A null sink uninstalls text capture, so the error below produces nothing.
    DebugSetTraceText(nullptr);
    DebugError("f.cpp", 1, "M", "dropped");
    EXPECT_EQ(Texts().size(), 1u);
}

// ---------------------------------------------------------- DebugTraceOut

class TraceOut : public TraceSinks {};

TEST_F(TraceOut, FormatsUpTo1024CharactersAndReportsLongerFormats)
{
    CaptureText();
    // "%s" plus 1022 x's is exactly 1024 characters, the longest format that is still formatted.
    std::string fits = "%s" + std::string(1022, 'x');
    ASSERT_EQ(fits.size(), 1024u);
    DebugTraceOut(fits.c_str(), "A");
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Texts()[0], "A" + std::string(1022, 'x'));

    TRACE_CAPTURE::Clear();
    // One more character makes 1025. The result is an error block that quotes the unformatted
    // string on its own line instead of expanding it.
    std::string tooLong = fits + "y";
    DebugTraceOut(tooLong.c_str(), "A");
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Sited(Texts()[0]),
              "Error in : [DEBUG][<T>][<SITE>] Trace format string too long:\r\n" + tooLong + "\r\n\r\n");
}

// A text without '%' skips the format-length limit entirely, so 5000 characters pass through as
// one text.
TEST_F(TraceOut, PassesATextWithoutPercentUnchangedWhateverItsLength)
{
    CaptureText();
    std::string text(5000, 'z');
    DebugTraceOut(text.c_str());
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Texts()[0], text);
}

TEST_F(TraceOut, WritesTheLevelBlockOfAnInnerLine)
{
    CaptureText();
    // DebugLevelOut takes an inner line that already ends in \r\n and wraps it as "<level> in : "
    // plus \r\n\r\n. That puts three line breaks in a row.
    DebugLevelOut("[GREG] Unable to unlock file\r\n", "Error");
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Texts()[0], "Error in : [GREG] Unable to unlock file\r\n\r\n\r\n");
}

namespace {
// Number of throws ThrowingSink still has to make before it starts capturing normally.
int g_throwsLeft = 0;
void ThrowingSink(const char* text)
{
    // Post-decrement: the sink throws while the value before decrementing is positive, so a start
    // of 1 means one throw and then normal capture.
    if (g_throwsLeft-- > 0)
        throw std::runtime_error("sink failed");
    TRACE_CAPTURE::Text(text);
}
}  // namespace

TEST_F(TraceOut, ReportsAndSwallowsAnExceptionOfTheSink)
{
    DebugSetTraceText(ThrowingSink);
    // The first text throws. The report of that exception is then written through the same sink,
    // which works by that point.
    g_throwsLeft = 1;
    EXPECT_NO_THROW(DebugTrace("f.cpp", 1, "M", "lost"));
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Sited(Texts()[0]), "[GEXCEPTION][<T>][<SITE>] Exception caught, class is unknown\r\n");

    // A sink that always throws ends in silence, not in endless reports.
    TRACE_CAPTURE::Clear();
    // With 1000 throws left every sink call fails. The check below allows at most nine sink calls
    // across both reports, so a failing sink is not retried without end.
    g_throwsLeft = 1000;
    EXPECT_NO_THROW(DebugError("f.cpp", 1, "M", "lost"));
    EXPECT_NO_THROW(DebugAssert("f.cpp", 1, "M", "lost"));
    EXPECT_GT(g_throwsLeft, 990);
}

// --------------------------------------------------------- structured sink

class StructuredSink : public TraceSinks {};

TEST_F(StructuredSink, ReceivesEveryLevelCallAsFieldsAndNoText)
{
    CaptureText();
    // With both sinks installed, every level call goes to the event sink and none is formatted as
    // text.
    CaptureEvents();
    // Both context texts are copied into every event, then reset to empty so later tests see none.
    DebugSetContextTexts("ctx-one", "ctx-two");
    DebugTrace("f.cpp", 1, "M", "plain");
    DebugTrace("f.cpp", 2, "M", "banner", true);
    DebugTraceInfo("f.cpp", 3, "M", "info");
    DebugWarning("f.cpp", 4, "M", "warn");
    DebugError("f.cpp", 5, "M", "err");
    DebugCritical("f.cpp", 6, 5, "M", "crit");
    DebugSetContextTexts("", "");

    EXPECT_TRUE(Texts().empty()) << "no text is formatted while TraceEvent is installed";
    struct ROW {
        long code;
        long line;
        const char* message;
    };
    const ROW rows[] = {{TRACE_TRACE, 1, "plain"},  {TRACE_BANNER, 2, "banner"}, {TRACE_INFO, 3, "info"},
                        {TRACE_WARNING, 4, "warn"}, {TRACE_ERROR, 5, "err"},     {TRACE_CRITICAL, 6, "5:crit"}};
    ASSERT_EQ(Events().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const CAPTURED_EVENT event = Events()[i];
        EXPECT_EQ(event.code, rows[i].code) << i;
        EXPECT_EQ(event.line, rows[i].line) << i;
        EXPECT_EQ(event.message, rows[i].message) << i;
        EXPECT_EQ(event.module, "M");
        EXPECT_EQ(event.file, "f.cpp");
        EXPECT_EQ(event.context1, "ctx-one");
        EXPECT_EQ(event.context2, "ctx-two");
    }
}

// ---------------------------------------------------- assertion reports

class Reports : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        // The module name appears in assertion and function-failed reports. TearDown empties it
        // again so other tests see none.
        DebugSetModuleName("prog.exe");
    }
    void TearDown() override
    {
        DebugSetModuleName("");
        TraceSinks::TearDown();
    }
};

TEST_F(Reports, AssertionPrintsTheLastErrorWithItsTextAndTheChain)
{
    CaptureText();
    PortSetLastError(ERROR_ACCESS_DENIED);
    DebugAssert("src/x.cpp", 42, "GSTRING::InsertCharAt", "offset>=0");
    // An assertion writes three texts: the report up to "RF:", the frame chain, and a closing
    // \r\n.
    ASSERT_EQ(Texts().size(), 3u);
    // The last error is printed as eight hex digits, followed by its system text in quotes.
    EXPECT_EQ(Stamped(Texts()[0]),
              "Assertion error ([GSTRING::InsertCharAt][<T>] offset>=0) on line 42.\r\nIn file src/x.cpp.\r\n"
              "In module: prog.exe\r\nWindows Error: 0x00000005, '" +
                  ACCESS_DENIED_TEXT + "'\r\nRF:\r\n");
    EXPECT_EQ(Texts()[1], "") << "no frames, no chain";
    EXPECT_EQ(Texts()[2], "\r\n");
}

TEST_F(Reports, AssertionWithoutLastErrorShowsZeroAndItsSuccessText)
{
    CaptureText();
    PortSetLastError(0);
    DebugAssert("x.cpp", 1, "RF", "NO_ERROR == GetLastError()");
    ASSERT_FALSE(Texts().empty());
    // A last error of zero is still printed, with the system's text for code 0.
    EXPECT_NE(Texts()[0].find("Windows Error: 0x00000000, '" + ErrorText(0) + "'\r\nRF:\r\n"), std::string::npos)
        << Texts()[0];
}

TEST_F(Reports, StructuredAssertionCarriesTheExpressionAndTheLastError)
{
    CaptureEvents();
    PortSetLastError(0);
    // With no last error, the structured message is only TEXT:'expression'. With one, the hex code
    // and its text are appended.
    DebugAssert("x.cpp", 1, "M", "m_bSuccessChecked");
    PortSetLastError(ERROR_ACCESS_DENIED);
    DebugAssert("x.cpp", 2, "M", "pos");
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[0].code, TRACE_ASSERT);
    EXPECT_EQ(Events()[0].message, "TEXT:'m_bSuccessChecked'");
    EXPECT_EQ(Events()[1].message,
              std::string("TEXT:'pos', GetLastError() returned 0x00000005 : ") + ACCESS_DENIED_TEXT);
}

TEST_F(Reports, FunctionFailedQuotesTheCodeLocallyAndNotStructured)
{
    const long code = DebugHresultFromWin32(ERROR_ACCESS_DENIED);
    CaptureText();
    DebugFunctionFailed("src/y.cpp", 77, "GOSVER", code, "GetTokenInformation()");
    ASSERT_EQ(Texts().size(), 1u);
    // The local text quotes the HRESULT in hex, along with the line, file and module. The system
    // text is followed directly by "RF:".
    EXPECT_EQ(Stamped(Texts()[0]),
              "Function '[GOSVER][<T>] GetTokenInformation()' returned '0x80070005' on line '77' of file "
              "'src/y.cpp' in module 'prog.exe'\r\n" +
                  ACCESS_DENIED_TEXT + "RF:\r\n\r\n");

    // The text sink is removed first, so the second report goes only to the event sink. It arrives
    // as TRACE_ERROR with a shorter message that has no site.
    DebugSetTraceText(nullptr);
    CaptureEvents();
    DebugFunctionFailed("src/y.cpp", 78, "GOSVER", code, "GetTokenInformation()");
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].code, TRACE_ERROR);
    EXPECT_EQ(Events()[0].message, std::string("'GetTokenInformation()' returned 0x80070005: ") + ACCESS_DENIED_TEXT);
}

TEST(HresultRule, KeepsZeroAndNegativesAndMapsTheRestIntoFacilityWin32)
{
    struct ROW {
        unsigned long code;
        long expected;
    };
    // Worked rows: 5 keeps its low 16 bits and ORs in 0x80070000, giving 0x80070005. 0x12345 keeps
    // only 0x2345, giving 0x80072345. Codes whose top bit is set are already negative as 32-bit
    // values and come back unchanged, so 0xFFFFFFFF stays -1.
    const ROW rows[] = {
        {0, 0},
        {5, long(int32_t(0x80070005u))},
        {ERROR_FILENAME_EXCED_RANGE, long(int32_t(0x800700CEu))},
        {0x12345, long(int32_t(0x80072345u))},      // only the low 16 bits survive
        {0x80004005u, long(int32_t(0x80004005u))},  // already an HRESULT
        {0xFFFFFFFFu, -1},
    };
    // row.code is streamed in hex so a failure names the input.
    for (const ROW& row : rows)
        EXPECT_EQ(DebugHresultFromWin32(row.code), row.expected) << std::hex << row.code;
}

TEST_F(Reports, FunctionFailedMacroReportsOnlyANegativeHresult)
{
    CaptureEvents();
    PortSetLastError(0);
    // The macro converts the thread's last error through DebugHresultFromWin32. Zero stays zero,
    // which is not negative, so nothing is reported.
    G_FUNCTION_FAILED("M", "OpenProcessToken()");
    EXPECT_TRUE(Events().empty());
    PortSetLastError(ERROR_FILE_NOT_FOUND);
    // ERROR_FILE_NOT_FOUND maps to 0x80070002, which is negative, so one TRACE_ERROR event
    // follows.
    G_FUNCTION_FAILED("M", "OpenProcessToken()");
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].message, "'OpenProcessToken()' returned 0x80070002: " + ErrorText(ERROR_FILE_NOT_FOUND));
}

TEST(ErrorText, IsTheSystemTextOfTheCodeOrOfTheLastError)
{
    EXPECT_STREQ(static_cast<const char*>(GetErrorText(ERROR_ACCESS_DENIED)), ACCESS_DENIED_TEXT.c_str());
    PortSetLastError(ERROR_FILE_NOT_FOUND);
    // A code of 0 means "the current last error", so this gives the same text as asking for the
    // file-not-found code directly.
    GSTRING lastError = GetErrorText(0);
    GSTRING fileNotFound = GetErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fileNotFound.IsEmpty());
    EXPECT_STREQ(static_cast<const char*>(lastError), static_cast<const char*>(fileNotFound));
}

#if !defined(_WIN32)
// Without a desktop the critical message is an error trace.
TEST_F(Reports, CriticalMessageBecomesAnErrorTraceWithoutAMessageBox)
{
    CaptureText();
    // The two arguments come out as "caption, text", in the reverse of the order they are passed.
    DebugCriticalMessage("Heap corrpution error detected", "Critical error");
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Sited(Texts()[0]),
              "Error in : [DEBUG][<T>][<SITE>] Critical error, Heap corrpution error detected\r\n\r\n");
}

namespace {
void ReenteringSink(const char* text)
{
    TRACE_CAPTURE::Text(text);
    // Calls DebugCriticalMessage again from inside the sink while the first message is still being
    // written.
    DebugCriticalMessage("second", "nested");
}
}  // namespace

TEST_F(Reports, CriticalMessageRaisedWhileOneIsShownIsDropped)
{
    DebugSetTraceText(ReenteringSink);
    // The nested message is dropped, so only the outer text is captured.
    DebugCriticalMessage("first", "outer");
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_NE(Texts()[0].find("outer, first"), std::string::npos);
    // The guard is down again afterwards.
    DebugCriticalMessage("third", "again");
    EXPECT_EQ(Texts().size(), 2u);
}
#endif

// --------------------------------------------------------------- services

TEST(ExitFunctions, RunLastRegisteredFirstAndOnlyOnce)
{
    // Static so the capture-less lambdas can reach it; such lambdas convert to plain function
    // pointers.
    static std::vector<int> order;
    order.clear();
    DebugAtExit([] { order.push_back(1); });
    DebugAtExit([] { order.push_back(2); });
    DebugAtExit([] { order.push_back(3); });
    // Functions run in reverse order of registration.
    DebugRunExitFunctions();
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    // The list was emptied by the first run, so nothing runs again.
    DebugRunExitFunctions();
    EXPECT_EQ(order.size(), 3u) << "the list is forgotten after the run";
}

TEST(ExitFunctions, RegisteredFromSeveralThreadsAllRun)
{
    // 4 threads registering 50 functions each gives 200. Every registration made concurrently must
    // survive and run.
    static std::atomic<int> runs{0};
    runs = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                DebugAtExit([] { runs.fetch_add(1); });
        });
    for (std::thread& thread : threads)
        thread.join();
    DebugRunExitFunctions();
    EXPECT_EQ(runs.load(), 200);
}

TEST(MainThread, IsTheStartUpThreadOnly)
{
    // Test bodies run on the thread that started the process; any other thread is not the main
    // thread.
    EXPECT_TRUE(DebugIsMainThread());
    bool other = true;
    std::thread([&] { other = DebugIsMainThread(); }).join();
    EXPECT_FALSE(other);
}

class SettingsProbe : public ScratchFolder {
protected:
    // Where c:\gdebug lies on this system.
    static std::string DriveSettings()
    {
        char native[MAX_PATH];
        // PortNativePath turns the Windows-style c:\gdebug into the path this system uses for it.
        EXPECT_PORT_OK(PortNativePath("c:\\gdebug", native, sizeof native));
        return native;
    }
};

TEST_F(SettingsProbe, FindsGdebugIniBelowLangroot)
{
    // An existing c:\gdebug would make the probe succeed whatever LANGROOT holds, so the checks
    // below would mean nothing.
    if (Exists(DriveSettings()))
        GTEST_SKIP() << DriveSettings() << " exists on this machine";
    ENVIRONMENT_VARIABLE langroot("LANGROOT");
    langroot.Set(m_root.string().c_str());
    // The probe looks for gdebug.ini directly under LANGROOT; the scratch folder has none yet.
    EXPECT_FALSE(DebugProbeConfiguration()) << "a LANGROOT folder without gdebug.ini";
    // An empty file is enough, so the probe tests that the file exists, not what it contains.
    WriteBytes(Path("gdebug.ini"), "");
    EXPECT_TRUE(DebugProbeConfiguration());
    langroot.Set("");
    EXPECT_FALSE(DebugProbeConfiguration()) << "an empty LANGROOT is not looked at";
}

TEST_F(SettingsProbe, ReportsALangrootWithADriveButNoBackslash)
{
    ENVIRONMENT_VARIABLE langroot("LANGROOT");
    // A drive letter with no backslash after it is rejected with an "Invalid path" trace rather
    // than searched.
    langroot.Set("c:lang");
    TRACE_CAPTURE trace;
    DebugProbeConfiguration();
    EXPECT_EQ(trace.Joined(), "Invalid path\r\n");
}

TEST_F(SettingsProbe, FallsBackToAFileOrFolderNamedGdebugOnDriveC)
{
    // c:\gdebug is the root folder's gdebug on POSIX: made and removed here
    // only when the machine has none and lets us.
    const std::string settings = DriveSettings();
    if (Exists(settings))
        GTEST_SKIP() << settings << " exists on this machine";
    ENVIRONMENT_VARIABLE langroot("LANGROOT");
    langroot.Set(m_root.string().c_str());  // no gdebug.ini there
    {
        // The scope closes the stream before the probe runs. A machine that forbids creating the
        // path skips the test.
        std::ofstream file(settings, std::ios::binary);
        if (!file)
            GTEST_SKIP() << "cannot create " << settings;
    }
    // The fallback is accepted whether it is a file or a folder, and refused once it is gone.
    EXPECT_TRUE(DebugProbeConfiguration()) << "an empty file";
    std::filesystem::remove(settings);
    ASSERT_TRUE(std::filesystem::create_directory(settings));
    EXPECT_TRUE(DebugProbeConfiguration()) << "a folder";
    std::filesystem::remove(settings);
    EXPECT_FALSE(DebugProbeConfiguration());
}

// ----------------------------------------------- initialisation and module

namespace {
int g_shutdowns = 0;
void CountingShutdown() { ++g_shutdowns; }
int g_releases = 0;
// Adds one only when handed &g_releases. A count of 1 therefore shows the release function got the
// module's own handle exactly once.
void CountingRelease(void* handle) { g_releases += handle == &g_releases; }
}  // namespace

class Initialisation : public TraceSinks {};

TEST_F(Initialisation, InstallsTheModuleAndClosesTheTraceAtTheLastShutdown)
{
    g_shutdowns = 0;
    g_releases = 0;
    // Handle, release function, shutdown function and text sink, with nullptr in the last member.
    const TRACE_MODULE module = {&g_releases, CountingRelease, CountingShutdown, TRACE_CAPTURE::Text, nullptr};
    ASSERT_TRUE(GDebugInitialize(&module, "tool.exe"));
    // The nested call has no module. It returns true and leaves the first module installed,
    // raising a count that needs two shutdowns.
    ASSERT_TRUE(GDebugInitialize(nullptr)) << "nested";
    EXPECT_STREQ(DebugGetModuleName(), "tool.exe");
    {
        // Opening RF frame "main" makes the warning read "Warning in main" and adds the chain line
        // "main->".
        RF frame("main");
        DebugWarning("f.cpp", 1, "M", "active");
    }
    GDebugShutdown();
    EXPECT_TRUE(GDebugIsInitialized()) << "the nested shutdown only counts";
    EXPECT_EQ(g_shutdowns, 0);
    // Only the second shutdown closes the trace. It calls the module's shutdown and release once
    // each, and writes the peak and "Tracing Disabled" lines before the sinks are cleared.
    GDebugShutdown();
    EXPECT_FALSE(GDebugIsInitialized());
    EXPECT_EQ(g_shutdowns, 1);
    EXPECT_EQ(g_releases, 1);

    // Between the two: the heap's peak and whatever the capture itself
    // still holds (its leak list).
    ASSERT_GE(Texts().size(), 3u);
    EXPECT_EQ(Stamped(Texts()[0]), "Warning in main: [M][<T>][f.cpp@1] active\r\nmain->\r\n");
    EXPECT_TRUE(std::regex_match(
        Sited(Texts()[1]), std::regex("\\[DEBUG\\]\\[<T>\\]\\[<SITE>\\] Max mem used for tool\\.exe is [0-9]+\r\n")))
        << Texts()[1];
    EXPECT_EQ(Sited(Texts().back()), "[DEBUG][<T>][<SITE>] Tracing Disabled For tool.exe\r\n");

    const size_t count = Texts().size();
    // After the final shutdown the sink table is empty, so this trace reaches no capture.
    DebugTrace("f.cpp", 1, "M", "after");
    EXPECT_EQ(Texts().size(), count) << "the sink table is cleared";
    DebugSetModuleName("");
}

TEST_F(Initialisation, RunsTheExitFunctionsAtShutdown)
{
    static int runs;
    runs = 0;
    ASSERT_TRUE(GDebugInitialize(nullptr, "tool.exe"));
    // An exit function registered after initialisation runs as part of the final shutdown.
    DebugAtExit([] { ++runs; });
    GDebugShutdown();
    EXPECT_EQ(runs, 1);
    DebugSetModuleName("");
}

class EnvironmentTraceModule : public ScratchFolder {};

TEST_F(EnvironmentTraceModule, IsOffUnlessArcexeTraceNamesAPlace)
{
    ENVIRONMENT_VARIABLE setting("ARCEXE_TRACE");
    setting.Set(nullptr);
    // Unset, empty, and a file inside a missing folder all give no module.
    EXPECT_EQ(GDebugEnvironmentTraceModule(), nullptr);
    setting.Set("");
    EXPECT_EQ(GDebugEnvironmentTraceModule(), nullptr);
    setting.Set(Path("no-such-folder/trace.log").c_str());
    EXPECT_EQ(GDebugEnvironmentTraceModule(), nullptr);
}

TEST_F(EnvironmentTraceModule, AppendsEveryTextToTheNamedFile)
{
    ENVIRONMENT_VARIABLE setting("ARCEXE_TRACE");
    const std::string log = Path("trace.log");
    // Content written before initialisation is kept, so the module appends to the file rather than
    // truncating it.
    WriteBytes(log, "earlier\n");
    setting.Set(log.c_str());
    const TRACE_MODULE* module = GDebugEnvironmentTraceModule();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(GDebugInitialize(module, "prog"));
    DebugTrace("f.cpp", 5, "M", "to the file");
    GDebugShutdown();
    EXPECT_TRUE(std::regex_match(Sited(ReadBytes(log)),
                                 std::regex("earlier\n\\[M\\]\\[<T>\\]\\[<SITE>\\] to the file\r\n"
                                            "\\[DEBUG\\]\\[<T>\\]\\[<SITE>\\] Max mem used for prog is [0-9]+\r\n"
                                            "\\[DEBUG\\]\\[<T>\\]\\[<SITE>\\] Tracing Disabled For prog\r\n")))
        << ReadBytes(log);
    DebugSetModuleName("");
}

TEST_F(EnvironmentTraceModule, WritesToStandardError)
{
    ENVIRONMENT_VARIABLE setting("ARCEXE_TRACE");
    // The value "stderr" sends traces to standard error instead of naming a file.
    setting.Set("stderr");
    const TRACE_MODULE* module = GDebugEnvironmentTraceModule();
    ASSERT_NE(module, nullptr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(GDebugInitialize(module, "prog"));
    DebugTraceInfo("f.cpp", 6, "M", "to stderr");
    GDebugShutdown();
    std::string written = testing::internal::GetCapturedStderr();
    // The first 35 characters cover the whole trace line and the start of the "[DEBUG" line that
    // shutdown writes next.
    EXPECT_EQ(Stamped(written).substr(0, 35), "[M][<T>][f.cpp@6] to stderr\r\n[DEBUG");
    DebugSetModuleName("");
}
