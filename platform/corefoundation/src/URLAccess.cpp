// Reading and atomically replacing the files that file URLs name.
#include <CoreFoundation/CFURLAccess.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "BoundedFile.h"
#include "DataObject.h"
#include "URLObject.h"

namespace {

SInt32 CodeForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kCFURLResourceNotFoundError;
    case EACCES:
    case EPERM:
    case EROFS:
      return kCFURLResourceAccessViolationError;
    default:
      return kCFURLUnknownError;
  }
}

bool Fail(SInt32* errorCode, SInt32 code) {
  if (errorCode != nullptr) *errorCode = code;
  return false;
}

bool WriteAll(int fd, const UInt8* bytes, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop goes on where it stopped. EINTR means
    // that nothing was written, and the call is repeated. Size 0 succeeds without a call.
    const ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a new file beside path with a name no one else uses; the umask applies to its mode.
int CreateTemporary(const std::string& path, std::string& temporary) {
  // The new file goes into the target's folder because rename cannot cross file systems. Without a
  // slash, npos + 1 wraps to 0: the folder is empty and the whole path is the name.
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  const std::string name = path.substr(slash + 1);
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(generator()));
    temporary = folder + "." + name + suffix + ".tmp";
    // O_EXCL refuses a name that exists, even as a link, so no other file is overwritten. Only
    // that clash leads to another try; after 100 of them errno still holds EEXIST for the caller.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

extern "C" {

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef url, CFDataRef* resourceData,
                                                 CFDictionaryRef* properties, CFArrayRef, SInt32* errorCode) {
  // Cleared before any check, so a failure leaves null and not an old pointer. The properties stay
  // null on success too.
  if (resourceData != nullptr) *resourceData = nullptr;
  if (properties != nullptr) *properties = nullptr;
  if (errorCode != nullptr) *errorCode = 0;
  const auto* u = pelkin::cf::Cast<PelkinCFURL>(url);
  if (u == nullptr) return Fail(errorCode, kCFURLImproperArgumentsError);
  const auto path = pelkin::cf::FileSystemPath(*u);
  // A local URL without a usable path, such as one with %00, is a bad argument; another scheme or
  // a remote host is reported as an unknown scheme.
  if (!path) return Fail(errorCode, u->IsLocalFile() ? kCFURLImproperArgumentsError : kCFURLUnknownSchemeError);
  // Without a place for the data the call succeeds and the file is not opened.
  if (resourceData == nullptr) return true;

  // The file may be anyone's: a FIFO must not hold the caller, nor a sparse terabyte take
  // its memory. Links are followed, as callers name files by any path.
  std::vector<UInt8> bytes;
  int system_error = 0;
  switch (pelkin::cf::ReadBoundedFile(*path, {.max_bytes = pelkin::cf::kMaxURLResourceBytes, .follow_links = true},
                                      bytes, &system_error)) {
    case pelkin::cf::BoundedFileError::None:
      break;
    case pelkin::cf::BoundedFileError::Missing:
      return Fail(errorCode, kCFURLResourceNotFoundError);
    case pelkin::cf::BoundedFileError::Unreadable:
      return Fail(errorCode, CodeForErrno(system_error));
    case pelkin::cf::BoundedFileError::Link:
    case pelkin::cf::BoundedFileError::NotRegular:
    case pelkin::cf::BoundedFileError::TooLarge:
      return Fail(errorCode, kCFURLUnknownError);
  }
  *resourceData = new PelkinCFData(std::move(bytes), false);
  return true;
}

Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef dataToWrite, CFDictionaryRef, SInt32* errorCode) {
  if (errorCode != nullptr) *errorCode = 0;
  const auto* u = pelkin::cf::Cast<PelkinCFURL>(url);
  const auto path = u == nullptr ? std::nullopt : pelkin::cf::FileSystemPath(*u);
  if (!path) return Fail(errorCode, kCFURLImproperArgumentsError);
  const auto* data = pelkin::cf::Cast<PelkinCFData>(dataToWrite);
  if (data == nullptr) {
    // Null data with a directory URL asks for the folder itself. An object that is not data is
    // refused.
    if (dataToWrite != nullptr || !CFURLHasDirectoryPath(url)) return Fail(errorCode, kCFURLImproperArgumentsError);
    if (mkdir(path->c_str(), 0777) != 0 && errno != EEXIST) return Fail(errorCode, CodeForErrno(errno));
    return true;
  }
  if (CFURLHasDirectoryPath(url)) return Fail(errorCode, kCFURLImproperArgumentsError);

  std::string temporary;
  const int fd = CreateTemporary(*path, temporary);
  if (fd < 0) return Fail(errorCode, CodeForErrno(errno));
  struct stat existing;
  bool ok = true;
  // The new file takes the old one's place, so it needs the same permission bits first: 0640 would
  // otherwise become 0644 under a umask of 022.
  if (stat(path->c_str(), &existing) == 0) ok = fchmod(fd, existing.st_mode & 07777) == 0;
  // The data is flushed before rename shows it under the target name. The chain stops at the first
  // failure, so errno still belongs to it.
  ok = ok && WriteAll(fd, data->bytes.data(), data->bytes.size()) && fsync(fd) == 0;
  int error = errno;
  // close runs whatever happened before, but its error counts only when nothing failed earlier, so
  // the first cause is reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary.c_str(), path->c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    // The target has not been touched at this point. error was saved earlier because unlink may
    // change errno.
    unlink(temporary.c_str());
    return Fail(errorCode, CodeForErrno(error));
  }
  return true;
}

}  // extern "C"
