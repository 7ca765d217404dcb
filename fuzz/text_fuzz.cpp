// Fuzzes text loading in its encodings: every loader on a file holding the input, the in-memory
// decoders, and the line readers over it. The UTF-8 loaders must return the bytes unchanged;
// nothing may crash, leak or leave a descriptor open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/LFileRef.h"
#include "lib/core/LFileText.h"
#include "lib/core/LReadFileBuffered.h"
#include "platform/xpc/tests/fd_count.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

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
  LStringLongTemplate<char> out;
  LDecodeTextAutoChar(data, size, out);
  LDecodeTextUnicode(data, size, out);
  LDecodeTextUTF16(data, size, true, out);

  if (!ThroughAFile(data, size)) return 0;
  const size_t baseline = CountOpenDescriptors();
  int fd = memfd_create("text-fuzz", MFD_CLOEXEC);
  if (fd >= 0) {
    if (size == 0 || write(fd, data, size) == ssize_t(size)) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      Check(LLoadText(path, out), "LLoadText failed on a readable file");
      Check(out.GetLength() == size && std::memcmp(out.GetString(), data, size) == 0, "LLoadText changed the bytes");
      Check(LLoadSharedText(path, out) && out.GetLength() == size, "LLoadSharedText lost bytes");
      Check(LLoadTextAutoChar(path, out), "LLoadTextAutoChar failed");
      Check(LLoadTextUnicode(path, out), "LLoadTextUnicode failed");
      Check(LLoadTextAsUTF16(path, out), "LLoadTextAsUTF16 failed");

      char line[64];
      lseek(fd, 0, SEEK_SET);
      LReadFileBuffered buffered(fd);
      while (buffered.ReadLine(line, sizeof line)) {}
      lseek(fd, 0, SEEK_SET);
      LReadFileRef ref(fd);
      LStringLongTemplate<char> grown;
      for (int i = 0; i < 64 && ref.ReadLine(grown); ++i) {}
      lseek(fd, 0, SEEK_SET);
      char record[260];
      ref.ReadStringLenUTF8(record);
    }
    close(fd);
  }
  Check(CountOpenDescriptors() == baseline, "a descriptor was left open");
  return 0;
}
