#include "io_loop.h"

#include "connection.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace pelkin::xpc {

namespace {

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// What an epoll event names. The set's own descriptors have keys of their own; a connection's
// key names a slot of the registry and the slot's generation, so that an event one thread got
// just before another unregistered the connection finds nothing rather than freed memory.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kTimerKey = 1;

class Registry {
public:
  // Takes over the caller's reference to the connection.
  uint64_t Add(XPCConnection* connection, int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = static_cast<uint32_t>(slots_.size());
      slots_.push_back({});
    }
    Slot& slot = slots_[index];
    slot.connection = connection;
    slot.fd = fd;
    return KeyOf(index, slot.generation);
  }

  // The connection registered for `fd` under `key`, whose reference passes to the caller; null
  // when that registration is not current.
  XPCConnection* Remove(uint64_t key, int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot* slot = FindLocked(key);
    if (slot == nullptr || slot->fd != fd) return nullptr;
    XPCConnection* connection = slot->connection;
    slot->connection = nullptr;
    slot->fd = -1;
    ++slot->generation;
    free_.push_back(static_cast<uint32_t>((key >> 32) - 1));
    return connection;
  }

  // The connection a key names, retained for the caller; null if it went away.
  XPCConnection* Find(uint64_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot* slot = FindLocked(key);
    if (slot == nullptr) return nullptr;
    xpc_retain(slot->connection);
    return slot->connection;
  }

private:
  struct Slot {
    XPCConnection* connection = nullptr;
    int fd = -1;
    uint32_t generation = 1;
  };
  static uint64_t KeyOf(uint32_t index, uint32_t generation) {
    return (static_cast<uint64_t>(index) + 1) << 32 | generation;  // never a key of the set's own
  }
  Slot* FindLocked(uint64_t key) {
    uint64_t index = (key >> 32) - 1;
    if ((key >> 32) == 0 || index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.connection == nullptr || slot.generation != static_cast<uint32_t>(key)) return nullptr;
    return &slot;
  }

  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

// The thread's share of the loop.
thread_local bool tHoldsTurn = false;
struct Delivery {
  void (*run)(void*) = nullptr;
  void* context = nullptr;
};
thread_local Delivery tDelivery;

}  // namespace

struct IoLoop::State {
  int epoll_fd = -1;
  int wake_fd = -1;
  int timer_fd = -1;
  Registry registry;
  std::atomic<int> waiting{0};  // threads in epoll_wait

  std::mutex mu;  // guards posted
  std::vector<std::function<void()>> posted;

  std::mutex turn;  // the loop's turn; guards everything below
  struct Timer {
    uint64_t due_ms;
    XPCConnection* connection;  // retained
  };
  std::vector<Timer> timers;
  uint64_t armed_due_ms = UINT64_MAX;     // what timer_fd is set to
  std::vector<XPCConnection*> readable;   // more to read, retained
  std::atomic<bool> any_readable{false};  // readable is not empty: poll, do not sleep
  std::vector<XPCConnection*> releasing;  // unregistered in this batch

  void Wake() const {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored;
  }

  // Sets timer_fd to the earliest due timer; the turn is held.
  void ArmTimer() {
    uint64_t due = UINT64_MAX;
    for (const Timer& t : timers) due = t.due_ms < due ? t.due_ms : due;
    if (due == armed_due_ms) return;
    armed_due_ms = due;
    itimerspec when{};
    if (due != UINT64_MAX) {
      when.it_value.tv_sec = static_cast<time_t>(due / 1000);
      when.it_value.tv_nsec = static_cast<long>(due % 1000) * 1000000;
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // zero disarms
    }
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
  }
};

IoLoop& IoLoop::Get() {
  // Never destroyed: connections may still be torn down during process exit.
  static IoLoop* loop = new IoLoop();
  return *loop;
}

IoLoop::IoLoop() : state_(new State()) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (state_->epoll_fd < 0 || state_->wake_fd < 0 || state_->timer_fd < 0) {
    std::perror("xpc: cannot start the I/O loop");
    std::abort();
  }
  // Edge-triggered, so that one wake-up or expiry wakes one waiting thread, not all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeKey;
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &ev);
  ev.data.u64 = kTimerKey;
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->timer_fd, &ev);
  for (int i = 0; i < kIoLoopThreads; ++i) {
    std::thread thread([this] { Run(); });
    thread.detach();
  }
}

void IoLoop::Post(std::function<void()> task) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    first = state_->posted.empty();
    state_->posted.push_back(std::move(task));
  }
  // The thread that takes this wake-up runs everything posted by the time it holds the turn.
  if (first) state_->Wake();
}

bool IoLoop::IsLoopThread() const { return tHoldsTurn; }

