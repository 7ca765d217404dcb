// vad record FILE: the reference recorder.
//
// Every word goes to standard error (status lines, the meter, warnings), so that standard
// output can carry the recording itself ("-"). Exit codes follow sysexits: 69 when no audio
// arrived, 74 on a write error, 75 when another recorder took the device, 77 when the helper
// refuses this user.
#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/record/Recorder.h"

#include "helper/LVADHelperRoles.h"
#include "lib/core/LUserAccounts.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// A wait is told within this of the start, and again no more often than every kRetellWait.
constexpr std::chrono::milliseconds kFirstWaitWord{400};
constexpr std::chrono::seconds kRetellWait{30};
// Silence told as such while recording (a gap is counted from kGapThreshold on).
constexpr std::chrono::milliseconds kSilenceWord{500};
// A WAV's header is brought up to date from the main loop this long into a pause (while audio
// flows the writer does so itself; see kHeaderRefreshSeconds).
constexpr auto kHeaderRefresh =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kHeaderRefreshSeconds));
// How often the status line is redrawn on a terminal, and logged elsewhere.
constexpr std::chrono::milliseconds kTerminalStatusInterval{200};
constexpr std::chrono::seconds kLogStatusInterval{1};
// At most this many gap lengths are listed in the summary.
constexpr size_t kGapsListed = 8;

struct RecordOptions {
  std::string file;
  double seconds = 0;
  uint32_t rate = 0;
  std::string format = "f32";
  std::string type;
  uint64_t rf64Limit = 0;  // hidden: tests reach the RF64 switch with a small limit
  std::string audioServerUser = kVADDefaultAudioServerUser;
};

std::string Meter(float peak, int width) {
  const double db = peak > 0 ? 20.0 * std::log10(peak) : -120.0;
  const int filled = std::clamp(static_cast<int>((db + 60.0) / 60.0 * width), 0, width);
  char text[32];
  std::snprintf(text, sizeof text, "] %6.1f dBFS", db);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), ' ') +
         text;
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The status line, fitted to the terminal: never wider than its columns less one, so that it
// never wraps; the meter gives way first, then the frame count.
std::string StatusLine(double elapsed, uint64_t frames, float peak, int columns) {
  char clock[16], count[32];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(elapsed) / 60, static_cast<int>(elapsed) % 60);
  std::snprintf(count, sizeof count, "  %llu frames", static_cast<unsigned long long>(frames));
  const int room = columns - 1;
  std::string line = clock;
  if (static_cast<int>(line.size() + std::strlen(count)) <= room) line += count;
  const int meterRoom = room - static_cast<int>(line.size()) - 2 - 14;  // "  [" ... "] -xxx.x dBFS"
  if (meterRoom >= 4) line += "  " + Meter(peak, std::min(meterRoom, 30));
  return line.substr(0, static_cast<size_t>(std::max(room, 0)));
}

std::string GapSummary(const std::vector<double>& gaps) {
  std::string text = std::to_string(gaps.size());
  if (gaps.empty()) return text;
  text += " (";
  for (size_t i = 0; i < gaps.size() && i < kGapsListed; ++i) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f s", i ? ", " : "", gaps[i]);
    text += one;
  }
  if (gaps.size() > kGapsListed) text += ", ...";
  return text + ")";
}

