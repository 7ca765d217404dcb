// A PulseAudio daemon of its own for tests and measurements: headless, in a private folder
// (its runtime, state and configuration all live there), reachable only through its own
// socket, loading the native protocol and one null sink as the default output, nothing of the
// system's configuration, and never autospawned.
//
// The daemon can be killed and started again on the same socket, to play a server that goes
// away and comes back. The client tools (pactl, paplay) run with the same private environment.
//
// One thread at a time. The folder is removed with the object.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class PrivatePulseServer {
public:
  PrivatePulseServer() = default;
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;
  ~PrivatePulseServer();

  // Empty when pulseaudio, pactl and paplay are on PATH; otherwise which one is missing.
  static std::string MissingTools();

  // Starts the daemon and waits until it accepts connections. False with the reason (and the
  // end of the daemon's log) when it does not come up within `timeoutSeconds`.
  bool Start(std::string& error, double timeoutSeconds = 10);
  // SIGKILL, as a crash would; the socket file stays behind as it would then.
  void Kill();
  // SIGTERM and wait.
  void Stop();
  bool Running() const { return pid_ > 0; }

  // The libpulse server string of the daemon's socket.
  std::string Address() const;
  const std::string& Folder() const { return folder_; }
  std::string Log() const;

  struct Result {
    int exitCode = -1;  // -1 when the program could not be run or was killed
    std::string output; // standard output and error together
  };
  // Runs a client tool (pactl, paplay, ...) against this daemon and waits for it.
  Result Run(const std::vector<std::string>& argv) const;

private:
  bool MakeFolder(std::string& error);
  std::vector<std::string> Environment() const;

  std::string folder_;
  pid_t pid_ = -1;
};
