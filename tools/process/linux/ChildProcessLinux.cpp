// ChildProcess on Linux: posix_spawn, a pidfd to wait on and to signal through, pipes.
#include "tools/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace pelkin::process {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) waits poll the child at this interval.
constexpr std::chrono::milliseconds kReapPollInterval{5};

// Gives -1 both when the headers lack the call and when the kernel refuses it; waits then poll,
// and signals go through kill.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// ESRCH counts as delivered: the process has ended, so there is nothing left to signal and no
// reason to fall back on kill.
bool SendThroughPidFd(int pidFd, int signal) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0 || errno == ESRCH;
#else
  (void)pidFd;
  (void)signal;
  return false;
#endif
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Extra entries replace inherited ones of the same name. The compared name includes the `=`, so
// `PATH=/x` replaces `PATH=...` but leaves `PATHEXT=...` alone. For a name given twice, the later
// entry wins.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(entry);
  }
  return environment;
}

// The pointers borrow the strings' storage, so `strings` must stay alive and unchanged while they
// are used. The closing null ends the array, as posix_spawn expects.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A deadline already past gives 0, not a negative number, which poll would take as waiting
// forever; the upper bound keeps the value within int.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

// The reader polls wakeFds_[0], so it must be joined before the wake pipe is closed.
ChildProcess::~ChildProcess() {
  Stop(stopGrace_);
  CloseInput();
  StopReader();
  CloseIfOpen(pidFd_);
  CloseIfOpen(wakeFds_[0]);
  CloseIfOpen(wakeFds_[1]);
}

bool ChildProcess::Start(const Launch& launch) {
  std::string ignored;
  return Start(launch, ignored);
}

bool ChildProcess::Start(const Launch& launch, std::string& error) {
  // pid_ keeps its value after the child has ended, so one object runs at most one program.
  if (pid_ > 0) {
    error = "the process has been started already";
    return false;
  }
  if (launch.argv.empty()) {
    error = "no program to start";
    return false;
  }
  int output[2] = {-1, -1};
  int input[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends from leaking into started programs; the copies that dup2 makes
  // in the child do not carry the flag.
  if (pipe2(output, O_CLOEXEC) != 0 || (launch.inputPipe && pipe2(input, O_CLOEXEC) != 0) ||
      pipe2(wakeFds_, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (int* fd : {&output[0], &output[1], &input[0], &input[1], &wakeFds_[0], &wakeFds_[1]}) CloseIfOpen(*fd);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (launch.inputPipe) {
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!launch.logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // The child would otherwise inherit the calling thread's signal mask, and a blocked SIGTERM
  // would not stop it.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (launch.ownProcessGroup) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  const std::vector<std::string> environment = ChildEnvironment(launch.extraEnvironment);
  std::vector<char*> argv = Pointers(launch.argv);
  std::vector<char*> envp = Pointers(environment);
  // posix_spawn takes argv[0] as a path without searching PATH, and returns the error number
  // instead of setting errno.
  const int result = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held the write end, the reader would never see the end of the output, even
  // after the child had gone.
  CloseIfOpen(output[1]);
  CloseIfOpen(input[0]);
  if (result != 0) {
    pid_ = -1;
    CloseIfOpen(output[0]);
    CloseIfOpen(input[1]);
    CloseIfOpen(wakeFds_[0]);
    CloseIfOpen(wakeFds_[1]);
    error = "cannot start " + launch.argv[0] + ": " + std::strerror(result);
    return false;
  }
  // The child cannot be reaped before we do, so the pid still names it here.
  pidFd_ = OpenPidFd(pid_);
  // Without an input pipe this is -1, which makes Write return false.
  inputFd_ = input[1];
  stopGrace_ = launch.stopGrace;
  stopByClosingInput_ = launch.stopByClosingInput;
  // The reader thread takes over the output's read end and closes it itself; the wake pipe stays
  // with the object.
  reader_ = std::thread([this, fd = output[0], wake = wakeFds_[0]] { ReadOutput(fd, wake); });
  return true;
}

bool ChildProcess::WriteLine(const std::string& line) { return Write(line + "\n"); }

// A pipe may accept only part of the text, so the rest is written in further rounds. The call
// blocks while the pipe is full and the child does not read.
bool ChildProcess::Write(const std::string& text) {
  if (inputFd_ < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(inputFd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() { CloseIfOpen(inputFd_); }

void ChildProcess::ReadOutput(int fd, int wakeFd) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake byte comes before any pending output: once StopReader has sent it, what is still
    // unread is dropped.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // When the last writer closes its end, poll also returns, and the read gives 0.
    if (n <= 0) break;
    AddOutput(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // Text after the last newline becomes a line too, and the flag keeps Output from adding a
  // newline the program did not write.
  if (!partial_.empty()) {
    lines_.push_back(std::move(partial_));
    lastLineOpen_ = true;
  }
  partial_.clear();
  outputEnded_ = true;
  changed_.notify_all();
}

// A line may span several reads: `ab\ncd` followed by `e\n` gives the lines `ab` and `cde`, with
// `cd` held in partial_ in between.
void ChildProcess::AddOutput(const char* bytes, size_t size) {
  std::lock_guard lock(mutex_);
  for (const char* end = bytes + size; bytes < end;) {
    const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
    const char* stop = newline != nullptr ? newline : end;
    // partial_ never grows past kMaxLineBytes, so this cannot wrap around. The rest of a longer
    // line is discarded up to its newline.
    const size_t room = kMaxLineBytes - partial_.size();
    partial_.append(bytes, std::min(room, static_cast<size_t>(stop - bytes)));
    if (newline == nullptr) break;
    lines_.push_back(std::move(partial_));
    partial_.clear();
    bytes = newline + 1;
  }
  changed_.notify_all();
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lines already collected are still handed out after the output has ended; false comes only when
  // none is left.
  changed_.wait_for(lock, timeout, [&] { return taken_ < lines_.size() || outputEnded_; });
  if (taken_ >= lines_.size()) return false;
  *line = lines_[taken_++];
  return true;
}

// An empty result can mean a blank line as well as none in time; ReadLine tells them apart.
std::string ChildProcess::NextLine(std::chrono::milliseconds timeout) {
  std::string line;
  return ReadLine(&line, timeout) ? line : std::string();
}

// Lines that do not match are consumed on the way, and one deadline covers them all.
std::string ChildProcess::NextLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (ReadLine(&line, std::chrono::milliseconds(MillisecondsUntil(deadline)))) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
  return {};
}

// Searches from the first line on and leaves taken_ alone, so it also finds lines that ReadLine
// has already returned. `checked` keeps each line from being searched twice.
std::string ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                      const std::function<bool()>& interrupted) {
  // The interruption is asked at this interval while nothing else happens.
  constexpr std::chrono::milliseconds kInterruptCheck{20};
  const auto deadline = Clock::now() + timeout;
  size_t checked = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (lines_[checked].find(text) != std::string::npos) return lines_[checked];
    if (outputEnded_ || Clock::now() >= deadline) return {};
    if (interrupted) {
      // The callback runs without the lock, so it may call members that take mutex_, and the
      // reader can go on adding lines.
      lock.unlock();
      const bool stop = interrupted();
      lock.lock();
      if (stop) return {};
      changed_.wait_until(lock, std::min(deadline, Clock::now() + kInterruptCheck));
    } else {
      changed_.wait_until(lock, deadline);
    }
  }
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ChildProcess::Output() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    text += lines_[i];
    // For `one\ntwo` the lines are `one` and `two` with lastLineOpen_ set, so only the first gets
    // its newline back.
    if (i + 1 < lines_.size() || !lastLineOpen_) text += '\n';
  }
  return text;
}

bool ChildProcess::WaitForOutputEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return outputEnded_; });
}