int RunRecord(const RecordOptions& options) {
  const char* self = "record";
  RecordingOptions recording{.path = options.file, .fileRate = options.rate};
  recording.container = options.type.empty() ? ContainerForName(options.file) : Container::kWav;
  if (!options.type.empty()) ParseContainer(options.type, recording.container);
  ParseSampleFormat(options.format, recording.format);
  if (options.rf64Limit != 0) recording.riffSizeLimit = options.rf64Limit;
  if (recording.container == Container::kFlac && recording.format == SampleFormat::kFloat32)
    return Fail(self, EX_USAGE, "FLAC holds integer samples: choose --format s16 or s24");

  Recorder recorder(stderr);
  uid_t audioServer = 0;
  if (LResolveUser(options.audioServerUser, &audioServer)) recorder.AdmitAudioServerUser(audioServer);
  std::string error;
  if (!recorder.OpenRecording(recording, error)) return Fail(self, EX_CANTCREAT, error + "; choose a writable path");
  if (!recorder.Register(error)) return Fail(self, EX_UNAVAILABLE, error);
  const std::string target = options.file == "-" ? "standard output" : options.file;
  recorder.Log("recording to %s (%s, %s%s) (Ctrl-C to stop)", target.c_str(), ContainerName(recording.container),
               SampleFormatName(recording.format),
               options.rate ? (", " + std::to_string(options.rate) + " Hz").c_str() : ", at the device's rate");

  const bool terminal = isatty(STDERR_FILENO) == 1;
  const auto statusInterval = terminal ? Clock::duration(kTerminalStatusInterval) : Clock::duration(kLogStatusInterval);
  const auto start = Clock::now();
  auto lastLine = start;
  auto lastWaitWord = start - kRetellWait;
  bool connected = false, silenceTold = false, takenOver = false, everConnected = false;
  // The loop sleeps until the next thing it has to do falls due, or until the recorder wakes
  // it for an event: never per buffer, and no more often than the status line while audio flows.
  auto next = start;
  for (;;) {
    const auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    const int signal = WaitForStopSignalOrFd(static_cast<unsigned>(std::max<int64_t>(untilNext, 0)), recorder.WakeFd());
    if (signal != 0) break;
    recorder.ClearWake();
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (options.seconds > 0 && elapsed >= options.seconds) break;
    // While audio flows the writer refreshes the header itself; this catches a pause.
    if (const auto due = recorder.HeaderRefreshDue(kHeaderRefresh); due && now >= *due) recorder.RefreshHeader();
    if (recorder.Refused() || !recorder.WriteError().empty()) break;
    const bool connectedNow = recorder.DeviceConnected();
    if (connectedNow && !connected) recorder.Log("device connected");
    connected = connectedNow;
    everConnected = everConnected || connected;
    const auto stats = recorder.GetStats();
    switch (recorder.CheckLink(now)) {
      case Recorder::LinkLoss::kTakenOver:
        recorder.Log("another recorder took the device after %.1f s and %llu frames; finishing the file", elapsed,
                     static_cast<unsigned long long>(stats.frames));
        takenOver = true;
        break;
      case Recorder::LinkLoss::kServerGone:
        recorder.Log("the audio server went away after %.1f s; waiting for it to come back", elapsed);
        lastWaitWord = now;
        break;
      case Recorder::LinkLoss::kNone:
        break;
    }
    if (takenOver) break;
    // What the recorder waits for, said early and then rarely.
    bool waiting = false;
    if (!recorder.Registered()) {
      waiting = true;
      if (now - start >= kFirstWaitWord && now - lastWaitWord >= kRetellWait) {
        recorder.Log("waiting for the helper (%s in %s)", kVADHelperServiceName, xpc_get_service_directory());
        lastWaitWord = now;
      }
    } else if (!connected && stats.frames == 0) {
      waiting = true;
      if (now - start >= kFirstWaitWord && now - lastWaitWord >= kRetellWait) {
        recorder.Log("waiting for the device: no audio server's driver has connected yet");
        lastWaitWord = now;
      }
    } else if (connected && !recorder.HasRate()) {
      waiting = true;
      if (now - start >= kFirstWaitWord && now - lastWaitWord >= kRetellWait) {
        recorder.Log("waiting for the device's rate");
        lastWaitWord = now;
      }
    }
    const auto silence = recorder.Silence(now);
    if (silence >= kSilenceWord && !silenceTold) {
      recorder.Log("no audio for %.1f s; waiting for it (the gap is counted)",
                   std::chrono::duration<double>(silence).count());
      silenceTold = true;
    } else if (silence < kGapThreshold) {
      silenceTold = false;
    }
    if (now - lastLine >= statusInterval) {
      lastLine = now;
      if (terminal) {
        recorder.Status(StatusLine(elapsed, recorder.FileFrames(), recorder.TakePeak(), TerminalColumns()));
      } else {
        recorder.Log("elapsed %.0f s, %llu frames, level %s", elapsed,
                     static_cast<unsigned long long>(recorder.FileFrames()), Meter(recorder.TakePeak(), 20).c_str());
      }
    }

    // The next deadline: the status line, the end of --seconds, a pause's header refresh, the
    // verdict on an ended link, the word on silence, and the next word on what is awaited.
    next = lastLine + statusInterval;
    if (options.seconds > 0)
      next = std::min(
          next, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
    if (const auto due = recorder.HeaderRefreshDue(kHeaderRefresh)) next = std::min(next, *due);
    if (const auto due = recorder.LinkCheckDue()) next = std::min(next, *due);
    if (const auto last = recorder.LastArrival(); last && !silenceTold) next = std::min(next, *last + kSilenceWord);
    if (waiting) next = std::min(next, std::max(start + kFirstWaitWord, lastWaitWord + kRetellWait));
  }
  recorder.Stop(Clock::now());
  const bool finished = recorder.FinishFile(error);
  const auto stats = recorder.GetStats();
  const uint32_t fileRate = recorder.FileRate();
  const uint64_t fileFrames = recorder.FileFrames();
  recorder.Log("received %llu frames (%.3f s) in %llu messages; gaps: %s",
               static_cast<unsigned long long>(stats.frames),
               fileRate ? static_cast<double>(fileFrames) / fileRate : 0.0,
               static_cast<unsigned long long>(stats.messages), GapSummary(stats.gapSeconds).c_str());
  if (stats.badMessages)
    recorder.Log("ignored %llu malformed messages", static_cast<unsigned long long>(stats.badMessages));
  if (stats.copiedToAlign)
    recorder.Log("copied %llu buffers that arrived misaligned", static_cast<unsigned long long>(stats.copiedToAlign));
  if (stats.withoutRate)
    recorder.Log("set aside %llu buffers that came before the device's rate",
                 static_cast<unsigned long long>(stats.withoutRate));
  if (const uint64_t clipped = recorder.ClippedSamples())
    recorder.Log("clipped %llu samples to full scale", static_cast<unsigned long long>(clipped));
  if (!finished) return Fail(self, EX_IOERR, error);
  if (recorder.Refused()) {
    recorder.DiscardFile();
    return Fail(self, EX_NOPERM,
                std::string("the helper does not let this user record the system's audio; ask for "
                            "membership of the recording group (") +
                    kVADDefaultRecorderGroup + " by default)");
  }
  if (fileFrames == 0) {
    recorder.DiscardFile();
    const char* why = !recorder.Registered() ? "the helper was never reached"
                      : !everConnected       ? "no audio server's driver connected"
                      : stats.frames == 0    ? "the device sent no audio"
                                             : "the device never told its rate";
    return Fail(self, EX_UNAVAILABLE, std::string("no audio received: ") + why + "; nothing written");
  }
  recorder.Log("wrote %s (%llu frames at %u Hz)", target.c_str(), static_cast<unsigned long long>(fileFrames),
               fileRate);
  if (takenOver) return Fail(self, EX_TEMPFAIL, "stopped: another recorder took the device");
  return EX_OK;
}

}  // namespace

void AddRecordCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<RecordOptions>();
  CLI::App* cmd = app.add_subcommand("record",
                                     "Receive the device's audio and volume changes and write them to a "
                                     "WAV, FLAC or raw file (or standard output), until Ctrl-C or --seconds");
  cmd->add_option("FILE", options->file, "File to write; - for standard output")->required();
  cmd->add_option("--seconds", options->seconds, "Stop after this many seconds")->check(CLI::Range(0.001, 1e7));
  cmd->add_option("--rate", options->rate,
                  "Sample rate of the file in Hz, an integer (default: the device's rate); "
                  "other device rates are resampled")
      ->check(CLI::Range(1000u, 768000u));
  cmd->add_option("--format", options->format, "Sample encoding")
      ->check(CLI::IsMember({"f32", "s16", "s24"}))
      ->capture_default_str();
  cmd->add_option("--type", options->type, "Container (default: from the file name, else wav)")
      ->check(CLI::IsMember({"wav", "flac", "raw"}));
  cmd->add_option("--audio-server-user", options->audioServerUser,
                  "The audio server's user, whose driver may connect (besides root and you)")
      ->capture_default_str();
  cmd->add_option("--rf64-limit", options->rf64Limit, "Largest plain-WAV RIFF size before switching to RF64")
      ->group("");
  cmd->callback([options, &exitCode] { exitCode = RunRecord(*options); });
}
