/*
 * Checks ChildProcess against real small programs, mostly shell scripts, cat and sleep, whose
 * output, exit code or ending signal shows what the class did to them. Scripts that depend on a
 * trap or on being under way print "ready" first, and the test reads that line before it sends
 * anything. Long sleeps stand for children that would outlive the test, so such a test ends
 * quickly only if the stop or the deadline works. The last test covers the forked-child helpers,
 * which share no object with the rest.
 */
#include "tools/process/ChildProcess.h"
#include "tools/process/DescriptorCount.h"
#include "tools/process/FileText.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace std::chrono_literals;

namespace pelkin::process {
namespace {

ChildProcess::Launch Shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

TEST(ChildProcessTest, OutputIsReadLineByLineAndALastLineWithoutNewlineIsKept) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Shell("printf 'one\\ntwo\\nlast'")));
  EXPECT_EQ(child.NextLine(), "one");
  EXPECT_EQ(child.NextLine(), "two");
  EXPECT_EQ(child.NextLine(), "last");
  std::string line;
  // All three lines are taken, so this returns false because the output has ended; the 5 s are
  // only an upper bound.
  EXPECT_FALSE(child.ReadLine(&line, 5s)) << "past the end: " << line;
  EXPECT_EQ(child.WaitExitCode(), 0);
  EXPECT_EQ(child.Lines(), (std::vector<std::string>{"one", "two", "last"}));
  EXPECT_EQ(child.WaitForLine("tw", 1s), "two") << "WaitForLine looks at lines already taken too";
}

TEST(ChildProcessTest, InputPipeReachesTheChildAndClosingItEndsIt) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({.argv = {"/bin/cat"}, .inputPipe = true}));
  ASSERT_TRUE(child.WriteLine("hello"));
  ASSERT_TRUE(child.WriteLine("skip me"));
  ASSERT_TRUE(child.WriteLine("wanted: yes"));
  EXPECT_EQ(child.NextLine(), "hello");
  // Passes over "skip me", which is taken and gone for later reads.
  EXPECT_EQ(child.NextLineStartingWith("wanted:"), "wanted: yes");
  child.CloseInput();
  // cat ends by itself at the end of its input, so exit code 0 shows that CloseInput() reached it
  // and no signal was needed.
  EXPECT_EQ(child.WaitExitCode(), 0);
  EXPECT_FALSE(child.WriteLine("too late"));
}

TEST(ChildProcessTest, WriteSendsBytesAsTheyAreAndOutputGivesThemBackAsWritten) {
  ChildProcess cat;
  ASSERT_TRUE(cat.Start({.argv = {"/bin/cat"}, .inputPipe = true}));
  ASSERT_TRUE(cat.Write("ab"));
  ASSERT_TRUE(cat.Write("c\nd"));
  // "ab" and "c\nd" join into the line "abc" and an open rest "d", which becomes a line only when
  // the output ends.
  EXPECT_EQ(cat.NextLine(), "abc") << "no newline of Write's own";
  cat.CloseInput();
  ASSERT_TRUE(cat.WaitForOutputEnd(10s));
  EXPECT_EQ(cat.Output(), "abc\nd");

  // The cases where splitting into lines could lose something: no output at all, a final newline,
  // an empty line in the middle, and nothing but newlines.
  for (const std::string text : {"", "one\n", "one\n\ntwo", "\n\n"}) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({.argv = {"/usr/bin/printf", "%s", text}}));
    ASSERT_TRUE(child.WaitForOutputEnd(10s));
    EXPECT_EQ(child.Output(), text);
  }
}

TEST(ChildProcessTest, StopByClosingInputLetsTheChildEndOnItsOwn) {
  struct Case {
    const char* script;
    bool endsOnItsOwn;
  };
  // The first script ends with 0 if only its input is closed and would end with 9 on SIGTERM. The
  // second has swapped its input for /dev/null, so it never notices the closing and has to be
  // killed after the grace: 128 + 9 = 137.
  const Case cases[] = {
      {"trap 'exit 9' TERM; echo ready; cat >/dev/null; exit 0", true},  // a SIGTERM would end it with 9
      {"trap '' TERM; echo ready; exec 0</dev/null; while :; do sleep 0.1; done", false},  // deaf to it
  };
  for (const Case& c : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({.argv = {"/bin/sh", "-c", c.script}, .inputPipe = true, .stopByClosingInput = true}));
    ASSERT_EQ(child.NextLine(), "ready") << c.script;
    child.Stop(c.endsOnItsOwn ? 10s : 200ms);
    EXPECT_FALSE(child.Running()) << c.script;
    EXPECT_EQ(ExitCodeOf(child.ExitStatus()), c.endsOnItsOwn ? 0 : 128 + SIGKILL) << c.script;
  }
}

