// Runs the tests' helper program (LThreadsTestHelper.cpp) as a child process: started with an
// argument vector, its standard output read line by line, its exit status collected. A child
// still running when the object goes is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace lthreads_test {

class ChildProgram {
public:
  ChildProgram(std::initializer_list<std::string> arguments) {
    std::vector<std::string> all{PELKIN_LTHREADS_HELPER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&nPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) nPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fdOut = out[0];
  }
  ~ChildProgram() {
    if (nPid > 0) {
      kill(nPid, SIGKILL);
      Wait();
    }
    if (fdOut >= 0) close(fdOut);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t Pid() const { return nPid; }

  // The next line the child wrote, without its newline; empty when it wrote none within ms.
  std::string ReadLine(int ms = 30000) {
    std::string line;
    for (;;) {
      size_t end = sBuffer.find('\n');
      if (end != std::string::npos) {
        line = sBuffer.substr(0, end);
        sBuffer.erase(0, end + 1);
        return line;
      }
      pollfd entry{fdOut, POLLIN, 0};
      int ready = poll(&entry, 1, ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return line;
      char chunk[256];
      ssize_t n = read(fdOut, chunk, sizeof chunk);
      if (n <= 0) return line;
      sBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit code; 128 + the signal for a killed child; -1 when it could not be waited for.
  int Wait() {
    if (nPid <= 0) return -1;
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(nPid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    nPid = -1;
    if (waited < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

  void Kill() {
    if (nPid > 0) kill(nPid, SIGKILL);
  }

private:
  pid_t nPid = -1;
  int fdOut = -1;
  std::string sBuffer;
};

}  // namespace lthreads_test
