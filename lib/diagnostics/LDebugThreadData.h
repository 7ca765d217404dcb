// Per-thread debug data: a process-wide table giving each registered thread a short name and
// the last dialog it showed, the XI text built from them, and the command globals.
//
// Taking and freeing entries and the XI lookup run under loDebugThreads (recursive, ready
// from constant initialisation, so usable by any static initialiser). A thread changes only
// its own entry; other threads read entries' ids and the used count without the mutex, which
// are therefore atomic.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

inline constexpr int kLDebugThreadCount = 64;
inline constexpr uint32_t kLDebugThreadFree = 0xFFFFFFFFu;
inline constexpr uint32_t kLDebugThreadFilling = 0xFFFFFFFEu;

struct LDebugThreadData {
  std::atomic<uint32_t> nThreadID{kLDebugThreadFree};
  char szLastDialog[32] = {};
  char szName[8] = {};
};

extern LDebugThreadData gDebugThreadData[kLDebugThreadCount];
extern std::atomic<uint64_t> gnDebugThreads;
extern pthread_mutex_t loDebugThreads;
extern std::atomic<uint32_t> gwDebugCurrentCommand;
extern std::atomic<uint32_t> gwDebugLastCommand;

int LDebugThreadDataStartThread(const char* name);
void LDebugThreadDataStopThread();
LDebugThreadData* LDebugThreadFindData();
void LDebugThreadSetName(const char* name);
void LDebugThreadGetName(char* out);
void LDebugThreadSetLastDialog(const char* dialog);

class LBugReportBlockScope {
public:
  explicit LBugReportBlockScope(const char* name);
  ~LBugReportBlockScope();
  LBugReportBlockScope(const LBugReportBlockScope&) = delete;
  LBugReportBlockScope& operator=(const LBugReportBlockScope&) = delete;

  char szSavedName[8] = {};
  int nIndex = -1;
};

bool LIsMainThread();
// out: 260 bytes.
void LDebugGenerateXIString(char* out, const char* prefix, const char* data);

// The XI text of a thread as the parts give it; the calling thread's data is looked up by
// LDebugGenerateXIString. For tests and tools.
struct LDebugXIParts {
  unsigned char nOSMajor;
  unsigned char nOSMinor;
  const LDebugThreadData* pEntry;  // null: not registered
  bool bMainThread;
  uint32_t nCurrentCommand;
  uint32_t nLastCommand;
};
void _LDebugFormatXIString(char* out, const char* prefix, const char* data, const LDebugXIParts& parts);
