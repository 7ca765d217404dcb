// ChildProcess: one program started as a child of this process, with its standard output
// collected line by line, its standard input a pipe (or /dev/null), its standard error in a
// log file (or inherited), and waits and stops that keep to a deadline.
//
// Children start with an empty signal mask whatever the parent blocks, and by default in a
// process group of their own, so that a Ctrl-C on the terminal reaches only the parent, which
// stops them. The child is held by a pidfd where the kernel has one, so that a signal sent
// after the child has ended can never reach another process that took its pid.
//
// Threads: a reader thread per child collects its output. Lines(), ReadLine(), WaitForLine(),
// Signal(), Running() and Wait() may be called from any thread; Start(), Stop() and the
// destructor from the owner's thread only. The destructor stops the child (see
// Launch::stopGrace) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelkin::process {

// How long Stop() waits after SIGTERM before it sends SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{5000};
// After the child is reaped, how long the destructor lets the reader take what is still in
// the pipe: a grandchild that inherited the output may hold it open for ever.
inline constexpr std::chrono::milliseconds kOutputDrain{2000};
// A longer output line is cut here; the rest up to its newline is dropped.
inline constexpr size_t kMaxLineBytes = 1 << 20;
// The default deadline of the line reads.
inline constexpr std::chrono::milliseconds kLineTimeout{10000};

class ChildProcess {
public:
  struct Launch {
    std::vector<std::string> argv{};              // argv[0] is a path
    std::vector<std::string> extraEnvironment{};  // "NAME=value", replacing the parent's NAME
    std::string logPath{};                        // stderr is appended here ("" = the parent's)
    bool inputPipe = false;                       // stdin a pipe for WriteLine(), else /dev/null
    bool ownProcessGroup = true;
    // Used by the destructor's stop; zero sends SIGKILL at once.
    std::chrono::milliseconds stopGrace = kStopGrace;
    // Stop() asks the child to end by closing its input (for a child that ends at the end of
    // its input, and whose SIGTERM would be a fault of its own) instead of by SIGTERM.
    bool stopByClosingInput = false;
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the program once per object; false (with the reason in `error`) when it cannot.
  bool Start(const Launch& launch, std::string& error);
  bool Start(const Launch& launch);

  // Bytes to the child's standard input (Launch::inputPipe); false when they cannot be written.
  bool Write(const std::string& bytes);
  // One line to the child's standard input; false when it cannot be written.
  bool WriteLine(const std::string& line);
  // Ends the child's standard input.
  void CloseInput();

  // The next line not yet taken by ReadLine() and its kin, without its newline; false on the
  // deadline or once the output has ended with no line left.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = kLineTimeout);
  // The same, "" when there is none.
  std::string NextLine(std::chrono::milliseconds timeout = kLineTimeout);
  // Takes lines until one starts with `prefix`: that line, or "" on the deadline or the end.
  std::string NextLineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout = kLineTimeout);

  // Waits until any output line so far or to come contains `text`, the output ends,
  // `timeout` passes or `interrupted` says to give up. The line found, or "" when none.
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                          const std::function<bool()>& interrupted = {});
  // Every output line so far (a last line without a newline once the output has ended).
  std::vector<std::string> Lines();
  // The output so far as it was written: the lines with their newlines, and a last line
  // without one as it came (a line cut at kMaxLineBytes stays cut).
  std::string Output();
  // Waits until the output has ended (the child and whatever inherited it closed it); false
  // when `timeout` passes first.
  bool WaitForOutputEnd(std::chrono::milliseconds timeout);

  // Sends a signal; harmless after the child has ended.
  void Signal(int signal);
  // Waits for the end: the status in the form of waitpid, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout);
  // Waits for the end: the exit code, 128 + the signal that ended it, or -1 when it did not
  // end in time, in which case it is killed and reaped.
  int WaitExitCode(std::chrono::milliseconds timeout = kLineTimeout);
  bool Running();
  // SIGTERM (or, with Launch::stopByClosingInput, the end of its input), up to `grace` for the
  // end, then SIGKILL; zero grace sends SIGKILL at once. Reaps the child; harmless after it has
  // ended.
  void Stop(std::chrono::milliseconds grace);
  // The same with the grace the launch asked for.
  void Stop() { Stop(stopGrace_); }
  // The waitpid status once the child has been reaped, else -1.
  int ExitStatus();
  pid_t Pid() const { return pid_; }

private:
  void ReadOutput(int fd, int wakeFd);
  void AddOutput(const char* bytes, size_t size);
  // Reaps the child if it has ended (the caller holds waitMutex_); true once reaped.
  bool ReapIfEnded();
  void StopReader();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int inputFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // written to end the reader early
  std::chrono::milliseconds stopGrace_ = kStopGrace;
  bool stopByClosingInput_ = false;

  std::mutex waitMutex_;  // guards status_ and reaped_; only one thread reaps
  int status_ = -1;
  bool reaped_ = false;

  std::thread reader_;
  std::mutex mutex_;  // guards the output below
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool partialCut_ = false;
  size_t taken_ = 0;  // lines handed out by ReadLine()
  bool outputEnded_ = false;
  bool lastLineOpen_ = false;  // the output ended inside its last line
};

// The exit code of a waitpid status, or 128 + the signal that ended the process.
int ExitCodeOf(int status);

// Runs `body` in a forked child that exits 0 when it returns: the child's pid, or -1. For
// tests whose child must share the parent's memory image (a lock taken, then a kill).
pid_t RunInForkedChild(const std::function<void()>& body);
// Waits for a forked child's end without a deadline: its exit code, or 128 + its signal.
int WaitForExitCode(pid_t pid);

}  // namespace pelkin::process
