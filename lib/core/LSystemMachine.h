// Machine and memory figures, and large allocations checked against the free heap.
//
// The figures come from the running system at each call (on Linux /proc/meminfo, the
// process's /proc/self/statm, resource limits, DMI and /proc/cpuinfo); a failing query gives
// 0 unless noted. The arithmetic over them is separate (the _From forms) so that it can be
// checked with any figures.
#pragma once

#include <cstdint>

// Requests above this size are checked against the free heap first.
inline constexpr unsigned long kLMemoryLargeArrayThreshold = 1000000;

// Raw figures in bytes, as the system reports them.
struct LMemoryFigures {
  uint64_t nPhysical = 0;
  uint64_t nFree = 0;
  uint64_t nActive = 0;
  uint64_t nInactive = 0;
  uint64_t nWired = 0;  // memory that cannot be paged out (unevictable)
  uint64_t nProcessVirtual = 0;
  bool bDataLimitKnown = false;
  uint64_t nDataLimit = 0;  // UINT64_MAX: unlimited
};
bool LReadMemoryFigures(LMemoryFigures& figures);

bool LIsOS64Bit();
// Each writes into 260 bytes; empty when unknown.
void LMachineGetDeviceModel(char* out);
void LMachineGetDeviceManufacturer(char* out);
void LMachineGetCPUArchitecture(char* out);
void LMachineGetCPUDescription(char* out);

uint64_t LMemoryGetPhysicalMemorySize();
// (free + inactive)
uint64_t LMemoryGetAvailableVirtualMemorySize();
// (free + active + inactive + wired)
uint64_t LMemoryGetTotalVirtualMemorySize();
// free
uint64_t LMemoryGetLargestFreeRegionSize();
uint64_t LMemoryGetApplicationVirtualMemoryUsage();
// The smaller of (data limit - process size) and the available memory; without a data limit
// the available memory; all bits set when the limit cannot be read.
uint64_t LMemoryGetFreeHeapSize();
// The smaller of the data limit and the total memory; all bits set when the limit cannot be
// read.
uint64_t LMemoryGetTotalHeapSize();
uint64_t _LMemoryFreeHeapFrom(const LMemoryFigures& figures);
uint64_t _LMemoryTotalHeapFrom(const LMemoryFigures& figures);

// Services of another platform with no counterpart here.
unsigned LMemoryGetPhysicalMemoryLoad();
uint64_t LMemoryGetPageFileUsage(uint64_t* used, uint64_t* total);
uint64_t LMemoryGetPageFileUsage(uint64_t* used, uint64_t* total, uint64_t* peak);
void LMemoryLockLower2GB();
void LMemoryLockLower2GBOnStartup(bool lock);
bool LMemoryIsLock2GBStartup();

// Null when the request is above the threshold and half the free heap is smaller, or when
// the allocation fails.
void* LMemoryLargeArrayNew(unsigned long size);
void LMemoryLargeArrayDelete(void* array);
// malloc: the platform's allocation alignment serves; alignment is not applied.
void* LMemoryAlignedNew(unsigned long size, unsigned long alignment);
void LMemoryAlignedDelete(void* block);
