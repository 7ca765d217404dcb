// Offering a driver bundle to the helper: one "LOAD_DRIVER" on the helper's service, waiting for
// its "LOAD_DRIVER_REPLY". The helper decides on its own whether to install the bundle; its
// "LOAD_DRIVER_OUTCOME" says what it did (a helper that predates that key sends none).
#pragma once

#include <chrono>
#include <string>

enum class LoadDriverOutcome {
  Replied,   // "LOAD_DRIVER_REPLY" arrived
  NoHelper,  // the helper's service socket is absent
  Closed,    // the helper ended the connection first (a refused peer, or it stopped)
  TimedOut,
  Failed,  // no client could be made
};

struct LoadDriverResult {
  LoadDriverOutcome outcome = LoadDriverOutcome::Failed;
  bool replyValue = false;
  std::string helperOutcome;  // "LOAD_DRIVER_OUTCOME" as the helper sent it; empty when absent
  std::string detail;         // what went wrong, for the message
};

// Sends `bundlePath` (absolute; at most 259 characters reach the helper) and waits.
LoadDriverResult OfferDriverToHelper(const std::string& bundlePath, std::chrono::milliseconds timeout);
