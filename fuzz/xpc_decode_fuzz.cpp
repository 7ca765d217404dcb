// Fuzzes the transport's frame decoder with the descriptors a peer may attach.
//
// Input: the first byte says how many descriptors arrive with the record (its value modulo
// 20, so that more than a message may carry is tried too); the rest is the record. Whatever
// the bytes, decoding must not crash or leak, and after every input the process has exactly
// the descriptors it had before. A record that decodes must encode again, and that encoding
// must decode and encode to the same bytes.
#include "platform/xpc/src/wire.h"
#include "platform/xpc/tests/fd_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace pelkin::xpc;

namespace {

constexpr size_t kDescriptorChoices = 20;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "xpc_decode_fuzz: %s\n", what);
  std::abort();
}

// The file every attached descriptor refers to; opened once, part of the baseline.
int Source() {
  static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

std::vector<int> Duplicates(const int* fds, size_t count) {
  std::vector<int> copies;
  for (size_t i = 0; i < count; ++i) {
    int copy = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
    if (copy < 0) Fail("cannot duplicate a descriptor");
    copies.push_back(copy);
  }
  return copies;
}

// Encodes a decoded message again and checks that the result is stable.
void CheckReencoding(xpc_object_t message, const FrameInfo& info) {
  std::vector<uint8_t> first;
  FdList first_fds;
  if (EncodeFrame(message, info, first, first_fds) != EncodeResult::kOk) Fail("a decoded message does not encode");

  std::vector<int> copies = Duplicates(first_fds.fds, first_fds.count);
  FrameInfo again_info;
  xpc_object_t again = nullptr;
  if (DecodeFrame(first.data(), first.size(), copies.data(), copies.size(), &again_info, &again) !=
      XPCProtocolErrorNone) {
    Fail("a re-encoded message does not decode");
  }
  if (again_info.flags != info.flags || again_info.message_id != info.message_id) Fail("the header changed");

  std::vector<uint8_t> second;
  FdList second_fds;
  if (EncodeFrame(again, again_info, second, second_fds) != EncodeResult::kOk) Fail("a round trip does not encode");
  if (second != first || second_fds.count != first_fds.count) Fail("encoding is not stable");
  xpc_release(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = (Source(), CountOpenDescriptors());
  if (size == 0) return 0;
  size_t fd_count = data[0] % kDescriptorChoices;
  const uint8_t* record = data + 1;
  size_t length = size - 1;

  std::vector<int> fds;
  for (size_t i = 0; i < fd_count; ++i) {
    int fd = fcntl(Source(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) Fail("cannot attach a descriptor");
    fds.push_back(fd);
  }
  FrameInfo info;
  xpc_object_t message = nullptr;
  XPCProtocolError error = DecodeFrame(record, length, fds.data(), fds.size(), &info, &message);
  if ((error == XPCProtocolErrorNone) != (message != nullptr)) Fail("result and message disagree");
  if (message != nullptr) {
    if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) Fail("a message that is not a dictionary");
    CheckReencoding(message, info);
    xpc_release(message);
  }
  if (CountOpenDescriptors() != baseline) Fail("descriptors leaked or closed twice");
  return 0;
}
