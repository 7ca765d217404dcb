#include "tools/vad/pulse/PulseSource.h"

#include "tools/vad/pulse/FrameRing.h"
#include "tools/vad/pulse/SinkVolume.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock libpulse times with too

constexpr uint32_t kChannels = 2;
constexpr const char* kClientName = "PelkinES Virtual Audio";
// How long after a volume set of this source the volumes it replaced are taken as the server's
// stale view, and how many replaced volumes are remembered.
constexpr std::chrono::seconds kVolumeSettleTime{1};
constexpr size_t kMaxSupersededVolumes = 8;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The sink's name and description travel inside module arguments, which the server parses
// with its own quoting; anything that could end a quoted value is refused rather than escaped.
// Operations whose result comes through their callback; null when the context refused them,
// which its state callback then reports.
void Release(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

bool IsPlainSinkName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

bool IsPlainDescription(const std::string& text) {
  if (text.empty() || text.size() > 256) return false;
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c < 0x20 || c == '\'' || c == '"' || c == '\\' || c == 0x7f; });
}

}  // namespace

// Everything below runs on the main-loop thread with its lock held unless a comment says
// otherwise: libpulse calls its callbacks that way, and the public methods take the lock
// before touching the context.
struct PulseSource::Impl {
  enum class OpenState { Pending, Ready, Failed };

  explicit Impl(PulseSourceOptions o) : options(std::move(o)) {}

  PulseSourceOptions options;
  double sampleRate = 0;
  uint32_t periodFrames = 0;
  std::chrono::nanoseconds periodDuration{0};
  std::chrono::milliseconds readTimeout{0};

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* retryTimer = nullptr;
  uint32_t moduleIndex = PA_INVALID_INDEX;  // the null sink this source loaded, if any
  uint32_t sinkIndex = PA_INVALID_INDEX;
  std::string monitorName;
  std::string foundServer;          // where libpulse found the default server, once connected
  std::optional<float> lastVolume;  // the sink's volume as last seen, the baseline for changes
  // Volume sets this source sent, counted, and per sink query still unanswered the count when
  // it was sent. The server answers a context's requests in order, so a query sent before the
  // latest set may describe the sink before it: such an answer is not a change of the user's.
  uint64_t volumeSetsSent = 0;
  std::deque<uint64_t> sinkQueriesSetsSent;
  // The volumes this source's sets replaced while the sink has not yet shown the latest one.
  std::vector<float> supersededVolumes;
  Clock::time_point lastVolumeSet{};
  // The volume the device and the sink last agreed on; kept across a loss of the server, so
  // that a sink made anew gets the device's volume back.
  std::optional<float> agreedVolume;
  // Per channel, what undoes the gain the server applied to the monitor (SinkVolume.h), and
  // room to apply it.
  std::array<float, kChannels> undo{1.0f, 1.0f};
  std::vector<float> scratch;
  bool closing = false;
  bool hasStreamed = false;  // the stream ran at least once: losing the server now means reconnecting
  bool away = false;         // the server is gone and the loss has been announced

  // Open and Close wait on these; callbacks set them. Never waited on with the loop lock held.
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  OpenState openState = OpenState::Pending;
  std::string openError;
  bool unloadDone = false;

  // The ring and the figures Read() reports, shared by the main-loop and the I/O threads.
  mutable std::mutex ringMutex;
  std::condition_variable ringChanged;
  std::unique_ptr<FrameRing> ring;
  bool streaming = false;
  bool ringClosed = false;
  PulseSourceStats stats;
  Clock::time_point nextSilentCycle{};

  void Notice(const std::string& line) {
    if (options.onNotice)
      options.onNotice(line);
    else
      std::fprintf(stderr, "vad audio-server: %s\n", line.c_str());
  }

  // The server as the user would name it: as configured, else as libpulse found it.
  std::string ServerLabel() const {
    if (!options.server.empty()) return options.server;
    return foundServer.empty() ? "the default sound server" : "the sound server at " + foundServer;
  }

  // --- open and failure ---------------------------------------------------------------------

  void SetOpenState(OpenState state, const std::string& error = {}) {
    std::lock_guard lock(stateMutex);
    if (openState != OpenState::Pending) return;
    openState = state;
    openError = error;
    stateChanged.notify_all();
  }

