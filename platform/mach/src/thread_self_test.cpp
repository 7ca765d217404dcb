/*
 * Compares the ids from mach_thread_self and pthread_mach_thread_np with the kernel's gettid. A
 * thread enters the lookup table by its first call to mach_thread_self and leaves it as it ends,
 * so the second test holds a worker alive between those points.
 */
#include <mach/mach.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

mach_port_t Gettid() { return static_cast<mach_port_t>(syscall(SYS_gettid)); }

TEST(MachThreadSelf, IsTheKernelThreadId) {
  EXPECT_EQ(mach_thread_self(), Gettid());
  EXPECT_EQ(pthread_mach_thread_np(pthread_self()), Gettid());
  mach_port_t other = MACH_PORT_NULL;
  std::thread([&] { other = mach_thread_self(); }).join();
  EXPECT_NE(other, MACH_PORT_NULL);
  EXPECT_NE(other, mach_thread_self());
}

// The creator of a thread can name it once the thread has named itself, and not after it ended.
TEST(MachThreadSelf, OtherThreadIsNamedWhileItLives) {
  std::mutex mutex;
  std::condition_variable changed;
  mach_port_t reported = MACH_PORT_NULL;
  bool may_end = false;
  std::thread worker([&] {
    mach_port_t self = mach_thread_self();
    std::unique_lock lock(mutex);
    reported = self;
    changed.notify_all();
    // Waiting releases the mutex, which lets the creator look up the handle while this thread
    // still lives.
    changed.wait(lock, [&] { return may_end; });
  });
  pthread_t handle = worker.native_handle();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reported != MACH_PORT_NULL; });
    EXPECT_EQ(pthread_mach_thread_np(handle), reported);
    may_end = true;
    changed.notify_all();
  }
  worker.join();
  // The ended thread's handle serves here just as a table key.
  EXPECT_EQ(pthread_mach_thread_np(handle), MACH_PORT_NULL);
}

}  // namespace
