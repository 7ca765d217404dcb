// LFile: size texts and the extension-to-MIME table.
#include <cstdio>
#include <strings.h>

#include "lib/core/LFile.h"

namespace {
// Enough for "%llu Bytes" of any 64-bit value and for the two-decimal forms.
constexpr size_t kSizeTextSize = 32;
}  // namespace

// Turns byte counts into short texts and file extensions into MIME types. Both size functions pick
// the largest unit that fits, in steps of 1024, and need at least kSizeTextSize bytes in out. This
// one cuts to whole units, so 1.5 GB reads "1 GB"; the exact one below writes "1.50 GB".
void LFile::GetSizeFormattedBytes(uint64_t bytes, char* out) {
  unsigned long long b = bytes;
  // Each limit is the last value below its unit: 0xFFFFFFFFFF is 2^40 - 1, which still prints as
  // "1023 GB".
  if (b > 0xFFFFFFFFFFull) {
    std::snprintf(out, kSizeTextSize, "%llu TB", b >> 40);
  } else if (b > 0x3FFFFFFFull) {
    std::snprintf(out, kSizeTextSize, "%llu GB", b >> 30);
  } else if (b > 0xFFFFFull) {
    std::snprintf(out, kSizeTextSize, "%llu MB", b >> 20);
  } else if (b >= 1024) {
    std::snprintf(out, kSizeTextSize, "%llu KB", b >> 10);
  } else {
    std::snprintf(out, kSizeTextSize, "%llu Bytes", b);
  }
}

void LFile::GetExactSizeFormattedBytes(uint64_t bytes, char* out) {
  unsigned long long b = bytes;
  if (b >= (1ull << 40)) {
    std::snprintf(out, kSizeTextSize, "%.2lf TB", double(b) / double(1ull << 40));
  } else if (b >= (1ull << 30)) {
    std::snprintf(out, kSizeTextSize, "%.2lf GB", double(b) / double(1ull << 30));
  } else if (b >= (1ull << 20)) {
    std::snprintf(out, kSizeTextSize, "%.2lf MB", double(b) / double(1ull << 20));
  } else if (b >= 1024) {
    // Decimals start at MB: 1536 bytes give "1 KB", while 1572864 give "1.50 MB".
    std::snprintf(out, kSizeTextSize, "%llu KB", b >> 10);
  } else {
    std::snprintf(out, kSizeTextSize, "%llu Bytes", b);
  }
}

// Expects the leading dot and ignores case: ".PDF" is found, "pdf" is not. Null and unknown
// extensions get the general binary type. The result is a constant string that the caller must not
// free.
const char* LFile::GetMimeTypeFromFileExtension(const char* extension) {
  struct Entry {
    const char* extension;
    const char* type;
  };
  static constexpr Entry kTable[] = {
      {".txt", "text/plain"}, {".pdf", "application/pdf"}, {".jpeg", "image/jpeg"},   {".jpg", "image/jpg"},
      {".bmp", "image/bmp"},  {".gif", "image/gif"},       {".png", "image/png"},     {".mid", "audio/mid"},
      {".midi", "audio/mid"}, {".mp3", "audio/mpeg"},      {".wav", "audio/vnd.wav"}, {".mp4", "video/mp4"},
  };
  if (extension != nullptr) {
    for (const Entry& entry : kTable) {
      if (strcasecmp(entry.extension, extension) == 0) return entry.type;
    }
  }
  return "application/octet-stream";
}
