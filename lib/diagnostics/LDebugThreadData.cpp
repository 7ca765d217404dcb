/*
 * Keeps a fixed table in which a thread registers itself, then finds its entry again by its Mach
 * thread id. Starting claims a slot under the mutex, fills it outside, and publishes it by storing
 * the id last; stopping frees the slot and shrinks the used count. The name and dialog functions
 * and the block scope work on the caller's own entry and leave an unregistered thread alone. The
 * XI text joins these fields with the OS version and, on the main thread, the current command.
 */
#include "lib/diagnostics/LDebugThreadData.h"

#include "lib/core/LOSVersion.h"
#include "lib/core/LStringFormat.h"

#include <mach/mach.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

class LDebugThreadsLock {
public:
  LDebugThreadsLock() { pthread_mutex_lock(&loDebugThreads); }
  ~LDebugThreadsLock() { pthread_mutex_unlock(&loDebugThreads); }
  LDebugThreadsLock(const LDebugThreadsLock&) = delete;
  LDebugThreadsLock& operator=(const LDebugThreadsLock&) = delete;
};

// Keeps at most four characters and zeroes the rest of the 8 bytes, so "ABCDEFG" becomes "ABCD"
// and four zeros. The name must not be null.
void CopyName(char* out, const char* name) {
  size_t length = std::strlen(name);
  if (length > 4) length = 4;
  std::memcpy(out, name, length);
  std::memset(out + length, 0, 8 - length);
}

// Takes no lock: the acquire load of a matching id pairs with the release store in
// LDebugThreadDataStartThread, so the name and dialog written before it are visible.
LDebugThreadData* Find(uint32_t id) {
  const uint64_t used = gnDebugThreads.load(std::memory_order_acquire);
  for (uint64_t i = 0; i < used && i < kLDebugThreadCount; ++i) {
    if (gDebugThreadData[i].nThreadID.load(std::memory_order_acquire) == id) return &gDebugThreadData[i];
  }
  return nullptr;
}

}  // namespace

int LDebugThreadDataStartThread(const char* name) {
  const uint32_t id = mach_thread_self();
  LDebugThreadData* entry = nullptr;
  {
    LDebugThreadsLock lock;
    const uint64_t used = gnDebugThreads.load(std::memory_order_relaxed);
    // Holes left by stopped threads are reused before the used count grows.
    for (uint64_t i = 0; i < used; ++i) {
      if (gDebugThreadData[i].nThreadID.load(std::memory_order_relaxed) == kLDebugThreadFree) {
        entry = &gDebugThreadData[i];
        break;
      }
    }
    if (entry == nullptr) {
      if (used >= kLDebugThreadCount) return 0;
      entry = &gDebugThreadData[used];
      gnDebugThreads.store(used + 1, std::memory_order_release);
    }
    // Marks the slot as taken before the mutex is released, so that another starting thread passes
    // it over while the name is being filled in.
    entry->nThreadID.store(kLDebugThreadFilling, std::memory_order_relaxed);
  }
  if (name != nullptr) {
    CopyName(entry->szName, name);
  } else {
    // The last four digits of the id, padded with zeros: 51234 gives "1234" and 7 gives "0007".
    std::snprintf(entry->szName, sizeof entry->szName, "%.4u", id % 10000);
  }
  entry->szLastDialog[0] = 0;
  entry->nThreadID.store(id, std::memory_order_release);
  return 1;
}

void LDebugThreadDataStopThread() {
  LDebugThreadsLock lock;
  LDebugThreadData* entry = Find(mach_thread_self());
  if (entry == nullptr) return;
  entry->nThreadID.store(kLDebugThreadFree, std::memory_order_release);
  uint64_t used = gnDebugThreads.load(std::memory_order_relaxed);
  // Only free slots at the end lower the count. With slots 0 to 2 in use, stopping the thread in
  // slot 1 leaves it at 3; stopping the one in slot 2 then drops it to 1.
  while (used > 0 && gDebugThreadData[used - 1].nThreadID.load(std::memory_order_relaxed) == kLDebugThreadFree) {
    --used;
  }
  gnDebugThreads.store(used, std::memory_order_release);
}

LDebugThreadData* LDebugThreadFindData() { return Find(mach_thread_self()); }

void LDebugThreadSetName(const char* name) {
  LDebugThreadData* entry = LDebugThreadFindData();
  if (entry != nullptr && name != nullptr) CopyName(entry->szName, name);
}