  void FailOrReconnect(const std::string& why) {
    if (closing) {
      // The server went while Close waited for it to remove the sink: nothing left to wait for.
      std::lock_guard lock(stateMutex);
      unloadDone = true;
      stateChanged.notify_all();
      return;
    }
    if (!hasStreamed) {
      SetOpenState(OpenState::Failed, why);
      return;
    }
    sinkIndex = PA_INVALID_INDEX;
    if (!away) {
      away = true;
      Notice(why + "; the device plays silence until the server is back; trying again every " +
             std::to_string(options.reconnectInterval.count()) + " ms");
    }
    {
      std::lock_guard lock(ringMutex);
      streaming = false;
      ringChanged.notify_all();
    }
    ScheduleRetry();
  }

  // --- connection ----------------------------------------------------------------------------

  void Connect() {
    DropConnection();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.pelkines.virtualaudio");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), kClientName, props);
    pa_proplist_free(props);
    if (!context) {
      FailOrReconnect("cannot make a sound-server connection");
      return;
    }
    pa_context_set_state_callback(context, &Impl::OnContextState, this);
    pa_context_set_subscribe_callback(context, &Impl::OnSubscription, this);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      FailOrReconnect(ConnectError(pa_context_errno(context)));
  }

  std::string ConnectError(int error) const {
    return "cannot reach " + ServerLabel() + " (" + pa_strerror(error) +
           "): start PulseAudio or PipeWire's PulseAudio service, or name the server with PULSE_SERVER";
  }

  // Detaches and releases the stream and the context. Callbacks are cleared first so that the
  // states they pass through on the way down are not taken for a loss.
  void DropConnection() {
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    sinkIndex = PA_INVALID_INDEX;
    moduleIndex = PA_INVALID_INDEX;
    monitorName.clear();
    lastVolume.reset();
    sinkQueriesSetsSent.clear();
    supersededVolumes.clear();
  }

