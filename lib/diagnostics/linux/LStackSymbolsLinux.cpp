// Frame names on Linux: libdw reports the process's modules from /proc and reads their
// symbol tables and debug information.
#include "lib/diagnostics/LStackSymbols.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns code addresses into text through one libdwfl session per object: the constructor opens the
// session and reports the process's modules, Describe looks addresses up in it, and the destructor
// ends it. If the session cannot be set up, the handle stays null and Describe still works, giving
// bare addresses. The callbacks have static storage because libdwfl keeps the pointer passed to
// dwfl_begin.
const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};

}  // namespace

// Everything dwfl hands out belongs to the session; it ends with the dump.
struct LStackSymbols::Modules {
  Dwfl* dwfl = nullptr;
};

LStackSymbols::LStackSymbols() : pModules(std::make_unique<Modules>()) {
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (dwfl == nullptr) return;
  // Both calls return 0 on success. On failure the session is ended here and never stored, so the
  // destructor does not end it twice.
  if (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return;
  }
  pModules->dwfl = dwfl;
}

LStackSymbols::~LStackSymbols() {
  if (pModules->dwfl != nullptr) dwfl_end(pModules->dwfl);
}

// source is written only when a source file is found; otherwise it keeps the caller's value. Text
// longer than the line buffer is cut by snprintf.
std::string LStackSymbols::Describe(void* address, bool returnAddress, std::string* source) const {
  Dwfl* dwfl = pModules->dwfl;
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
    // Names that are not mangled C++, such as main, give a nonzero status and are kept as they
    // are. The result is malloc'ed, so it is copied into function before the free.
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    function = status == 0 && demangled != nullptr ? demangled : name;
    std::free(demangled);
    // The offset was measured from pc - 1; adding one makes it match the printed pc. For a
    // function at 0x1000 and pc 0x1005, the lookup gives 4 and the text says 5.
    if (returnAddress) ++offset;
  }
  std::string text;
  std::snprintf(line, sizeof line, "0x%016lx %s %s + %lu", static_cast<unsigned long>(pc), base, function.c_str(),
                static_cast<unsigned long>(offset));
  text = line;
  Dwfl_Line* position = dwfl_module_getsrc(module, lookup);
  int lineNumber = 0;
  const char* file =
      position != nullptr ? dwfl_lineinfo(position, nullptr, &lineNumber, nullptr, nullptr, nullptr) : nullptr;
  if (file != nullptr) {
    std::snprintf(line, sizeof line, " (%s:%d)", file, lineNumber);
    *source = line;
  }
  return text;
}
