// The audio server's storage for one driver: property-list values by key, kept in one XML
// property-list file per bundle in the state folder, so that they survive restarts of the host.
//
// Every write replaces the file atomically (a temporary file in the same folder, made afresh,
// then rename). The file is read as one from outside: not through a link, never a FIFO or
// device, and at most kLMaxStorageFileBytes; anything else is reported and storage starts empty.
// Thread-safe: drivers call the host's storage operations from any of their threads.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <mutex>
#include <string>

class HostStorage {
public:
  // Reads the file when it exists; an unreadable file is reported and storage starts empty.
  HostStorage(std::string filePath, std::string& warning);
  HostStorage(const HostStorage&) = delete;
  HostStorage& operator=(const HostStorage&) = delete;
  ~HostStorage();

  // A new reference to the value under key, or null.
  CFPropertyListRef Copy(CFStringRef key);
  // False when the value is not a property list or the file cannot be written.
  bool Write(CFStringRef key, CFPropertyListRef value);
  bool Delete(CFStringRef key);

private:
  bool SaveLocked();

  std::mutex mutex_;
  std::string path_;
  CFMutableDictionaryRef values_ = nullptr;
};
