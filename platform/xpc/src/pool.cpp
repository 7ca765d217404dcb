#include "pool.h"

#include <xpc/xpc.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace xpc_internal {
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
// Bytes one thread may hold in one class: enough for a burst of messages in flight.
constexpr size_t kCacheBytesPerClass = 512 * 1024;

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

size_t ClassOf(size_t size) {
  if (size <= (size_t{1} << kMinClassShift)) return 0;
  return std::bit_width(size - 1) - kMinClassShift;
}

size_t ClassLimit(size_t cls) {
  size_t bytes = size_t{1} << (cls + kMinClassShift);
  size_t limit = kCacheBytesPerClass / bytes;
  return limit < 4 ? 4 : limit;
}

}  // namespace

void* PoolAllocate(size_t size) {
  // Blocks of a class are always allocated at the class's full size, so that any of them may
  // later enter a cache, whichever path made it.
  size_t cls = ClassOf(size);
  size_t bytes = size > kXPCMaxMessageBytes ? size : size_t{1} << (cls + kMinClassShift);
  if (kCaching && size <= kXPCMaxMessageBytes && !tCacheGone) {
    ThreadCache& cache = tCache;
    if (FreeBlock* block = cache.heads[cls]) {
      cache.heads[cls] = block->next;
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
  if (cache.counts[cls] >= ClassLimit(cls)) {
    std::free(block);
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = cache.heads[cls];
  cache.heads[cls] = free_block;
  ++cache.counts[cls];
}

}  // namespace xpc_internal
