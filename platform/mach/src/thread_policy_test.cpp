/*
 * Checks that thread_policy_set and thread_policy_get agree with what the kernel reports through
 * sched_getscheduler and sched_getparam. SetConstraint wraps the setter, and AudioConstraint
 * supplies a valid policy that the tests pass on, spoil by a short count or compare with the
 * values read back. Tests in this process act on the calling thread, so a policy that is set must
 * be undone before the next test. Work that gives up privileges runs in a child process, which
 * reports through its exit code and stderr.
 */
#include <mach/mach.h>

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The fields are period, computation, constraint and preemptible, with times in nanoseconds: 512 /
// 48000 s is 10'666'667 ns.
thread_time_constraint_policy_data_t AudioConstraint() {
  // A 512-frame cycle at 48 kHz: 10.67 ms, of which 2 ms of work due within 5 ms.
  return {10'666'667, 2'000'000, 5'000'000, 1};
}

// The policy is taken by value, so the pointer refers to a local copy that lives until the call
// returns. A caller can pass a smaller count to claim fewer words than the struct has.
kern_return_t SetConstraint(thread_act_t thread, thread_time_constraint_policy_data_t policy,
                            mach_msg_type_number_t count = THREAD_TIME_CONSTRAINT_POLICY_COUNT) {
  return thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&policy), count);
}

TEST(ThreadPolicy, RejectsBadArguments) {
  const thread_act_t self = mach_thread_self();
  struct Case {
    const char* what;
    thread_act_t thread;
    thread_time_constraint_policy_data_t policy;
    mach_msg_type_number_t count;
  };
  // Each row has one fault and is otherwise valid, so a failure points at one check. In the last
  // row 6 ms of computation exceeds the 5 ms constraint; equal values would be accepted.
  const Case cases[] = {
      {"null thread", MACH_PORT_NULL, AudioConstraint(), THREAD_TIME_CONSTRAINT_POLICY_COUNT},
      {"thread of another process", 1, AudioConstraint(), THREAD_TIME_CONSTRAINT_POLICY_COUNT},
      {"short count", self, AudioConstraint(), THREAD_TIME_CONSTRAINT_POLICY_COUNT - 1},
      {"no computation", self, {0, 0, 5'000'000, 1}, THREAD_TIME_CONSTRAINT_POLICY_COUNT},
      {"computation beyond constraint", self, {0, 6'000'000, 5'000'000, 1}, THREAD_TIME_CONSTRAINT_POLICY_COUNT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetConstraint(c.thread, c.policy, c.count), KERN_INVALID_ARGUMENT) << c.what;
  }
  // Id 0 means the calling thread, the same one that self names in the rows above.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "a rejected call must change nothing";
  EXPECT_EQ(thread_policy_set(self, 99, nullptr, 0), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, nullptr, 4), KERN_INVALID_ARGUMENT);

  thread_time_constraint_policy_data_t out{};
  mach_msg_type_number_t count = THREAD_TIME_CONSTRAINT_POLICY_COUNT - 1;
  boolean_t get_default = 0;
  EXPECT_EQ(thread_policy_get(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&out), &count,
                              &get_default),
            KERN_INVALID_ARGUMENT);
  // Restores the full count, so that the null get_default is the one thing left to refuse.
  count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
  EXPECT_EQ(
      thread_policy_get(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&out), &count, nullptr),
      KERN_INVALID_ARGUMENT);
}

TEST(ThreadPolicy, StandardThreadReportsDefaultConstraint) {
  thread_time_constraint_policy_data_t out{};
  mach_msg_type_number_t count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
  // On input 0 asks for the thread's own values; on output it tells whether defaults were given
  // instead. A thread that is not FIFO gets the defaults, so it comes back as 1.
  boolean_t get_default = 0;
  ASSERT_EQ(thread_policy_get(mach_thread_self(), THREAD_TIME_CONSTRAINT_POLICY,
                              reinterpret_cast<thread_policy_t>(&out), &count, &get_default),
            KERN_SUCCESS);
  EXPECT_EQ(count, THREAD_TIME_CONSTRAINT_POLICY_COUNT);
  EXPECT_TRUE(get_default);
  // The defaults are checked by the rule the setter enforces, not by exact figures: computation is
  // above 0 and at most the constraint.
  EXPECT_EQ(out.period, 0u);
  EXPECT_GT(out.computation, 0u);
  EXPECT_LE(out.computation, out.constraint);
}

