#include "pool.h"

#include <xpc/xpc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace pelkin::xpc {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif
#else
constexpr bool kCaching = true;
#endif

constexpr size_t kMinClassShift = 5;  // 32 bytes
constexpr size_t kMaxClassShift = std::bit_width(kXPCMaxMessageBytes - 1);
constexpr size_t kClassCount = kMaxClassShift - kMinClassShift + 1;
// What one thread may hold in one class: enough for a burst of messages in flight. The count
// keeps the small classes from growing into thousands of blocks per thread, which threads that
// take turns at the loop would only fill over tens of thousands of messages.
constexpr size_t kCacheBytesPerClass = 512 * 1024;
constexpr size_t kCacheBlocksPerClass = 256;
// The shared stock of one class holds as much as this many thread caches.
constexpr size_t kDepotCaches = 4;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so it can still be read while other thread-locals are torn down.
thread_local bool tCacheGone = false;

struct ThreadCache {
  FreeBlock* heads[kClassCount] = {};
  size_t counts[kClassCount] = {};
  ~ThreadCache() {
    tCacheGone = true;
    for (size_t c = 0; c < kClassCount; ++c) {
      while (FreeBlock* block = heads[c]) {
        heads[c] = block->next;
        std::free(block);
      }
    }
  }
};

thread_local ThreadCache tCache;

// Blocks pass between threads here: a message is mostly made on one thread (the I/O loop
// decoding, a sender encoding) and released on another (the handler's), so without a shared
// stock one thread's cache would only ever fill and the other's only ever miss. The stock
// keeps whole chains of half a cache each, so that a transfer takes the lock once and never
// walks blocks that another processor wrote last.
struct Chain {
  FreeBlock* head = nullptr;
  size_t count = 0;
};

struct Depot {
  static constexpr size_t kMaxChains = 2 * kDepotCaches;
  std::mutex mu;
  Chain chains[kMaxChains];
  size_t chain_count = 0;
};

Depot& DepotOf(size_t cls) {
  static Depot* depots = new Depot[kClassCount];  // never destroyed, like the caches' users
  return depots[cls];
}

size_t ClassOf(size_t size) {
  if (size <= (size_t{1} << kMinClassShift)) return 0;
  return std::bit_width(size - 1) - kMinClassShift;
}

size_t ClassLimit(size_t cls) {
  size_t bytes = size_t{1} << (cls + kMinClassShift);
  size_t limit = std::min(kCacheBytesPerClass / bytes, kCacheBlocksPerClass);
  return limit < 4 ? 4 : limit;
}

// Hands `count` blocks of the thread's cache to the depot as one chain, if it has room.
void GiveToDepot(ThreadCache& cache, size_t cls, size_t count) {
  if (count == 0 || cache.counts[cls] < count) return;
  // The cache's own blocks were freed on this thread: walking them is cheap.
  FreeBlock* head = cache.heads[cls];
  FreeBlock* tail = head;
  for (size_t i = 1; i < count; ++i) tail = tail->next;
  FreeBlock* rest = tail->next;
  Depot& depot = DepotOf(cls);
  {
    std::lock_guard<std::mutex> lock(depot.mu);
    if (depot.chain_count == Depot::kMaxChains) return;
    tail->next = nullptr;
    depot.chains[depot.chain_count++] = Chain{head, count};
  }
  cache.heads[cls] = rest;
  cache.counts[cls] -= count;
}

// Takes one chain of the depot as the thread's (empty) cache of the class.
void TakeFromDepot(ThreadCache& cache, size_t cls) {
  Depot& depot = DepotOf(cls);
  std::lock_guard<std::mutex> lock(depot.mu);
  if (depot.chain_count == 0) return;
  Chain chain = depot.chains[--depot.chain_count];
  cache.heads[cls] = chain.head;
  cache.counts[cls] = chain.count;
}

}  // namespace

void* PoolAllocate(size_t size) {
  // Blocks of a class are always allocated at the class's full size, so that any of them may
  // later enter a cache, whichever path made it.
  size_t cls = ClassOf(size);
  size_t bytes = size > kXPCMaxMessageBytes ? size : size_t{1} << (cls + kMinClassShift);
  if (kCaching && size <= kXPCMaxMessageBytes && !tCacheGone) {
    ThreadCache& cache = tCache;
    if (cache.heads[cls] == nullptr) TakeFromDepot(cache, cls);
    if (FreeBlock* block = cache.heads[cls]) {
      cache.heads[cls] = block->next;
      // Blocks from the depot were last written on another processor; fetch the next one's
      // link while this block is in use.
      if (block->next != nullptr) __builtin_prefetch(block->next);
      --cache.counts[cls];
      return block;
    }
  }
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void PoolFree(void* block, size_t size) {
  if (block == nullptr) return;
  if (!kCaching || size > kXPCMaxMessageBytes || tCacheGone) {
    std::free(block);
    return;
  }
  size_t cls = ClassOf(size);
  ThreadCache& cache = tCache;
  if (cache.counts[cls] >= ClassLimit(cls)) GiveToDepot(cache, cls, ClassLimit(cls) / 2);
  if (cache.counts[cls] >= ClassLimit(cls)) {
    std::free(block);
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = cache.heads[cls];
  cache.heads[cls] = free_block;
  ++cache.counts[cls];
}

}  // namespace pelkin::xpc
