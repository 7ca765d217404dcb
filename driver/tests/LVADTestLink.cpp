// A recording stand-in of the recorder link, linked into the core tests in place of the real
// one: it connects nowhere and records each call the driver makes, with whether the calling
// thread held the driver's state lock.
#include "driver/LVADDriverState.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/tests/LVADTestLink.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace {

// Guards the counts and lists below, but not gAppConnected, which is atomic. Nothing here clears
// them, so they cover the whole life of the process.
std::mutex gMutex;
std::atomic<bool> gAppConnected{false};
int gConnects = 0;
int gConnectToApps = 0;
std::vector<LVADTestLink::AudioSend> gSends;
std::vector<LVADTestLink::VolumeReport> gReports;
std::vector<LVADTestLink::RateReport> gRates;

// The state lock is plain: trying it from the thread that holds it fails.
bool StateLockHeldByCaller() {
  // Any failure of the try counts as held. On success the lock is given back at once, so the probe
  // never waits and leaves it as it was.
  if (pthread_mutex_trylock(&gLVADState.mtxState) != 0) return true;
  pthread_mutex_unlock(&gLVADState.mtxState);
  return false;
}

}  // namespace

LVADPluginXPCClient::LVADPluginXPCClient() = default;
LVADPluginXPCClient::~LVADPluginXPCClient() = default;

LVADPluginXPCClient* LVADPluginXPCClient::GetInstance() {
  static LVADPluginXPCClient* instance = new LVADPluginXPCClient;
  return instance;
}

void LVADPluginXPCClient::Connect() {
  std::lock_guard lock(gMutex);
  ++gConnects;
}

void LVADPluginXPCClient::ConnectToApp() {
  std::lock_guard lock(gMutex);
  ++gConnectToApps;
}

// Answers from the flag that SetAppConnected sets, false until then, whatever ConnectToApp was
// asked to do.
bool LVADPluginXPCClient::IsAppConnected() { return gAppConnected.load(); }

void LVADPluginXPCClient::SendAudioData(void* data, int byteCount) {
  // Probed before gMutex is taken: the driver may come in holding the state lock, so taking it
  // under gMutex would nest the two locks in the opposite order.
  const bool held = StateLockHeldByCaller();
  std::lock_guard lock(gMutex);
  // Keeps the pointer, not the bytes, so a test can compare the address but should not count on
  // the buffer's content later.
  gSends.push_back({data, byteCount, held});
}

void LVADPluginXPCClient::SendVolumeChanged(double volume) {
  const bool held = StateLockHeldByCaller();
  std::lock_guard lock(gMutex);
  gReports.push_back({volume, held});
}

void LVADPluginXPCClient::SetSampleRate(double rate) {
  const bool held = StateLockHeldByCaller();
  std::lock_guard lock(gMutex);
  gRates.push_back({rate, held});
}

// Nothing is connected, so there is no event to act on.
void LVADPluginXPCClient::EvConnectionError(long, LXPCErrorType) {}
void LVADPluginXPCClient::EvMessageSent(long) {}
void LVADPluginXPCClient::EvMessageReceived(long, long, const LXPCData*, unsigned long) {}
void LVADPluginXPCClient::EvReplyReceived(long, const LXPCData*, unsigned long) {}

void LVADPluginConnectToXPCService() { LVADPluginXPCClient::GetInstance()->Connect(); }
void LVADPluginConnectToApp() { LVADPluginXPCClient::GetInstance()->ConnectToApp(); }
bool LVADServerIsConnectionValid() { return LVADPluginXPCClient::GetInstance()->IsAppConnected(); }
void LVADSendAudioData(void* data, int byteCount) {
  LVADPluginXPCClient::GetInstance()->SendAudioData(data, byteCount);
}
void LVADSendVolumeChanged(double volume) { LVADPluginXPCClient::GetInstance()->SendVolumeChanged(volume); }

namespace LVADTestLink {

void SetAppConnected(bool connected) { gAppConnected = connected; }

int ConnectCount() {
  std::lock_guard lock(gMutex);
  return gConnects;
}

int ConnectToAppCount() {
  std::lock_guard lock(gMutex);
  return gConnectToApps;
}

std::vector<AudioSend> AudioSends() {
  std::lock_guard lock(gMutex);
  // Returns a copy made under the lock, so a test can walk it while driver threads keep adding.
  return gSends;
}

std::vector<RateReport> RateReports() {
  std::lock_guard lock(gMutex);
  return gRates;
}

std::vector<VolumeReport> VolumeReports() {
  std::lock_guard lock(gMutex);
  return gReports;
}

}  // namespace LVADTestLink
