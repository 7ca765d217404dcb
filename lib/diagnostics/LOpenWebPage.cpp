// From an address to the URL the opener is given: local paths become file URLs, addresses
// without a scheme are taken as web addresses, and texts that are not URLs as they stand are
// tried once more percent-escaped.
#include <CoreFoundation/CoreFoundation.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "lib/core/LCFString.h"
#include "lib/core/LSystemWorkspace.h"
#include "lib/diagnostics/LBugReport.h"

namespace {

bool CopyURLText(CFURLRef url, char* out) {
  out[0] = 0;
  if (url == nullptr) return false;
  const std::optional<std::string> text = LUTF8FromCFString(CFURLGetString(url));
  CFRelease(url);
  // A URL that does not fit is refused rather than cut, which would open another page. The
  // opener reads a leading '-' as an option: a URL begins with its scheme, a letter.
  if (!text || text->size() >= kLBugReportTextSize || !std::isalpha(static_cast<unsigned char>(text->c_str()[0]))) {
    return false;
  }
  std::memcpy(out, text->c_str(), text->size() + 1);
  return true;
}

CFURLRef FileURL(const char* path) {
  CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, path, kCFStringEncodingUTF8);
  if (text == nullptr) return nullptr;
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text, kCFURLPOSIXPathStyle, false);
  CFRelease(text);
  return url;
}

}  // namespace

bool _LWebPageURL(const char* address, char* out) {
  out[0] = 0;
  if (address == nullptr || address[0] == 0) return false;
  constexpr const char kFilePrefix[] = "file://";
  if (std::strncmp(address, kFilePrefix, sizeof kFilePrefix - 1) == 0) {
    const char* path = address + sizeof kFilePrefix - 1;
    return path[0] == '/' && CopyURLText(FileURL(path), out);
  }
  if (address[0] == '/') return CopyURLText(FileURL(address), out);
  char text[kLBugReportTextSize];
  if (std::strstr(address, "://") == nullptr) {
    std::snprintf(text, sizeof text, "http://%s", address);
  } else {
    std::snprintf(text, sizeof text, "%s", address);
  }
  return CopyURLText(LCreateNSURL(text), out);
}
