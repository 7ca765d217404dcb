#include "tools/vad/host/HostStorage.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

HostStorage::HostStorage(std::string filePath, std::string& warning) : path_(std::move(filePath)) {
  values_ = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef stored = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
  CFRelease(data);
  if (stored != nullptr && CFGetTypeID(stored) == CFDictionaryGetTypeID()) {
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
  return value != nullptr ? CFRetain(value) : nullptr;
}

bool HostStorage::Write(CFStringRef key, CFPropertyListRef value) {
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
  bool ok = false;
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    const size_t length = static_cast<size_t>(CFDataGetLength(data));
    ok = std::fwrite(CFDataGetBytePtr(data), 1, length, file) == length;
    ok = (std::fflush(file) == 0) && ok && fsync(fileno(file)) == 0;
    ok = (std::fclose(file) == 0) && ok;
    ok = ok && std::rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok) std::remove(temporary.c_str());
  }
  CFRelease(data);
  return ok;
}
