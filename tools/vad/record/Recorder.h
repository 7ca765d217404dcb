// The reference recorder: publishes an endpoint, registers it with the helper, and writes every
// "AUDIO_DATA" that a driver sends to it into a WAV file, logging every "VOLUME_CHANGED".
//
// Who may connect: the endpoint is handed out by the helper to the audio server only, and the
// recorder checks again on its own side. A peer is kept only when the kernel says it runs as
// root, as the recorder's own user (who could trace the recorder anyway), or as the audio
// server's user; anyone else is refused unread, with one log line. The entry of a driver
// whose connection has ended is let go at once.
//
// Threads: the transport delivers each connection's messages on its own queue, so messages of
// two drivers (or of a driver's old and new connection) may arrive at once; the writer and the
// counters are guarded by `mutex_`. Log lines go through one locked writer as well.
#pragma once

#include "lib/xpc/LXPCClient.h"
#include "tools/vad/wav/WavWriter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

class Recorder : public LXPCClientEventNotify {
public:
  struct Stats {
    uint64_t frames = 0, messages = 0, gaps = 0, badMessages = 0;
    double longestGapMs = 0;
    float peak = 0;  // since the last TakePeak
  };

  // Log lines go to `log` (stdout for the command).
  explicit Recorder(FILE* log) : log_(log) {
    bArrayForm = true;
    bEnabled = true;
  }
  ~Recorder() override;

  bool CreateFile(const std::string& path, const WavWriter::Options& options, std::string& error);
  // Publishes the endpoint and sends "NEW_ENDPOINT" to the helper (the send waits in the
  // transport while the helper is not up). False when no endpoint can be made.
  bool Register(std::string& error);
  // Ends the client (no callback runs after it) and finalises the file.
  bool Finish(std::string& error);

  bool Registered() const { return registered_.load(); }
  // True once the helper answered that this user may not register an endpoint.
  bool Refused() const { return refused_.load(); }
  // The audio server's user, besides root and the recorder's own; none by default.
  void AdmitAudioServerUser(std::optional<uid_t> uid) { audioServerUser_ = uid; }
  uint64_t RefusedPeers() const { return refusedPeers_.load(); }
  // True once a driver has connected to the endpoint.
  bool DeviceConnected();
  Stats GetStats();
  float TakePeak();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  static constexpr const char* kPeerName = "DriverConnection";
  static constexpr unsigned long kPeerIndex = 1;

  void EvConnectionError(long connection, LXPCErrorType type) override;
  void EvMessageSent(long) override {}
  void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) override;
  void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) override;

private:
  void Received(const LXPCData* values, unsigned long count);
  void SendNewEndpoint();
  bool AdmitPeer(xpc_connection_t peer);  // on the endpoint listener's queue

  FILE* log_;
  std::mutex logMutex_;
  int clientID_ = 0;
  LXPCClient* client_ = nullptr;  // the client of clientID_; its callbacks end before it does
  xpc_endpoint_t endpoint_ = nullptr;
  std::atomic<bool> registered_{false};
  std::atomic<bool> refused_{false};
  std::optional<uid_t> audioServerUser_;  // set before Register
  std::atomic<uint64_t> refusedPeers_{0};

  std::mutex mutex_;  // writer_, stats_, lastArrival_, lastMessageFrames_, writeError_
  WavWriter writer_;
  Stats stats_;
  std::chrono::steady_clock::time_point lastArrival_{};
  uint64_t lastMessageFrames_ = 0;
  std::string writeError_;
};
