// The outgoing queue: records leave in order whatever the reserve's wrapping, records that do
// not fit it go to the heap without losing their place, a record in flight survives a clear
// with its descriptors still counted, and filling the reserve touches no fresh page.
#include "../src/outgoing_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <deque>
#include <string>

namespace pelkin::xpc {
namespace {

std::string Record(size_t n, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (n * 7 + i) % 26);
  return bytes;
}

class Reserved : public ::testing::Test {
protected:
  static constexpr size_t kReserve = 1000;
  void SetUp() override { ASSERT_TRUE(queue.Reserve(OutgoingQueue::MakeRoom(kReserve, 4))); }
  bool InReserve(const OutgoingQueue::Item& item) {
    // The reserve is the only storage that stays put for a whole run of pushes; compare the
    // frame's place with the first one the reserve gave.
    return item.data >= first && item.data + item.size <= first + kReserve;
  }
  OutgoingQueue queue;
  const char* first = nullptr;
};

// Sizes pushed and popped so that the ring wraps many times, some too large for what is free
// (heap) and one larger than the whole reserve; every record comes out whole and in order.
TEST_F(Reserved, RecordsLeaveInOrderAcrossWrapsAndHeapFallbacks) {
  OutgoingQueue::Item& probe = queue.PushFrame("x", 1);
  first = probe.data;
  queue.PopFront();
  const size_t sizes[] = {300, 300, 300, 350, 90, 1200, 499, 501, 24, 700, 333, 333, 333, 999, 1};
  std::deque<std::string> expected;
  size_t n = 0;
  size_t reserved = 0;
  size_t heap = 0;
  for (int round = 0; round < 40; ++round) {
    for (size_t k = 0; k < 2; ++k, ++n) {
      const std::string bytes = Record(n, sizes[n % std::size(sizes)]);
      OutgoingQueue::Item& item = queue.PushFrame(bytes.data(), bytes.size());
      (InReserve(item) ? reserved : heap) += 1;
      expected.push_back(bytes);
    }
    // Pop one each round and a second one every third round: the backlog grows and shrinks.
    for (int pops = round % 3 == 0 ? 2 : 1; pops > 0 && !queue.empty(); --pops) {
      ASSERT_EQ(std::string(queue.front().data, queue.front().size), expected.front()) << "record " << n;
      queue.PopFront();
      expected.pop_front();
    }
  }
  while (!queue.empty()) {
    ASSERT_EQ(std::string(queue.front().data, queue.front().size), expected.front());
    queue.PopFront();
    expected.pop_front();
  }
  EXPECT_TRUE(expected.empty());
  EXPECT_GT(reserved, 20u);
  EXPECT_GT(heap, 5u);
  // Emptied, the whole reserve is free again.
  EXPECT_TRUE(InReserve(queue.PushFrame(Record(0, kReserve).data(), kReserve)));
}

TEST_F(Reserved, ClearKeepingTheFrontKeepsItsBytesAndFreesTheRest) {
  const std::string inFlight = Record(1, 400);
  OutgoingQueue::Item& front = queue.PushFrame(inFlight.data(), inFlight.size());
  first = front.data;
  // Descriptor numbers only: the queue counts what its items own, the connection closes them.
  queue.AttachDescriptor(front, 100);
  queue.AttachDescriptor(front, 101);
  queue.PushBarrier([] {});
  OutgoingQueue::Item& behind = queue.PushFrame(Record(2, 400).data(), 400);
  for (int fd : {102, 103, 104}) queue.AttachDescriptor(behind, fd);
  EXPECT_EQ(queue.descriptors(), 5u);
  EXPECT_EQ(queue.barriers(), 1u);
  queue.Clear(true);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(std::string(queue.front().data, queue.front().size), inFlight);
  // What the caps are checked against is what is left: the front's.
  EXPECT_EQ(queue.descriptors(), 2u);
  EXPECT_EQ(queue.barriers(), 0u);
  // The room after the kept record is free again: the rest of the reserve fits beside it.
  EXPECT_TRUE(InReserve(queue.PushFrame(Record(3, 600).data(), 600)));
  queue.PushBarrier([] {});
  queue.PopFront();
  queue.PopFront();
  EXPECT_EQ(queue.descriptors(), 0u);
  EXPECT_EQ(queue.barriers(), 1u);
  queue.PopFront();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.barriers(), 0u);
  queue.Clear(false);
  EXPECT_TRUE(InReserve(queue.PushFrame(Record(4, kReserve).data(), kReserve)));
}

TEST(OutgoingQueue, ReserveReplacesTheByteRoomOnlyWhileEmpty) {
  OutgoingQueue queue;
  queue.PushFrame("abc", 3);
  EXPECT_FALSE(queue.Reserve(OutgoingQueue::MakeRoom(4096, 64)));
  EXPECT_EQ(queue.ReservedBytes(), 0u);
  EXPECT_EQ(std::string(queue.front().data, 3), "abc");  // item room grew under it
  queue.PopFront();
  EXPECT_TRUE(queue.Reserve(OutgoingQueue::MakeRoom(4096, 64)));
  EXPECT_EQ(queue.ReservedBytes(), 4096u);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The point of the reserve: a sender filling it, as behind a stalled peer, touches no page
// for the first time (each such fault can cost a real-time thread a tenth of a millisecond).
TEST(OutgoingQueue, FillingTheReserveTouchesNoFreshPage) {
  constexpr size_t kBytes = 256 * 1024;
  constexpr size_t kRecord = 330;
  OutgoingQueue queue;
  ASSERT_TRUE(queue.Reserve(OutgoingQueue::MakeRoom(kBytes, kBytes / kRecord + 1)));
  const std::string bytes = Record(0, kRecord);
  queue.PushFrame(bytes.data(), bytes.size());  // the code's own pages
  queue.PopFront();
  const long before = MinorFaults();
  for (size_t i = 0; i < kBytes / kRecord; ++i) queue.PushFrame(bytes.data(), bytes.size());
  EXPECT_EQ(MinorFaults() - before, 0);
  EXPECT_EQ(queue.size(), kBytes / kRecord);
}

}  // namespace
}  // namespace pelkin::xpc
