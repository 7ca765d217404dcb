// Process lookups by name, the cached pid of a named process, and the serial-number queries
// of a process manager that this platform does not have.
//
// The process list is read from the kernel at each call (LGetBSDProcessList). Linux keeps at
// most 15 characters of a process's short name, so a longer name is matched against the
// process's executable name instead (readable for our own user's processes, or by root).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/core/LProcessInterface.h"

// The Linux short-name limit (without terminator).
inline constexpr size_t kLProcessShortNameLength = 15;
// The fixed key of the system-wide lock that fills the cached pid.
inline constexpr int32_t kLProcessUidLockKey = 367844708;

struct LProcessRecord {
  pid_t nPid;
  char szShortName[kLProcessShortNameLength + 1];
};

// All processes, in increasing pid order, in a new[] array the caller deletes with
// delete[]; returns the count (0 and null on failure).
size_t LGetBSDProcessList(LProcessRecord** out);
// The pid of the first process whose name equals name ignoring case; -1 as unsigned when none.
unsigned LGetBSDProcessUid(const char* name);
// The first lookup's result, cached for the process (filled under the system-wide lock);
// -1 when none was found (then the next call looks again).
int LGetProcessUid(const char* name);
// Forgets the cached pid (for tests).
void LResetProcessUidCache();
// Some process's name equals name exactly.
bool LIsApplicationRunning(const char* name);

struct ProcessSerialNumber {
  uint32_t highLongOfPSN;
  uint32_t lowLongOfPSN;
};
// No process manager here: false with a cleared serial number.
bool LGetPSNFromSignature(unsigned signature, unsigned type, ProcessSerialNumber* psn);
bool LGetProcessSerialNumber(LProcessInterface& process, ProcessSerialNumber& psn, const char* bundlePath);

// Whether the process pid has the given name, by the short-name rule above.
bool LProcessHasName(const LProcessRecord& record, const char* name, bool ignoreCase);
