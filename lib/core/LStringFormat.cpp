#include "lib/core/LStringFormat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The engine writes through one of these, so both targets share one walk of the format.
struct LongStringSink {
  LStringLongTemplate<char>& target;
  void Push(char c) { target.PushCharQuadrupling(c); }
  size_t Length() const { return target.GetLength(); }
};

struct FixedWriterSink {
  LFixedLengthStringWriterTemplate<char>& target;
  void Push(char c) { target.PushChar(c); }
  size_t Length() const { return target.GetLength(); }
};

bool IsModifier(char c) { return c == '.' || (c >= '0' && c <= '9') || c == 'l' || c == 'L' || c == 'z'; }

bool HasWideModifier(const char* modifiers) { return std::strpbrk(modifiers, "lLz") != nullptr; }

// Renders one numeric conversion into scratch with an argument of the type the C library
// expects for it, so the call is well-defined whatever the modifiers. Returns false for
// conversions this engine does not render (their argument is still consumed).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
bool RenderNumber(char (&scratch)[kLFormatScratchSize], const char* conversion, char type, const char* modifiers,
                  va_list* args) {
  int written = -1;
  switch (type) {
    case 'e':
    case 'f':
    case 'g': {
      // Only 'L' makes a floating conversion take a long double. The C library also reads
      // one for "ll" (and "z" is undefined there), so the length modifiers are dropped before
      // the conversion reaches it, and 'L' put back where it belongs, after the precision.
      const bool longDouble = std::strchr(modifiers, 'L') != nullptr;
      char plain[kLFormatMaxModifiers + 4];
      size_t length = 0;
      plain[length++] = '%';
      for (const char* c = modifiers; *c != '\0'; ++c) {
        if (*c != 'l' && *c != 'z' && *c != 'L') plain[length++] = *c;
      }
      if (longDouble) plain[length++] = 'L';
      plain[length++] = type;
      plain[length] = '\0';
      if (longDouble) {
        written = std::snprintf(scratch, sizeof scratch, plain, va_arg(*args, long double));
      } else {
        written = std::snprintf(scratch, sizeof scratch, plain, va_arg(*args, double));
      }
      break;
    }
    default: {
      // Every other conversion takes a 64-bit slot; narrower arguments occupy a full slot in
      // the calling convention, and only their low bits are used below.
      unsigned long long value = va_arg(*args, unsigned long long);
      bool wide = HasWideModifier(modifiers);
      switch (type) {
        case 'd':
        case 'i':
          written = wide ? std::snprintf(scratch, sizeof scratch, conversion, (long long)value)
                         : std::snprintf(scratch, sizeof scratch, conversion, (int)value);
          break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
          written = wide ? std::snprintf(scratch, sizeof scratch, conversion, value)
                         : std::snprintf(scratch, sizeof scratch, conversion, (unsigned)value);
          break;
        case 'c':
          written = std::snprintf(scratch, sizeof scratch, conversion, (int)value);
          break;
        case 'p':
          written = std::snprintf(scratch, sizeof scratch, conversion, reinterpret_cast<void*>(uintptr_t(value)));
          break;
        default:
          return false;
      }
    }
  }
  return written >= 0;
}
#pragma GCC diagnostic pop

template <typename Sink>
size_t FormatInto(Sink& sink, const char* format, va_list* args) {
  if (format == nullptr) return 0;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      sink.Push(*p++);
      continue;
    }
    ++p;
    if (*p == '%') {
      sink.Push('%');
      ++p;
      continue;
    }
    // '%', the kept modifiers, the conversion character and the terminator.
    char conversion[kLFormatMaxModifiers + 3];
    size_t kept = 0;
    conversion[kept++] = '%';
    while (IsModifier(*p)) {
      if (kept <= kLFormatMaxModifiers) conversion[kept++] = *p;
      ++p;
    }
    const char type = *p;
    if (type == '\0') break;  // a format that ends inside a conversion: nothing more to do
    ++p;
    conversion[kept] = '\0';
    char modifiers[kLFormatMaxModifiers + 1];
    std::memcpy(modifiers, conversion + 1, kept);  // includes the terminator
    conversion[kept++] = type;
    conversion[kept] = '\0';

    if (type == 's') {
      const char* text = va_arg(*args, const char*);
      if (text != nullptr) {
        while (*text != '\0') sink.Push(*text++);
      }
      continue;
    }
    char scratch[kLFormatScratchSize];
    scratch[0] = '\0';
    if (RenderNumber(scratch, conversion, type, modifiers, args)) {
      for (const char* s = scratch; *s != '\0'; ++s) sink.Push(*s);
    }
  }
  return sink.Length();
}

}  // namespace

size_t _LFormatAppendV(LStringLongTemplate<char>& target, const char* format, va_list args) {
  LongStringSink sink{target};
  va_list local;
  va_copy(local, args);
  FormatInto(sink, format, &local);
  va_end(local);
  return target.GetLength();
}

size_t _LFormatAppendV(LFixedLengthStringWriterTemplate<char>& target, const char* format, va_list args) {
  FixedWriterSink sink{target};
  va_list local;
  va_copy(local, args);
  FormatInto(sink, format, &local);
  va_end(local);
  return target.GetLength();
}

size_t sprintf(LStringLongTemplate<char>& target, const char* format, ...) {
  target.Reserve(kLStringMinimumGrowth);
  target.SetLength(0);
  va_list args;
  va_start(args, format);
  _LFormatAppendV(target, format, args);
  va_end(args);
  target.Terminate();
  return target.GetLength();
}

size_t tsprintfappend(LStringLongTemplate<char>& target, const char* format, ...) {
  target.Reserve(kLStringMinimumGrowth);
  va_list args;
  va_start(args, format);
  _LFormatAppendV(target, format, args);
  va_end(args);
  target.Terminate();
  return target.GetLength();
}

size_t tplsnprintf(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0) return 0;
  LFixedLengthStringWriterTemplate<char> writer(buffer, size - 1);
  va_list args;
  va_start(args, format);
  _LFormatAppendV(writer, format, args);
  va_end(args);
  writer.Terminate();
  return writer.GetLength();
}

size_t sprintf(LFixedLengthStringWriterTemplate<char>& writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _LFormatAppendV(writer, format, args);
  va_end(args);
  return writer.GetLength();
}
