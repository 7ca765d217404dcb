// vad demo: the whole capture road in a private folder. It starts the helper (in its
// foreground mode, with a peer requirement widened explicitly to this vad program), the
// recorder and the audio server host with the driver, plays a signal through the device,
// changes the volume, and checks that the recording holds the signal bit for bit. The audio
// server runs supervised under a process name of the run's own, which the helper is given as its
// restart target: a driver installed meanwhile (`vad install`) brings it back with the new driver.
#pragma once

#include <string>

struct DemoOptions {
  std::string wav;         // played instead of the built-in signal
  std::string helperPath;  // the helper daemon's program
  std::string driverPath;  // the driver bundle
  std::string folder;      // the private folder (default: a new one under $TMPDIR)
  bool keep = false;       // keep the folder afterwards
  double seconds = 2.0;    // length of the built-in signal
};

// The exit code of the demo: 0 when the capture is bit-exact and every volume change arrived.
int RunDemo(const DemoOptions& options);
