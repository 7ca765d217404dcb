#include "tools/vad/commands/CommandSupport.h"

#include "helper/LVADDriverInstaller.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int Fail(const char* command, int code, const std::string& message) {
  std::fprintf(stderr, "vad %s: %s\n", command, message.c_str());
  return code;
}

std::string DefaultPlugInFolder() {
  const char* root = std::getenv("PELKIN_SYSTEM_ROOT");
  // The helper installs under the same root, so that the server loads what it installed.
  return std::string(root != nullptr && *root != 0 ? root : kVADDefaultSystemRoot) + "/Library/Audio/Plug-Ins/HAL";
}

std::string DefaultStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') return std::string(state) + "/pelkines/audio-server";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.local/state/pelkines/audio-server";
}

namespace {

// Threads that libraries start before main would take a process-directed signal that main
// merely blocked, so the stop signals get a handler that any thread may run: it writes the
// signal's number into a pipe, and WaitForStopSignal reads it from there.
int gStopPipe[2] = {-1, -1};

void OnStopSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!write(gStopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  if (gStopPipe[0] >= 0) return;
  if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int WaitForStopSignal(unsigned timeoutMs) { return WaitForStopSignalOrFd(timeoutMs, -1); }

int WaitForStopSignalOrFd(unsigned timeoutMs, int wakeFd) {
  // A negative descriptor is skipped by poll.
  pollfd fds[2] = {{gStopPipe[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeoutMs)) <= 0 || (fds[0].revents & POLLIN) == 0) return 0;
  unsigned char byte = 0;
  return read(gStopPipe[0], &byte, 1) == 1 ? byte : 0;
}
