#include "incoming_backlog.h"

namespace pelkin::xpc {

// Sequentially consistent throughout: the loop's "stopped, then look at the counts" and the
// queue's "count down, then look whether stopped" must not both miss the other.

void IncomingBacklog::Add(size_t bytes, size_t descriptors) {
  events_.fetch_add(1);
  bytes_.fetch_add(bytes);
  descriptors_.fetch_add(descriptors);
}

bool IncomingBacklog::AtCap() const {
  return events_.load() >= caps_.events || bytes_.load() >= caps_.bytes || descriptors_.load() >= caps_.descriptors;
}

bool IncomingBacklog::DownToHalf() const {
  return events_.load() <= caps_.events / 2 && bytes_.load() <= caps_.bytes / 2 &&
         descriptors_.load() <= caps_.descriptors / 2;
}

bool IncomingBacklog::StopReading() {
  if (!AtCap()) return false;
  stopped_.store(true);
  // The handler may have caught up between the two looks; then whoever clears the flag
  // first goes on reading, the loop here or the queue's wake-up.
  if (DownToHalf() && stopped_.exchange(false)) return false;
  return true;
}

size_t IncomingBacklog::ReadAllowance(size_t most, size_t record_bytes, size_t record_descriptors) const {
  // Read without the other side: the handler only ever lowers the counts meanwhile.
  const size_t events = events_.load(), bytes = bytes_.load(), descriptors = descriptors_.load();
  size_t allowed = 1;
  while (allowed < most && events + allowed < caps_.events && bytes + allowed * record_bytes < caps_.bytes &&
         descriptors + allowed * record_descriptors < caps_.descriptors) {
    ++allowed;
  }
  return allowed;
}

bool IncomingBacklog::Remove(size_t bytes, size_t descriptors) {
  events_.fetch_sub(1);
  bytes_.fetch_sub(bytes);
  descriptors_.fetch_sub(descriptors);
  return stopped_.load() && DownToHalf() && stopped_.exchange(false);
}

}  // namespace pelkin::xpc
