// The records and barriers a connection could not hand to the kernel yet, oldest first.
//
// Neither part allocates in steady state: items sit in a ring that keeps its capacity, and a
// frame's bytes go into a byte ring made ahead of time while they fit there (into a pool block
// otherwise). A connection whose sender runs on a real-time thread reserves room for its whole
// backlog (xpc_connection_reserve_outgoing), so that a stalled peer costs that thread neither
// a heap call nor the first touch of a fresh page, which under a hypervisor can take longer
// than an audio period.
//
// Not thread-safe: the connection guards it with its lock. The bytes of the front frame stay
// where they are, whatever is pushed behind it, so the loop can send them with the lock
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <dispatch/dispatch.h>
#include <sys/uio.h>

#include "object.h"
#include "pool.h"

namespace pelkin::xpc {

class OutgoingQueue {
public:
  struct Item {
    const char* data = nullptr;  // the frame; null for a barrier
    size_t size = 0;
    std::vector<int> fds;  // duplicates, owned until sent or dropped
    dispatch_block_t barrier;
    uint64_t reply_id = 0;  // the pending reply this frame asks for, if any

  private:
    friend class OutgoingQueue;
    PoolBytes heap_;            // the frame's bytes when the reserve had no room
    size_t reserved_span_ = 0;  // bytes of the reserve the frame holds
    bool is_barrier_ = false;   // counted as one, whether or not `barrier` was moved out
  };

  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Room for `bytes` of frames in up to `records` items, allocated and touched by MakeRoom
  // without the connection's lock (that takes longer than a sender should wait), then taken
  // on by Reserve: the byte ring is replaced only while the queue is empty (false otherwise),
  // item room only grows.
  using ItemRing = std::vector<Item, PoolAllocator<Item>>;
  struct Room {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    ItemRing items;
  };
  static Room MakeRoom(size_t bytes, size_t records);
  bool Reserve(Room&& room);
  size_t ReservedBytes() const { return capacity_; }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // What the queue holds against the connection's caps.
  size_t barriers() const { return barriers_; }
  size_t descriptors() const { return descriptors_; }
  Item& front() { return items_[head_]; }

  // Adds a copy of a frame at the back and returns its item, for the caller to complete.
  Item& PushFrame(const void* bytes, size_t length);
  // The same for a frame in pieces (`length` bytes in all), copied into one place.
  Item& PushFrame(const iovec* pieces, size_t count, size_t length);
  // Gives the item a descriptor (a duplicate) to own until it is sent or dropped.
  void AttachDescriptor(Item& item, int fd);
  void PushBarrier(dispatch_block_t barrier);
  // Removes the front item and gives back what it held.
  void PopFront();
  // Removes every item, or every item but the front one (a frame in flight).
  void Clear(bool keep_front);

  template <typename Visit>
  void ForEach(Visit visit) {
    for (size_t i = 0; i < count_; ++i) visit(items_[(head_ + i) % items_.size()]);
  }

private:
  Item& PushBack();
  // Moves the items into `larger`, which has room for more.
  void TakeItemRoom(ItemRing&& larger);
  // Offset of `length` contiguous bytes in the byte ring, or -1; `span` is what they cost,
  // the unused end of the ring included when they wrap to its start.
  ptrdiff_t AllocateReserved(size_t length, size_t& span);

  ItemRing items_;  // a ring: `count_` items from `head_`
  size_t head_ = 0;
  size_t count_ = 0;
  size_t barriers_ = 0;
  size_t descriptors_ = 0;

  // The byte ring: frames are given back in the order they were taken, so it is a FIFO of
  // spans from `begin_` to `end_`.
  std::unique_ptr<char[]> reserve_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t used_ = 0;
};

}  // namespace pelkin::xpc
