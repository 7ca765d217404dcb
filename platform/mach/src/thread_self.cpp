// Thread names: the kernel thread id of each thread.
//
// pthread_mach_thread_np needs the id of another thread, which glibc does not give out, so
// every thread that asks for its own id once is entered in a process-wide table from pthread_t
// to id, and leaves it when it ends. The table and its mutex are never destroyed: threads can
// end after static destruction has begun (a detached thread at exit, an unloaded driver).
#include <mach/mach.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace {

static_assert(std::is_integral_v<pthread_t>, "the thread table keys on glibc's integral pthread_t");

struct ThreadTable {
  std::mutex mutex;
  std::unordered_map<pthread_t, mach_port_t> ids;
};

ThreadTable& Table() {
  static ThreadTable* table = new ThreadTable;
  return *table;
}

// One per thread that has called mach_thread_self(); its destructor runs as the thread ends.
struct Entry {
  pthread_t thread = pthread_self();
  mach_port_t id = static_cast<mach_port_t>(syscall(SYS_gettid));

  Entry() {
    ThreadTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.ids[thread] = id;
  }
  ~Entry() {
    ThreadTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.ids.erase(thread);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
};

}  // namespace

extern "C" mach_port_t mach_thread_self(void) {
  thread_local Entry entry;
  return entry.id;
}

extern "C" mach_port_t pthread_mach_thread_np(pthread_t thread) {
  if (pthread_equal(thread, pthread_self())) return static_cast<mach_port_t>(syscall(SYS_gettid));
  ThreadTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto found = table.ids.find(thread);
  return found == table.ids.end() ? MACH_PORT_NULL : found->second;
}
