// A program run on a worker thread, and the record that the worker and its starter share.
//
// The starter fills the record (SetCommand), starts a thread on ProcessRunThreadCallback with
// the record, waits for the done event, reads the result and the exit code, and then sets the
// release event; from that moment the worker owns the record and deletes it, so the starter
// must not touch it again. The program is started with its argument vector, never through a
// shell, with standard input at end of file.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/core/LSignalObject.h"

class ProcessRunData {
public:
  // Results.
  static constexpr int32_t kNotStarted = 1;
  static constexpr int32_t kRan = 0;
  static constexpr int32_t kFailed = 2;

  ProcessRunData();
  ~ProcessRunData();
  ProcessRunData(const ProcessRunData&) = delete;
  ProcessRunData& operator=(const ProcessRunData&) = delete;

  // Copies the null-terminated argument vector; arguments[0] is the program, looked up in PATH
  // when it has no slash. False (and nothing kept) for an empty vector.
  bool SetCommand(const char* const* arguments);

  char* pCommand = nullptr;      // the program (array new), owned
  char** ppArguments = nullptr;  // the argument vector, null-terminated (array new), owned
  void* pReserved = nullptr;
  LSignalObject evDone;
  LSignalObject evRelease;
  // Written by the worker before the done event, read by the starter after it.
  std::atomic<int32_t> nResult{kNotStarted};
  std::atomic<int32_t> nExitCode{-1};
};

// The worker's entry (a pthread start routine): runs the program, reports, waits for the
// release and deletes the record. A null record returns at once.
void* ProcessRunThreadCallback(void* data);
