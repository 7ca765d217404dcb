// A PulseAudio-compatible sound server of its own for tests and measurements: headless, in a
// private folder (its runtime, state and configuration all live there), reachable only through
// its own socket, with one null sink as the default output, and never autospawned.
//
// Two kinds: PulseAudio itself, loading the native protocol and the null sink and nothing of
// the system's configuration; or PipeWire with its session manager (WirePlumber) and its
// PulseAudio service (pipewire-pulse), on a private D-Bus session bus, with the null sink made
// through the PulseAudio service once it is up. Either is reached at the same socket path.
//
// The server can be killed and started again on the same socket, to play a server that goes
// away and comes back. The client tools (pactl, paplay, pw-play) run with the same private
// environment.
//
// One thread at a time. The folder is removed with the object.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum class SoundServerKind { PulseAudio, PipeWire };

// "PulseAudio" or "PipeWire", for test names and messages.
const char* SoundServerName(SoundServerKind kind);

class PrivatePulseServer {
public:
  explicit PrivatePulseServer(SoundServerKind kind = SoundServerKind::PulseAudio) : kind_(kind) {}
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;
  ~PrivatePulseServer();

  // Empty when the server's programs and the client tools (pactl, paplay; pw-play for
  // PipeWire) are on PATH; otherwise which one is missing.
  static std::string MissingTools(SoundServerKind kind = SoundServerKind::PulseAudio);
  SoundServerKind Kind() const { return kind_; }

  // Starts the server and waits until it accepts connections and has its null sink. False with the reason (and the
  // end of the daemon's log) when it does not come up within `timeoutSeconds`.
  bool Start(std::string& error, double timeoutSeconds = 10);
  // SIGKILL, as a crash would; the socket file stays behind as it would then.
  void Kill();
  // SIGTERM and wait.
  void Stop();
  bool Running() const { return !pids_.empty(); }

  // The libpulse server string of the daemon's socket.
  std::string Address() const;
  const std::string& Folder() const { return folder_; }
  std::string Log() const;

  struct Result {
    int exitCode = -1;   // -1 when the program could not be run or was killed
    std::string output;  // standard output and error together
  };
  // Runs a client tool (pactl, paplay, ...) against this daemon and waits for it.
  Result Run(const std::vector<std::string>& argv) const;

private:
  bool MakeFolder(std::string& error);
  std::vector<std::string> Environment() const;
  // Starts one program of the server with its output in the log; false with the reason.
  bool Spawn(const std::vector<std::string>& args, std::string& error);
  bool WaitForSocket(const std::string& path, double timeoutSeconds, std::string& error);

  SoundServerKind kind_;
  std::string folder_;
  std::vector<pid_t> pids_;  // the server's programs in start order
};
