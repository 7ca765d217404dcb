#include "tools/vad/record/Recorder.h"

#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

int OpenPidfd(xpc_connection_t peer) {
  const int fromSocket = xpc_connection_get_pidfd(peer);
  if (fromSocket >= 0) return fcntl(fromSocket, F_DUPFD_CLOEXEC, 3);
  return static_cast<int>(syscall(SYS_pidfd_open, xpc_connection_get_pid(peer), 0));
}

// A pidfd turns readable when its process has ended.
bool ProcessEnded(int pidfd) {
  if (pidfd < 0) return false;
  pollfd fd{pidfd, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

}  // namespace

Recorder::Recorder(FILE* log) : log_(log), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  bArrayForm = true;
  bEnabled = true;
}

Recorder::~Recorder() {
  Stop(Clock::now());
  std::string ignored;
  FinishFile(ignored);
  {
    std::lock_guard lock(linkMutex_);
    for (auto& [connection, link] : links_)
      if (link.pidfd >= 0) close(link.pidfd);
    if (ended_ && ended_->pidfd >= 0) close(ended_->pidfd);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Recorder::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void Recorder::ClearWake() {
  uint64_t count = 0;
  if (wakeFd_ >= 0) (void)!read(wakeFd_, &count, sizeof count);
}

std::optional<Recorder::Clock::time_point> Recorder::HeaderRefreshDue(Clock::duration after) {
  std::lock_guard lock(mutex_);
  if (!audioStarted_) return std::nullopt;
  // While audio flows the deadline stands even when the writer has just brought the header up
  // to date: the next buffer puts it behind again, and the loop may not wake before the pause.
  const Clock::time_point due = lastArrival_ + after;
  if (!recording_.HeaderBehind() && Clock::now() >= due) return std::nullopt;
  return due;
}

std::optional<Recorder::Clock::time_point> Recorder::LinkCheckDue() {
  std::lock_guard lock(linkMutex_);
  if (!ended_) return std::nullopt;
  return endedAt_ + kTakeoverGrace;
}

std::optional<Recorder::Clock::time_point> Recorder::LastArrival() {
  std::lock_guard lock(mutex_);
  if (!audioStarted_) return std::nullopt;
  return lastArrival_;
}

bool Recorder::OpenRecording(const RecordingOptions& options, std::string& error) {
  std::lock_guard lock(mutex_);
  return recording_.Open(options, error);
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
  endpoint_ = client_->CreateEndPoint(kPeerName, kPeerIndex, [this](xpc_connection_t peer) { return AdmitPeer(peer); });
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

void Recorder::Stop(Clock::time_point now) {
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
  if (audioStarted_ && now - lastArrival_ > kGapThreshold) CloseGapLocked(now, 0);
  audioStarted_ = false;
}

bool Recorder::FinishFile(std::string& error) {
  std::lock_guard lock(mutex_);
  std::string closeError;
  const bool closed = recording_.Close(closeError);
  if (!writeError_.empty()) {
    error = writeError_;
    return false;
  }
  if (!closed) error = closeError;
  return closed;
}

void Recorder::RefreshHeader() {
  std::lock_guard lock(mutex_);
  if (writeError_.empty() && !recording_.UpdateHeader(writeError_)) Log("%s", writeError_.c_str());
}

void Recorder::DiscardFile() {
  std::lock_guard lock(mutex_);
  recording_.Discard();
}

bool Recorder::DeviceConnected() {
  return clientID_ != 0 && LXPCClientManager::IsConnectionValid(clientID_, kPeerName, kPeerIndex);
}

bool Recorder::HasRate() {
  std::lock_guard lock(mutex_);
  return recording_.Started();
}

Recorder::Clock::duration Recorder::Silence(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return audioStarted_ ? now - lastArrival_ : Clock::duration::zero();
}

Recorder::LinkLoss Recorder::CheckLink(Clock::time_point now) {
  bool processEnded = false;
  {
    std::lock_guard lock(linkMutex_);
    if (!ended_ || now - endedAt_ < kTakeoverGrace) return LinkLoss::kNone;
    processEnded = ProcessEnded(ended_->pidfd);
    if (ended_->pidfd >= 0) close(ended_->pidfd);
    ended_.reset();
  }
  // A driver that reconnected (a new endpoint pushed, or I/O restarted) is still ours. Asked
  // outside linkMutex_, which the admission filter takes under the transport's locks.
  if (DeviceConnected()) return LinkLoss::kNone;
  return processEnded ? LinkLoss::kServerGone : LinkLoss::kTakenOver;
}

std::string Recorder::WriteError() {
  std::lock_guard lock(mutex_);
  return writeError_;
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

uint32_t Recorder::FileRate() {
  std::lock_guard lock(mutex_);
  return recording_.FileRate();
}

uint64_t Recorder::FileFrames() {
  std::lock_guard lock(mutex_);
  return recording_.FileFrames();
}

uint64_t Recorder::ClippedSamples() {
  std::lock_guard lock(mutex_);
  return recording_.ClippedSamples();
}

void Recorder::Log(const char* format, ...) {
  std::lock_guard lock(logMutex_);
  // On a terminal the line replaces the status line being shown; the next status redraws it.
  if (statusShown_) std::fputs("\r\033[K", log_);
  statusShown_ = false;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  std::fflush(log_);
}

void Recorder::Status(const std::string& line) {
  std::lock_guard lock(logMutex_);
  std::fprintf(log_, "\r%s\033[K", line.c_str());
  std::fflush(log_);
  statusShown_ = true;
}

bool Recorder::AdmitPeer(xpc_connection_t peer) {
  const uid_t uid = xpc_connection_get_euid(peer);
  if (uid == 0 || uid == geteuid() || (audioServerUser_ && uid == *audioServerUser_)) {
    std::lock_guard lock(linkMutex_);
    Link& link = links_[LXPCHandle(peer)];
    if (link.pidfd >= 0) close(link.pidfd);
    link = {xpc_connection_get_pid(peer), OpenPidfd(peer)};
    Wake();
    return true;
  }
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
  if (type == LXPCErrorConnectionInvalid && client_ != nullptr) {
    client_->DisconnectConnection(kPeerName, kPeerIndex, connection);
    {
      std::lock_guard lock(mutex_);
      rates_.erase(connection);
    }
    std::lock_guard lock(linkMutex_);
    auto it = links_.find(connection);
    if (it != links_.end()) {
      if (ended_ && ended_->pidfd >= 0) close(ended_->pidfd);
      ended_ = it->second;
      endedAt_ = Clock::now();
      links_.erase(it);
    }
    Wake();
  }
  // The helper's connection is interrupted when the helper goes away: its next instance holds
  // no endpoint, so the recorder registers again (the message waits in the transport until the
  // helper is back). The endpoint outlives every callback: Stop() ends the client first.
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

void Recorder::EvMessageReceived(long connection, long, const LXPCData* values, unsigned long count) {
  Received(connection, values, count);
}

void Recorder::EvReplyReceived(long, const LXPCData* values, unsigned long count) {
  if (const LXPCData* reply = LVADFindValue(values, count, kVADKeyNewEndpointReply)) {
    Wake();
    if (!LVADBoolValue(*reply)) {
      if (!refused_.exchange(true)) Log("the helper refused the endpoint: this user may not record the system's audio");
    } else if (!registered_.exchange(true)) {
      Log("registered with the helper");
    }
  }
}

void Recorder::CloseGapLocked(Clock::time_point now, double audioSeconds) {
  // The buffer that ends a gap was due a period ago; what it holds is not missing.
  const double seconds = std::chrono::duration<double>(now - lastArrival_).count() - audioSeconds;
  stats_.gapSeconds.push_back(std::max(seconds, 0.0));
}

void Recorder::Received(long connection, const LXPCData* values, unsigned long count) {
  if (const LXPCData* volume = LVADFindValue(values, count, kVADKeyVolumeChanged)) {
    Log("volume changed: %.6g", volume->dValue);
  }
  // The rate comes before the first buffer at it, on the same connection.
  if (const LXPCData* rate = LVADFindValue(values, count, kVADKeySampleRate)) {
    Wake();
    std::lock_guard lock(mutex_);
    const double hz = rate->dValue;
    if (!(hz >= 1000.0 && hz <= 768000.0)) {
      ++stats_.badMessages;
    } else {
      const double before = recording_.InputRate();
      rates_[connection] = hz;
      // Until the first buffer arrives the rate may still change (an audio server that starts
      // its device at one rate and sets another): the file takes the rate of the first audio.
      if (!audioStarted_) {
        Log("the device's rate is %.0f Hz", hz);
      } else if (writeError_.empty() && !recording_.SetInputRate(hz, writeError_)) {
        Log("%s", writeError_.c_str());
      } else if (hz != before) {
        Log("the device's rate is now %.0f Hz, from device frame %llu (file frame %llu)%s", hz,
            static_cast<unsigned long long>(recording_.InputFrames()),
            static_cast<unsigned long long>(recording_.FileFrames()), recording_.Resampling() ? "; resampled" : "");
      }
    }
  }
  const LXPCData* audio = LVADFindValue(values, count, kVADKeyAudioData);
  if (audio == nullptr) return;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (audio->nSize % 8 != 0 || LVADDataBytes(*audio) == nullptr) {
    ++stats_.badMessages;
    return;
  }
  const auto rate = rates_.find(connection);
  if (rate == rates_.end()) {
    // A driver that never told its rate: its audio cannot be placed in time.
    if (stats_.withoutRate++ == 0) Log("audio arrived before the device's rate; set aside until the rate is known");
    return;
  }
  if (rate->second != recording_.InputRate() && writeError_.empty()) {
    const bool first = recording_.InputRate() == 0;
    if (!recording_.SetInputRate(rate->second, writeError_)) {
      Log("%s", writeError_.c_str());
    } else if (first) {
      Log("recording at %u Hz%s", recording_.FileRate(), recording_.Resampling() ? " (resampled)" : "");
    }
  }
  const uint64_t frames = audio->nSize / 8;
  // The bytes are read where the transport received them. A value at an address that is no
  // float's is copied first, to a buffer kept for it (it grows to the largest such value).
  const void* bytes = LVADDataBytes(*audio);
  const float* samples = static_cast<const float*>(bytes);
  if (reinterpret_cast<uintptr_t>(bytes) % alignof(float) != 0) {
    if (aligned_.size() < 2 * frames) aligned_.resize(2 * frames);
    std::memcpy(aligned_.data(), bytes, audio->nSize);
    samples = aligned_.data();
    ++stats_.copiedToAlign;
  }
  float peak = stats_.peak;
  for (uint64_t i = 0; i < 2 * frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
  stats_.peak = peak;
  const bool resumed = !audioStarted_ || now - lastArrival_ > kGapThreshold;
  if (audioStarted_ && now - lastArrival_ > kGapThreshold)
    CloseGapLocked(now, static_cast<double>(frames) / rate->second);
  audioStarted_ = true;
  lastArrival_ = now;
  ++stats_.messages;
  stats_.frames += frames;
  if (writeError_.empty() && !recording_.Append(samples, frames, writeError_)) {
    Log("%s", writeError_.c_str());
    Wake();
  }
  // The main loop's deadlines follow the audio from the first buffer after a silence on.
  if (resumed) Wake();
}
