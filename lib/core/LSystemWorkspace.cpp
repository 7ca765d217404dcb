// Opening folders with the desktop's opener, and URLs from text.
#include "lib/core/LSystemWorkspace.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/core/LFile.h"

extern char** environ;

namespace {

// Characters that the retry leaves as they are: those with a meaning of their own in a URL.
constexpr const char* kLURLUnescapedCharacters = "!*'\"();:@&=+$,/?%#[]%";

// posix_spawnp finds argv[0] through PATH and returns an error number, not -1. The call blocks
// until the child ends; only a normal exit with status 0 is success.
bool SpawnAndWait(const char* const* argv) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler can interrupt the wait; it is then repeated, so that the child is still
    // reaped.
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::atomic<LWorkspaceLauncher> gLauncher{nullptr};

bool Open(const char* folder) {
  // An absolute path: a relative one starting with '-' would read as an option.
  char absolute[kLFilePathSize];
  char current[kLFilePathSize];
  if (folder[0] != '/') {
    if (!LFile::GetCurrentDirectory(current)) return false;
    LFile::_MakeFilePath(absolute, current, folder, "");
    folder = absolute;
  }
  // folder may point into this function's own buffer, so a launcher has to copy whatever it keeps
  // after returning.
  const char* argv[] = {kLWorkspaceOpener, folder, nullptr};
  LWorkspaceLauncher launcher = gLauncher.load();
  return launcher != nullptr ? launcher(argv) : SpawnAndWait(argv);
}

bool IsFolder(const char* path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as one.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void LSetWorkspaceLauncher(LWorkspaceLauncher launcher) { gLauncher.store(launcher); }

bool LRevealInFinder(const char* path) {
  if (path == nullptr || path[0] == 0) {
    char documents[kLFilePathSize];
    LFile::GetUserDocumentsFolder(documents);
    return Open(documents);
  }
  // A folder is opened itself. For another path only the containing folder has to exist, not the
  // entry named.
  if (IsFolder(path)) return Open(path);
  char folder[kLFilePathSize];
  LFile::_GetFolderFromPath(folder, path);
  return folder[0] != 0 && IsFolder(folder) && Open(folder);
}

bool LOpenFolder(const char* path) { return LRevealInFinder(path); }
bool LOpenFolderSelected(const char* path) { return LRevealInFinder(path); }

bool LOpenFolderAndSelectItems(const char* folder, const char** names, unsigned long count) {
  // Refused here, because LRevealInFinder would show the Documents folder for a null path.
  if (folder == nullptr) return false;
  for (unsigned long i = 0; names != nullptr && i < count; ++i) {
    char path[kLFilePathSize];
    if (names[i] == nullptr) continue;
    LFile::_MakeFilePath(path, folder, names[i], "");
    // The first name found settles it; null names were skipped above, and a null list goes
    // straight to the fallback.
    if (LFile::TestFileExists(path) && IsFolder(folder)) return Open(folder);
  }
  return LRevealInFinder(folder);
}

bool LOpenAddressBook() { return false; }

CFURLRef LCreateNSURL(const char* text) {
  if (text == nullptr) return nullptr;
  CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
  if (string == nullptr) return nullptr;
  CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, string, nullptr);
  // Text that is no URL as it stands is escaped and tried once more: "a b" becomes "a%20b". As '%'
  // is among the characters kept, an escape already in the text is not turned into "%2520".
  if (url == nullptr) {
    CFStringRef keep = CFStringCreateWithCString(kCFAllocatorDefault, kLURLUnescapedCharacters, kCFStringEncodingUTF8);
    CFStringRef escaped =
        CFURLCreateStringByAddingPercentEscapes(kCFAllocatorDefault, string, keep, nullptr, kCFStringEncodingUTF8);
    if (escaped != nullptr) {
      url = CFURLCreateWithString(kCFAllocatorDefault, escaped, nullptr);
      CFRelease(escaped);
    }
    // CFRelease must not be given null, hence the check.
    if (keep != nullptr) CFRelease(keep);
  }
  CFRelease(string);
  return url;
}
