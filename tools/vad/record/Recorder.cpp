#include "tools/vad/record/Recorder.h"

#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <unistd.h>
#include <vector>

Recorder::~Recorder() {
  std::string ignored;
  Finish(ignored);
}

bool Recorder::CreateFile(const std::string& path, const WavWriter::Options& options, std::string& error) {
  std::lock_guard lock(mutex_);
  return writer_.Create(path, options, error);
}

bool Recorder::Register(std::string& error) {
  clientID_ = LXPCClientManager::Create(this);
  client_ = LXPCClientManager::GetClient(clientID_);
  if (clientID_ == 0 || client_ == nullptr) {
    error = "cannot create the recorder's XPC client";
    return false;
  }
  LXPCClientManager::AddKeys(clientID_, arVADHelperTxKeys, false);
  LXPCClientManager::AddKeys(clientID_, arVADHelperRxKeys, true);
  endpoint_ = client_->CreateEndPoint(
      kPeerName, kPeerIndex, [this](xpc_connection_t peer) { return AdmitPeer(peer); });
  if (endpoint_ == nullptr) {
    error = "cannot publish the recorder's endpoint";
    return false;
  }
  if (!LXPCClientManager::Connect(clientID_, kVADHelperServiceName, kVADHelperConnectionIndex, true)) {
    error = std::string("cannot make a connection to the helper's service ") + kVADHelperServiceName;
    return false;
  }
  SendNewEndpoint();
  return true;
}

bool Recorder::Finish(std::string& error) {
  if (clientID_ != 0) {
    LXPCClientManager::Destroy(clientID_);
    clientID_ = 0;
    client_ = nullptr;
  }
  if (endpoint_ != nullptr) {
    xpc_release(endpoint_);
    endpoint_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  if (!writeError_.empty()) {
    error = writeError_;
    writer_.Close(error);
    return false;
  }
  return writer_.Close(error);
}

bool Recorder::DeviceConnected() {
  return clientID_ != 0 && LXPCClientManager::IsConnectionValid(clientID_, kPeerName, kPeerIndex);
}

Recorder::Stats Recorder::GetStats() {
  std::lock_guard lock(mutex_);
  return stats_;
}

float Recorder::TakePeak() {
  std::lock_guard lock(mutex_);
  const float peak = stats_.peak;
  stats_.peak = 0;
  return peak;
}

void Recorder::Log(const char* format, ...) {
  std::lock_guard lock(logMutex_);
  // On a terminal the line replaces the status line being shown; the next status redraws it.
  if (isatty(fileno(log_)) == 1) std::fputs("\r\033[K", log_);
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  std::fflush(log_);
}

bool Recorder::AdmitPeer(xpc_connection_t peer) {
  const uid_t uid = xpc_connection_get_euid(peer);
  if (uid == 0 || uid == geteuid() || (audioServerUser_ && uid == *audioServerUser_)) return true;
  // One line for the first refusal and one per thousand after it, so that a flood cannot
  // flood the log as well.
  const uint64_t refused = refusedPeers_.fetch_add(1);
  if (refused % 1000 == 0) {
    Log("refused a connection to the endpoint from pid %d, uid %u: not the audio server's user (%llu refused)",
        static_cast<int>(xpc_connection_get_pid(peer)), static_cast<unsigned>(uid),
        static_cast<unsigned long long>(refused + 1));
  }
  return false;
}

void Recorder::EvConnectionError(long connection, LXPCErrorType type) {
  // A driver whose connection has ended is let go: it holds a descriptor, and every driver
  // that connects adds an entry.
  if (type == LXPCErrorConnectionInvalid && client_ != nullptr) client_->DisconnectConnection(kPeerName, kPeerIndex, connection);
  // A driver's connection ends with its host, and the driver's next instance connects afresh.
  // The helper's connection is interrupted when the helper goes away: its next instance holds
  // no endpoint, so the recorder registers again (the message waits in the transport until the
  // helper is back). The endpoint outlives every callback: Finish() ends the client first.
  if (type != LXPCErrorConnectionInterrupted || endpoint_ == nullptr) return;
  registered_ = false;
  Log("the helper went away; registering again");
  SendNewEndpoint();
}

void Recorder::SendNewEndpoint() {
  LList<LXPCDataListable> values;
  values.AddHead(LVADNewValue(LVADNewEndpoint(endpoint_)));
  LXPCClientManager::SendMessage(clientID_, kVADHelperServiceName, kVADHelperConnectionIndex, values, true);
}

void Recorder::EvMessageReceived(long, long, const LXPCData* values, unsigned long count) { Received(values, count); }

void Recorder::EvReplyReceived(long, const LXPCData* values, unsigned long count) {
  if (const LXPCData* reply = LVADFindValue(values, count, kVADKeyNewEndpointReply)) {
    if (!LVADBoolValue(*reply)) {
      if (!refused_.exchange(true)) Log("the helper refused the endpoint: this user may not record the system's audio");
    } else if (!registered_.exchange(true)) {
      Log("registered with the helper");
    }
  }
}

void Recorder::Received(const LXPCData* values, unsigned long count) {
  if (const LXPCData* volume = LVADFindValue(values, count, kVADKeyVolumeChanged)) {
    Log("volume changed: %.6g", volume->dValue);
  }
  const LXPCData* audio = LVADFindValue(values, count, kVADKeyAudioData);
  if (audio == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (audio->nSize % 8 != 0 || LVADDataBytes(*audio) == nullptr) {
    ++stats_.badMessages;
    return;
  }
  const uint64_t frames = audio->nSize / 8;
  // The message's bytes may sit at any alignment inside the received record.
  std::vector<float> samples(frames * 2);
  std::memcpy(samples.data(), LVADDataBytes(*audio), audio->nSize);
  float peak = stats_.peak;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  stats_.peak = peak;
  if (stats_.messages > 0 && lastMessageFrames_ > 0 && writer_.IsOpen()) {
    // A pause of several periods in a running stream is a gap in the recording.
    const double gapMs = std::chrono::duration<double, std::milli>(now - lastArrival_).count();
    if (gapMs > 100.0) {
      ++stats_.gaps;
      stats_.longestGapMs = std::max(stats_.longestGapMs, gapMs);
    }
  }
  lastArrival_ = now;
  lastMessageFrames_ = frames;
  ++stats_.messages;
  stats_.frames += frames;
  if (writeError_.empty() && !writer_.Append(samples.data(), frames, writeError_)) Log("%s", writeError_.c_str());
}
