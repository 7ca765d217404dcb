#include "driver/LVADPluginXPCClient.h"

#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <dispatch/dispatch.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace {

// Index of the helper connection and of the recorder connection on the driver's client.
constexpr unsigned long kHelperIndex = 0;
constexpr unsigned long kRecorderIndex = 1;
constexpr std::chrono::milliseconds kLVADRequestSpacing{200};

// Counts a send in flight on the published recorder connection for as long as it lives, so
// that RetireAudioConnectionLocked waits for it before it lets the connection go.
class LVADSenderInFlight {
public:
  explicit LVADSenderInFlight(std::atomic<uint32_t>& count) : nCount(count) {
    nCount.fetch_add(1, std::memory_order_seq_cst);
  }
  ~LVADSenderInFlight() { nCount.fetch_sub(1, std::memory_order_seq_cst); }
  LVADSenderInFlight(const LVADSenderInFlight&) = delete;
  LVADSenderInFlight& operator=(const LVADSenderInFlight&) = delete;

private:
  std::atomic<uint32_t>& nCount;
};

}  // namespace

LVADPluginXPCClient::LVADPluginXPCClient() {
  bArrayForm = true;
  bEnabled = true;
}

LVADPluginXPCClient::~LVADPluginXPCClient() = default;

LVADPluginXPCClient* LVADPluginXPCClient::GetInstance() {
  static LVADPluginXPCClient* instance = new LVADPluginXPCClient;
  return instance;
}

// Each call registers a new client; the one before stays registered but is no longer used.
void LVADPluginXPCClient::Connect() {
  std::lock_guard<std::mutex> lock(mtxLink);
  RetireAudioConnectionLocked();
  const int id = LXPCClientManager::Create(this);
  nClientID.store(id, std::memory_order_release);
  pClient = LXPCClientManager::GetClient(id);
  if (pClient == nullptr) return;
  if (!pClient->Connect(kVADHelperConnectionName, kHelperIndex, true)) return;
  pClient->AddKeys(arVADHelperTxKeys, false);
  pClient->AddKeys(arVADHelperRxKeys, true);
  RequestEndpointLocked();
}

void LVADPluginXPCClient::ConnectToApp() {
  std::lock_guard<std::mutex> lock(mtxLink);
  if (pClient == nullptr) return;
  if (pEndpoint == nullptr) {
    RequestEndpointLocked();
    return;
  }
  // The I/O thread lets go of the old connection before it is torn down.
  RetireAudioConnectionLocked();
  pClient->Disconnect(kVADEndPointConnectionName, kRecorderIndex);
  if (pClient->ConnectEndPoint(kVADEndPointConnectionName, kRecorderIndex, pEndpoint)) {
    // The connection's room is made while nothing is queued on it yet (the transport takes on
    // room only then, and the first message waits while the socket is being opened). The rate
    // goes next: the I/O thread sends nothing on the connection before it is published.
    xpc_connection_t connection = PrepareAudioConnectionLocked(*pClient);
    SendSampleRateLocked();
    if (connection != nullptr) PublishAudioConnectionLocked(connection);
  }
}

void LVADPluginXPCClient::SetSampleRate(double rate) {
  std::lock_guard<std::mutex> lock(mtxLink);
  if (rate == fSampleRate) return;
  fSampleRate = rate;
  if (bAppConnected.load(std::memory_order_acquire)) SendSampleRateLocked();
}

void LVADPluginXPCClient::SendSampleRateLocked() {
  if (pClient == nullptr || fSampleRate <= 0) return;
  const LXPCData value = LVADSampleRate(fSampleRate);
  pClient->SendMessage(kVADEndPointConnectionName, kRecorderIndex, &value, 1, false);
}

bool LVADPluginXPCClient::IsAppConnected() { return bAppConnected.load(std::memory_order_acquire); }

// Sent through the registry, under its mutex: a deferred request may run while the process
// exits and its clients are deleted.
void LVADPluginXPCClient::RequestEndpointLocked() {
  tLastRequest = std::chrono::steady_clock::now();
  const LXPCData request = LVADRequestEndpoint();
  LXPCClientManager::SendMessage(nClientID.load(std::memory_order_acquire), kVADHelperConnectionName, kHelperIndex,
                                 &request, 1, true);
}

// The I/O thread sends on its own reference to the recorder connection, never through the
// client's connection list; this takes that reference.
xpc_connection_t LVADPluginXPCClient::PrepareAudioConnectionLocked(LXPCClient& client) {
  xpc_connection_t connection = client.CopyConnection(kVADEndPointConnectionName, kRecorderIndex);
  if (connection == nullptr) return nullptr;
  // The backlog the I/O thread may queue, made here: else a recorder's first stall would have
  // the I/O thread touch fresh memory, page by page, each fault costing up to a tenth of a
  // millisecond on a virtual machine. Room for one more record past the cap (the cap is
  // checked before a send), for the ring's unused end, and for records of 128 bytes and more.
  xpc_connection_reserve_outgoing(connection, 2 * kLVADMaxRecorderBacklogBytes, kLVADMaxRecorderBacklogBytes / 128);
  xpc_connection_set_send_buffer(connection, kLVADRecorderSocketBufferBytes);
  return connection;
}

void LVADPluginXPCClient::PublishAudioConnectionLocked(xpc_connection_t connection) {
  pAudioConnection.store(connection, std::memory_order_seq_cst);
  bAppConnected.store(true, std::memory_order_release);
}

