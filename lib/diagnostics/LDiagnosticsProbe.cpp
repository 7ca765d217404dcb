// A small program whose faults, signals and run lock the diagnostics tests watch from outside.
//
//   probe fault KIND [with|without|torn-down] [--previous] [--serving-thread] [--fork] [--thread]
//   probe load BUNDLE KIND [--unload] [--previous]
//   probe send HOW [without]   (HOW is kill, raise or abort; with the handler unless "without")
//   probe lock [--term-handler] [--fatal-handler]  (takes the run lock, prints the result,
//                                     then waits for its standard input to close; "s" on
//                                     it faults, "f" forks a child that exits normally)
//
// KIND is segv, bus, ill or fpe. The platform layer's trace lines go to standard error.
#include "lib/diagnostics/LDebugSignalHandlers.h"
#include "lib/diagnostics/LExceptionHandlerInstaller.h"
#include "lib/diagnostics/LHangDetector.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

LHangDetector gLHangDetector(PELKIN_PROBE_RUN_LOCK_FILE_FORMAT, "PelkinESVADPlugin");

namespace {

bool Has(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

volatile int gZero = 0;

// The sanitizer of undefined behaviour would stop the null store before it faults.
[[gnu::noinline, gnu::no_sanitize("null")]] void Fault(const char* kind) {
  if (std::strcmp(kind, "segv") == 0) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (std::strcmp(kind, "bus") == 0) {
    // A mapping past the end of a file: touching its second page is a bus error.
    char path[] = "/tmp/diagnostics_probe_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    if (fd < 0 || ftruncate(fd, 16) != 0) std::_Exit(90);
    const long page = sysconf(_SC_PAGESIZE);
    auto* mapped = static_cast<volatile char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mapped == MAP_FAILED) std::_Exit(91);
    mapped[page] = 1;
  } else if (std::strcmp(kind, "ill") == 0) {
    __asm__ volatile("ud2");
  } else if (std::strcmp(kind, "fpe") == 0) {
    // An explicit idiv: the compiler may turn a division it can see into other arithmetic.
    int dividend = 7, divisor = gZero;
    __asm__ volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx");
  }
  std::_Exit(92);  // the fault did not happen
}

int SignalOf(const char* kind) {
  if (std::strcmp(kind, "segv") == 0) return SIGSEGV;
  if (std::strcmp(kind, "bus") == 0) return SIGBUS;
  if (std::strcmp(kind, "ill") == 0) return SIGILL;
  return SIGFPE;
}

// A host's own handler: says so, then lets the fault end the process by default.
void PreviousHandler(int signal) {
  const char text[] = "previous handler saw the fault\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  ::signal(signal, SIG_DFL);
}

void InstallPrevious(const char* kind) { signal(SignalOf(kind), PreviousHandler); }

// The kernel adds its restorer flag (0x04000000) to every installed handler. For the default
// action and for ignoring, only the handler counts: a sanitizer that stands between the
// program and the kernel stores them with a mask of its own, which they never use.
bool SameDispositions(const struct sigaction* a, const struct sigaction* b) {
  if (a->sa_handler != b->sa_handler) return false;
  if (!(a->sa_flags & SA_SIGINFO) && (a->sa_handler == SIG_DFL || a->sa_handler == SIG_IGN)) return true;
  if ((a->sa_flags & ~0x04000000) != (b->sa_flags & ~0x04000000)) return false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&a->sa_mask, signal) != sigismember(&b->sa_mask, signal)) return false;
  }
  return true;
}

// Makes the calling thread the one that last received from an exception port of its own,
// then faults on it: the fault must not wait for a reply.
void FaultOnServingThread(const char* kind) {
  mach_port_t port = MACH_PORT_NULL;
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
  task_set_exception_ports(mach_task_self(), LExceptionHandlerInstaller::kExceptionMask, port,
                           LExceptionHandlerInstaller::kBehavior, THREAD_STATE_NONE);
  alignas(8) unsigned char buffer[256];
  mach_msg(reinterpret_cast<mach_msg_header_t*>(buffer), MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 1,
           MACH_PORT_NULL);
  Fault(kind);
}

