// Long file operations with progress and stop, run through a process interface: copying a
// file or a folder, and collecting the files of a folder tree.
//
// Each Process returns 0 when done, 1 when stopped through the process interface, 2 on
// failure. A copy never truncates its destination: it writes a temporary file beside it and
// renames it over the destination only when complete, so a stop or a failure leaves the
// destination as it was.
#pragma once

#include <cstddef>

#include "lib/core/LProcessInterface.h"
#include "lib/core/LStringList.h"

inline constexpr size_t kLProcessCopyChunk = 32768;
inline constexpr unsigned kLProcessCopyLockMs = 1000;
// How many files GetFilePathsFromSubFolders adds between stop tests.
inline constexpr unsigned kLProcessFilesPerStopTest = 20;

struct LProcessCopyFile {
  const char* pSource;
  const char* pDestination;
};

struct LProcessCopyFolder {
  const char* pSource;
  const char* pDestination;
};

struct LFileProcessGetFilePathsFromSubFolders {
  const char* pFolder;
  // Null-terminated list of lower-case extensions with their dot; empty: every file.
  LStringListRefTemplate<char> lExtensions;
  bool bIncludeHidden;
  LStringListTemplate<char> lResult;
};

// Passes everything on to the wrapped interface, mapping its progress 0..1 into the share
// [base, base + span] of the wrapped one's.
class LProcessInterfaceShare final : public LProcessInterface {
public:
  LProcessInterfaceShare(LProcessInterface& wrapped, double base, double span)
      : rWrapped(wrapped), fBase(base), fSpan(span) {}
  bool IsToStop() override { return rWrapped.IsToStop(); }
  bool ProcessWait(unsigned ms) override { return rWrapped.ProcessWait(ms); }
  int ProcessWaitSignal(LSignalObjectRef event, unsigned ms) override { return rWrapped.ProcessWaitSignal(event, ms); }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) override {
    return rWrapped.ProcessWaitSignalObjectGroup(group, ms);
  }
  void SetError(const char* text) override { rWrapped.SetError(text); }
  void SetStatus(const char* text, int line) override { rWrapped.SetStatus(text, line); }
  void SetProgress(double fraction) override { rWrapped.SetProgress(fBase + fraction * fSpan); }

private:
  LProcessInterface& rWrapped;
  double fBase;
  double fSpan;
};

int Process(LProcessInterface& process, const LProcessCopyFile& copy);
int Process(LProcessInterface& process, const LProcessCopyFolder& copy);
int Process(LProcessInterface& process, LFileProcessGetFilePathsFromSubFolders& collect);

// Remote links (cloud placeholders) do not exist on this platform.
bool LFileIsRemoteLink(const char* path);
int LFileDownloadRemoteLink(LProcessInterface& process, const char* path);
