// Objects of the work-queue layer: queues and groups, reference-counted.
//
// Every object is created with one reference that its creator owns; dispatch_retain adds one,
// dispatch_release drops one, and the object is freed when the last one goes. Counts are
// atomic, so any thread may retain or release. The layer keeps references of its own while it
// needs an object (a queue with blocks pending or running, a group with work outstanding, the
// target of a delayed block), so an owner may release early. The global queues and the main
// queue are never freed; retaining and releasing them does nothing.
//
// A handler is any C++ callable, held in a dispatch_block_t. Handlers must not throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#define PELKIN_DISPATCH_API __attribute__((visibility("default")))

using dispatch_block_t = std::function<void()>;

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_group_s* dispatch_group_t;
typedef const struct dispatch_queue_attr_s* dispatch_queue_attr_t;

// Any object of the layer, as taken by dispatch_retain and dispatch_release: converts
// implicitly from a queue, a group or null.
class dispatch_object_t {
public:
  dispatch_object_t(std::nullptr_t) noexcept {}
  dispatch_object_t(dispatch_queue_t queue) noexcept : queue_(queue) {}
  dispatch_object_t(dispatch_group_t group) noexcept : group_(group) {}

  dispatch_queue_t queue() const noexcept { return queue_; }
  dispatch_group_t group() const noexcept { return group_; }

private:
  dispatch_queue_t queue_ = nullptr;
  dispatch_group_t group_ = nullptr;
};

PELKIN_DISPATCH_API void dispatch_retain(dispatch_object_t object);
PELKIN_DISPATCH_API void dispatch_release(dispatch_object_t object);
