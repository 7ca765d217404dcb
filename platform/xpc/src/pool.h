// Small-block allocator for transport objects and buffers.
//
// The audio path builds and releases one message per I/O cycle on a real-time thread; the
// blocks it uses come back to that thread's cache, so steady state makes no heap call.
// Blocks are grouped by power-of-two size classes from 32 bytes to kXPCMaxMessageBytes;
// larger requests go to the heap. Each thread caches a bounded number of blocks per class;
// a block may be freed on another thread than the one that allocated it, and full caches pass
// blocks through a shared stock to threads whose caches run dry.
// Sanitizer builds bypass the caches so that use-after-free stays visible.
#pragma once

#include <cstddef>

namespace pelkin::xpc {

void* PoolAllocate(size_t size);
void PoolFree(void* block, size_t size);

// For containers of transport objects: what a connection frees, the next one reuses.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) { return static_cast<T*>(PoolAllocate(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { PoolFree(block, n * sizeof(T)); }
  friend bool operator==(const PoolAllocator&, const PoolAllocator&) { return true; }
};

}  // namespace pelkin::xpc