void LDebugThreadGetName(char* out) {
  if (out == nullptr) return;
  LDebugThreadData* entry = LDebugThreadFindData();
  if (entry == nullptr) {
    out[0] = 0;
    return;
  }
  // Copies all 8 bytes, so the caller's buffer must hold that many even for a short name.
  std::memcpy(out, entry->szName, sizeof entry->szName);
}

void LDebugThreadSetLastDialog(const char* dialog) {
  LDebugThreadData* entry = LDebugThreadFindData();
  if (entry == nullptr) return;
  const uint32_t id = entry->nThreadID.load(std::memory_order_relaxed);
  // Appends the last three digits of the id in reverse: "Save" on thread 1234 becomes "Save432".
  // The field holds 31 characters, so a long dialog name pushes the digits out.
  std::snprintf(entry->szLastDialog, sizeof entry->szLastDialog, "%s%u%u%u", dialog != nullptr ? dialog : "", id % 10,
                id % 100 / 10, id % 1000 / 100);
}

// Swaps in a temporary name for the calling thread. The thread must stay registered for the life
// of the scope, since the destructor restores by index without checking whose entry it is.
// Unregistered, nIndex stays -1 and nothing is restored.
LBugReportBlockScope::LBugReportBlockScope(const char* name) {
  LDebugThreadData* entry = LDebugThreadFindData();
  if (entry == nullptr) return;
  nIndex = static_cast<int>(entry - gDebugThreadData);
  std::memcpy(szSavedName, entry->szName, sizeof szSavedName);
  CopyName(entry->szName, name != nullptr ? name : "");
}

LBugReportBlockScope::~LBugReportBlockScope() {
  if (nIndex >= 0) std::memcpy(gDebugThreadData[nIndex].szName, szSavedName, sizeof szSavedName);
}

// The main thread is the one whose thread id is the process id.
bool LIsMainThread() { return mach_thread_self() == static_cast<uint32_t>(getpid()); }

void _LDebugFormatXIString(char* out, const char* prefix, const char* data, const LDebugXIParts& parts) {
  char platform[32];
  // The minor version takes two digits: 11 and 2 give "MacIntel1102".
  std::snprintf(platform, sizeof platform, "Mac%s%d%02d", "Intel", parts.nOSMajor, parts.nOSMinor);
  const char* thread = "Unknown";
  const char* dialog = "";
  if (parts.pEntry != nullptr) {
    // A leading digit is taken as the mark of an automatic name, which is left out; a given name
    // that starts with a digit is dropped too.
    thread = (parts.pEntry->szName[0] >= '0' && parts.pEntry->szName[0] <= '9') ? "" : parts.pEntry->szName;
    dialog = parts.pEntry->szLastDialog;
  }
  char command[64] = "";
  if (parts.bMainThread) {
    switch (parts.nCurrentCommand) {
      case 1:
        std::snprintf(command, sizeof command, "GloIni1");
        break;
      case 2:
        std::snprintf(command, sizeof command, "GuiIni2");
        break;
      case 3:
        std::snprintf(command, sizeof command, "GuiDes3");
        break;
      case 4:
        std::snprintf(command, sizeof command, "GloDes4");
        break;
      case 5:
        std::snprintf(command, sizeof command, "Ukn0(LstCmd%u)", parts.nLastCommand);
        break;
      default:
        std::snprintf(command, sizeof command, "(Cmd%u)", parts.nCurrentCommand);
        break;
    }
  }
  char tail[260];
  tplsnprintf(tail, sizeof tail, "%s%s%s", thread, dialog, command);
  tplsnprintf(out, 260, "%s-%s-%s-%s", prefix != nullptr ? prefix : "", platform, data != nullptr ? data : "", tail);
}

void LDebugGenerateXIString(char* out, const char* prefix, const char* data) {
  LDebugXIParts parts{};
  LGetOSVersion(parts.nOSMajor, parts.nOSMinor);
  parts.bMainThread = LIsMainThread();
  parts.nCurrentCommand = gwDebugCurrentCommand.load(std::memory_order_relaxed);
  parts.nLastCommand = gwDebugLastCommand.load(std::memory_order_relaxed);
  // Held until the text is built, because parts.pEntry points into the shared table.
  LDebugThreadsLock lock;
  parts.pEntry = LDebugThreadFindData();
  _LDebugFormatXIString(out, prefix, data, parts);
}
