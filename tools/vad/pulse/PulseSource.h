// The live sound-server source: what any Linux program plays reaches the device.
//
// PulseSource connects with libpulse to the running PulseAudio-compatible sound server
// (PulseAudio itself, or PipeWire through its PulseAudio service), loads there a null sink that
// programs can choose as their output ("PelkinES Virtual Device"), records that sink's monitor
// as interleaved stereo float32 at the device's rate, and hands the host one period per Read().
//
// Pacing: the host runs its I/O cycles at the sound server's pace (PacesIO() is true). Read()
// blocks until the monitor has delivered a whole period, so the two clocks cannot drift apart:
// the host simply follows the server. A small ring between the two absorbs scheduling jitter;
// its fill level and the monitor-to-Read latency are measured (Stats()).
//
// Loss of the server: when the server goes away the source says so (onNotice), keeps Read()
// delivering silence at the host clock's pace so that the device stays alive, and reconnects
// on its own; once back, it loads its sink again and resumes.
//
// Volume: the sink's volume and the device's are one control (SinkVolume.h). A change of the
// sink's volume made at the server (a mixer, pactl) is passed to onVolumeChanged as the
// device's scalar; SetVolume() puts a change of the device's volume on the sink. Neither comes
// back as a change from the other side. At start the sink's volume is reported, so that the
// device takes it; when the server comes back after a loss, the sink gets the device's volume.
// The server's gain is divided back out of the monitor's samples: the device gets the audio as
// it was played, and the volume is applied once, by whoever applies the device's volume.
//
// Threads: libpulse runs on its own threaded main loop. Read() belongs to the host's I/O thread;
// Open(), Close() and Stats() to any one other thread. onVolumeChanged and onNotice are called
// on the main-loop thread and must not call back into the source.
#pragma once

#include "tools/vad/AudioSource.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct PulseSourceOptions {
  // The server to reach, in libpulse's form ("unix:/run/user/1000/pulse/native"); empty for
  // the default one (PULSE_SERVER, then the user's own server).
  std::string server;
  // The sink's name, which may not hold spaces, and the description programs show for it.
  std::string sinkName = "PelkinES_Virtual_Device";
  std::string sinkDescription = "PelkinES Virtual Device";
  // How many periods the ring between the server and the host holds: about a second at the
  // usual periods, so that a host held up for a moment catches up on what the server sent
  // meanwhile (it reads back to back until the ring is drained). Past that, the oldest frames
  // are dropped (and counted), so a host stalled for long never makes the latency grow.
  uint32_t ringPeriods = 96;
  // How long Read() waits for a period from a connected server before giving up on that cycle.
  // Zero: four periods, at least 200 ms.
  std::chrono::milliseconds readTimeout{0};
  // How long Open() waits for the server, the sink and the stream.
  std::chrono::milliseconds openTimeout{5000};
  // The pause between attempts to reach a server that went away.
  std::chrono::milliseconds reconnectInterval{1000};
  // Status lines: the server went away, came back, a sink already existed. Null: standard error.
  std::function<void(const std::string& line)> onNotice;
};

struct PulseSourceStats {
  bool connected = false;      // sound is coming from the sink's monitor
  uint64_t periodsRead = 0;    // periods Read() delivered from the server
  uint64_t silentPeriods = 0;  // periods of silence Read() delivered while the server was away
  uint64_t timeouts = 0;       // Read() calls that gave up on a connected server
  uint64_t framesDropped = 0;  // frames the ring dropped because the host fell behind
  uint64_t holeFrames = 0;     // frames the server reported lost, delivered as silence
  uint64_t reconnects = 0;     // times the source came back after losing the server
  uint32_t ringFrames = 0;     // frames waiting in the ring after the last Read()
  // Monitor-to-Read latency of the first frame of the last period Read() delivered: from the
  // moment the sink rendered it to the moment Read() returned it. Negative when not known yet.
  double lastLatencyMs = -1;
};

class PulseSource : public AudioSource {
public:
  explicit PulseSource(PulseSourceOptions options);
  ~PulseSource() override;
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  bool Open(double sampleRate, uint32_t periodFrames, std::string& error) override;
  bool Read(float* interleaved, uint32_t frameCount) override;
  bool PacesIO() const override { return true; }
  // Removes the sink this source loaded (a sink it found already there is left alone) and
  // disconnects. Safe to call more than once.
  void Close() override;

  // Sets the sink's volume to a device scalar (0..1). Any thread, the source's callbacks too.
  void SetVolume(float scalar) override;

  PulseSourceStats Stats() const;
  // The name of the sink the source records from on the current server, empty while away.
  std::string SinkName() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<AudioSource> MakePulseSource(const PulseSourceOptions& options);
