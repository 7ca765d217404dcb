// The format engine of CFStringCreateWithFormat: printf conversions handed to snprintf one at
// a time, plus %@ (a value's description), %C and %S (UTF-16).
#include <CoreFoundation/CFString.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "StringObject.h"

namespace pelkin::cf {
namespace {

// The size modifier before the conversion letter. It decides which type is read from the argument
// list, so a wrong value here would misalign the arguments that follow.
enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

// One parsed conversion, with star widths and precisions already replaced by their numbers. The -1
// defaults keep "not given" apart from an explicit zero: "%.0f" has precision 0 and must be
// rebuilt with its ".0".
struct Spec {
  std::string flags;
  int width = -1;  // -1: none
  int precision = -1;
  Length length = Length::kNone;
  char conversion = 0;
};

// Each conversion is rebuilt as a one-conversion C format from fixed parts and formatted by
// the C library, so the output matches printf exactly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
void AppendPrintf(std::string& out, const std::string& format, T value) {
  // The first call both formats and measures. The count leaves out the terminator, so 127
  // characters still fit here and 128 take the heap path.
  char small[128];
  const int n = snprintf(small, sizeof small, format.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // The extra byte holds the terminator snprintf writes, which is not appended. Formatting twice
  // works because value is an ordinary parameter, not a va_list that the first call would have
  // used up.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), format.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// Flags "-", width 5, precision 2, length "l" and conversion 'd' give "%-5.2ld". No star is ever
// written, so the format takes exactly one argument, as AppendPrintf requires.
std::string CFormat(const Spec& spec, const char* length, char conversion) {
  std::string format = "%" + spec.flags;
  if (spec.width >= 0) format += std::to_string(spec.width);
  if (spec.precision >= 0) format += "." + std::to_string(spec.precision);
  format += length;
  format.push_back(conversion);
  return format;
}

// Pads a finished piece for %@, %C and %S, whose width counts characters.
void AppendPadded(std::string& out, const std::string& piece, const Spec& spec) {
  // Counted in UTF-16 units, not bytes: an accented e fills one column although it takes two
  // bytes, and U+1F3B5 fills two.
  const size_t length = UTF16Length(piece);
  // The comparison comes before the subtraction because the unsigned difference would wrap for a
  // piece longer than the width. "%6@" with "ab" gives 6 - 2 = 4 spaces.
  const size_t pad =
      spec.width > 0 && static_cast<size_t>(spec.width) > length ? static_cast<size_t>(spec.width) - length : 0;
  // Of the flags, '-' alone matters here; '0' still pads with spaces.
  const bool left = spec.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, ' ');
  out += piece;
  if (left) out.append(pad, ' ');
}

// Takes a pointer to the va_list so that the caller's list moves on with each read. Variadic calls
// promote char and short to int, so those are read as int and then narrowed: 300 under %hhd
// becomes 44.
void AppendSigned(std::string& out, const Spec& spec, va_list* args) {
  switch (spec.length) {
    case Length::kChar:
      AppendPrintf(out, CFormat(spec, "hh", spec.conversion), static_cast<signed char>(va_arg(*args, int)));
      break;
    case Length::kShort:
      AppendPrintf(out, CFormat(spec, "h", spec.conversion), static_cast<short>(va_arg(*args, int)));
      break;
    // size_t and ptrdiff_t arguments are read as long, which relies on the three having the same
    // width.
    case Length::kLong:
    case Length::kSize:
    case Length::kPtrDiff:
      AppendPrintf(out, CFormat(spec, "l", spec.conversion), va_arg(*args, long));
      break;
    case Length::kLongLong:
    case Length::kIntMax:
      AppendPrintf(out, CFormat(spec, "ll", spec.conversion), va_arg(*args, long long));
      break;
    default:
      AppendPrintf(out, CFormat(spec, "", spec.conversion), va_arg(*args, int));
  }
}

// Mirrors AppendSigned with unsigned types, also for octal and hexadecimal. 70000 under %hu is
// narrowed to 70000 - 65536 = 4464.
void AppendUnsigned(std::string& out, const Spec& spec, va_list* args) {
  switch (spec.length) {
    case Length::kChar:
      AppendPrintf(out, CFormat(spec, "hh", spec.conversion), static_cast<unsigned char>(va_arg(*args, unsigned)));
      break;
    case Length::kShort:
      AppendPrintf(out, CFormat(spec, "h", spec.conversion), static_cast<unsigned short>(va_arg(*args, unsigned)));
      break;
    case Length::kLong:
    case Length::kSize:
    case Length::kPtrDiff:
      AppendPrintf(out, CFormat(spec, "l", spec.conversion), va_arg(*args, unsigned long));
      break;
    case Length::kLongLong:
    case Length::kIntMax:
      AppendPrintf(out, CFormat(spec, "ll", spec.conversion), va_arg(*args, unsigned long long));
      break;
    default:
      AppendPrintf(out, CFormat(spec, "", spec.conversion), va_arg(*args, unsigned));
  }
}

// Serves %ls and %lc. Precision counts wide characters here, not output bytes as in C, so a cut
// never splits a UTF-8 sequence. The "(null)" text ignores precision.
void AppendWideText(std::string& out, const Spec& spec, const wchar_t* text) {
  std::string piece;
  if (text == nullptr) {
    piece = "(null)";
  } else {
    for (size_t i = 0; text[i] != 0 && (spec.precision < 0 || i < static_cast<size_t>(spec.precision)); ++i) {
      AppendUTF8(piece, static_cast<char32_t>(text[i]));
    }
  }
  AppendPadded(out, piece, spec);
}

void AppendUTF16Text(std::string& out, const Spec& spec, const UniChar* text) {
  std::string piece;
  if (text == nullptr) {
    piece = "(null)";
  } else {
    size_t count = 0;
    while (text[count] != 0 && (spec.precision < 0 || count < static_cast<size_t>(spec.precision))) ++count;
    // When the units cannot be converted, the whole piece becomes a single U+FFFD, discarding
    // anything appended before the failure.
    if (!AppendFromUTF16(piece, reinterpret_cast<const char16_t*>(text), count)) piece = "\xEF\xBF\xBD";
  }
  AppendPadded(out, piece, spec);
}

// Reads one conversion after its '%'; returns false when the text is not a conversion.
bool ParseSpec(std::string_view format, size_t& i, Spec& spec, va_list* args) {
  while (i < format.size() && strchr("-+ #0'", format[i]) != nullptr) spec.flags.push_back(format[i++]);
  // Stars take their ints in the order width, precision, and both come before the value itself, as
  // in printf.
  if (i < format.size() && format[i] == '*') {
    ++i;
    spec.width = va_arg(*args, int);
    // A negative star width means left alignment: -6 becomes the flag '-' and width 6.
    if (spec.width < 0) {
      spec.flags.push_back('-');
      spec.width = -spec.width;
    }
  } else {
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // The first digit turns the -1 into 0 before adding: "12" goes from -1 to 1 to 12.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i++] - '0');
      // Checking after each digit keeps the int from overflowing, since the largest value reached
      // is 100000 * 10 + 9. On false the caller keeps the conversion as text.
      if (spec.width > 100000) return false;
    }
  }
  if (i < format.size() && format[i] == '.') {
    ++i;
    // A dot with no digits means precision 0, not "none".
    spec.precision = 0;
    if (i < format.size() && format[i] == '*') {
      ++i;
      spec.precision = va_arg(*args, int);
      // A negative star precision counts as not given.
      if (spec.precision < 0) spec.precision = -1;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.precision = spec.precision * 10 + (format[i++] - '0');
        if (spec.precision > 100000) return false;
      }
    }
  }
  // For h and l a second identical letter selects another size, so one more character is examined
  // before the conversion letter is read.
  if (i < format.size()) {
    switch (format[i]) {
      case 'h':
        ++i;
        spec.length = Length::kShort;
        if (i < format.size() && format[i] == 'h') ++i, spec.length = Length::kChar;
        break;
      case 'l':
        ++i;
        spec.length = Length::kLong;
        if (i < format.size() && format[i] == 'l') ++i, spec.length = Length::kLongLong;
        break;
      case 'q':
        ++i, spec.length = Length::kLongLong;
        break;
      case 'j':
        ++i, spec.length = Length::kIntMax;
        break;
      case 'z':
        ++i, spec.length = Length::kSize;
        break;
      case 't':
        ++i, spec.length = Length::kPtrDiff;
        break;
      case 'L':
        ++i, spec.length = Length::kLongDouble;
        break;
      default:
        break;
    }
  }
  // The text ended before a conversion letter, as in "100%". Whether the letter is a known one is
  // left to the switch in AppendFormatted.
  if (i >= format.size()) return false;
  spec.conversion = format[i++];
  return true;
}

}  // namespace

