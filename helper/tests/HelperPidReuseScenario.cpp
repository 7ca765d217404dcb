// The pid-reuse scenario, run as the first process of a fresh user and pid namespace (with a
// /proc of its own), where it may choose the pid of the processes it starts:
//
//   1. the helper is stopped (SIGSTOP), so that it checks late;
//   2. an intruder, a program the helper does not admit, connects, sends a request and exits;
//   3. an admitted program is started under the very pid the intruder had;
//   4. the helper continues, accepts the connection and checks it.
//
// A check by bare pid would see the admitted program and take the intruder's request for
// its. Prints one line per attempt and a summary; exits 0 when every attempt reused the pid
// and none was accepted.
//
// Usage: helper_pid_reuse_scenario HELPER PEER INTRUDER FOLDER ATTEMPTS
#include "helper/tests/HelperTestSupport.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

namespace {

// A child with exactly this pid, running `program --sleep`; -1 when the pid cannot be had.
pid_t SpawnWithPid(pid_t pid, const std::string& program) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  pid_t wanted = pid;
  args.set_tid = reinterpret_cast<uint64_t>(&wanted);
  args.set_tid_size = 1;
  long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "--sleep", static_cast<char*>(nullptr));
    _exit(127);
  }
  return static_cast<pid_t>(child);
}

char ProcessState(pid_t pid) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

bool WaitForState(pid_t pid, char state) {
  for (int i = 0; i < 2000; ++i) {
    if (ProcessState(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s HELPER PEER INTRUDER FOLDER ATTEMPTS [by-pid]\n", argv[0]);
    return 64;
  }
  const bool byPid = argc == 7 && std::string(argv[6]) == "by-pid";
  std::string helperPath = argv[1], peer = argv[2], intruder = argv[3], dir = argv[4];
  int attempts = std::atoi(argv[5]);
  std::string log = dir + "/helper.log";

  ChildProcess helper;
  std::vector<std::string> helperArgs{helperPath,    "--foreground",   "--trust-own-user",   "--service-dir",
                                      dir,           "--only-allowed", "--allow-executable", peer,
                                      "--log-level", "debug"};
  if (byPid) helperArgs.push_back("--test-pidfd-by-pid");
  if (!helper.Start(HelperTestLaunch(helperArgs, {}, log)) ||
      !WaitUntil([&] { return FileContains(log, "serving"); })) {
    std::printf("helper did not start\n%s", ReadWholeFile(log).c_str());
    return 1;
  }

  int reused = 0, accepted = 0, refused = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    helper.Signal(SIGSTOP);
    if (!WaitForState(helper.Pid(), 'T')) break;
    ChildProcess sender;
    sender.Start(HelperTestLaunch({intruder, "--send-and-exit"}, {"PELKIN_XPC_SERVICE_DIR=" + dir}));
    pid_t intruderPid = sender.Pid();
    int status = sender.WaitExitCode();
    pid_t impostor = status == 0 ? SpawnWithPid(intruderPid, peer) : -1;
    // The impostor must be running the admitted program before the helper looks.
    bool execed = impostor > 0;
    for (int i = 0; execed && i < 2000; ++i) {
      std::string exe = ReadWholeFile("/proc/" + std::to_string(impostor) + "/cmdline");
      if (exe.find("--sleep") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    helper.Signal(SIGCONT);
    std::string tag = "peer pid=" + std::to_string(intruderPid) + " ";
    bool decided = WaitUntil([&] { return FileContains(log, tag); }, std::chrono::seconds(10));
    std::string text = ReadWholeFile(log);
    bool wasAccepted = text.find("accepted " + tag) != std::string::npos;
    bool wasRefused = text.find("refused " + tag) != std::string::npos;
    reused += impostor == intruderPid ? 1 : 0;
    accepted += wasAccepted ? 1 : 0;
    refused += wasRefused ? 1 : 0;
    std::printf("attempt %d: intruder %d exited %d, impostor %d, %s\n", attempt, intruderPid, status, impostor,
                !decided      ? "no decision"
                : wasAccepted ? "ACCEPTED"
                              : "refused");
    if (impostor > 0) {
      kill(impostor, SIGKILL);
      waitpid(impostor, nullptr, 0);
    }
    // The next attempt's intruder must not find its pid taken by this one's.
    std::fflush(stdout);
  }
  helper.Signal(SIGTERM);
  helper.WaitExitCode();
  std::printf("summary: attempts=%d reused=%d accepted=%d refused=%d\n", attempts, reused, accepted, refused);
  std::string text = ReadWholeFile(log);
  size_t reason = text.find("refused peer");
  if (reason != std::string::npos)
    std::printf("first refusal: %s\n", text.substr(reason, text.find('\n', reason) - reason).c_str());
  return reused == attempts && accepted == 0 && refused == attempts ? 0 : 1;
}
