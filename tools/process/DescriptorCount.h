// What a process holds, as the kernel reports it: its open descriptors and resident memory.
// For tests that check that nothing leaks across many cycles.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace pelkin::process {

// Open descriptors of this process; 0 when they cannot be listed.
size_t CountOpenDescriptors();
// Open descriptors of `pid`; -1 when they cannot be listed (no such process, not ours).
int CountOpenDescriptors(pid_t pid);
// Resident memory of `pid` in kB; -1 when it cannot be read.
long ResidentKilobytes(pid_t pid);

}  // namespace pelkin::process
