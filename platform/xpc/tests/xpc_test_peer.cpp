// A small separate process for the transport's tests. Modes:
//
//   serve NAME [NOFILE]
//                     listens on the named service (with at most NOFILE descriptors open)
//                     and answers each peer:
//                       "echo" (with reply)   -> reply "echo" = the same int64, "pid" = our pid
//                       "write-fd" (fd)       -> writes "ok" into the descriptor
//                       "store-endpoint"      -> keeps the endpoint (reply "stored" = true)
//                       "fetch-endpoint"      -> reply "endpoint" = the kept endpoint
//                       "burst" = N           -> sends N messages "seq" = 0..N-1 back, each
//                                                with "data" of "burst-bytes" PatternByte(seq,
//                                                i) if "burst-bytes" is given, and then prints
//                                                "sent N dropped D" with the drop count
//                       "die"                 -> exits at once, answering nothing
//                       "seq" = N, "data"     -> checks the data against PatternByte(N, i)
//                                                and that N grew; "checked" (with reply) ->
//                                                reply "good" and "bad" = the counts so far
//   join NAME         fetches the endpoint kept by the service NAME, connects to it, sends
//                     "hello" = our pid with a reply expected, exits 0 when the reply comes
//   hostile PATH KIND connects a raw socket to PATH and misbehaves as KIND says (see below)
//
// It exits on SIGTERM or when its parent goes away.
#include <xpc/xpc.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

namespace {

std::mutex gMutex;
xpc_object_t gEndpoint = nullptr;

uint8_t PatternByte(int64_t seq, size_t i) { return static_cast<uint8_t>(seq * 31 + static_cast<int64_t>(i)); }

struct Checks {
  int64_t last_seq = -1;
  int64_t good = 0;
  int64_t bad = 0;
};

void Check(Checks& checks, xpc_object_t event) {
  size_t length = 0;
  const auto* bytes = static_cast<const uint8_t*>(xpc_dictionary_get_data(event, "data", &length));
  const int64_t seq = xpc_dictionary_get_int64(event, "seq");
  bool ok = bytes != nullptr && seq > checks.last_seq;
  for (size_t i = 0; ok && i < length; ++i) ok = bytes[i] == PatternByte(seq, i);
  checks.last_seq = seq;
  ++(ok ? checks.good : checks.bad);
}

void ServePeer(xpc_connection_t peer) {
  auto checks = std::make_shared<Checks>();  // touched only on the peer's serial queue
  xpc_retain(peer);
  xpc_connection_set_event_handler(peer, [peer, checks](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) {
      xpc_release(peer);  // invalid: the last event of this peer
      return;
    }
    if (xpc_dictionary_get_value(event, "die") != nullptr) _exit(0);
    xpc_object_t reply = xpc_dictionary_create_reply(event);
    if (xpc_dictionary_get_value(event, "echo") != nullptr && reply != nullptr) {
      xpc_dictionary_set_int64(reply, "echo", xpc_dictionary_get_int64(event, "echo"));
      xpc_dictionary_set_int64(reply, "pid", getpid());
    }
    if (xpc_dictionary_get_value(event, "seq") != nullptr) Check(*checks, event);
    if (xpc_dictionary_get_value(event, "checked") != nullptr && reply != nullptr) {
      xpc_dictionary_set_int64(reply, "good", checks->good);
      xpc_dictionary_set_int64(reply, "bad", checks->bad);
    }
    int fd = xpc_dictionary_dup_fd(event, "write-fd");
    if (fd >= 0) {
      ssize_t ignored = write(fd, "ok", 2);
      (void)ignored;
      close(fd);
    }
    if (xpc_object_t e = xpc_dictionary_get_value(event, "store-endpoint")) {
      std::lock_guard<std::mutex> lock(gMutex);
      xpc_release(gEndpoint);
      gEndpoint = xpc_retain(e);
      if (reply != nullptr) xpc_dictionary_set_bool(reply, "stored", true);
    }
    if (xpc_dictionary_get_value(event, "fetch-endpoint") != nullptr && reply != nullptr) {
      std::lock_guard<std::mutex> lock(gMutex);
      xpc_dictionary_set_value(reply, "endpoint", gEndpoint);
    }
    if (xpc_dictionary_get_value(event, "burst") != nullptr) {
      int64_t n = xpc_dictionary_get_int64(event, "burst");
      std::vector<uint8_t> data(static_cast<size_t>(xpc_dictionary_get_int64(event, "burst-bytes")));
      for (int64_t i = 0; i < n; ++i) {
        xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
        xpc_dictionary_set_int64(m, "seq", i);
        if (!data.empty()) {
          for (size_t k = 0; k < data.size(); ++k) data[k] = PatternByte(i, k);
          xpc_dictionary_set_data(m, "data", data.data(), data.size());
        }
        xpc_connection_send_message(peer, m);
        xpc_release(m);
      }
      // Only for a test that asked with "burst-bytes" and keeps reading our output.
      if (!data.empty()) {
        std::printf("sent %lld dropped %llu\n", static_cast<long long>(n),
                    static_cast<unsigned long long>(xpc_connection_get_dropped_count(peer)));
        std::fflush(stdout);
      }
    }
    if (reply != nullptr) {
      xpc_connection_send_message(peer, reply);
      xpc_release(reply);
    }
  });
  xpc_connection_resume(peer);
}