void AppendFormatted(std::string& out, std::string_view format, va_list arguments) {
  va_list args;
  // Working on a copy leaves the caller's list where it was. It also gives a real va_list to take
  // the address of: where va_list is an array type, the parameter has decayed to a pointer.
  va_copy(args, arguments);
  for (size_t i = 0; i < format.size();) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    // Handled before parsing because "%%" takes no argument.
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Spec spec;
    // Remembers the '%' itself, since ParseSpec moves i even when it fails.
    const size_t start = percent;
    if (!ParseSpec(format, i, spec, &args)) {
      out.append(format.substr(start));  // an unfinished conversion is kept as text
      break;
    }
    switch (spec.conversion) {
      case 'd':
      case 'i':
        AppendSigned(out, spec, &args);
        break;
      case 'D':
        // %D, %O and %U mean the long forms of %d, %o and %u, and override any length given in the
        // format.
        spec.conversion = 'd', spec.length = Length::kLong;
        AppendSigned(out, spec, &args);
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        AppendUnsigned(out, spec, &args);
        break;
      case 'O':
      case 'U':
        spec.conversion = static_cast<char>(spec.conversion + ('a' - 'A')), spec.length = Length::kLong;
        AppendUnsigned(out, spec, &args);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // long double and double are passed differently, so reading the wrong one would also spoil
        // later arguments.
        if (spec.length == Length::kLongDouble) {
          AppendPrintf(out, CFormat(spec, "L", spec.conversion), va_arg(args, long double));
        } else {
          AppendPrintf(out, CFormat(spec, "", spec.conversion), va_arg(args, double));
        }
        break;
      case 'c':
        if (spec.length == Length::kLong) {
          // Wrapping the character in a terminated array lets it share the string path. A zero
          // character gives an empty piece, so just the padding is written.
          const wchar_t wide[2] = {static_cast<wchar_t>(va_arg(args, wint_t)), 0};
          AppendWideText(out, spec, wide);
        } else {
          AppendPrintf(out, CFormat(spec, "", 'c'), va_arg(args, int));
        }
        break;
      case 'C': {
        // UniChar arrives promoted to int, and the cast keeps its low 16 bits.
        const UniChar unit[2] = {static_cast<UniChar>(va_arg(args, int)), 0};
        AppendUTF16Text(out, spec, unit);
        break;
      }
      case 's':
        if (spec.length == Length::kLong) {
          AppendWideText(out, spec, va_arg(args, const wchar_t*));
        } else {
          const char* text = va_arg(args, const char*);
          // Passing null to snprintf's %s is undefined, so the text is substituted first; width
          // and precision still apply to it.
          AppendPrintf(out, CFormat(spec, "", 's'), text == nullptr ? "(null)" : text);
        }
        break;
      case 'S':
        AppendUTF16Text(out, spec, va_arg(args, const UniChar*));
        break;
      case 'p':
        AppendPrintf(out, CFormat(spec, "", 'p'), va_arg(args, void*));
        break;
      case 'n':
        // Writing through the argument is refused; it is consumed so the rest stays aligned.
        (void)va_arg(args, void*);
        break;
      case '@': {
        // Built separately because its length must be known before padding. Precision has no
        // effect on %@.
        std::string piece;
        DescribeValue(piece, va_arg(args, CFTypeRef), false, 0);
        AppendPadded(out, piece, spec);
        break;
      }
      default:
        // Unknown conversions (positional arguments among them) end the formatting: what
        // follows cannot be matched with its arguments.
        out.append(format.substr(start));
        // The break leaves just the switch, so moving i to the end is what stops the loop.
        i = format.size();
        break;
    }
  }
  va_end(args);
}

}  // namespace pelkin::cf

