// Listening when the process has run out of descriptors.
//
// accept4 fails with EMFILE or ENFILE while the connection stays at the front of the listen
// queue, and an edge-triggered listener hears of that queue again only when another peer
// arrives, so a flood at the descriptor limit could leave every later peer waiting for good.
// One descriptor is held back for that moment: it is given up to accept the waiting
// connection, which is closed at once, and taken back, so that the queue keeps moving and
// the peers that come once descriptors are free again are served. Refusals are reported on
// standard error, at most one line per kReportIntervalMs.
//
// The reserve is held from the creation of the first service listener; everything else runs on the
// I/O loop thread.
#pragma once

namespace pelkin::xpc {

// Opens the reserve if it is not held (any thread); called whenever a service listener is made.
void HoldDescriptorReserve();

enum class AcceptOutcome {
  kAccepted,    // *peer is the new connection's descriptor
  kEmpty,       // nothing waits (or the wait was interrupted): the listener waits for an edge
  kRefused,     // out of descriptors: the connection at the front was accepted and closed
  kRetryLater,  // could not accept or refuse now; the caller tries again on a timer
};

// accept4 (close-on-exec, non-blocking) on `listener`, on behalf of the listener `name`.
AcceptOutcome AcceptOrRefuse(int listener, const char* name, int* peer);

// For a rendezvous request whose descriptor the kernel could not give us: reported as a
// refusal of `name`.
void ReportRefusedForLackOfDescriptors(const char* name);

}  // namespace pelkin::xpc
