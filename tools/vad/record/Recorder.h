// The reference recorder: publishes an endpoint, registers it with the helper, and writes every
// "AUDIO_DATA" that a driver sends to it into a Recording, at the rate each driver connection
// announces with "SAMPLE_RATE" (a buffer that comes before its connection's rate is set aside
// and counted, never written at a guessed rate). Every "VOLUME_CHANGED" is logged.
//
// Who may connect: the endpoint is handed out by the helper to the audio server only, and the
// recorder checks again on its own side. A peer is kept only when the kernel says it runs as
// root, as the recorder's own user (who could trace the recorder anyway), or as the audio
// server's user; anyone else is refused unread, with one log line. The entry of a driver
// whose connection has ended is let go at once.
//
// How a link ends tells what happened: when the driver's process is gone the audio server went
// away (the recording waits for it, and the silence is a gap); when the process lives on and no
// new connection follows within kTakeoverGrace, another recorder has taken the device.
//
// Gaps are measured against the wall clock: no audio for longer than kGapThreshold while the
// recording runs is a gap, whether it ends with the next buffer or with the recording.
//
// Threads: the transport delivers each connection's messages on its own queue, so messages of
// two drivers (or of a driver's old and new connection) may arrive at once; the recording and
// the counters are guarded by `mutex_`, the link's record by `linkMutex_`. Log lines go to
// standard error through one locked writer. A buffer is copied from where the transport
// received it into the recording's batch (see WriteBatch.h), with no allocation (and no other
// copy unless it arrives at an address that is no float's). The main loop sleeps until its
// next deadline (see the *Due calls) or until WakeFd() turns readable: the recorder wakes it at
// the events it acts on (a peer admitted or gone, a rate, the first audio after a silence, a
// reply of the helper, a write error), never per buffer.
#pragma once

#include "lib/xpc/LXPCClient.h"
#include "tools/vad/record/Recording.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Silence longer than this (several periods) while recording is a gap.
inline constexpr std::chrono::milliseconds kGapThreshold{150};
// How long an ended link may wait for its driver's next connection before the device counts
// as taken by another recorder.
inline constexpr std::chrono::milliseconds kTakeoverGrace{300};

class Recorder : public LXPCClientEventNotify {
public:
  using Clock = std::chrono::steady_clock;

  struct Stats {
    uint64_t frames = 0, messages = 0, badMessages = 0, withoutRate = 0;
    uint64_t copiedToAlign = 0;      // buffers received at an address that is no float's
    std::vector<double> gapSeconds;  // closed gaps, in order
    float peak = 0;                  // since the last TakePeak
  };
  enum class LinkLoss { kNone, kTakenOver, kServerGone };

  explicit Recorder(FILE* log);
  ~Recorder() override;

  bool OpenRecording(const RecordingOptions& options, std::string& error);
  // Publishes the endpoint and sends "NEW_ENDPOINT" to the helper (the send waits in the
  // transport while the helper is not up). False when no endpoint can be made.
  bool Register(std::string& error);
  // Ends the client (no callback runs after it); an open gap is closed at `now`.
  void Stop(Clock::time_point now);
  // Finishes the file; false with the cause on a write error.
  bool FinishFile(std::string& error);
  // Brings the file's header up to date (from the main loop, after a pause in the audio).
  void RefreshHeader();
  // When the main loop looks for a pause that leaves the header behind what was written:
  // `after` the last buffer, while audio flows or the header is behind; none otherwise.
  std::optional<Clock::time_point> HeaderRefreshDue(Clock::duration after);
  // When CheckLink can tell what the end of the last link came to; none while no link ended.
  std::optional<Clock::time_point> LinkCheckDue();
  // The time of the last buffer, once audio has started.
  std::optional<Clock::time_point> LastArrival();
  // Readable after an event the main loop acts on; ClearWake empties it.
  int WakeFd() const { return wakeFd_; }
  void ClearWake();
  // Removes a named file that holds no audio.
  void DiscardFile();

  bool Registered() const { return registered_.load(); }
  bool Refused() const { return refused_.load(); }
  void AdmitAudioServerUser(std::optional<uid_t> uid) { audioServerUser_ = uid; }
  uint64_t RefusedPeers() const { return refusedPeers_.load(); }
  bool DeviceConnected();
  bool HasRate();
  // Silence since the last buffer, once audio has started; zero otherwise.
  Clock::duration Silence(Clock::time_point now);
  // What the end of the last link came to, once it is clear; each loss is told once.
  LinkLoss CheckLink(Clock::time_point now);
  // The first write error, if any.
  std::string WriteError();
  Stats GetStats();
  float TakePeak();
  uint32_t FileRate();
  uint64_t FileFrames();
  uint64_t ClippedSamples();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Shows `line` as the status line of a terminal (redrawn in place), else nothing.
  void Status(const std::string& line);

  static constexpr const char* kPeerName = "DriverConnection";
  static constexpr unsigned long kPeerIndex = 1;

  void EvConnectionError(long connection, LXPCErrorType type) override;
  void EvMessageSent(long) override {}
  void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) override;
  void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) override;

private:
  void Received(long connection, const LXPCData* values, unsigned long count);
  void SendNewEndpoint();
  bool AdmitPeer(xpc_connection_t peer);  // on the endpoint listener's queue
  void CloseGapLocked(Clock::time_point now, double audioSeconds);
  void Wake();

  FILE* log_;
  int wakeFd_ = -1;  // an eventfd
  std::mutex logMutex_;
  bool statusShown_ = false;  // logMutex_
  int clientID_ = 0;
  LXPCClient* client_ = nullptr;  // the client of clientID_; its callbacks end before it does
  xpc_endpoint_t endpoint_ = nullptr;
  std::atomic<bool> registered_{false};
  std::atomic<bool> refused_{false};
  std::optional<uid_t> audioServerUser_;  // set before Register
  std::atomic<uint64_t> refusedPeers_{0};

  // The drivers admitted, by connection, with a pidfd each (to tell a driver's end from its
  // process's end), and the last link that ended.
  struct Link {
    pid_t pid = 0;
    int pidfd = -1;
  };
  std::mutex linkMutex_;
  std::map<long, Link> links_;
  std::optional<Link> ended_;
  Clock::time_point endedAt_{};

  std::mutex mutex_;  // everything below
  Recording recording_;
  std::map<long, double> rates_;  // per driver connection, as announced
  Stats stats_;
  bool audioStarted_ = false;
  Clock::time_point lastArrival_{};
  std::string writeError_;
  std::vector<float> aligned_;  // a buffer received at an odd address, copied to be read as floats
};
