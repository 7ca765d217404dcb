#include "io_loop.h"

#include "connection.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace xpc_internal {

namespace {

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

struct IoLoop::State {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<std::thread::id> thread_id{};  // set by the loop thread itself as it starts

  std::mutex mu;  // guards posted
  std::vector<std::function<void()>> posted;

  // Loop thread only.
  struct Timer {
    uint64_t due_ms;
    XPCConnection* connection;  // retained
  };
  std::vector<Timer> timers;
  std::vector<XPCConnection*> readable;   // more to read, retained
  std::vector<XPCConnection*> releasing;  // unregistered in this batch
};

IoLoop& IoLoop::Get() {
  // Never destroyed: connections may still be torn down during process exit.
  static IoLoop* loop = new IoLoop();
  return *loop;
}

IoLoop::IoLoop() : state_(new State()) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epoll_fd < 0 || state_->wake_fd < 0) {
    std::perror("xpc: cannot start the I/O loop");
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &ev);
  std::thread thread([this] { Run(); });
  thread.detach();
}

void IoLoop::Post(std::function<void()> task) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    first = state_->posted.empty();
    state_->posted.push_back(std::move(task));
  }
  if (first) {
    uint64_t one = 1;
    ssize_t ignored = write(state_->wake_fd, &one, sizeof one);
    (void)ignored;
  }
}

bool IoLoop::IsLoopThread() const { return std::this_thread::get_id() == state_->thread_id.load(); }

void IoLoop::Register(XPCConnection* connection, int fd) {
  XPC_ASSERT_ON_LOOP_THREAD();
  xpc_retain(connection);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = connection;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::perror("xpc: epoll_ctl add");
  }
}

void IoLoop::SetWriteInterest(XPCConnection* connection, int fd, bool want) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (want ? EPOLLOUT : 0u);
  ev.data.ptr = connection;
  // ENOENT: not registered yet; the registration asks for room to write anyway.
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, fd, &ev);
}

void IoLoop::Unregister(XPCConnection* connection, int fd) {
  XPC_ASSERT_ON_LOOP_THREAD();
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  state_->releasing.push_back(connection);
}

void IoLoop::ScheduleTimer(XPCConnection* connection, unsigned delay_ms) {
  XPC_ASSERT_ON_LOOP_THREAD();
  state_->timers.push_back({NowMs() + delay_ms, static_cast<XPCConnection*>(xpc_retain(connection))});
}

void IoLoop::MarkReadable(XPCConnection* connection) {
  XPC_ASSERT_ON_LOOP_THREAD();
  state_->readable.push_back(static_cast<XPCConnection*>(xpc_retain(connection)));
}

void IoLoop::Run() {
  state_->thread_id.store(std::this_thread::get_id());
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  std::vector<std::function<void()>> tasks;
  std::vector<XPCConnection*> batch;
  for (;;) {
    int timeout = -1;
    if (!state_->readable.empty()) {
      timeout = 0;
    } else if (!state_->timers.empty()) {
      uint64_t now = NowMs(), due = UINT64_MAX;
      for (const auto& t : state_->timers) due = t.due_ms < due ? t.due_ms : due;
      timeout = due <= now ? 0 : static_cast<int>(due - now);
    }
    int n = epoll_wait(state_->epoll_fd, events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("xpc: epoll_wait");
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        ssize_t ignored = read(state_->wake_fd, &count, sizeof count);
        (void)ignored;
        continue;
      }
      static_cast<XPCConnection*>(events[i].data.ptr)->OnReady(events[i].events);
    }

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
      std::vector<State::Timer> due;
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
    }

    // Only now, with no event of this batch left to look at them, drop the loop's references.
    batch.swap(state_->releasing);
    for (XPCConnection* c : batch) xpc_release(c);
    batch.clear();
  }
}

}  // namespace xpc_internal
