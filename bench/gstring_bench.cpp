// GSTRING against std::string: appends, copies, assignment, concatenation
// and comparisons on path-sized texts.
#include <benchmark/benchmark.h>

#include <string>

#include "gstring.h"

namespace {

// SHORT_TEXT fits the inline small-string buffer of the common std::string implementations and
// PATH does not. The Copy pairs therefore cover both the inline and the heap-allocated case for
// std::string.
const char PATH[] = "C:\\Users\\installer\\AppData\\Local\\Temp\\arcexe\\setup.exe";  // 55 characters
const char SHORT_TEXT[] = "setup.exe";
// Nine pieces of one to nine characters, appended in turn, which spell the leading folders of
// PATH.
const char* const PIECES[] = {"C:", "\\", "Users", "\\", "installer", "\\", "AppData", "\\", "Local"};

// ---------------------------------------------------------------- appends

void GString_AppendChars(benchmark::State& state)
{
    const int count = (int)state.range(0);
    // Each iteration starts from an empty string, so the timing includes every growth step from
    // zero up to count characters. The letters cycle from a to z.
    for (auto _ : state) {
        GSTRING s;
        for (int i = 0; i < count; ++i)
            s += (char)('a' + i % 26);
        benchmark::DoNotOptimize((const char*)s);
    }
    // Reported per appended character, so the 64 and 1024 runs compare as a rate.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(GString_AppendChars)->Arg(64)->Arg(1024);

void StdString_AppendChars(benchmark::State& state)
{
    const int count = (int)state.range(0);
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += (char)('a' + i % 26);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(StdString_AppendChars)->Arg(64)->Arg(1024);

void GString_AppendPieces(benchmark::State& state)
{
    for (auto _ : state) {
        GSTRING s;
        for (const char* piece : PIECES)
            s += piece;
        benchmark::DoNotOptimize((const char*)s);
    }
}
BENCHMARK(GString_AppendPieces);

void StdString_AppendPieces(benchmark::State& state)
{
    for (auto _ : state) {
        std::string s;
        for (const char* piece : PIECES)
            s += piece;
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(StdString_AppendPieces);

// ------------------------------------------------------- copies, assignment

void GString_CopyPath(benchmark::State& state)
{
    GSTRING source(PATH);
    for (auto _ : state) {
        // A fresh copy is made each iteration and destroyed at its end, so the timing covers both
        // allocation and release whenever the text needs heap storage.
        GSTRING copy(source);
        benchmark::DoNotOptimize(&copy);
    }
}
BENCHMARK(GString_CopyPath);

void StdString_CopyPath(benchmark::State& state)
{
    std::string source(PATH);
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(StdString_CopyPath);

void GString_CopyShort(benchmark::State& state)
{
    GSTRING source(SHORT_TEXT);
    for (auto _ : state) {
        GSTRING copy(source);
        benchmark::DoNotOptimize(&copy);
    }
}
BENCHMARK(GString_CopyShort);

void StdString_CopyShort(benchmark::State& state)
{
    std::string source(SHORT_TEXT);
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(StdString_CopyShort);

// Assignment into a string whose buffer already fits: no allocation.
void GString_AssignInPlace(benchmark::State& state)
{
    GSTRING source(PATH), target(PATH);
    for (auto _ : state) {
        // target holds a text of the same length from the start, so each assignment rewrites the
        // same number of bytes.
        target = source;
        benchmark::DoNotOptimize(&target);
    }
}
BENCHMARK(GString_AssignInPlace);

void StdString_AssignInPlace(benchmark::State& state)
{
    std::string source(PATH), target(PATH);
    for (auto _ : state) {
        target = source;
        benchmark::DoNotOptimize(target.data());
    }
}
BENCHMARK(StdString_AssignInPlace);

// ----------------------------------------------------------- concatenation

void GString_Concatenate(benchmark::State& state)
{
    GSTRING folder("C:\\Users\\installer\\AppData\\Local\\Temp\\arcexe"), name(SHORT_TEXT);
    for (auto _ : state) {
        // Two concatenations with a temporary between them. The result equals PATH: the folder,
        // one backslash, then setup.exe.
        GSTRING path = folder + "\\" + name;
        benchmark::DoNotOptimize(&path);
    }
}
BENCHMARK(GString_Concatenate);

void StdString_Concatenate(benchmark::State& state)
{
    std::string folder("C:\\Users\\installer\\AppData\\Local\\Temp\\arcexe"), name(SHORT_TEXT);
    for (auto _ : state) {
        std::string path = folder + "\\" + name;
        benchmark::DoNotOptimize(path.data());
    }
}
BENCHMARK(StdString_Concatenate);

// ------------------------------------------------------------- comparisons

void GString_EqualToText(benchmark::State& state)
{
    GSTRING s(PATH);
    std::string other(PATH);
    // The text lives in its own buffer with the same contents, so this is the equal case over the
    // whole length, not two pointers to one buffer.
    const char* text = other.c_str();
    for (auto _ : state)
        benchmark::DoNotOptimize(s == text);
}
BENCHMARK(GString_EqualToText);

void StdString_EqualToText(benchmark::State& state)
{
    std::string s(PATH), other(PATH);
    const char* text = other.c_str();
    for (auto _ : state)
        benchmark::DoNotOptimize(s == text);
}
BENCHMARK(StdString_EqualToText);

void GString_EqualStrings(benchmark::State& state)
{
    // Two separately built strings with equal contents, again the full-length equal case.
    GSTRING a(PATH), b(PATH);
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
BENCHMARK(GString_EqualStrings);

void StdString_EqualStrings(benchmark::State& state)
{
    std::string a(PATH), b(PATH);
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
BENCHMARK(StdString_EqualStrings);

void GString_LessOrEqual(benchmark::State& state)
{
    GSTRING a(PATH), b(PATH);
    // Index 40 is the 'c' of arcexe. Raised to 'z', it is where the texts first differ, so a <= b
    // is true and is decided after 40 equal characters.
    b[40] = 'z';
    for (auto _ : state)
        benchmark::DoNotOptimize(a <= b);
}
BENCHMARK(GString_LessOrEqual);

void StdString_LessOrEqual(benchmark::State& state)
{
    std::string a(PATH), b(PATH);
    b[40] = 'z';
    for (auto _ : state)
        benchmark::DoNotOptimize(a <= b);
}
BENCHMARK(StdString_LessOrEqual);

void GString_EqualIgnoringCase(benchmark::State& state)
{
    GSTRING a(PATH);
    // Only GSTRING has this case; there is no std::string counterpart.
    a.SetCaseSensitive(true, false);
    std::string upper(PATH);
    // Raises each ASCII lowercase letter to its capital by subtracting 32 (for example 'a', 97,
    // becomes 'A', 65), so text differs from a only in letter case.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 32);
    const char* text = upper.c_str();
    for (auto _ : state)
        benchmark::DoNotOptimize(a == text);
}
BENCHMARK(GString_EqualIgnoringCase);

}  // namespace
