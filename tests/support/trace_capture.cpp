#include <string>

#include "debug.h"
#include "scratch.h"

namespace {
std::string g_text;
void Sink(const char* text) { g_text += text; }
}  // namespace

TraceCapture::TraceCapture()
{
    g_text.clear();
    DebugSetTraceText(Sink);
}
TraceCapture::~TraceCapture() { DebugSetTraceText(nullptr); }
const std::string& TraceCapture::Text() const { return g_text; }
void TraceCapture::Clear() { g_text.clear(); }
