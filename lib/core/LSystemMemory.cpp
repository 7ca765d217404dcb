// Memory figures and large allocations.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "lib/core/LSystemMachine.h"

namespace {

LMemoryFigures Figures() {
  LMemoryFigures figures;
  // The result is not checked: the fields start at 0, so whatever a failed read leaves unset
  // counts as 0.
  LReadMemoryFigures(figures);
  return figures;
}

}  // namespace

uint64_t LMemoryGetPhysicalMemorySize() { return Figures().nPhysical; }

uint64_t LMemoryGetAvailableVirtualMemorySize() {
  // One snapshot serves the whole sum, so its parts come from the same read.
  LMemoryFigures f = Figures();
  return f.nFree + f.nInactive;
}

uint64_t LMemoryGetTotalVirtualMemorySize() {
  LMemoryFigures f = Figures();
  return f.nFree + f.nActive + f.nInactive + f.nWired;
}

uint64_t LMemoryGetLargestFreeRegionSize() { return Figures().nFree; }
uint64_t LMemoryGetApplicationVirtualMemoryUsage() { return Figures().nProcessVirtual; }

uint64_t _LMemoryFreeHeapFrom(const LMemoryFigures& f) {
  if (!f.bDataLimitKnown) return UINT64_MAX;
  uint64_t available = f.nFree + f.nInactive;
  // An unlimited data segment leaves the available memory as the only bound; subtracting
  // from "unlimited" would produce a meaningless huge or negative figure.
  if (f.nDataLimit == UINT64_MAX) return available;
  // The test before the subtraction keeps the unsigned result from wrapping when the process is
  // already larger than its limit. With limit 1000, process 400 and 500 available, 600 is left in
  // the limit and the answer is 500; with process 1200 it is 0.
  uint64_t inLimit = f.nDataLimit > f.nProcessVirtual ? f.nDataLimit - f.nProcessVirtual : 0;
  return inLimit < available ? inLimit : available;
}

uint64_t _LMemoryTotalHeapFrom(const LMemoryFigures& f) {
  if (!f.bDataLimitKnown) return UINT64_MAX;
  uint64_t total = f.nFree + f.nActive + f.nInactive + f.nWired;
  // An unlimited data segment needs no case of its own here, since UINT64_MAX is not below the
  // total.
  return f.nDataLimit < total ? f.nDataLimit : total;
}

uint64_t LMemoryGetFreeHeapSize() { return _LMemoryFreeHeapFrom(Figures()); }
uint64_t LMemoryGetTotalHeapSize() { return _LMemoryTotalHeapFrom(Figures()); }

unsigned LMemoryGetPhysicalMemoryLoad() { return 0; }

uint64_t LMemoryGetPageFileUsage(uint64_t* used, uint64_t* total) {
  if (used != nullptr) *used = 0;
  if (total != nullptr) *total = 0;
  return 0;
}

uint64_t LMemoryGetPageFileUsage(uint64_t* used, uint64_t* total, uint64_t* peak) {
  if (peak != nullptr) *peak = 0;
  return LMemoryGetPageFileUsage(used, total);
}

void LMemoryLockLower2GB() {}
void LMemoryLockLower2GBOnStartup(bool /*lock*/) {}
// Stays false even after LMemoryLockLower2GBOnStartup(true), because that call stores nothing.
bool LMemoryIsLock2GBStartup() { return false; }

void* LMemoryLargeArrayNew(unsigned long size) {
  // A request of 3000000 bytes needs at least 6000000 free. Halving the free figure, rather than
  // doubling the size, cannot overflow. An unreadable limit gives UINT64_MAX and so passes the
  // check.
  if (size > kLMemoryLargeArrayThreshold && LMemoryGetFreeHeapSize() / 2 < size) return nullptr;
  return new (std::nothrow) char[size];
}

// The cast back to char* must match the char array made in LMemoryLargeArrayNew. Blocks from
// LMemoryAlignedNew come from malloc and must go to LMemoryAlignedDelete instead.
void LMemoryLargeArrayDelete(void* array) { delete[] static_cast<char*>(array); }

void* LMemoryAlignedNew(unsigned long size, unsigned long /*alignment*/) { return std::malloc(size); }
void LMemoryAlignedDelete(void* block) { std::free(block); }
