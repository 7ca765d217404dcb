/*
 * Keeps two rings in step: item slots, and a byte ring lending frames contiguous space. A push
 * takes a slot, then bytes, falling back to a pool block when the byte ring cannot serve the
 * frame; a pop returns both from the front. Items leave in push order, so the span length stored
 * in each is enough to free its bytes.
 */
#include "outgoing_queue.h"

#include <cstring>
#include <utility>

namespace pelkin::xpc {

OutgoingQueue::Room OutgoingQueue::MakeRoom(size_t bytes, size_t records) {
  Room room;
  if (bytes != 0) {
    room.bytes.reset(new char[bytes]);
    std::memset(room.bytes.get(), 0, bytes);  // every page touched now, not on a sender's thread
  }
  room.capacity = bytes;
  room.items.resize(records);
  return room;
}

bool OutgoingQueue::Reserve(Room&& room) {
  // Item room is taken even if the byte ring is then refused, so a false return may still have
  // enlarged it.
  if (room.items.size() > items_.size()) TakeItemRoom(std::move(room.items));
  if (room.capacity == capacity_) return true;
  if (count_ != 0) return false;
  reserve_ = std::move(room.bytes);
  capacity_ = room.capacity;
  begin_ = end_ = used_ = 0;
  return true;
}

// Moving an item hands over its pool block without copying, so `data` stays valid; references to
// items do not.
void OutgoingQueue::TakeItemRoom(ItemRing&& larger) {
  for (size_t i = 0; i < count_; ++i) larger[i] = std::move(items_[(head_ + i) % items_.size()]);
  items_ = std::move(larger);
  head_ = 0;
}

ptrdiff_t OutgoingQueue::AllocateReserved(size_t length, size_t& span) {
  if (length == 0 || length > capacity_ - used_) return -1;
  if (used_ == 0) begin_ = end_ = 0;
  size_t offset = 0;
  size_t skipped = 0;
  // begin_ == end_ means empty or full; used_ tells them apart, and a full ring was turned away
  // above.
  if (end_ > begin_ || used_ == 0) {
    // Free: from end_ to the end of the ring, and from its start to begin_.
    if (capacity_ - end_ >= length) {
      offset = end_;
    } else if (begin_ >= length) {
      // The short tail is charged to this frame. With capacity 100, begin_ 40, end_ 90 and length
      // 30, 10 bytes are skipped: span 40, end_ 30. Popping it later moves begin_ from 90 to 130 %
      // 100 = 30.
      skipped = capacity_ - end_;
      offset = 0;
    } else {
      return -1;
    }
  } else {
    // Wrapped: free only between end_ and begin_.
    if (begin_ - end_ < length) return -1;
    offset = end_;
  }
  span = skipped + length;
  used_ += span;
  end_ = (offset + length) % capacity_;
  return static_cast<ptrdiff_t>(offset);
}

OutgoingQueue::Item& OutgoingQueue::PushBack() {
  if (count_ == items_.size()) TakeItemRoom(ItemRing(items_.empty() ? 4 : items_.size() * 2));
  ++count_;
  return items_[(head_ + count_ - 1) % items_.size()];
}

OutgoingQueue::Item& OutgoingQueue::PushFrame(const void* bytes, size_t length) {
  iovec piece{const_cast<void*>(bytes), length};
  return PushFrame(&piece, 1, length);
}

OutgoingQueue::Item& OutgoingQueue::PushFrame(const iovec* pieces, size_t count, size_t length) {
  Item& item = PushBack();
  size_t span = 0;
  const ptrdiff_t offset = AllocateReserved(length, span);
  char* place;
  if (offset >= 0) {
    place = reserve_.get() + offset;
    item.reserved_span_ = span;
  } else {
    item.heap_.Assign(nullptr, length);
    place = item.heap_.data();
  }
  for (size_t i = 0, at = 0; i < count; at += pieces[i].iov_len, ++i) {
    if (pieces[i].iov_len != 0) std::memcpy(place + at, pieces[i].iov_base, pieces[i].iov_len);
  }
  item.data = place;
  item.size = length;
  return item;
}

void OutgoingQueue::AttachDescriptor(Item& item, int fd) {
  item.fds.push_back(fd);
  ++descriptors_;
}

void OutgoingQueue::PushBarrier(dispatch_block_t barrier) {
  Item& item = PushBack();
  item.barrier = std::move(barrier);
  item.is_barrier_ = true;
  ++barriers_;
}

void OutgoingQueue::PopFront() {
  Item& item = items_[head_];
  if (item.reserved_span_ != 0) {
    begin_ = (begin_ + item.reserved_span_) % capacity_;
    used_ -= item.reserved_span_;
  }
  if (item.is_barrier_) --barriers_;
  // Resetting the item closes nothing, as `fds` holds plain numbers; the list must keep its length
  // until here or the total drifts.
  descriptors_ -= item.fds.size();
  item = Item{};
  head_ = (head_ + 1) % items_.size();
  --count_;
}

void OutgoingQueue::Clear(bool keep_front) {
  const size_t keep = keep_front && count_ > 0 ? 1 : 0;
  for (size_t i = keep; i < count_; ++i) items_[(head_ + i) % items_.size()] = Item{};
  count_ = keep;
  barriers_ = keep != 0 && items_[head_].is_barrier_ ? 1 : 0;
  descriptors_ = keep != 0 ? items_[head_].fds.size() : 0;
  // The kept frame, if the reserve holds it, is the oldest span there.
  const size_t span = keep != 0 ? items_[head_].reserved_span_ : 0;
  used_ = span;
  end_ = capacity_ != 0 ? (begin_ + span) % capacity_ : 0;
}

}  // namespace pelkin::xpc