// Unpublishes the recorder connection and waits for sends in flight on it, which are short
// (a non-blocking send, never a wait for the peer), before dropping the link's reference.
void LVADPluginXPCClient::RetireAudioConnectionLocked() {
  bAppConnected.store(false, std::memory_order_release);
  xpc_connection_t old = pAudioConnection.exchange(nullptr, std::memory_order_seq_cst);
  if (old == nullptr) return;
  while (nSendersInFlight.load(std::memory_order_seq_cst) != 0) sched_yield();
  nRetiredDrops += xpc_connection_get_dropped_count(old);
  xpc_release(old);
}

void LVADPluginXPCClient::SendAudioData(void* data, int byteCount) {
  if (data == nullptr) return;
  // A negative count cannot be a length; sign-extended it would read far past the buffer.
  if (byteCount < 0) {
    nNotSent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const LVADSenderInFlight inFlight(nSendersInFlight);
  xpc_connection_t connection = pAudioConnection.load(std::memory_order_seq_cst);
  if (connection == nullptr) {
    nNotSent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t backlogCap =
      std::min(kLVADMaxRecorderBacklogBytes, kLVADMaxRecorderBacklogPeriods * std::max<size_t>(1, byteCount));
  if (xpc_connection_get_queued_bytes(connection) >= backlogCap) {
    nDroppedBacklogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The record the XPC layer makes of a data value under the protocol's "AUDIO_DATA" key, sent
  // from the buffer itself: the transport copies the bytes only if they must wait for the
  // recorder, and before the call returns; the buffer is the caller's again.
  xpc_connection_send_data_message(connection, kVADKeyAudioData, data, static_cast<size_t>(byteCount));
  nHandedOn.fetch_add(1, std::memory_order_relaxed);
}

void LVADPluginXPCClient::SendVolumeChanged(double volume) {
  LXPCClient* client = LXPCClientManager::GetClient(nClientID.load(std::memory_order_acquire));
  if (client == nullptr) return;
  const LXPCData value = LVADVolumeChanged(volume);
  client->SendMessage(kVADEndPointConnectionName, kRecorderIndex, &value, 1, false);
}

LVADAudioSendCounts LVADPluginXPCClient::GetAudioSendCounts() {
  std::lock_guard<std::mutex> lock(mtxLink);
  LVADAudioSendCounts counts;
  counts.nHandedOn = nHandedOn.load(std::memory_order_relaxed);
  counts.nNotSent = nNotSent.load(std::memory_order_relaxed);
  counts.nDroppedBacklogged = nDroppedBacklogged.load(std::memory_order_relaxed);
  counts.nDroppedByTransport = nRetiredDrops;
  if (xpc_connection_t current = pAudioConnection.load(std::memory_order_seq_cst)) {
    counts.nDroppedByTransport += xpc_connection_get_dropped_count(current);
    counts.nQueuedBytes = xpc_connection_get_queued_bytes(current);
  }
  return counts;
}

// A recorder that went away is replaced when the helper pushes the endpoint of its next
// instance. A helper that went away interrupts its connection: its next instance knows neither
// this driver nor the endpoint, so the driver asks again (the request waits in the transport
// until the helper is back). Asking is spaced, so that a helper that keeps refusing this
// process cannot turn it into a tight loop.
void LVADPluginXPCClient::EvConnectionError(long, LXPCErrorType type) {
  if (type == LXPCErrorConnectionInterrupted) AskHelperAgain();
}

void LVADPluginXPCClient::AskHelperAgain() {
  std::lock_guard<std::mutex> lock(mtxLink);
  if (nClientID.load(std::memory_order_acquire) == 0 || bRequestScheduled) return;
  const auto wait = tLastRequest + kLVADRequestSpacing - std::chrono::steady_clock::now();
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    RequestEndpointLocked();
    return;
  }
  bRequestScheduled = true;
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  // The instance lives as long as the process.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay), dispatch_get_global_queue(0, 0), [this] {
    {
      std::lock_guard<std::mutex> relock(mtxLink);
      bRequestScheduled = false;
    }
    AskHelperAgain();
  });
}
void LVADPluginXPCClient::EvMessageSent(long) {}

void LVADPluginXPCClient::EvMessageReceived(long, long, const LXPCData* values, unsigned long count) {
  HandleEndpointValues(values, count);
}

void LVADPluginXPCClient::EvReplyReceived(long, const LXPCData* values, unsigned long count) {
  HandleEndpointValues(values, count);
}

// The same for the reply to "REQUEST_ENDPOINT" and for a later push of the helper. Every other
// key, the recording start and stop included, is ignored: audio flows whenever linked.
void LVADPluginXPCClient::HandleEndpointValues(const LXPCData* values, unsigned long count) {
  if (values == nullptr) return;
  for (unsigned long i = 0; i < count; ++i) {
    const LXPCData& value = values[i];
    if (value.eType != LXPCDataTypeObject || std::strcmp(value.szName, kVADKeySendEndpoint) != 0) continue;
    // The received object is borrowed from the message: the link takes its own reference.
    xpc_object_t endpoint = LVADObjectValue(value);
    {
      std::lock_guard<std::mutex> lock(mtxLink);
      if (endpoint != nullptr) xpc_retain(endpoint);
      if (pEndpoint != nullptr) xpc_release(pEndpoint);
      pEndpoint = endpoint;
    }
    if (endpoint != nullptr) ConnectToApp();
  }
}

void LVADPluginConnectToXPCService() { LVADPluginXPCClient::GetInstance()->Connect(); }
void LVADPluginConnectToApp() { LVADPluginXPCClient::GetInstance()->ConnectToApp(); }
bool LVADServerIsConnectionValid() { return LVADPluginXPCClient::GetInstance()->IsAppConnected(); }
void LVADSendAudioData(void* data, int byteCount) {
  LVADPluginXPCClient::GetInstance()->SendAudioData(data, byteCount);
}
void LVADSendVolumeChanged(double volume) { LVADPluginXPCClient::GetInstance()->SendVolumeChanged(volume); }
