// Fuzzes property-list reading: the value layer's parser (XML and binary forms), LPlist's
// file loading with every query and conversion on what it loaded, and a bundle's Info.plist.
// Nothing may crash, leak or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>

#include "lib/core/LString.h"
#include "lib/settings/LPlist.h"
#include "platform/xpc/tests/fd_count.h"

namespace {

// A bundle folder of our own whose Info.plist each input replaces.
const std::string& BundleFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/plist-fuzz-XXXXXX";
    std::string base = mkdtemp(pattern) ? pattern : "/tmp";
    std::string bundle = base + "/Fuzz.bundle";
    mkdir(bundle.c_str(), 0700);
    mkdir((bundle + "/Contents").c_str(), 0700);
    return bundle;
  }();
  return folder;
}

void Exercise(const LPlist& plist) {
  static const char* const kKeys[] = {
      "ProductVersion", "CFBundleVersion", "CFBundleIdentifier", "CFBundleExecutable", "", "Label"};
  for (const char* key : kKeys) {
    const void* value = nullptr;
    if (!plist.GetValue(key, value)) continue;
    bool b = false;
    int i = 0;
    float f = 0;
    LStringLongTemplate<char> text;
    char buffer[LPlist::kDefaultTextSize];
    LPlist nested;
    LPlist::ConvertFromValue(b, value);
    LPlist::ConvertFromValue(i, value);
    LPlist::ConvertFromValue(f, value);
    LPlist::ConvertFromValue(text, value);
    LPlist::ConvertFromValue(buffer, value);
    if (LPlist::ConvertFromValue(nested, value)) (void)nested.GetSize();
    unsigned long count = 0;
    plist.GetValueArraySize(key, count);
    plist.TestValueExists(value);
  }
  if (CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist.GetDictionary())) {
    CFRelease(xml);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Taken once the bundle folder exists, so that its making is not counted as a leak.
  static const size_t baseline = (BundleFolder(), CountOpenDescriptors());
  // The parser on its own, with every mutability.
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, data, CFIndex(size));
  for (CFOptionFlags option :
       {kCFPropertyListImmutable, kCFPropertyListMutableContainers, kCFPropertyListMutableContainersAndLeaves}) {
    CFPropertyListFormat format = 0;
    CFErrorRef error = nullptr;
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, bytes, option, &format, &error);
    if (error != nullptr) CFRelease(error);
    if (list != nullptr) {
      if (CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, list)) CFRelease(xml);
      CFRelease(list);
    }
  }
  CFRelease(bytes);

  // LPlist reads a file: hand it the bytes through an in-memory file.
  int fd = memfd_create("plist-fuzz", MFD_CLOEXEC);
  if (fd >= 0) {
    if (size == 0 || write(fd, data, size) == ssize_t(size)) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      LPlist plist;
      if (plist.CreateFromFile(path)) Exercise(plist);
    }
    close(fd);
  }

  // The same bytes as a bundle's Info.plist.
  std::string info = BundleFolder() + "/Contents/Info.plist";
  if (FILE* file = std::fopen(info.c_str(), "wb")) {
    bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    std::fclose(file);
    if (written) {
      CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                             reinterpret_cast<const UInt8*>(BundleFolder().c_str()),
                                                             CFIndex(BundleFolder().size()), true);
      if (url != nullptr) {
        if (CFDictionaryRef dictionary = CFBundleCopyInfoDictionaryForURL(url)) {
          CFRelease(dictionary);
        }
        if (CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url)) {
          (void)CFBundleGetIdentifier(bundle);
          CFRelease(bundle);
        }
        CFRelease(url);
      }
    }
  }
  if (CountOpenDescriptors() != baseline) {
    std::fprintf(stderr, "plist_fuzz: descriptors leaked or closed twice; open: %s\n", ListOpenDescriptors().c_str());
    std::abort();
  }
  return 0;
}