TEST(ChildProcessTest, ExtraEnvironmentReplacesTheParentsEntry) {
  ScopedEnvironment parent("PELKIN_PROCESS_TEST", "parent");
  ScopedEnvironment inherited("PELKIN_PROCESS_KEPT", "kept");
  ChildProcess child;
  // The shell's own expansion would show one value even if the name were passed twice, so env and
  // grep count the entries as well.
  ASSERT_TRUE(
      child.Start({.argv = {"/bin/sh", "-c",
                            "echo $PELKIN_PROCESS_TEST $PELKIN_PROCESS_KEPT; env | grep -c '^PELKIN_PROCESS_TEST='"},
                   .extraEnvironment = {"PELKIN_PROCESS_TEST=child"}}));
  EXPECT_EQ(child.NextLine(), "child kept");
  EXPECT_EQ(child.NextLine(), "1") << "one entry of the name, not two";
  EXPECT_EQ(child.WaitExitCode(), 0);
}

TEST(ChildProcessTest, ProcessGroupIsItsOwnOnlyWhenAsked) {
  for (const bool own : {true, false}) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({.argv = {"/bin/sleep", "30"}, .ownProcessGroup = own}));
    // A group leader's group id is its own pid; otherwise the child stays in the group of this
    // test.
    EXPECT_EQ(getpgid(child.Pid()), own ? child.Pid() : getpgrp()) << "own group: " << own;
    child.Stop();
  }
}

TEST(ChildProcessTest, StandardErrorIsAppendedToTheLog) {
  TempFolder folder("process-test-");
  ASSERT_TRUE(folder.Made());
  // The earlier text tells appending from truncating.
  folder.WriteFile("child.log", "before\n");
  ChildProcess child;
  ASSERT_TRUE(child.Start({.argv = {"/bin/sh", "-c", "echo oops >&2; echo out"}, .logPath = folder / "child.log"}));
  EXPECT_EQ(child.NextLine(), "out") << "stderr is not mixed into the output";
  EXPECT_EQ(child.WaitExitCode(), 0);
  EXPECT_EQ(ReadWholeFile(folder / "child.log"), "before\noops\n");
}

TEST(ChildProcessTest, StopSendsTermThenKillAfterTheGrace) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int endingSignal;
  };
  // exec puts sleep in the shell's place, so the signal meets the very process whose status is
  // read. The 5 s grace isn't used up, as sleep ends on SIGTERM at once.
  const Case cases[] = {
      {"echo ready; exec sleep 30", 5s, SIGTERM},                                 // ends on the request
      {"trap '' TERM; echo ready; while :; do sleep 0.1; done", 200ms, SIGKILL},  // ignores it
      {"echo ready; exec sleep 30", 0ms, SIGKILL},                                // no grace: killed at once
  };
  for (const Case& c : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Shell(c.script)));
    ASSERT_EQ(child.NextLine(), "ready") << c.script;
    child.Stop(c.grace);
    EXPECT_FALSE(child.Running()) << c.script;
    const int status = child.ExitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endingSignal) << c.script << ": status " << status;
  }
}

TEST(ChildProcessTest, WaitsKeepToTheirDeadline) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({.argv = {"/bin/sleep", "30"}}));
  // Wait() leaves the child running after its deadline, whereas WaitExitCode() below kills it, so
  // that call has to come last.
  EXPECT_EQ(child.Wait(50ms), -1);
  EXPECT_TRUE(child.Running());
  std::string line;
  EXPECT_FALSE(child.ReadLine(&line, 50ms));
  EXPECT_EQ(child.WaitForLine("never", 50ms), "");
  EXPECT_EQ(child.WaitExitCode(50ms), -1) << "a child that outlives the wait is killed";
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(ExitCodeOf(child.ExitStatus()), 128 + SIGKILL);
}

