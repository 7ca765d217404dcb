// The driver's peers for the link tests and the stress program, as separate processes.
//
//   pelkin_driver_test_peers recorder [--echo] [--stamped]
//       A recorder: publishes an endpoint (LXPCClient::CreateEndPoint), registers it with the
//       helper and counts what the driver sends there. With --echo every message is printed as
//       "audio BYTES HASH" or "volume VALUE"; with --stamped the first 16 bytes of each audio
//       buffer are read as a sequence number and a send time (CLOCK_MONOTONIC, ns).
//       On the line "stats" on standard input it prints
//       "stats AUDIO BYTES VOLUMES LAST-SEQ FIRST-AFTER-STALL FRESH-AFTER-STALL RESUMED-AT":
//       when the first buffer after the latest stall (a gap of 100 ms or more between two
//       buffers) was received, when the first one sent after the latest SIGCONT was, and when
//       the SIGCONT handler ran (CLOCK_MONOTONIC, ns; -1 for none yet).
//
// It prints "ready" once serving and "registered" when the helper answered, and ends on SIGTERM,
// at the end of standard input, or when its parent goes away.
#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"
#include "lib/xpc/LXPCClient.h"

#include <xpc/xpc.h>

#include <dispatch/dispatch.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::mutex gOut;
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintLine(const char* format, ...) {
  std::lock_guard<std::mutex> lock(gOut);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- recorder ---------------------------------------------------------------------------------

std::atomic<int64_t> gResumedAt{-1};
void OnContinue(int) { gResumedAt.store(NowNs()); }

uint32_t Fnv1a(const uint8_t* bytes, uint64_t size) {
  uint32_t hash = 2166136261u;
  for (uint64_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

class Recorder : public LXPCClientEventNotify {
public:
  Recorder(bool echo, bool stamped) : bEcho(echo), bStamped(stamped) {
    bArrayForm = true;
    bEnabled = true;
  }

  void EvConnectionError(long, LXPCErrorType) override {}
  void EvMessageSent(long) override {}
  void EvMessageReceived(long, long, const LXPCData* values, unsigned long count) override {
    for (unsigned long i = 0; i < count; ++i) Take(values[i]);
  }
  void EvReplyReceived(long, const LXPCData* values, unsigned long count) override {
    if (LVADFindValue(values, count, kVADKeyNewEndpointReply) != nullptr) PrintLine("registered");
  }

  void PrintStats() {
    const int64_t resumed = gResumedAt.load();
    int64_t first = -1;
    int64_t fresh = -1;
    {
      std::lock_guard<std::mutex> lock(mtx);
      first = nFirstAfterStall;
      fresh = nFreshAfterStall;
    }
    PrintLine("stats %llu %llu %llu %lld %lld %lld %lld", static_cast<unsigned long long>(nAudio.load()),
              static_cast<unsigned long long>(nBytes.load()), static_cast<unsigned long long>(nVolumes.load()),
              static_cast<long long>(nLastSeq.load()), static_cast<long long>(first), static_cast<long long>(fresh),
              static_cast<long long>(resumed));
  }

private:
  void Take(const LXPCData& value) {
    if (std::strcmp(value.szName, kVADKeyAudioData) == 0 && value.eType == LXPCDataTypeData) {
      const auto* bytes = static_cast<const uint8_t*>(LVADDataBytes(value));
      nAudio.fetch_add(1);
      nBytes.fetch_add(value.nSize);
      if (bStamped && value.nSize >= 16) Stamp(bytes);
      if (bEcho) PrintLine("audio %llu %08x", static_cast<unsigned long long>(value.nSize), Fnv1a(bytes, value.nSize));
    } else if (std::strcmp(value.szName, kVADKeyVolumeChanged) == 0 && value.eType == LXPCDataTypeDouble) {
      nVolumes.fetch_add(1);
      if (bEcho) PrintLine("volume %.9g", value.dValue);
    }
  }

  void Stamp(const uint8_t* bytes) {
    int64_t seq = 0;
    int64_t sentAt = 0;
    std::memcpy(&seq, bytes, 8);
    std::memcpy(&sentAt, bytes + 8, 8);
    nLastSeq.store(seq);
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(mtx);
    // The resumption shows as the end of a gap between two buffers, whichever of this thread
    // and the SIGCONT handler runs first after it.
    if (nLastReceived >= 0 && now - nLastReceived >= kStallNs) {
      nFirstAfterStall = now;
      nFreshAfterStall = -1;
    }
    nLastReceived = now;
    // Buffers sent after the handler ran are necessarily sent after the resumption.
    const int64_t resumed = gResumedAt.load();
    if (nFirstAfterStall >= 0 && nFreshAfterStall < 0 && resumed >= 0 && sentAt > resumed) nFreshAfterStall = now;
  }

  static constexpr int64_t kStallNs = 100'000'000;

  const bool bEcho;
  const bool bStamped;
  std::atomic<uint64_t> nAudio{0};
  std::atomic<uint64_t> nBytes{0};
  std::atomic<uint64_t> nVolumes{0};
  std::atomic<int64_t> nLastSeq{-1};
  std::mutex mtx;
  int64_t nLastReceived = -1;
  int64_t nFirstAfterStall = -1;
  int64_t nFreshAfterStall = -1;
};

int RunRecorder(bool echo, bool stamped) {
  std::signal(SIGCONT, OnContinue);
  auto* recorder = new Recorder(echo, stamped);  // lives as long as the process
  const int id = LXPCClientManager::Create(recorder);
  LXPCClient* client = LXPCClientManager::GetClient(id);
  if (client == nullptr || !client->Connect(kVADHelperConnectionName, 0, true)) return 69;
  client->AddKeys(arVADHelperTxKeys, false);
  client->AddKeys(arVADHelperRxKeys, true);
  xpc_endpoint_t endpoint = client->CreateEndPoint("Driver", 1);
  if (endpoint == nullptr) return 70;
  const LXPCData announce = LVADNewEndpoint(endpoint);
  client->SendMessage(kVADHelperConnectionName, 0, &announce, 1, true);
  PrintLine("ready");
  char line[64];
  for (;;) {
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
      // The SIGCONT handler may interrupt the read (under a sanitizer's signal handling it
      // does): only the end of input ends the recorder.
      if (std::ferror(stdin) && errno == EINTR) {
        std::clearerr(stdin);
        continue;
      }
      break;
    }
    if (std::strncmp(line, "stats", 5) == 0) recorder->PrintStats();
  }
  std::_Exit(0);  // the transport's threads may still deliver; nothing to tear down
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "recorder") {
    bool echo = false;
    bool stamped = false;
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--echo") {
        echo = true;
      } else if (option == "--stamped") {
        stamped = true;
      } else {
        std::fprintf(stderr, "pelkin_driver_test_peers: unknown option %s\n", argv[i]);
        return 64;
      }
    }
    return RunRecorder(echo, stamped);
  }
  std::fprintf(stderr, "usage: pelkin_driver_test_peers recorder [--echo] [--stamped]\n");
  return 64;
}