namespace {

std::string Format(CFStringRef format, va_list arguments) {
  std::string raw;
  // Cleaning happens once over the whole result, not per conversion, so a character whose bytes
  // come from neighbouring %c conversions is whole again by then.
  pelkin::cf::AppendFormatted(raw, pelkin::cf::TextOf(format), arguments);
  // %s and %c may bring bytes that are not UTF-8.
  std::string text;
  pelkin::cf::AppendUTF8Replacing(text, raw);
  return text;
}

}  // namespace

extern "C" {

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format,
                                                 va_list arguments) {
  // A null format or a value of another type gives null before any argument is read.
  if (pelkin::cf::Cast<PelkinCFString>(format) == nullptr) return nullptr;
  return pelkin::cf::MakeString(Format(format, arguments));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CFStringRef result = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
  va_end(arguments);
  return result;
}

void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef, CFStringRef format, ...) {
  auto* s = pelkin::cf::CastMutable<PelkinCFString>(theString);
  // Does nothing when the target is not a mutable string or the format is not a string.
  if (s == nullptr || !s->is_mutable || pelkin::cf::Cast<PelkinCFString>(format) == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  // The text is complete before the target changes, so theString may itself be an argument of a
  // %@.
  const std::string text = Format(format, arguments);
  va_end(arguments);
  s->Append(text);
}

}  // extern "C"
