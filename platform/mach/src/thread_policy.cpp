// Thread policies on the Linux scheduler: the time-constraint policy is SCHED_FIFO, the
// standard policy SCHED_OTHER.
//
// Every real-time thread is set with SCHED_RESET_ON_FORK so that a process or thread it starts
// does not inherit the real-time class. The values of the last time constraint set on each
// thread are kept in a process-wide table (never destroyed, see thread_self.cpp) so that
// thread_policy_get can report them; an entry is trusted only while the kernel still shows the
// thread under SCHED_FIFO, since thread ids are reused.
#include <mach/mach.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// Above the default of threaded interrupt handlers (50) so that audio is not held up by a
// busy device, well below the kernel's own watchdog and migration threads (99).
constexpr int kTimeConstraintPriority = 70;

constexpr thread_time_constraint_policy_data_t kDefaultTimeConstraint = {0, 5'000'000, 10'000'000, 1};

struct PolicyTable {
  std::mutex mutex;
  std::unordered_map<mach_port_t, thread_time_constraint_policy_data_t> constraints;
};

PolicyTable& Table() {
  static PolicyTable* table = new PolicyTable;
  return *table;
}

// A thread id names a thread of this process only if the kernel finds it in our thread group;
// without this check a stale or foreign id would move another process's thread.
bool IsThreadOfThisProcess(thread_act_t thread) {
  if (thread == MACH_PORT_NULL) return false;
  int saved = errno;
  bool ours = syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) == 0;
  errno = saved;
  return ours;
}

bool IsFifo(int policy) { return (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO; }

// Returns 0 or -1 with errno from the last attempt. An unprivileged process may still be
// allowed a lower real-time priority by RLIMIT_RTPRIO; the thread then gets that one.
int SetFifo(pid_t tid) {
  sched_param param{};
  param.sched_priority = kTimeConstraintPriority;
  if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return 0;
  if (errno != EPERM) return -1;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0 ||
      limit.rlim_cur >= static_cast<rlim_t>(kTimeConstraintPriority)) {
    errno = EPERM;
    return -1;
  }
  param.sched_priority = static_cast<int>(limit.rlim_cur);
  return sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

kern_return_t SetTimeConstraint(pid_t tid, const thread_time_constraint_policy_data_t& policy) {
  if (policy.computation == 0 || policy.computation > policy.constraint) {
    return KERN_INVALID_ARGUMENT;
  }
  if (SetFifo(tid) != 0) return KERN_FAILURE;
  PolicyTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.constraints[static_cast<mach_port_t>(tid)] = policy;
  return KERN_SUCCESS;
}

kern_return_t SetStandard(pid_t tid) {
  sched_param param{};
  if (sched_setscheduler(tid, SCHED_OTHER, &param) != 0) return KERN_FAILURE;
  PolicyTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.constraints.erase(static_cast<mach_port_t>(tid));
  return KERN_SUCCESS;
}

}  // namespace

extern "C" kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor,
                                           thread_policy_t policy_info, mach_msg_type_number_t count) {
  if (!IsThreadOfThisProcess(thread)) return KERN_INVALID_ARGUMENT;
  const pid_t tid = static_cast<pid_t>(thread);
  switch (flavor) {
    case THREAD_TIME_CONSTRAINT_POLICY: {
      if (policy_info == nullptr || count < THREAD_TIME_CONSTRAINT_POLICY_COUNT) {
        return KERN_INVALID_ARGUMENT;
      }
      thread_time_constraint_policy_data_t policy;
      // The caller's words may not be aligned or typed as the struct; copy them out.
      std::memcpy(&policy, policy_info, sizeof policy);
      return SetTimeConstraint(tid, policy);
    }
    case THREAD_STANDARD_POLICY:
      return SetStandard(tid);
    default:
      return KERN_INVALID_ARGUMENT;
  }
}

extern "C" kern_return_t thread_policy_get(thread_act_t thread, thread_policy_flavor_t flavor,
                                           thread_policy_t policy_info, mach_msg_type_number_t* count,
                                           boolean_t* get_default) {
  if (!IsThreadOfThisProcess(thread) || count == nullptr || get_default == nullptr) {
    return KERN_INVALID_ARGUMENT;
  }
  const pid_t tid = static_cast<pid_t>(thread);
  switch (flavor) {
    case THREAD_TIME_CONSTRAINT_POLICY: {
      if (policy_info == nullptr || *count < THREAD_TIME_CONSTRAINT_POLICY_COUNT) {
        return KERN_INVALID_ARGUMENT;
      }
      int current = sched_getscheduler(tid);
      if (current == -1) return KERN_FAILURE;
      thread_time_constraint_policy_data_t policy = kDefaultTimeConstraint;
      bool is_default = true;
      if (!*get_default && IsFifo(current)) {
        PolicyTable& table = Table();
        std::lock_guard lock(table.mutex);
        auto found = table.constraints.find(thread);
        if (found != table.constraints.end()) {
          policy = found->second;
          is_default = false;
        }
      }
      std::memcpy(policy_info, &policy, sizeof policy);
      *count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
      *get_default = is_default;
      return KERN_SUCCESS;
    }
    case THREAD_STANDARD_POLICY:
      *count = THREAD_STANDARD_POLICY_COUNT;
      *get_default = 1;
      return KERN_SUCCESS;
    default:
      return KERN_INVALID_ARGUMENT;
  }
}