int FaultCommand(int argc, char** argv) {
  const char* kind = argv[2];
  const char* mode = argc > 3 ? argv[3] : "with";
  if (Has(argc, argv, "--previous")) InstallPrevious(kind);
  pelkin_mach_set_exception_trace_fd(2);
  if (Has(argc, argv, "--serving-thread")) FaultOnServingThread(kind);
  static LExceptionHandlerInstaller* installer = nullptr;
  if (std::strcmp(mode, "with") == 0 || std::strcmp(mode, "torn-down") == 0) {
    installer = new LExceptionHandlerInstaller;
    if (installer->nExceptionPort == MACH_PORT_NULL) return 93;
  }
  if (std::strcmp(mode, "torn-down") == 0) delete installer;
  if (Has(argc, argv, "--fork")) {
    pid_t child = fork();
    if (child == 0) Fault(kind);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("child status %d\n", status);
    std::fflush(stdout);
    // Only the child's end is measured: a thread sanitizer's exit would wait a second for
    // the handler thread.
    std::_Exit(0);
  }
  if (Has(argc, argv, "--thread")) {
    std::thread([kind] { Fault(kind); }).join();
  }
  Fault(kind);
  return 0;
}

int LoadCommand(int argc, char** argv) {
  const char* kind = argv[3];
  const int signal = SignalOf(kind);
  if (Has(argc, argv, "--previous")) InstallPrevious(kind);
  pelkin_mach_set_exception_trace_fd(2);
  struct sigaction before[4]{};
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
  for (int i = 0; i < 4; ++i) sigaction(signals[i], nullptr, &before[i]);
  void* bundle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (bundle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
    return 94;
  }
  struct sigaction loaded {};
  sigaction(signal, nullptr, &loaded);
  int index = 0;
  while (signals[index] != signal) ++index;
  if (SameDispositions(&loaded, &before[index])) {
    std::fprintf(stderr, "loading the driver left the disposition of %d as it was\n", signal);
    return 95;
  }
  if (Has(argc, argv, "--unload")) {
    dlclose(bundle);
    // Unloaded means its code is gone from the process.
    if (dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      std::fprintf(stderr, "the driver stayed loaded\n");
      return 96;
    }
    for (int i = 0; i < 4; ++i) {
      struct sigaction after {};
      sigaction(signals[i], nullptr, &after);
      if (!SameDispositions(&after, &before[i])) {
        int masked = 0, maskedBefore = 0;
        for (int other = 1; other < NSIG; ++other) {
          masked += sigismember(&after.sa_mask, other) == 1;
          maskedBefore += sigismember(&before[i].sa_mask, other) == 1;
        }
        std::fprintf(
            stderr, "disposition of %d not put back: handler %p flags %#x mask of %d, was %p flags %#x mask of %d\n",
            signals[i], reinterpret_cast<void*>(after.sa_handler), static_cast<unsigned>(after.sa_flags), masked,
            reinterpret_cast<void*>(before[i].sa_handler), static_cast<unsigned>(before[i].sa_flags), maskedBefore);
        return 97;
      }
    }
  }
  Fault(kind);
  return 0;
}

int SendCommand(int argc, char** argv) {
  const char* how = argv[2];
  pelkin_mach_set_exception_trace_fd(2);
  static LExceptionHandlerInstaller* installer = nullptr;
  if (!Has(argc, argv, "without")) installer = new LExceptionHandlerInstaller;
  (void)installer;
  if (std::strcmp(how, "kill") == 0) kill(getpid(), SIGSEGV);
  if (std::strcmp(how, "raise") == 0) raise(SIGSEGV);
  if (std::strcmp(how, "abort") == 0) abort();
  pause();
  return 0;
}

void InstallFatalHandler() {
  struct sigaction action {};
  action.sa_sigaction = LDebugSignalHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

int LockCommand(int argc, char** argv) {
  if (Has(argc, argv, "--term-handler") && !LInstallIntTermSignalHandlers()) return 98;
  if (Has(argc, argv, "--fatal-handler")) InstallFatalHandler();
  std::printf("%d\n", LDebugHangDetectorInit());
  std::fflush(stdout);
  // Waits in poll, where a thread sanitizer delivers a signal at once; in read it would hold
  // it back until the read ends.
  char byte;
  pollfd input{0, POLLIN, 0};
  while (poll(&input, 1, -1) >= 0 || errno == EINTR) {
    if ((input.revents & (POLLIN | POLLHUP)) == 0) continue;
    if (read(0, &byte, 1) <= 0) break;
    if (byte == 's') Fault("segv");
    if (byte == 'f') {
      // A child that ends normally runs the exit handlers it inherited.
      pid_t child = fork();
      if (child == 0) std::exit(0);
      int status = -1;
      waitpid(child, &status, 0);
      std::printf("child status %d\n", status);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "fault") == 0) return FaultCommand(argc, argv);
  if (argc >= 4 && std::strcmp(argv[1], "load") == 0) return LoadCommand(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "send") == 0) return SendCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "lock") == 0) return LockCommand(argc, argv);
  std::fprintf(stderr, "usage: %s fault|load|send|lock ...\n", argv[0]);
  return 2;
}
