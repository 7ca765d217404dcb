// The run lock: a file in the user's temporary folder that exists, exclusively locked
// (flock), while the program runs; finding it unlocked at the next start means that the
// previous run crashed or was killed.
//
// The file appears only already locked and written (made under a temporary name, then linked
// into place), and a stale file is removed only while its exclusive lock is held and its path
// still names it, so that no starter ever takes a live lock for a stale one. Teardown removes
// the file only when this process holds it (a forked child shares the descriptor, not the
// run: it only closes its copy). The path is built on first use, so constructing
// the object touches nothing. Not thread-safe: one thread starts and ends the run.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct NSView;

inline constexpr int kLRunLockCreated = 16;
inline constexpr int kLRunLockHeld = -1;
inline constexpr int kLRunLockContentSize = 16;

class LHangDetector {
public:
  // fileNameFormat: the lock file's name with one %s for the user's name; programName: the
  // name of the two dump files. Both are constants that outlive the object.
  constexpr LHangDetector(const char* fileNameFormat, const char* programName)
      : pFileNameFormat(fileNameFormat), pProgramName(programName) {}
  ~LHangDetector();
  LHangDetector(const LHangDetector&) = delete;
  LHangDetector& operator=(const LHangDetector&) = delete;

  // 16 when this run took the lock, 0 when a stale lock of a run that did not end normally
  // was found and removed, -1 when a running instance holds it or it cannot be made.
  int Init();
  // Releases the lock (removing the file when held) and removes the two dump files.
  void Destroy();
  // Releases the lock, removing the file only while this process holds it.
  void Release();
  const char* GetPath();

  // The lock file's path from an environment's LOGNAME and USER (either may be null).
  static void BuildPath(char* out, const char* folder, const char* fileNameFormat, const char* logName,
                        const char* user);
  // Whether path names the file open on fd (not a link to it, nor a file put there since).
  static bool NamesFile(int fd, const char* path);

  char szPath[260] = {};
  int nDescriptor = -1;
  pid_t nHolder = 0;  // the process that took the lock
  const char* pFileNameFormat;
  const char* pProgramName;
};

extern LHangDetector gLHangDetector;

int LDebugHangDetectorInit(NSView* view = nullptr);
void LDebugHangDetectorDestroy();