  void ScheduleRetry() {
    if (closing || retryTimer) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when),
                   static_cast<pa_usec_t>(options.reconnectInterval.count()) * PA_USEC_PER_MSEC);
    // The old connection is released when the timer fires, outside the callbacks that
    // reported its end.
    retryTimer = api->time_new(api, &when, &Impl::OnRetry, this);
  }

  static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    api->time_free(event);
    impl->retryTimer = nullptr;
    if (!impl->closing) impl->Connect();
  }

  static void OnContextState(pa_context* c, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        impl->OnConnected();
        break;
      case PA_CONTEXT_FAILED:
        impl->FailOrReconnect(impl->hasStreamed
                                  ? "lost " + impl->ServerLabel() + " (" + pa_strerror(pa_context_errno(c)) + ")"
                                  : impl->ConnectError(pa_context_errno(c)));
        break;
      case PA_CONTEXT_TERMINATED:
        impl->FailOrReconnect("the connection to " + impl->ServerLabel() + " ended");
        break;
      default:
        break;
    }
  }

  void OnConnected() {
    if (const char* where = pa_context_get_server(context)) foundServer = where;
    Release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
    Release(pa_context_get_sink_info_by_name(context, options.sinkName.c_str(), &Impl::OnExistingSink, this));
  }

  // --- the sink --------------------------------------------------------------------------------

  static void OnExistingSink(pa_context* c, const pa_sink_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context) return;
    if (info) {
      // A sink of that name is there already (a host that did not get to clean up, or a second
      // host): record from it and leave it in place on Close.
      impl->Notice("using the sink \"" + impl->options.sinkName + "\" already present on " + impl->ServerLabel());
      impl->AdoptSink(*info);
      return;
    }
    if (eol != 0 && impl->sinkIndex == PA_INVALID_INDEX) impl->LoadSink();
  }

  void LoadSink() {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%u", static_cast<unsigned>(sampleRate));
    const std::string args = "sink_name=" + options.sinkName + " sink_properties='device.description=\"" +
                             options.sinkDescription + "\"' format=float32le rate=" + rate +
                             " channels=2 channel_map=front-left,front-right norewinds=1";
    Release(pa_context_load_module(context, "module-null-sink", args.c_str(), &Impl::OnSinkLoaded, this));
  }

  static void OnSinkLoaded(pa_context* c, uint32_t index, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context) return;
    if (index == PA_INVALID_INDEX) {
      const std::string why = "the sound server refused to make the sink \"" + impl->options.sinkName +
                              "\" (module-null-sink: " + pa_strerror(pa_context_errno(c)) + ")";
      if (!impl->hasStreamed) {
        impl->SetOpenState(OpenState::Failed, why);
      } else {
        impl->Notice(why);
        pa_context_disconnect(c);  // ends in TERMINATED, which retries
      }
      return;
    }
    impl->moduleIndex = index;
    Release(pa_context_get_sink_info_by_name(c, impl->options.sinkName.c_str(), &Impl::OnNewSink, self));
  }

  static void OnNewSink(pa_context* c, const pa_sink_info* info, int, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context || !info) return;
    impl->AdoptSink(*info);
  }

  void AdoptSink(const pa_sink_info& info) {
    sinkIndex = info.index;
    monitorName = info.monitor_source_name ? info.monitor_source_name : options.sinkName + ".monitor";
    undo = SinkVolumeUndo(info.volume);
    const float scalar = SinkVolumeScalar(info.volume);
    lastVolume = scalar;
    if (agreedVolume && !SameVolume(*agreedVolume, scalar)) {
      // The server came back with a sink of its own volume: the device's stays.
      PushVolume(*agreedVolume);
    } else if (!agreedVolume) {
      // At start the sink's volume is the device's, so that the two read the same.
      agreedVolume = scalar;
      Report(scalar);
    }
    StartStream();
  }

  // --- volume ----------------------------------------------------------------------------------

  static void OnSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context || index != impl->sinkIndex) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    pa_operation* query = pa_context_get_sink_info_by_index(c, index, &Impl::OnSinkChanged, self);
    if (!query) return;
    impl->sinkQueriesSetsSent.push_back(impl->volumeSetsSent);
    Release(query);
  }

  // Called with the sink's description, then once more to end the answer (or once on failure).
  static void OnSinkChanged(pa_context* c, const pa_sink_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context || impl->sinkQueriesSetsSent.empty()) return;
    if (eol != 0) {
      impl->sinkQueriesSetsSent.pop_front();
      return;
    }
    if (!info || info->index != impl->sinkIndex) return;
    // The sink as it was before a set of ours that has come since; that set's own event brings
    // the sink as it is now.
    if (impl->sinkQueriesSetsSent.front() != impl->volumeSetsSent) return;
    impl->undo = SinkVolumeUndo(info->volume);
    const float scalar = SinkVolumeScalar(info->volume);
    // Sink events come for every change of the sink (state, latency, ports), and for the
    // volume this source set itself; only a new volume is passed on.
    if (impl->lastVolume && SameVolume(*impl->lastVolume, scalar)) {
      impl->supersededVolumes.clear();  // the server has taken this source's latest set
      return;
    }
    if (impl->IsSupersededVolume(scalar)) return;
    impl->supersededVolumes.clear();
    impl->lastVolume = impl->agreedVolume = scalar;
    impl->Report(scalar);
  }

  // A server may describe the sink as it was before a set it has already acknowledged
  // (PipeWire's applies a volume after answering), so until the sink shows this source's latest
  // set, the volumes that set replaced are old news, not a user's change.
  bool IsSupersededVolume(float scalar) const {
    if (Clock::now() - lastVolumeSet > kVolumeSettleTime) return false;
    return std::any_of(supersededVolumes.begin(), supersededVolumes.end(),
                       [scalar](float old) { return SameVolume(old, scalar); });
  }

  // Within one step of the server's scale: the same volume once it has been through it.
  static bool SameVolume(float a, float b) { return std::abs(a - b) < 1.5f / PA_VOLUME_NORM; }

  void Report(float scalar) {
    if (onVolumeChanged && *onVolumeChanged) (*onVolumeChanged)(scalar);
  }

  // Sets the sink to the device's volume. The change the server then announces is this one
  // and is not reported back.
  void PushVolume(float scalar) {
    agreedVolume = scalar;
    if (!context || sinkIndex == PA_INVALID_INDEX || pa_context_get_state(context) != PA_CONTEXT_READY) return;
    if (lastVolume && SameVolume(*lastVolume, scalar)) return;
    if (lastVolume) {
      if (supersededVolumes.size() == kMaxSupersededVolumes) supersededVolumes.erase(supersededVolumes.begin());
      supersededVolumes.push_back(*lastVolume);
    }
    lastVolume = scalar;
    lastVolumeSet = Clock::now();
    ++volumeSetsSent;
    const pa_cvolume volume = SinkVolumeForScalar(scalar, kChannels);
    Release(pa_context_set_sink_volume_by_index(context, sinkIndex, &volume, nullptr, nullptr));
  }

  const std::function<void(float)>* onVolumeChanged = nullptr;  // the AudioSource's member

  // --- the stream ----------------------------------------------------------------------------

  void StartStream() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(sampleRate), kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream = pa_stream_new(context, "PelkinES Virtual Device capture", &spec, &map);
    if (!stream) {
      FailOrReconnect(std::string("the sound server refused the capture stream (") +
                      pa_strerror(pa_context_errno(context)) + ")");
      return;
    }
    pa_stream_set_state_callback(stream, &Impl::OnStreamState, this);
    pa_stream_set_read_callback(stream, &Impl::OnReadable, this);
    // One period per fragment, so that each period reaches the host as soon as the sink has
    // rendered it; the server sizes its own buffering to that.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = periodFrames * kChannels * static_cast<uint32_t>(sizeof(float));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitorName.c_str(), &attr, flags) < 0)
      FailOrReconnect(std::string("cannot record from ") + monitorName + " (" + pa_strerror(pa_context_errno(context)) +
                      ")");
  }

  // An idle null sink renders far ahead in long blocks and only takes up the short latency the
  // new stream asks for once the current block has run out, up to two seconds later. A suspend
  // and resume of the sink restarts its clock at once with the new latency. Only a sink this
  // source made is touched.
  void WakeSink() {
    if (moduleIndex == PA_INVALID_INDEX) return;
    Release(pa_context_suspend_sink_by_index(context, sinkIndex, 1, nullptr, nullptr));
    Release(pa_context_suspend_sink_by_index(context, sinkIndex, 0, nullptr, nullptr));
  }

  static void OnStreamState(pa_stream* s, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (s != impl->stream) return;
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        impl->WakeSink();
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: {
        const std::string why = "the capture stream from " + impl->monitorName + " ended (" +
                                pa_strerror(pa_context_errno(impl->context)) + ")";
        if (!impl->hasStreamed) {
          impl->SetOpenState(OpenState::Failed, why);
        } else if (!impl->closing && !impl->away && pa_context_get_state(impl->context) == PA_CONTEXT_READY) {
          // The sink was removed under us or the server dropped the stream: start afresh. A sink
          // of ours that is still there goes first, or the next connection would find it and
          // take it for someone else's. (A stream also fails when its whole connection does; that
          // loss is the context's to report, hence the state check.)
          impl->Notice(why);
          pa_operation* op = nullptr;
          if (impl->moduleIndex != PA_INVALID_INDEX)
            op = pa_context_unload_module(
                impl->context, impl->moduleIndex, [](pa_context* c, int, void*) { pa_context_disconnect(c); }, nullptr);
          if (op)
            pa_operation_unref(op);
          else
            pa_context_disconnect(impl->context);
        }
        break;
      }
      default:
        break;
    }
  }

  // The stream counts as running from its first data, not from READY (see WakeSink): until
  // then Read() keeps to paced silence rather than timing out.
  void OnFirstData() {
    ring->Clear();
    streaming = true;
    if (hasStreamed) ++stats.reconnects;
  }

  void OnStreamRunning() {
    if (away) Notice(ServerLabel() + " is back; recording " + monitorName + " again");
    away = false;
    hasStreamed = true;
    SetOpenState(OpenState::Ready);
  }

  static void OnReadable(pa_stream* s, size_t, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (s != impl->stream) return;
    // The age of the next frame to be read, taken once per wake-up: the ring derives the
    // capture time of every later frame from the rate.
    int64_t captureNs = -1;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) == 0)
      captureNs = NowNs() - (negative ? -1 : 1) * static_cast<int64_t>(latency) * 1000;
    constexpr size_t kFrameBytes = kChannels * sizeof(float);
    const bool undoGain = impl->undo[0] != 1.0f || impl->undo[1] != 1.0f;
    bool first = false;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const uint64_t frames = bytes / kFrameBytes;
      if (data && undoGain) data = impl->UndoGain(static_cast<const float*>(data), frames);
      {
        std::lock_guard lock(impl->ringMutex);
        if (!impl->streaming) {
          impl->OnFirstData();
          first = true;
        }
        impl->stats.framesDropped += impl->ring->Write(static_cast<const float*>(data), frames, captureNs);
        if (!data) impl->stats.holeFrames += frames;  // a hole: the ring writes silence
        impl->ringChanged.notify_all();
      }
      captureNs = -1;
      pa_stream_drop(s);
    }
    if (first) impl->OnStreamRunning();
  }

  // The monitor's samples without the server's gain, in the scratch buffer.
  const float* UndoGain(const float* samples, uint64_t frames) {
    scratch.resize(frames * kChannels);
    for (uint64_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < kChannels; ++c) scratch[f * kChannels + c] = samples[f * kChannels + c] * undo[c];
    return scratch.data();
  }

  // --- reading, on the host's I/O thread (no main-loop lock) -----------------------------------

  bool Read(float* out, uint32_t frames) {
    std::unique_lock lock(ringMutex);
    if (streaming) {
      const auto deadline = Clock::now() + readTimeout;
      ringChanged.wait_until(lock, deadline, [&] { return ring->Available() >= frames || !streaming || ringClosed; });
      int64_t captureNs = -1;
      if (streaming && ring->Read(out, frames, captureNs)) {
        ++stats.periodsRead;
        stats.ringFrames = static_cast<uint32_t>(ring->Available());
        stats.lastLatencyMs = captureNs >= 0 ? static_cast<double>(NowNs() - captureNs) / 1e6 : -1;
        nextSilentCycle = Clock::now() + periodDuration;
        return true;
      }
      if (streaming && !ringClosed) {
        std::memset(out, 0, sizeof(float) * kChannels * frames);
        ++stats.timeouts;
        return false;
      }
    }
    // No server: silence, paced by the host clock so that the device keeps its rate.
    std::memset(out, 0, sizeof(float) * kChannels * frames);
    const auto now = Clock::now();
    if (nextSilentCycle < now - periodDuration) nextSilentCycle = now;
    const auto due = nextSilentCycle;
    nextSilentCycle += periodDuration;
    ringChanged.wait_until(lock, due, [&] { return ringClosed; });
    ++stats.silentPeriods;
    return true;
  }
};

