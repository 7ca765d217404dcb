// The debug-thread table, its mutex and the command globals, apart from the code that uses
// them: an image's start objects name the mutex, and naming it must not bring the XI texts
// (and the OS version and formatting code they need) into an image that never builds one.
// Everything here is constant-initialised.
#include "lib/diagnostics/LDebugThreadData.h"

constinit LDebugThreadData gDebugThreadData[kLDebugThreadCount];
constinit std::atomic<uint64_t> gnDebugThreads{0};
constinit pthread_mutex_t loDebugThreads = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
constinit std::atomic<uint32_t> gwDebugCurrentCommand{0};
constinit std::atomic<uint32_t> gwDebugLastCommand{0};