int Serve(const char* name, const char* nofile) {
  if (nofile != nullptr) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::strtoul(nofile, nullptr, 10);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 71;
  }
  xpc_connection_t listener = xpc_connection_create_mach_service(name, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (listener == nullptr) return 69;
  xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) ServePeer(event);
  });
  xpc_connection_resume(listener);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int Join(const char* name) {
  std::binary_semaphore done(0);
  int status = 1;
  xpc_connection_t service = xpc_connection_create_mach_service(name, nullptr, 0);
  xpc_connection_set_event_handler(service, [](xpc_object_t) {});
  xpc_connection_resume(service);
  xpc_object_t ask = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_bool(ask, "fetch-endpoint", true);
  xpc_connection_send_message_with_reply(service, ask, nullptr, [&](xpc_object_t reply) {
    xpc_object_t endpoint = xpc_dictionary_get_value(reply, "endpoint");
    if (xpc_get_type(endpoint) != XPC_TYPE_ENDPOINT) {
      done.release();
      return;
    }
    xpc_connection_t c = xpc_connection_create_from_endpoint(endpoint);
    xpc_connection_set_event_handler(c, [](xpc_object_t) {});
    xpc_connection_resume(c);
    xpc_object_t hello = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(hello, "hello", getpid());
    xpc_connection_send_message_with_reply(c, hello, nullptr, [&](xpc_object_t answer) {
      status = xpc_get_type(answer) == XPC_TYPE_DICTIONARY ? 0 : 2;
      done.release();
    });
    xpc_release(hello);
  });
  xpc_release(ask);
  done.acquire();
  _exit(status);
}

// Raw misbehaviour against a listening socket. KIND:
//   pieces     a valid frame cut into records of 1, 143 and 4096 bytes
//   garbage    random bytes as one record
//   oversize   one record larger than any message may be
//   fds        a valid header that declares no descriptors, with three attached
//   manyfds    more descriptors than any message may carry
//   cutfds     a record whose control data is cut short by the receiver's buffer (64 fds)
int Hostile(const char* path, const std::string& kind) {
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 69;
  auto send_with_fds = [&](const void* bytes, size_t n, int fd_count) {
    std::vector<int> fds;
    for (int i = 0; i < fd_count; ++i) fds.push_back(dup(0));
    iovec iov{const_cast<void*>(bytes), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fd_count > 0 ? fd_count : 1)));
    if (fd_count > 0) {
      msg.msg_control = control.data();
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
      std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fd_count);
    }
    ssize_t sent = sendmsg(s, &msg, MSG_NOSIGNAL);
    for (int fd : fds) close(fd);
    return sent >= 0;
  };
  // A well-formed frame: header, then a dictionary holding "k" = true.
  std::vector<uint8_t> frame = {0x50, 0x58, 0x4D, 0x31, 0, 0, 0,  0, 12, 0, 0, 0, 0, 0, 0, 0,   1, 0,
                                0,    0,    0,    0,    0, 0, 12, 1, 0,  0, 0, 1, 0, 0, 0, 'k', 1, 1};
  if (kind == "pieces") {
    std::vector<uint8_t> big(4096 + 143 + 1, 0xAB);
    std::memcpy(big.data(), frame.data(), frame.size());
    send_with_fds(big.data(), 1, 0);
    send_with_fds(big.data() + 1, 143, 0);
    send_with_fds(big.data() + 144, 4096, 0);
  } else if (kind == "garbage") {
    std::vector<uint8_t> junk(777);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 31 + 7);
    send_with_fds(junk.data(), junk.size(), 0);
  } else if (kind == "oversize") {
    int size = 256 * 1024;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::vector<uint8_t> huge(200 * 1024, 0);
    std::memcpy(huge.data(), frame.data(), frame.size());
    send_with_fds(huge.data(), huge.size(), 0);
  } else if (kind == "fds") {
    send_with_fds(frame.data(), frame.size(), 3);
  } else if (kind == "manyfds") {
    send_with_fds(frame.data(), frame.size(), 17);
  } else if (kind == "cutfds") {
    send_with_fds(frame.data(), frame.size(), 64);
  } else {
    return 64;
  }
  // Stay connected until the other side drops us, so that the test sees its own decision.
  char c;
  while (recv(s, &c, 1, 0) > 0) {}
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2], argc >= 4 ? argv[3] : nullptr);
  if (argc >= 3 && std::strcmp(argv[1], "join") == 0) return Join(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "hostile") == 0) return Hostile(argv[2], argv[3]);
  std::fprintf(stderr, "usage: xpc_test_peer serve NAME [NOFILE] | join NAME | hostile PATH KIND\n");
  return 64;
}
