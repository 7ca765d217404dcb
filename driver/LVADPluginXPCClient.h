// The driver's recorder link: the one event interface of the driver's XPC client. It joins the
// helper, obtains the recorder's endpoint through it, connects to the recorder as
// "EndPointConnection" and sends it the output audio and the volume changes.
//
// One instance per process, made by GetInstance() on first use (the driver's Initialize) and
// never destroyed.
//
// Threads: Connect, ConnectToApp and the endpoint handler run on control threads and on the
// transport's queues; they are serialised by the link's own mutex, which the real-time path
// never takes. SendAudioData runs on the audio server's real-time I/O thread: it sends on the
// recorder connection published by the link (an atomic pointer plus a count of senders in
// flight, so that a replaced connection is released only once no send uses it), takes no lock
// of the driver or of the XPC layer, allocates nothing once the transport's pools are warm, and
// never waits for the recorder or for a connection being set up.
//
// A recorder that stops reading (frozen, or far behind) costs the I/O thread nothing: once the
// transport holds kLVADMaxRecorderBacklogPeriods buffers (or kLVADMaxRecorderBacklogBytes) for
// it, further buffers are dropped and counted here instead of being queued, so memory stays
// flat. The backlog is bounded in time as well as in bytes, the socket's share of it included
// (kLVADRecorderSocketBufferBytes), because a recorder that reads again works through it
// record by record before it gets current audio: so that the newest audio reaches it within
// one period, even at the shortest periods.
#pragma once

#include "lib/xpc/LXPCClient.h"

#include <xpc/xpc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// About 170 ms of audio at 48 kHz, reached at periods of 512 frames and more.
inline constexpr size_t kLVADMaxRecorderBacklogBytes = 64 * 1024;
// Buffers, that is I/O periods of audio, that may wait in the transport's queue; a recorder
// that lags less (about 11 ms at a period of 32 frames, 170 ms at 512) loses nothing.
inline constexpr size_t kLVADMaxRecorderBacklogPeriods = 16;
// What the socket itself may hold for the recorder (SO_SNDBUF, which the kernel doubles): about
// a dozen of the shortest buffers, two of 512 frames.
inline constexpr size_t kLVADRecorderSocketBufferBytes = 8 * 1024;

// What became of the audio buffers handed to the link since it was made.
struct LVADAudioSendCounts {
  uint64_t nHandedOn = 0;            // given to the transport on the recorder connection
  uint64_t nNotSent = 0;             // not sent: no recorder connection then, or no valid length
  uint64_t nDroppedBacklogged = 0;   // not handed on: the recorder had fallen too far behind
  uint64_t nDroppedByTransport = 0;  // of those handed on: dropped because the recorder did not read
  uint64_t nQueuedBytes = 0;         // handed on, waiting in the transport for the recorder now
};

class LVADPluginXPCClient : public LXPCClientEventNotify {
public:
  static LVADPluginXPCClient* GetInstance();

  void Connect();
  void ConnectToApp();
  bool IsAppConnected();
  void SendAudioData(void* data, int byteCount);
  void SendVolumeChanged(double volume);
  // The device's nominal rate, told to the recorder right after each link is made and, on a
  // change, at once. Called at initialisation and by the configuration change that sets the
  // rate, which the audio server performs while I/O is stopped: so "SAMPLE_RATE" reaches the
  // recorder on its connection before the first buffer at the new rate.
  void SetSampleRate(double rate);

  // Buffers handed on, not sent and dropped, counted exactly; for diagnostics and tests.
  LVADAudioSendCounts GetAudioSendCounts();
  // The id of the driver's client in LXPCClientManager; 0 before Connect().
  int GetClientID() const { return nClientID.load(std::memory_order_acquire); }

  void EvConnectionError(long connection, LXPCErrorType type) override;
  void EvMessageSent(long connection) override;
  void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) override;
  void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) override;
  ~LVADPluginXPCClient() override;

private:
  LVADPluginXPCClient();
  void HandleEndpointValues(const LXPCData* values, unsigned long count);
  void RequestEndpointLocked();
  xpc_connection_t PrepareAudioConnectionLocked(LXPCClient& client);
  void PublishAudioConnectionLocked(xpc_connection_t connection);
  void RetireAudioConnectionLocked();
  void SendSampleRateLocked();
  // Asks the helper for the endpoint again after its connection was interrupted, at most once
  // per kLVADRequestSpacing.
  void AskHelperAgain();

  std::atomic<int> nClientID{0};
  std::mutex mtxLink;                                    // control paths only, never the I/O thread
  LXPCClient* pClient = nullptr;                         // mtxLink; the client of nClientID
  xpc_object_t pEndpoint = nullptr;                      // mtxLink; one reference owned
  std::atomic<bool> bAppConnected{false};                // "EndPointConnection" exists on the client
  uint64_t nRetiredDrops = 0;                            // mtxLink; drops of connections no longer in use
  std::chrono::steady_clock::time_point tLastRequest{};  // mtxLink
  bool bRequestScheduled = false;                        // mtxLink; a spaced request is on its way
  double fSampleRate = 0;                                // mtxLink; 0 until the driver has told it

  // The recorder connection the I/O thread sends on, with one reference of the link's own.
  std::atomic<xpc_connection_t> pAudioConnection{nullptr};
  std::atomic<uint32_t> nSendersInFlight{0};
  std::atomic<uint64_t> nHandedOn{0};
  std::atomic<uint64_t> nNotSent{0};
  std::atomic<uint64_t> nDroppedBacklogged{0};
};

// The exported C functions; each forwards to the instance.
extern "C" {
void LVADPluginConnectToXPCService();
void LVADPluginConnectToApp();
bool LVADServerIsConnectionValid();
void LVADSendAudioData(void* data, int byteCount);
void LVADSendVolumeChanged(double volume);
}
