// Child processes for the helper's tests: the real helper and its clients, with pipes to
// their standard input and output and the helper's log captured in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class HelperTestProcess {
public:
  HelperTestProcess() = default;
  ~HelperTestProcess();
  HelperTestProcess(const HelperTestProcess&) = delete;
  HelperTestProcess& operator=(const HelperTestProcess&) = delete;

  // Starts argv[0] (a path) with extra environment entries "NAME=value". Standard error goes
  // to stderrPath when given, else it is inherited.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& stderrPath = "");

  bool WriteLine(const std::string& line);
  // The next line of standard output, or false after the time-out or at its end.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line, or "" after the time-out.
  std::string NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void Signal(int signal);
  // The exit status (or 128 + signal), or -1 after the time-out (the process is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t Pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Text helpers for the tests.
std::string ReadWholeFile(const std::string& path);
// Waits until the file holds `needle`; false after the time-out.
bool WaitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
int CountOccurrences(const std::string& text, const std::string& needle);
// A fresh folder under the temporary folder.
std::string MakeTempFolder(const char* prefix);
// Open descriptors and resident memory (kB) of a process, from /proc.
int CountOpenDescriptors(pid_t pid);
long ResidentKilobytes(pid_t pid);