// Where the process may use real-time scheduling: the constraint makes the thread FIFO, is
// read back, and the standard policy undoes it.
TEST(ThreadPolicy, TimeConstraintIsFifoUntilStandard) {
  const thread_act_t self = mach_thread_self();
  // Cleared so that an EPERM seen below comes from this call and not from an earlier one; another
  // cause of failure is not skipped.
  errno = 0;
  kern_return_t result = SetConstraint(self, AudioConstraint());
  if (result == KERN_FAILURE && errno == EPERM) GTEST_SKIP() << "real-time scheduling not permitted";
  ASSERT_EQ(result, KERN_SUCCESS);
  // The kernel reports the reset-on-fork flag together with the policy, so it is masked off here
  // and checked separately.
  EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
  EXPECT_NE(sched_getscheduler(0) & SCHED_RESET_ON_FORK, 0);

  thread_time_constraint_policy_data_t out{};
  mach_msg_type_number_t count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
  boolean_t get_default = 0;
  ASSERT_EQ(thread_policy_get(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&out), &count,
                              &get_default),
            KERN_SUCCESS);
  EXPECT_FALSE(get_default);
  EXPECT_EQ(out.period, AudioConstraint().period);
  EXPECT_EQ(out.computation, AudioConstraint().computation);
  EXPECT_EQ(out.constraint, AudioConstraint().constraint);
  EXPECT_EQ(out.preemptible, AudioConstraint().preemptible);

  // Asking for the default still gives the default while the constraint is in force.
  get_default = 1;
  ASSERT_EQ(thread_policy_get(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&out), &count,
                              &get_default),
            KERN_SUCCESS);
  EXPECT_TRUE(get_default);
  // The default computation is 5 ms against the 2 ms set above, so the two cannot be confused.
  EXPECT_NE(out.computation, AudioConstraint().computation);

  // The standard policy takes no data, so a null pointer is accepted. This also returns the thread
  // to SCHED_OTHER, which other tests here expect.
  ASSERT_EQ(thread_policy_set(self, THREAD_STANDARD_POLICY, nullptr, THREAD_STANDARD_POLICY_COUNT), KERN_SUCCESS);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// Removes CAP_SYS_NICE from the calling process, so that only RLIMIT_RTPRIO decides.
bool DropSysNice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface splits the sets into two 32-bit halves, and capget fills
  // both elements.
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  // _Exit skips exit handlers and static destructors, which belong to the parent's copy of the
  // process.
  std::_Exit(1);
}

// Runs in a child process: drops the privilege, then checks refusal and the limited priority.
[[noreturn]] void UnprivilegedChild() {
  if (!DropSysNice()) Fail("cannot drop CAP_SYS_NICE");
  rlimit hard{};
  getrlimit(RLIMIT_RTPRIO, &hard);
  // Only the soft limit goes to 0. The hard limit is kept, because lowering it could make the
  // later raise to 1 impossible.
  rlimit none{0, hard.rlim_max};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) Fail("cannot lower RLIMIT_RTPRIO");
  errno = 0;
  if (SetConstraint(mach_thread_self(), AudioConstraint()) != KERN_FAILURE) {
    Fail("refused policy not reported");
  }
  if (errno != EPERM) Fail("errno not kept");
  if (sched_getscheduler(0) != SCHED_OTHER) Fail("policy changed after a refusal");
  if (hard.rlim_max == 0) {
    std::fprintf(stderr, "hard RLIMIT_RTPRIO is 0; limited case not run\n");
    std::_Exit(0);
  }
  // Priority 70 is refused with EPERM, then SetFifo reads the soft limit of 1 and tries again with
  // that.
  rlimit some{1, hard.rlim_max};
  if (setrlimit(RLIMIT_RTPRIO, &some) != 0) Fail("cannot set RLIMIT_RTPRIO");
  if (SetConstraint(mach_thread_self(), AudioConstraint()) != KERN_SUCCESS) {
    Fail("limited priority not used");
  }
  sched_param param{};
  sched_getparam(0, &param);
  if (param.sched_priority != 1) Fail("priority beyond the limit");
  std::_Exit(0);
}

// Refused real-time scheduling reports KERN_FAILURE, keeps errno and leaves the thread as it
// was; a small RLIMIT_RTPRIO is used as the priority when it is the only permission.
TEST(ThreadPolicyDeathTest, UnprivilegedFallsBackOrFails) {
  // The suite name's DeathTest ending makes googletest run it before other suites. That order
  // matters: mach_thread_self keeps its id in a thread-local, and a child forked after a call to
  // it would inherit the parent's id.
  EXPECT_EXIT(UnprivilegedChild(), testing::ExitedWithCode(0), "");
}

}  // namespace
