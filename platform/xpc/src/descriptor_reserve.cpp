#include "descriptor_reserve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pelkin::xpc {

namespace {

constexpr uint64_t kReportIntervalMs = 5000;

// Taken and put back only on the loop thread; held first by whichever thread creates a listener.
std::atomic<int> gReserve{-1};
uint64_t gRefusedSinceReport = 0;
uint64_t gLastReportMs = 0;
bool gReported = false;

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// One line per kReportIntervalMs at most; refusals in between are counted in the next one.
void Report(const char* name, const char* why, bool refused) {
  if (refused) ++gRefusedSinceReport;
  const uint64_t now = NowMs();
  if (gReported && now - gLastReportMs < kReportIntervalMs) return;
  const char* who = name != nullptr && name[0] != '\0' ? name : "anonymous listener";
  if (refused) {
    std::fprintf(stderr, "xpc: %s: out of descriptors (%s): refused %llu connection(s)%s\n", who, why,
                 static_cast<unsigned long long>(gRefusedSinceReport), gReported ? " since the last report" : "");
    gRefusedSinceReport = 0;
  } else {
    std::fprintf(stderr, "xpc: %s: cannot accept (%s); trying again shortly\n", who, why);
  }
  gLastReportMs = now;
  gReported = true;
}

}  // namespace

void HoldDescriptorReserve() {
  if (gReserve.load() >= 0) return;
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (fd >= 0 && !gReserve.compare_exchange_strong(none, fd)) ::close(fd);
}

AcceptOutcome AcceptOrRefuse(int listener, const char* name, int* peer) {
  // A reserve that could not be taken back (another thread had the descriptor first) is
  // taken now, while the queue moves.
  HoldDescriptorReserve();
  for (;;) {
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      *peer = s;
      return AcceptOutcome::kAccepted;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptOutcome::kEmpty;
    const int error = errno;
    const int reserve = error == EMFILE || error == ENFILE ? gReserve.exchange(-1) : -1;
    if (reserve >= 0) {
      ::close(reserve);
      s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int again = errno;
      if (s >= 0) ::close(s);
      HoldDescriptorReserve();
      if (s >= 0) {
        Report(name, std::strerror(error), true);
        return AcceptOutcome::kRefused;
      }
      if (again == EAGAIN || again == EWOULDBLOCK) return AcceptOutcome::kEmpty;
    }
    // No reserve (another thread took the descriptor it freed), or an error that the
    // reserve cannot help with (ENOBUFS, ENOMEM): the caller retries on a timer.
    Report(name, std::strerror(error), false);
    return AcceptOutcome::kRetryLater;
  }
}

void ReportRefusedForLackOfDescriptors(const char* name) {
  Report(name, "the kernel dropped a rendezvous request's descriptor", true);
}

}  // namespace pelkin::xpc
