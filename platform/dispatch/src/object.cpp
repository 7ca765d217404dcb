// dispatch_retain / dispatch_release: route to the queue or group reference count.
#include <dispatch/base.h>

#include "group_internal.h"
#include "queue_internal.h"

// The accessor that returns non-null picks the counter; if both are null, nothing happens.
// Immortal queues, such as the main queue, are not counted.
void dispatch_retain(dispatch_object_t object) {
  if (object.queue() != nullptr) pelkin::dispatch::RetainQueue(object.queue());
  if (object.group() != nullptr) pelkin::dispatch::RetainGroup(object.group());
}

// Dropping the last reference deletes the object on the calling thread.
void dispatch_release(dispatch_object_t object) {
  if (object.queue() != nullptr) pelkin::dispatch::ReleaseQueue(object.queue());
  if (object.group() != nullptr) pelkin::dispatch::ReleaseGroup(object.group());
}
