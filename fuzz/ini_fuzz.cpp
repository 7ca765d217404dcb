// Fuzzes INI profile reading: the parser on any bytes, the written form read back (which must
// give the same contents again), the text forms of the typed accessors, and the whole cache
// reading the input as a profile file. Nothing may crash, leak or leave a descriptor open.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/settings/LProfile.h"
#include "lib/settings/LProfileContents.h"
#include "platform/xpc/tests/fd_count.h"

namespace {

// Files and descriptors cost system calls, which would slow the search a hundredfold: one input
// in kFileShare (chosen by the input's own hash, so a replay does the same) goes through a file.
constexpr uint32_t kFileShare = 8;

bool ThroughAFile(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash % kFileShare == 0;
}

}  // namespace

// Freed memory that ASan holds back to catch late uses counts towards the fuzzer's memory
// limit; the many small strings of each input would fill the default quarantine and pass the
// limit with no leak at all.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  LProfileContents contents;
  contents.Parse(text, size);
  std::string written = contents.Serialize();
  LProfileContents again;
  again.Parse(written.data(), written.size());
  if (again.Serialize() != written) {
    std::fprintf(stderr, "the written form does not read back as itself\n");
    std::abort();
  }
  for (const LProfileSection& section : contents.Sections()) {
    for (const LProfileKey& key : section.lKeys) {
      const std::string* value = again.Find(section.sName, key.sKey);
      if (value == nullptr || *value != key.sValue) {
        std::fprintf(stderr, "a key was lost between reading and writing\n");
        std::abort();
      }
    }
  }

  std::string value(text, size < 300 ? size : 300);
  LProfileParseInt64(value.c_str(), 0);
  LProfileParseDuration(value.c_str(), 0);
  LProfileParseDecibels(value.c_str(), 0);

  // Through the cache and the file layer, from a file that is only ever this input.
  if (!ThroughAFile(data, size)) return 0;
  const size_t baseline = CountOpenDescriptors();
  int fd = memfd_create("ini-fuzz", MFD_CLOEXEC);
  if (fd >= 0) {
    if (size == 0 || write(fd, data, size) == ssize_t(size)) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      char out[260];
      for (const LProfileSection& section : contents.Sections()) {
        if (!section.lKeys.empty()) {
          LProfileGetString(path, section.sName.c_str(), section.lKeys[0].sKey.c_str(), "", out);
        }
      }
      LProfileGetInt64(path, "a", "b", 0);
      LProfileGetDuration(path, "a", "b", 0);
    }
    close(fd);
    LProfileFreeAll();
  }
  if (CountOpenDescriptors() != baseline) {
    std::fprintf(stderr, "descriptors left open: %s\n", ListOpenDescriptors().c_str());
    std::abort();
  }
  return 0;
}
