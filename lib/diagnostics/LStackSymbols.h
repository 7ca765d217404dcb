// Names for the frames of the running process's stacks, from the loaded modules' symbol
// tables and debug information. One object per dump: it reads the module list when made and
// is used by one thread.
#pragma once

#include <memory>
#include <string>

class LStackSymbols {
public:
  LStackSymbols();
  ~LStackSymbols();
  LStackSymbols(const LStackSymbols&) = delete;
  LStackSymbols& operator=(const LStackSymbols&) = delete;

  // "0x<address> <module> <function> + <offset>", or the bare address outside every known
  // module; where debug information has it, " (<file>:<line>)" goes to source. A return
  // address is looked up one byte before, at the call.
  std::string Describe(void* address, bool returnAddress, std::string* source) const;

private:
  struct Modules;
  std::unique_ptr<Modules> pModules;
};