// A pidfd cannot reach another process that was given the same pid later. The kill fallback gets
// the same guarantee from waitMutex_ and reaped_: a pid is not reused before its process is
// reaped.
void ChildProcess::Signal(int signal) {
  if (pid_ <= 0) return;
  if (pidFd_ >= 0 && SendThroughPidFd(pidFd_, signal)) return;
  std::lock_guard lock(waitMutex_);
  if (!reaped_) kill(pid_, signal);
}

// The caller holds waitMutex_. The status can be collected only once, so it is stored for later
// calls.
bool ChildProcess::ReapIfEnded() {
  while (!reaped_) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0) return false;
    if (got < 0 && errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD ignored); its status is lost.
    status_ = got == pid_ ? status : -1;
    reaped_ = true;
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(waitMutex_);
      // The lock covers only the check, not the wait below, so other threads can call Running or
      // Signal meanwhile.
      if (ReapIfEnded()) return status_;
    }
    const int left = MillisecondsUntil(deadline);
    if (left <= 0) return -1;
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      // A pidfd becomes readable when the process ends. The result is not needed, since the next
      // round asks waitpid anyway.
      poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(left), kReapPollInterval));
    }
  }
}

int ChildProcess::WaitExitCode(std::chrono::milliseconds timeout) {
  const int status = Wait(timeout);
  // Wait gives -1 for a timeout and for a lost status alike, so Running decides whether the child
  // still has to be killed.
  if (!Running()) return ExitCodeOf(status);
  Stop(std::chrono::milliseconds(0));
  return -1;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  std::lock_guard lock(waitMutex_);
  return !ReapIfEnded();
}

// A grace of zero goes straight to SIGKILL. Otherwise the child is asked to end, by closing its
// input or by SIGTERM, and killed only if it outlasts the grace.
void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  if (grace.count() > 0) {
    if (stopByClosingInput_) {
      CloseInput();
    } else {
      Signal(SIGTERM);
    }
    Wait(grace);
    if (!Running()) return;
  }
  Signal(SIGKILL);
  // This also reaps the child, so ExitStatus can report how it ended.
  Wait(kStopGrace);
}

int ChildProcess::ExitStatus() {
  std::lock_guard lock(waitMutex_);
  return reaped_ ? status_ : -1;
}

void ChildProcess::StopReader() {
  if (!reader_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    // Another process may still hold the output open after the child's end, so the wait for it is
    // bounded and the wake byte then ends the reader.
    changed_.wait_for(lock, kOutputDrain, [&] { return outputEnded_; });
  }
  const char wake = 1;
  if (write(wakeFds_[1], &wake, 1) < 0) {
    // The pipe is ours and empty: a failed write leaves the reader to the end of the output.
  }
  reader_.join();
}

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137, as shells report it.
int ExitCodeOf(int status) {
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t RunInForkedChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  return pid;
}

int WaitForExitCode(pid_t pid) {
  int status = 0;
  // Blocks without a deadline, and starts again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

}  // namespace pelkin::process
