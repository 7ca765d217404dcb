// A check on binary property lists that libplist needs before it reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkin::cf {

// True when a dictionary of the binary property list data[0, size) has a string key that
// holds a NUL character. libplist parses such keys but then aborts on an internal assertion
// when their text is asked for, so the reader refuses them first. Structural faults are not
// judged here: they are left to libplist's own checks, and the scan itself never reads
// outside the data.
bool BinaryPlistHasKeyWithNul(const uint8_t* data, size_t size);

}  // namespace pelkin::cf
