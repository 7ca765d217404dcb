// Reading records in batches: a short batch means the socket was empty, a violation ends the
// batch and closes the descriptors of every record behind it, and the end of the stream is
// seen as such.
#include "../src/socket_io.h"
#include "fd_count.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace pelkin::xpc {
namespace {

using Outcome = ReceivedRecord::Outcome;

// Records go into one end of a connected SOCK_SEQPACKET pair and come back from the other in
// batches, where each slot's outcome is checked. Send writes to ends[0] and Receive reads ends[1]
// into one buffer per slot, so the bytes of result i lie in buffers[i] and Text needs that same i.
// The buffers are reused, so a text has to be read before the next Receive overwrites it.
class SocketPair : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    for (auto& b : storage) b.resize(kCapacity);
    // Taken only after the resize, which allocates; resizing a storage vector later could leave
    // its pointer dangling.
    for (size_t i = 0; i < kReceiveBatch; ++i) buffers[i] = storage[i].data();
  }
  void TearDown() override {
    for (int end : ends)
      if (end >= 0) close(end);
  }
  void Send(const std::string& bytes, int fd = -1) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    FdList fds;
    if (fd >= 0) {
      fds.fds[0] = fd;
      fds.count = 1;
    }
    int error = 0;
    ASSERT_TRUE(SendRecord(ends[0], &piece, 1, fds, &error)) << std::strerror(error);
  }
  // The outcomes of one call asking for `count` records.
  std::vector<ReceivedRecord> Receive(size_t count) {
    ReceivedRecord out[kReceiveBatch];
    // `count` must not exceed kReceiveBatch, the size of both `out` and `buffers`.
    size_t n = ReceiveRecords(ends[1], buffers, kCapacity, out, count);
    return {out, out + n};
  }
  std::string Text(size_t slot, const ReceivedRecord& r) const {
    return {reinterpret_cast<const char*>(buffers[slot]), r.length};
  }

  static constexpr size_t kCapacity = 64;
  int ends[2] = {-1, -1};
  std::vector<uint8_t> storage[kReceiveBatch];
  uint8_t* buffers[kReceiveBatch] = {};
};

TEST_F(SocketPair, AShortBatchEndsWithEmptyAndAFullOneAsksForMore) {
  ASSERT_GE(kReceiveBatch, 2u);
  // One record more than a batch holds. The first call fills every slot and so has no room for
  // kEmpty; the second returns the leftover record plus kEmpty, hence two results.
  for (int i = 0; i < static_cast<int>(kReceiveBatch) + 1; ++i) Send("record " + std::to_string(i));
  std::vector<ReceivedRecord> first = Receive(kReceiveBatch);
  ASSERT_EQ(first.size(), kReceiveBatch);
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    EXPECT_EQ(first[i].outcome, Outcome::kRecord);
    EXPECT_EQ(Text(i, first[i]), "record " + std::to_string(i));
  }
  std::vector<ReceivedRecord> second = Receive(kReceiveBatch);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].outcome, Outcome::kRecord);
  EXPECT_EQ(Text(0, second[0]), "record " + std::to_string(kReceiveBatch));
  EXPECT_EQ(second[1].outcome, Outcome::kEmpty);
  std::vector<ReceivedRecord> none = Receive(kReceiveBatch);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].outcome, Outcome::kEmpty);
}

TEST_F(SocketPair, AViolationEndsTheBatchAndClosesTheDescriptorsBehindIt) {
  ASSERT_GE(kReceiveBatch, 3u);
  // Counted before the pipe exists, so both pipe ends and every received copy must be gone at the
  // end.
  const size_t before = CountOpenDescriptors();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Send("first", pipe_fds[0]);
  Send(std::string(kCapacity + 1, 'x'), pipe_fds[0]);  // longer than the buffer: cut
  Send("behind", pipe_fds[0]);
  close(pipe_fds[0]);
  // Three are asked for but two come back: the violation takes the second slot and "behind" is not
  // reported.
  std::vector<ReceivedRecord> got = Receive(3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].outcome, Outcome::kRecord);
  ASSERT_EQ(got[0].fd_count, 1u);
  EXPECT_EQ(got[1].outcome, Outcome::kViolation);
  EXPECT_EQ(got[1].violation, XPCProtocolErrorOversizeFrame);
  // Descriptors of a good record belong to the receiver, which has to close them.
  CloseAll(got[0].fds, got[0].fd_count);
  close(pipe_fds[1]);
  EXPECT_EQ(CountOpenDescriptors(), before) << ListOpenDescriptors();
}

TEST_F(SocketPair, ThePeersEndIsAHangupAfterWhatItSent) {
  Send("last words");
  close(ends[0]);
  // Keeps TearDown from closing the same number again.
  ends[0] = -1;
  std::vector<ReceivedRecord> got = Receive(kReceiveBatch);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].outcome, Outcome::kRecord);
  EXPECT_EQ(Text(0, got[0]), "last words");
  EXPECT_EQ(got[1].outcome, Outcome::kHangup);
}

}  // namespace
}  // namespace pelkin::xpc
