/*
 * Values live in memory in values_, which the constructor fills from the file once. Copy reads
 * only that dictionary, while Write and Delete change it first and then have SaveLocked put the
 * whole of it on disk. These three take mutex_, and SaveLocked relies on its caller holding it.
 * When a save fails the call returns false but the change stays in memory, so the next successful
 * save carries it to disk.
 */
#include "tools/vad/host/HostStorage.h"

#include "lib/core/LFileUntrusted.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

HostStorage::HostStorage(std::string filePath, std::string& warning) : path_(std::move(filePath)) {
  values_ = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The state folder may be shared: the file is read as one from outside (no link, no FIFO,
  // nothing over the bound).
  std::vector<uint8_t> bytes;
  const LUntrustedFileError error = LReadUntrustedFile(AT_FDCWD, path_.c_str(), kLMaxStorageFileBytes, &bytes);
  // A missing file is the ordinary first run: warning stays untouched and the empty dictionary
  // made above is used.
  if (error == LUntrustedFileError::Missing) return;
  if (error != LUntrustedFileError::None) {
    const std::string bound =
        error == LUntrustedFileError::TooLarge ? ", over " + std::to_string(kLMaxStorageFileBytes) + " bytes" : "";
    warning = "the driver storage " + path_ + " is unreadable (" + LUntrustedFileErrorText(error) + bound +
              "); starting with empty storage";
    return;
  }
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef stored = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
  CFRelease(data);
  if (stored != nullptr && CFGetTypeID(stored) == CFDictionaryGetTypeID()) {
    // values_ owns one reference, so the empty dictionary is given up before the parsed one takes
    // its place. The mutable copy retains the entries, which lets stored be released below.
    CFRelease(values_);
    values_ = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(stored));
  } else {
    warning = "the driver storage " + path_ + " is not a property-list dictionary; starting with empty storage";
  }
  if (stored != nullptr) CFRelease(stored);
}

HostStorage::~HostStorage() { CFRelease(values_); }

CFPropertyListRef HostStorage::Copy(CFStringRef key) {
  std::lock_guard lock(mutex_);
  const void* value = key != nullptr ? CFDictionaryGetValue(values_, key) : nullptr;
  // The dictionary only lends its value; retaining it under the lock keeps it alive if another
  // thread replaces or deletes the key.
  return value != nullptr ? CFRetain(value) : nullptr;
}

bool HostStorage::Write(CFStringRef key, CFPropertyListRef value) {
  // Checked before the dictionary changes: one value that cannot be serialised would make every
  // later save fail too.
  if (key == nullptr || value == nullptr || !CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0)) return false;
  std::lock_guard lock(mutex_);
  CFDictionarySetValue(values_, key, value);
  return SaveLocked();
}

bool HostStorage::Delete(CFStringRef key) {
  if (key == nullptr) return false;
  std::lock_guard lock(mutex_);
  CFDictionaryRemoveValue(values_, key);
  return SaveLocked();
}

bool HostStorage::SaveLocked() {
  CFDataRef data = CFPropertyListCreateData(nullptr, values_, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  if (data == nullptr) return false;
  const std::string temporary = path_ + ".tmp";
  // A fresh file, never one found at the temporary name: in a shared folder that could be a
  // link to a file of someone else's choosing.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    CFRelease(data);
    return false;
  }
  bool ok = false;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const auto* bytes = CFDataGetBytePtr(data);
    size_t left = static_cast<size_t>(CFDataGetLength(data));
    ok = true;
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, bytes, left);
      if (n < 0 && errno == EINTR) continue;
      // A short write is continued from where it stopped; a write of zero bytes counts as failure,
      // which keeps the loop from spinning.
      ok = n > 0;
      if (ok) {
        bytes += n;
        left -= static_cast<size_t>(n);
      }
    }
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is closed even after a failed
    // write or fsync.
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
  }
  CFRelease(data);
  return ok;
}
