// Reading whole files whose path someone else may control (a bundle's Info.plist, a file a URL
// names): opened without blocking, so that a FIFO cannot hold the caller, accepted only when
// the opened descriptor is a regular file, and read only up to a bound, so that a sparse
// terabyte is refused by its size rather than allocated. Internal to the value layer, which
// sits below the support library and so keeps its own copy of this small rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelkin::cf {

// The most a bundle's Info.plist may hold; a larger one is an unreadable Info.plist.
inline constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;
// The most CFURLCreateDataAndPropertiesFromResource reads from one file.
inline constexpr size_t kMaxURLResourceBytes = 64 * 1024 * 1024;

enum class BoundedFileError {
  None,
  Missing,     // no such file, or a component of its folder is not a folder
  Link,        // the last component is a symbolic link and links were not allowed
  NotRegular,  // a folder, FIFO, socket or device
  TooLarge,    // larger than the bound, by its size or by what the reads returned
  Unreadable,  // any other failure; the errno is given alongside
};

struct BoundedFileOptions {
  size_t max_bytes = 0;
  bool follow_links = false;  // follow a link in the last component
};

// Reads the whole file at `path` into `bytes` under the rules above. `system_error`, when
// given, receives the errno of a failed open or read (0 otherwise).
BoundedFileError ReadBoundedFile(const std::string& path, const BoundedFileOptions& options,
                                 std::vector<uint8_t>& bytes, int* system_error = nullptr);

}  // namespace pelkin::cf