TEST(ChildProcessTest, WaitForLineGivesUpWhenInterrupted) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({.argv = {"/bin/sleep", "30"}}));
  int asked = 0;
  // The third question is answered with true. A count of exactly 3 shows that the wait gave up
  // then, long before its 60 s, and did not ask again.
  EXPECT_EQ(child.WaitForLine("never", 60s, [&] { return ++asked == 3; }), "");
  EXPECT_EQ(asked, 3);
}

TEST(ChildProcessTest, ExitCodesAndSignalsAreReported) {
  ChildProcess exits;
  ASSERT_TRUE(exits.Start(Shell("exit 7")));
  EXPECT_EQ(exits.WaitExitCode(), 7);
  ChildProcess killed;
  ASSERT_TRUE(killed.Start(Shell("echo ready; exec sleep 30")));
  ASSERT_EQ(killed.NextLine(), "ready");
  killed.Signal(SIGINT);
  // 128 + 2 = 130, the shell's way of reporting a death by SIGINT.
  EXPECT_EQ(killed.WaitExitCode(), 128 + SIGINT);
  killed.Signal(SIGKILL);  // after the end: nothing to reach
}

TEST(ChildProcessTest, AProgramThatCannotStartIsReported) {
  ChildProcess child;
  std::string error;
  EXPECT_FALSE(child.Start({.argv = {"/nonexistent/program"}}, error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
  // A failed start must leave the object as one without a child: not running, and a wait that
  // yields -1.
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Wait(10ms), -1);
  EXPECT_FALSE(child.Start({}, error)) << "no program";
}

TEST(ChildProcessTest, EndingLeavesNoDescriptorBehind) {
  const size_t before = CountOpenDescriptors();
  // Each round leaves a live cat with open pipes to the destructor. One descriptor left per round
  // would make the final count three higher.
  for (int round = 0; round < 3; ++round) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({.argv = {"/bin/cat"}, .inputPipe = true}));
    ASSERT_TRUE(child.WriteLine("x"));
    EXPECT_EQ(child.NextLine(), "x");
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST(ChildProcessTest, AGrandchildHoldingTheOutputDoesNotHoldTheOwner) {
  pid_t grandchild = -1;
  {
    ChildProcess child;
    // The background sleep inherits the output pipe and the shell prints its pid and exits, so the
    // pipe stays open after the child has been reaped. The destructor may give the reader only
    // kOutputDrain, not the 60 s until the sleep ends.
    ASSERT_TRUE(child.Start(Shell("sleep 60 & echo $!")));
    grandchild = std::stoi(child.NextLine());
    EXPECT_EQ(child.WaitExitCode(), 0);
  }  // returns although the grandchild still has the output pipe
  // Success also proves that the grandchild was still alive, and so held the pipe, while the
  // destructor ran.
  EXPECT_EQ(kill(grandchild, SIGKILL), 0);
}

TEST(ChildProcessTest, AnOverlongLineIsCutAndTheNextLineKept) {
  ChildProcess child;
  // The line is 1048576 + 1000 bytes of 'a'. The first echo ends it, so the 1000 bytes past the
  // limit are dropped and "next" starts cleanly.
  ASSERT_TRUE(child.Start(
      Shell("head -c " + std::to_string(kMaxLineBytes + 1000) + " /dev/zero | tr '\\0' a; echo; echo next")));
  const std::string longLine = child.NextLine();
  EXPECT_EQ(longLine.size(), kMaxLineBytes);
  EXPECT_EQ(longLine.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(child.NextLine(), "next");
}

TEST(ForkedChildTest, TheBodyRunsAndTheExitIsReported) {
  TempFolder folder("process-test-");
  const std::string mark = folder / "mark";
  // The mark is a file because a variable set in the forked child would change only the child's
  // copy of the memory.
  const pid_t pid = RunInForkedChild([&] { WriteWholeFile(mark, "ran"); });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForExitCode(pid), 0);
  EXPECT_EQ(ReadWholeFile(mark), "ran");
  const pid_t killed = RunInForkedChild([] { raise(SIGKILL); });
  EXPECT_EQ(WaitForExitCode(killed), 128 + SIGKILL);
}

}  // namespace
}  // namespace pelkin::process
