// Stack dumps: glibc's backtrace() walks the frames, libdw names them from the modules'
// symbol tables and debug information.
#include "lib/diagnostics/LStackWalker.h"

#include "lib/core/LStringFormat.h"
#include "lib/diagnostics/LDebugThreadData.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <mach/mach.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLOwnFrameSearch = 4;
constexpr const char* kBanner = "---------------------------------------------";

const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};

// Everything dwfl hands out belongs to the session; it ends with the dump.
class LDwflSession {
public:
  LDwflSession() : dwfl(dwfl_begin(&kCallbacks)) {
    if (dwfl == nullptr) return;
    if (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
      dwfl_end(dwfl);
      dwfl = nullptr;
    }
  }
  ~LDwflSession() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
  LDwflSession(const LDwflSession&) = delete;
  LDwflSession& operator=(const LDwflSession&) = delete;

  // The frame's address, module and function, and apart from them its source position.
  std::string Describe(void* address, bool returnAddress, std::string* source) const {
    auto pc = reinterpret_cast<Dwarf_Addr>(address);
    // A return address points after the call; the call's own line is one byte before.
    Dwarf_Addr lookup = returnAddress ? pc - 1 : pc;
    char line[1024];
    Dwfl_Module* module = dwfl != nullptr ? dwfl_addrmodule(dwfl, lookup) : nullptr;
    if (module == nullptr) {
      std::snprintf(line, sizeof line, "0x%016lx", static_cast<unsigned long>(pc));
      return line;
    }
    const char* moduleName = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const char* base = moduleName != nullptr ? std::strrchr(moduleName, '/') : nullptr;
    base = base != nullptr ? base + 1 : (moduleName != nullptr ? moduleName : "?");
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char* name = dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr);
    std::string function = "???";
    if (name != nullptr) {
      int status = -1;
      char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      function = status == 0 && demangled != nullptr ? demangled : name;
      std::free(demangled);
      if (returnAddress) ++offset;
    }
    std::string text;
    std::snprintf(line, sizeof line, "0x%016lx %s %s + %lu", static_cast<unsigned long>(pc), base, function.c_str(),
                  static_cast<unsigned long>(offset));
    text = line;
    Dwfl_Line* position = dwfl_module_getsrc(module, lookup);
    int lineNumber = 0;
    const char* file = position != nullptr ? dwfl_lineinfo(position, nullptr, &lineNumber, nullptr, nullptr, nullptr)
                                         : nullptr;
    if (file != nullptr) {
      std::snprintf(line, sizeof line, " (%s:%d)", file, lineNumber);
      *source = line;
    }
    return text;
  }

private:
  Dwfl* dwfl;
};

void AppendBanner(LStringLongTemplate<char>& out, const char* text) {
  tsprintfappend(out, "\n%s\n%s\n%s\n", kBanner, text, kBanner);
}

}  // namespace

__attribute__((noinline)) bool LStackWalker::GetCallStackString(LStringLongTemplate<char>& out, unsigned int,
                                                                void*, bool withBanners) {
  if (out.GetBuffer() != nullptr) out = "";
  void* frames[kLStackWalkerMaxDepth];
  const int depth = backtrace(frames, kLStackWalkerMaxDepth);
  if (depth <= 1) return false;

  LDwflSession session;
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
