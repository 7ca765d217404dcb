// Internal to the crash-report lookup: the candidate list of (date, path) pairs, and the
// system's store of core dumps as a source of candidates.
#pragma once

#include "lib/core/LDateTime.h"
#include "lib/core/LList.h"
#include "lib/core/LString.h"
#include "lib/diagnostics/LBugReport.h"

struct LCrashReportCandidateListable {
  LCrashReportCandidateListable* next = nullptr;
  LDateTime oDate;
  LStringLongTemplate<char> sPath;
};

class LCrashReportCandidates {
public:
  // A date already present takes the new path; otherwise the pair goes first.
  void Add(LDateTime date, const char* path);
  // The path of the latest date, or null when the list is empty.
  const char* Latest() const;
  bool IsEmpty() const { return lItems.IsEmpty(); }

private:
  LList<LCrashReportCandidateListable> lItems;
};

// Adds the core dumps that systemd-coredump stored for the query's executable and this user.
void _LAddCoredumpCandidates(LCrashReportCandidates& candidates, const LCrashReportQuery& query);
