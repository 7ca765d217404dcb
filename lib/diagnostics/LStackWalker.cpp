// Stack dumps: glibc's backtrace() walks the frames, LStackSymbols names them.
#include "lib/diagnostics/LStackWalker.h"

#include "lib/core/LStringFormat.h"
#include "lib/diagnostics/LDebugThreadData.h"
#include "lib/diagnostics/LStackSymbols.h"

#include <execinfo.h>
#include <mach/mach.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kLOwnFrameSearch = 4;
constexpr const char* kBanner = "---------------------------------------------";

void AppendBanner(LStringLongTemplate<char>& out, const char* text) {
  tsprintfappend(out, "\n%s\n%s\n%s\n", kBanner, text, kBanner);
}

}  // namespace

__attribute__((noinline)) bool LStackWalker::GetCallStackString(LStringLongTemplate<char>& out, unsigned int, void*,
                                                                bool withBanners) {
  if (out.GetBuffer() != nullptr) out = "";
  void* frames[kLStackWalkerMaxDepth];
  const int depth = backtrace(frames, kLStackWalkerMaxDepth);
  if (depth <= 1) return false;

  LStackSymbols session;
  std::vector<std::string> lines;
  bool started = false;
  // The dump starts after this function's own frame, the first one, unless an intercepting
  // backtrace() (a sanitizer's) put frames of its own before it.
  int first = 1;
  for (int i = 0; i < depth && i < kLOwnFrameSearch; ++i) {
    std::string ignored;
    if (session.Describe(frames[i], true, &ignored).find("LStackWalker::GetCallStackString") != std::string::npos) {
      first = i + 1;
      break;
    }
  }
  for (int i = first; i < depth; ++i) {
    std::string source;
    std::string line = session.Describe(frames[i], true, &source);
    // Only the frame's function tells whether it is one of the library's own; a source file
    // name may contain anything.
    if (!started && (line.find("LDebug") != std::string::npos || line.find("Log") != std::string::npos)) continue;
    started = true;
    if (nMaxFrames != 0 && lines.size() >= nMaxFrames) break;
    lines.push_back(line + source);
  }

  if (withBanners) {
    char header[128];
    char name[8] = "";
    if (LIsMainThread()) {
      std::snprintf(header, sizeof header, "Stack Dump Begin for Thread: %s", "MAIN");
    } else {
      LDebugThreadGetName(name);
      if (name[0] != 0) {
        std::snprintf(header, sizeof header, "Stack Dump Begin for Thread: %s", name);
      } else {
        std::snprintf(header, sizeof header, "Stack Dump Begin for Thread ID: %u", mach_thread_self());
      }
    }
    AppendBanner(out, header);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    tsprintfappend(out, "%s%s", i == 0 ? "" : "\n", lines[i].c_str());
  }
  if (withBanners) AppendBanner(out, "Stack Dump Complete");
  return true;
}
