// A text dump of the calling thread's stack: one line per frame, innermost first, with the
// module, the function and, where debug information exists, the source file and line.
#pragma once

#include "lib/core/LString.h"

class LStackWalker {
public:
  LStackWalker() = default;
  explicit LStackWalker(unsigned long maxFrames) : nMaxFrames(maxFrames) {}

  // Empties out and writes the frames of the caller's stack after the library's own
  // diagnostic and logging frames, at most nMaxFrames of them (0: all); with banners, framed
  // by a header naming the thread and a footer. False when the stack cannot be read.
  bool GetCallStackString(LStringLongTemplate<char>& out, unsigned int, void*, bool withBanners);

  uint64_t nMaxFrames = 0;
};

// The largest number of frames read from a stack.
inline constexpr int kLStackWalkerMaxDepth = 256;
