/*
 * Runs one program to its end on a worker thread and hands the outcome to the starter through a
 * shared record. The worker stores result and exit code before signalling evDone, then blocks on
 * evRelease and deletes the record. The starter must therefore signal evRelease even when the run
 * failed, or the thread and the record stay forever.
 */
#include "lib/core/LProcessRunData.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

char* CopyText(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

void FreeArguments(char** arguments) {
  if (arguments == nullptr) return;
  for (char** argument = arguments; *argument != nullptr; ++argument) delete[] * argument;
  delete[] arguments;
}

// The exit code of a normal exit, -1 for a signal; false when nothing could be run.
bool RunAndWait(const ProcessRunData& record, int32_t* exitCode) {
  // A record on which SetCommand never succeeded stops here and ends as kFailed.
  if (record.pCommand == nullptr || record.pCommand[0] == 0 || record.ppArguments == nullptr) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // Opens /dev/null as descriptor 0 in the child, so its reads meet end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  // The error number is the return value, not errno.
  int error = posix_spawnp(&child, record.pCommand, &actions, nullptr, record.ppArguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // With SIGCHLD ignored the child is reaped by the kernel: it ran, its code is unknown.
  if (waited < 0) return errno == ECHILD;
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

}  // namespace

ProcessRunData::ProcessRunData() {
  evDone.Reset();
  evRelease.Reset();
}

ProcessRunData::~ProcessRunData() {
  delete[] pCommand;
  FreeArguments(ppArguments);
}

bool ProcessRunData::SetCommand(const char* const* arguments) {
  if (arguments == nullptr || arguments[0] == nullptr) return false;
  size_t count = 0;
  while (arguments[count] != nullptr) ++count;
  delete[] pCommand;
  FreeArguments(ppArguments);
  ppArguments = new char*[count + 1];
  for (size_t i = 0; i < count; ++i) ppArguments[i] = CopyText(arguments[i]);
  ppArguments[count] = nullptr;
  pCommand = CopyText(arguments[0]);
  return true;
}

void* ProcessRunThreadCallback(void* data) {
  if (data == nullptr) return nullptr;
  auto* record = static_cast<ProcessRunData*>(data);
  record->nResult.store(ProcessRunData::kRan);
  record->nExitCode.store(-1);
  // Remains -1 when the child ran but waitpid reports ECHILD.
  int32_t exitCode = -1;
  if (RunAndWait(*record, &exitCode)) {
    record->nExitCode.store(exitCode);
  } else {
    record->nResult.store(ProcessRunData::kFailed);
  }
  record->evDone.Signal();
  // The starter may still be reading the record, so deletion waits for its release.
  record->evRelease.WaitSignal(kLWaitForever);
  delete record;
  return nullptr;
}