void IoLoop::Register(XPCConnection* connection, int fd) {
  XPC_ASSERT_ON_LOOP_THREAD();
  xpc_retain(connection);
  uint64_t key = state_->registry.Add(connection, fd);
  connection->SetLoopKey(key);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = key;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::perror("xpc: epoll_ctl add");
  }
}

void IoLoop::SetWriteInterest(XPCConnection* connection, int fd, bool want) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (want ? EPOLLOUT : 0u);
  ev.data.u64 = connection->LoopKey();
  // ENOENT: not registered yet; the registration asks for room to write anyway.
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
}

void IoLoop::Unregister(XPCConnection* connection, int fd) {
  XPC_ASSERT_ON_LOOP_THREAD();
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  XPCConnection* registered = state_->registry.Remove(connection->LoopKey(), fd);
  if (registered != nullptr) state_->releasing.push_back(registered);
}

void IoLoop::ScheduleTimer(XPCConnection* connection, unsigned delay_ms) {
  XPC_ASSERT_ON_LOOP_THREAD();
  state_->timers.push_back({NowMs() + delay_ms, static_cast<XPCConnection*>(xpc_retain(connection))});
  state_->ArmTimer();
}

void IoLoop::MarkReadable(XPCConnection* connection) {
  XPC_ASSERT_ON_LOOP_THREAD();
  state_->readable.push_back(static_cast<XPCConnection*>(xpc_retain(connection)));
  state_->any_readable.store(true, std::memory_order_relaxed);
}

bool IoLoop::CanDeliverAfterBatch() const {
  XPC_ASSERT_ON_LOOP_THREAD();
  return tDelivery.run == nullptr && state_->waiting.load(std::memory_order_acquire) > 0;
}

void IoLoop::DeliverAfterBatch(void (*run)(void*), void* context) {
  XPC_ASSERT_ON_LOOP_THREAD();
  tDelivery = {run, context};
}

void IoLoop::Run() {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  struct Ready {
    XPCConnection* connection;  // retained
    uint32_t events;
  };
  std::vector<Ready> ready;
  ready.reserve(kMaxEvents);
  std::vector<std::function<void()>> tasks;
  std::vector<XPCConnection*> batch;
  std::vector<State::Timer> due;
  for (;;) {
    int timeout = state_->any_readable.load(std::memory_order_relaxed) ? 0 : -1;
    state_->waiting.fetch_add(1, std::memory_order_acq_rel);
    int n = epoll_wait(state_->epoll_fd, events, kMaxEvents, timeout);
    state_->waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (n < 0) {
      if (errno != EINTR) std::perror("xpc: epoll_wait");
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey || key == kTimerKey) {
        uint64_t count;
        ssize_t ignored = read(key == kWakeKey ? state_->wake_fd : state_->timer_fd, &count, sizeof count);
        (void)ignored;
        continue;
      }
      if (XPCConnection* c = state_->registry.Find(key)) ready.push_back({c, events[i].events});
    }

    {
      std::lock_guard<std::mutex> turn(state_->turn);
      tHoldsTurn = true;
      for (const Ready& r : ready) r.connection->OnReady(r.events);

      // Connections left with records after their batch get another turn.
      batch.swap(state_->readable);
      for (XPCConnection* c : batch) {
        c->OnReady(EPOLLIN);
        xpc_release(c);
      }
      batch.clear();

      {
        std::lock_guard<std::mutex> lock(state_->mu);
        tasks.swap(state_->posted);
      }
      for (auto& task : tasks) task();
      tasks.clear();

      if (!state_->timers.empty()) {
        uint64_t now = NowMs();
        for (size_t i = 0; i < state_->timers.size();) {
          if (state_->timers[i].due_ms <= now) {
            due.push_back(state_->timers[i]);
            state_->timers[i] = state_->timers.back();
            state_->timers.pop_back();
          } else {
            ++i;
          }
        }
        for (auto& t : due) {
          t.connection->OnTimer();
          xpc_release(t.connection);
        }
        due.clear();
        state_->ArmTimer();
      }

      // Only now, with no event of this batch left to look at them, drop the loop's references.
      batch.swap(state_->releasing);
      for (XPCConnection* c : batch) xpc_release(c);
      batch.clear();
      state_->any_readable.store(!state_->readable.empty(), std::memory_order_relaxed);
      tHoldsTurn = false;
    }
    for (const Ready& r : ready) xpc_release(r.connection);
    ready.clear();

    if (tDelivery.run != nullptr) {
      Delivery delivery = tDelivery;
      tDelivery = {};
      // This thread is away for a while: another takes over what is left to read.
      if (state_->any_readable.load(std::memory_order_relaxed)) state_->Wake();
      delivery.run(delivery.context);
    }
  }
}

}  // namespace pelkin::xpc