PulseSource::PulseSource(PulseSourceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->onVolumeChanged = &onVolumeChanged;
}

PulseSource::~PulseSource() { Close(); }

bool PulseSource::Open(double sampleRate, uint32_t periodFrames, std::string& error) {
  Impl& s = *impl_;
  if (s.loop) {
    error = "the sound-server source is open already";
    return false;
  }
  if (!(sampleRate >= 1 && sampleRate <= PA_RATE_MAX) ||
      sampleRate != static_cast<double>(static_cast<uint32_t>(sampleRate))) {
    error = "the sound server cannot run the device's rate of " + std::to_string(sampleRate) +
            " Hz: set the device to a whole rate up to " + std::to_string(PA_RATE_MAX) + " Hz";
    return false;
  }
  if (periodFrames == 0) {
    error = "the host's period is empty";
    return false;
  }
  if (!IsPlainSinkName(s.options.sinkName)) {
    error = "the sink name \"" + s.options.sinkName + "\" may hold only letters, digits, '_', '-' and '.'";
    return false;
  }
  if (!IsPlainDescription(s.options.sinkDescription)) {
    error = "the sink description may not be empty or hold quotes, backslashes or control characters";
    return false;
  }
  s.sampleRate = sampleRate;
  s.periodFrames = periodFrames;
  s.periodDuration = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * periodFrames / sampleRate));
  s.readTimeout = s.options.readTimeout.count() > 0
                      ? s.options.readTimeout
                      : std::max(std::chrono::milliseconds(200),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(4 * s.periodDuration));
  s.ring = std::make_unique<FrameRing>(std::max<uint32_t>(s.options.ringPeriods, 2) * periodFrames, sampleRate);
  s.openState = Impl::OpenState::Pending;
  s.closing = s.hasStreamed = s.away = s.ringClosed = s.streaming = false;
  s.stats = {};

  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) {
    error = "cannot start libpulse's main loop";
    return false;
  }
  pa_threaded_mainloop_set_name(s.loop, "vad-pulse");
  if (pa_threaded_mainloop_start(s.loop) < 0) {
    pa_threaded_mainloop_free(s.loop);
    s.loop = nullptr;
    error = "cannot start libpulse's main-loop thread";
    return false;
  }
  pa_threaded_mainloop_lock(s.loop);
  s.Connect();
  pa_threaded_mainloop_unlock(s.loop);

  std::unique_lock lock(s.stateMutex);
  const bool settled =
      s.stateChanged.wait_for(lock, s.options.openTimeout, [&] { return s.openState != Impl::OpenState::Pending; });
  if (settled && s.openState == Impl::OpenState::Ready) return true;
  error = settled ? s.openError
                  : s.ServerLabel() + " did not set up the sink and its capture stream within " +
                        std::to_string(s.options.openTimeout.count()) + " ms";
  lock.unlock();
  Close();
  return false;
}

