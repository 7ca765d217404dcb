// A loadable object that uses the work-queue layer the way the driver does, for
// unload_test.cpp: it starts pool threads and delayed work, then may be unloaded.
#include <dispatch/dispatch.h>

extern "C" __attribute__((visibility("default"))) int pelkin_unload_fixture_run(void) {
  dispatch_queue_t queue = dispatch_queue_create("fixture", nullptr);
  dispatch_group_t group = dispatch_group_create();
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  int ran = 0;
  for (int i = 0; i < 100; ++i) dispatch_group_async(group, queue, [&ran] { ++ran; });
  for (int i = 0; i < 100; ++i) dispatch_group_async(group, global, [] {});
  dispatch_group_enter(group);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), queue, [group] { dispatch_group_leave(group); });
  dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
  dispatch_release(group);
  dispatch_release(queue);
  return ran;
}
