// Program start-up: arguments, locale and limits.
#include "lib/core/LUnixApp.h"

#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/core/LCharSetUTF.h"
#include "lib/diagnostics/LDebugThreadData.h"

// The program's arguments, shared by the functions below. The pointer array belongs to this code
// and ends in a null that gargc does not count; the strings stay the caller's.
int gargc = 0;
char** gargv = nullptr;

char** LUnixAppCopyCommandLineArguments(int argc, char** argv) {
  delete[] gargv;
  if (argc < 0 || argv == nullptr) argc = 0;
  gargv = new char*[size_t(argc) + 1];
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    // Only position 1 is checked: {"app", "-psn_0_1", "file"} becomes {"app", "file"} with gargc
    // 2.
    if (i == 1 && argv[i] != nullptr && std::strncmp(argv[i], "-psn", 4) == 0) continue;
    gargv[kept++] = argv[i];
  }
  gargv[kept] = nullptr;
  gargc = kept;
  return gargv;
}

int LRemoveCommandLineArgument(int index) {
  if (gargv == nullptr || index < 0 || index >= gargc) return gargc;
  // The null end moves down with the rest.
  std::memmove(gargv + index, gargv + index + 1, size_t(gargc - index) * sizeof(char*));
  return --gargc;
}

void LGetCommandLineArgumentValue(const char* name, char* out) {
  if (out == nullptr) return;
  out[0] = 0;
  if (name == nullptr || gargv == nullptr || gargc < 3) return;
  // Stops before the last argument, so a name always has a value after it; the first match wins.
  // Without a match, out stays empty.
  for (int i = 1; i < gargc - 1; ++i) {
    if (std::strcmp(gargv[i], name) == 0) {
      // The caller's buffer must have room for the 260 given here as the limit.
      utf8strlcpy(out, gargv[i + 1], 260);
      return;
    }
  }
}

bool LSetMaximumNumberOfOpenFiles() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The soft limit may not exceed the hard one, so the smaller of the hard limit and
  // kLMaximumOpenFiles is requested.
  limit.rlim_cur =
      limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kLMaximumOpenFiles ? limit.rlim_max : kLMaximumOpenFiles;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {

// The user's locale as the environment names it, cut to the language and region ("de_CH").
std::string UserLocaleIdentifier() {
  // In the order of precedence that POSIX gives them; an empty variable counts as unset.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != 0) return std::string(value).substr(0, kLLocaleIdentifierLength);
  }
  return "";
}

}  // namespace

const char* LUnixAppSetupLocale() {
  static std::once_flag once;
  static std::string result;
  // Callers arriving together wait for the first to finish. The result is static and written once,
  // so the returned pointer stays valid.
  std::call_once(once, [] {
    std::string identifier = UserLocaleIdentifier();
    // Linux names its locales with their encoding; the bare identifier rarely exists.
    if (identifier.empty() || (std::setlocale(LC_ALL, (identifier + ".UTF-8").c_str()) == nullptr &&
                               std::setlocale(LC_ALL, identifier.c_str()) == nullptr)) {
      std::setlocale(LC_ALL, "");
    }
    // A null locale only asks for the current setting.
    const char* current = std::setlocale(LC_ALL, nullptr);
    result = current != nullptr ? current : "";
  });
  return result.c_str();
}

bool LUnixAppInitCommon(int argc, char** argv) {
  LDebugThreadDataStartThread("MAIN");
  LUnixAppCopyCommandLineArguments(argc, argv);
  LUnixAppSetupLocale();
  // A refused limit or locale does not stop the start-up: neither result is looked at.
  LSetMaximumNumberOfOpenFiles();
  return true;
}
