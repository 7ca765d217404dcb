// The settings cipher key: the shipped default, or the deployment's own from a key file that
// only root (or, for tests, a given owner) can have written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/core/LFileUntrusted.h"
#include "lib/settings/LBlowFish.h"
#include "lib/settings/LSettingCipher.h"

namespace {

// The shipped key: files written by every installation that keeps the default read with it.
constexpr char kDefaultKey[] = "quietlymixtone947";

bool TrustedOwnerAndMode(const struct stat& st, unsigned trustedUid) {
  if (st.st_uid != 0 && st.st_uid != trustedUid) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // A folder all may write to is safe only when sticky: nobody can replace what they do not own.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Opens path's folder from / downwards, one component at a time without following links,
// checking each folder through its descriptor. Returns the folder's descriptor and the file
// name within it, or -1.
int OpenTrustedParent(const char* path, unsigned trustedUid, std::string& name) {
  if (path == nullptr || path[0] != '/') return -1;
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string rest(path + 1);
  for (;;) {
    struct stat st {};
    if (fstat(dir, &st) != 0 || !TrustedOwnerAndMode(st, trustedUid)) break;
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      name = rest;
      if (name.empty() || name == "." || name == "..") break;
      return dir;
    }
    std::string component = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") break;
    int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
    if (dir < 0) return -1;
  }
  close(dir);
  return -1;
}

}  // namespace

bool _LSettingReadCipherKeyFile(const char* path, unsigned trustedUid, std::string& key) {
  key.clear();
  std::string name;
  int dir = OpenTrustedParent(path, trustedUid, name);
  if (dir < 0) return false;
  LUntrustedFileError error = LUntrustedFileError::None;
  struct stat st {};
  int fd = LOpenUntrustedFile(dir, name.c_str(), &error, {}, &st);
  close(dir);
  if (fd < 0) return false;
  std::vector<uint8_t> bytes;
  bool ok = TrustedOwnerAndMode(st, trustedUid) &&
            LReadOpenedFile(fd, kLSettingCipherKeyFileMaxBytes, &bytes) == LUntrustedFileError::None;
  close(fd);
  if (!ok) return false;
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r' && bytes[end] != 0) ++end;
  key.assign(reinterpret_cast<const char*>(bytes.data()), end);
  explicit_bzero(bytes.data(), bytes.size());
  return !key.empty();
}

const std::string& _LSettingCipherKey() {
  static const std::string key = [] {
    std::string configured;
    if (_LSettingReadCipherKeyFile(kLSettingCipherKeyFile, 0, configured)) return configured;
    return std::string(kDefaultKey);
  }();
  return key;
}