bool PulseSource::Read(float* interleaved, uint32_t frameCount) { return impl_->Read(interleaved, frameCount); }

void PulseSource::Close() {
  Impl& s = *impl_;
  if (!s.loop) return;
  {
    std::lock_guard lock(s.ringMutex);
    s.ringClosed = true;
    s.streaming = false;
    s.stats.connected = false;
    s.ringChanged.notify_all();
  }
  pa_threaded_mainloop_lock(s.loop);
  s.closing = true;
  if (s.retryTimer) {
    pa_threaded_mainloop_get_api(s.loop)->time_free(s.retryTimer);
    s.retryTimer = nullptr;
  }
  if (s.stream) {
    pa_stream_set_state_callback(s.stream, nullptr, nullptr);
    pa_stream_set_read_callback(s.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream))) pa_stream_disconnect(s.stream);
    pa_stream_unref(s.stream);
    s.stream = nullptr;
  }
  bool unloading = false;
  if (s.context && s.moduleIndex != PA_INVALID_INDEX && pa_context_get_state(s.context) == PA_CONTEXT_READY) {
    s.unloadDone = false;
    pa_operation* op = pa_context_unload_module(
        s.context, s.moduleIndex,
        [](pa_context*, int, void* self) {
          auto* impl = static_cast<Impl*>(self);
          std::lock_guard lock(impl->stateMutex);
          impl->unloadDone = true;
          impl->stateChanged.notify_all();
        },
        &s);
    if (op) {
      unloading = true;
      pa_operation_unref(op);
    }
  }
  pa_threaded_mainloop_unlock(s.loop);
  if (unloading) {
    // Bounded: a server that stopped answering must not hold up the host's exit.
    std::unique_lock lock(s.stateMutex);
    if (!s.stateChanged.wait_for(lock, std::chrono::seconds(2), [&] { return s.unloadDone; }))
      s.Notice("the sound server did not confirm the removal of the sink \"" + s.options.sinkName + "\"");
  }
  pa_threaded_mainloop_lock(s.loop);
  s.DropConnection();
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  s.loop = nullptr;
}

PulseSourceStats PulseSource::Stats() const {
  std::lock_guard lock(impl_->ringMutex);
  PulseSourceStats copy = impl_->stats;
  copy.connected = impl_->streaming;
  return copy;
}

std::string PulseSource::SinkName() const {
  Impl& s = *impl_;
  if (!s.loop) return {};
  pa_threaded_mainloop_lock(s.loop);
  std::string name = s.sinkIndex != PA_INVALID_INDEX ? s.options.sinkName : std::string();
  pa_threaded_mainloop_unlock(s.loop);
  return name;
}

void PulseSource::SetVolume(float scalar) {
  Impl& s = *impl_;
  if (!s.loop) {
    s.agreedVolume = scalar;
    return;
  }
  // From a callback of the source itself the loop's lock is held already.
  const bool onLoop = pa_threaded_mainloop_in_thread(s.loop) != 0;
  if (!onLoop) pa_threaded_mainloop_lock(s.loop);
  s.PushVolume(scalar);
  if (!onLoop) pa_threaded_mainloop_unlock(s.loop);
}

std::unique_ptr<AudioSource> MakePulseSource(const PulseSourceOptions& options) {
  return std::make_unique<PulseSource>(options);
}
