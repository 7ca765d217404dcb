// The library's printf-style formatting engine and its front ends.
//
// The engine is deliberately smaller than printf and callers rely on its quirks:
//   - after '%' only '.', digits, 'l', 'L' and 'z' are modifiers; anything else, including the
//     printf flags '-', '+', ' ', '#' and '*', is itself the conversion character;
//   - 's' ignores its modifiers (no width, no precision) and a null string appends nothing;
//   - 'e', 'f' and 'g' take a double (a long double with 'L'); every other conversion takes one
//     64-bit integer-class argument;
//   - numeric conversions are rendered by the C library into a bounded scratch area, so one
//     conversion yields at most kLFormatScratchSize - 1 characters.
// Conversions outside d, i, o, u, x, X, c, p, e, f and g consume their argument and append
// nothing ('%n' in particular never writes through its argument).
// Into an LStringLongTemplate the engine grows by the quadrupling rule; into a fixed writer it
// drops what does not fit.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/core/LString.h"

inline constexpr size_t kLFormatScratchSize = 271;
inline constexpr size_t kLFormatMaxModifiers = 257;

#define LFORMAT_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// Lower-level forms: append at the target's current length. They do not terminate.
size_t _LFormatAppendV(LStringLongTemplate<char>& target, const char* format, va_list args);
size_t _LFormatAppendV(LFixedLengthStringWriterTemplate<char>& target, const char* format, va_list args);

// Replaces the text; returns the new length.
size_t sprintf(LStringLongTemplate<char>& target, const char* format, ...) LFORMAT_PRINTF(2, 3);
// Appends to the text; returns the new length.
size_t tsprintfappend(LStringLongTemplate<char>& target, const char* format, ...) LFORMAT_PRINTF(2, 3);
// Writes at most size - 1 characters and terminates; returns the number written.
size_t tplsnprintf(char* buffer, size_t size, const char* format, ...) LFORMAT_PRINTF(3, 4);
// Appends at the writer's length without terminating; returns the writer's new length.
size_t sprintf(LFixedLengthStringWriterTemplate<char>& writer, const char* format, ...) LFORMAT_PRINTF(2, 3);
