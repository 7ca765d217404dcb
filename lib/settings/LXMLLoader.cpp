// The parser's cursor and its name, value and entity readers.
#include "lib/settings/LXMLLoader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/core/LProcessInterface.h"
#include "lib/settings/LXMLElement.h"

namespace {

// Turns raw settings text into characters, names, values and decoded entities for the tree parser.
// The readers move forward through ReadChar: names and values share ReadNameLike, which hands each
// '&' to XMLLoadEntity, and that reads on through the same cursor. Position, nesting depth, stop
// flag and first problem live in the loader, so they stay in step whichever reader is running. End
// of text, a stop and an abort look alike to a reader: ReadChar returns 0.
constexpr char kEntityMessage[] =
    "Strings starting with an ampersand (&) must end with a semicolon (;). Either replace the '&' "
    "with '&amp;' or add a ';' at the end of the control string.";
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Expects a code point of at most 0x10FFFF. Each byte after the first carries six bits: 0x263A
// becomes E2 98 BA, built from 2, 0x18 and 0x3A.
void AppendUTF8(LStringLongTemplate<char>& out, uint32_t c) {
  char bytes[4];
  size_t n;
  if (c < 0x80) {
    bytes[0] = char(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = char(0xC0 | (c >> 6));
    bytes[1] = char(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = char(0xE0 | (c >> 12));
    bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = char(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = char(0xF0 | (c >> 18));
    bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = char(0x80 | (c & 0x3F));
    n = 4;
  }
  out.Append(bytes, n);
}

int DigitValue(char c, int base) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (base == 16 && c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (base == 16 && c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return -1;
  }
  return v < base ? v : -1;
}

// "#65" or "#x41" to a code point that can be text, else U+FFFD. Zero would cut the C string
// the tree keeps; surrogates and values beyond Unicode have no UTF-8 form.
uint32_t DecodeCharacterReference(const char* name) {
  int base = 10;
  const char* p = name + 1;
  if (*p == 'x' || *p == 'X') {
    base = 16;
    ++p;
  }
  if (*p == 0) return kReplacementCharacter;
  uint32_t value = 0;
  for (; *p != 0; ++p) {
    int digit = DigitValue(*p, base);
    if (digit < 0) return kReplacementCharacter;
    value = value * uint32_t(base) + uint32_t(digit);
    // Tested after each digit so that the multiplication cannot overflow: the largest result is
    // 0x10FFFF * 16 + 15, which fits in 32 bits.
    if (value > 0x10FFFF) return kReplacementCharacter;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return kReplacementCharacter;
  return value;
}

bool IsNameEnd(char c) { return c == '/' || c == '=' || c == '>' || c == '\t' || c == '\n' || c == ' '; }

// The shared loop of names and values: quotes toggle and are dropped, entities are decoded,
// the ending characters end the text outside quotes. keep(bytes, n) stores what was read;
// checkSpecial tests the "!" names after each stored character.
template <typename Keep, typename Special>
char ReadNameLike(LXMLLoaderTemplate<char>& loader, Keep keep, Special special) {
  char quote = 0;
  LStringLongTemplate<char> entity;
  for (;;) {
    char c = loader.ReadChar();
    if (c == 0) return 0;
    if (quote != 0) {
      // Only the kind of quote that opened the text closes it, so "it's" keeps its apostrophe.
      if (c == quote) {
        quote = 0;
        continue;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      continue;
    } else if (IsNameEnd(c)) {
      return c;
    }
    if (c == '&') {
      entity.Empty();
      XMLLoadEntity(loader, entity);
      keep(entity.GetString(), size_t(entity.GetLength()));
    } else {
      keep(&c, 1);
    }
    if (special()) return c;
  }
}

}  // namespace

LXMLLoaderTemplate<char>::LXMLLoaderTemplate(const char* text, size_t length, char* error, LProcessInterface& process)
    : pText(text), pError(error), pProcess(&process), nLength(text != nullptr ? length : 0) {}

char LXMLLoaderTemplate<char>::ReadChar() {
  if (nIndex >= nLength || bStopped) return 0;
  char c = pText[nIndex];
  // The index stays on the zero byte, so each later read ends here as well.
  if (c == 0) return 0;
  ++nIndex;
  if (++nSinceStopCheck >= kLXMLStopCheckInterval) {
    nSinceStopCheck = 0;
    if (pProcess->IsToStop()) {
      bStopped = true;
      return 0;
    }
  }
  if (c == '\r' || c == '\n') {
    char pair = c == '\r' ? '\n' : '\r';
    // Only the opposite character completes a pair: CR LF counts as one line end, LF LF as two.
    if (nIndex < nLength && pText[nIndex] == pair) ++nIndex;
    ++nLine;
    nColumn = 1;
    return '\n';
  }
  ++nColumn;
  return c;
}

void LXMLLoaderTemplate<char>::ReportError(const char* format, ...) {
  // A non-empty buffer means that a problem is already recorded. The buffer must therefore be
  // emptied before parsing, as LXMLDocument::Parse does.
  if (pError == nullptr || pError[0] != 0 || bStopped) return;
  char message[kLXMLMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // The message is cut to what the buffer holds after the prefix.
  int prefix = snprintf(pError, kLXMLBufferSize, "Ln %u, Col %u: ", unsigned(nLine), unsigned(nColumn));
  if (prefix < 0 || prefix >= kLXMLBufferSize) return;
  // One byte is kept for the closing zero. With the 13 characters of "Ln 1, Col 1: " a 260-byte
  // buffer has room for 246 more.
  size_t room = size_t(kLXMLBufferSize - 1 - prefix);
  size_t n = strnlen(message, room);
  memcpy(pError + prefix, message, n);
  pError[size_t(prefix) + n] = 0;
}

bool LXMLLoaderTemplate<char>::EnterElement() {
  // With 256 elements open the next one is refused. A refused entry leaves nDepth as it was, so it
  // must not be paired with LeaveElement.
  if (nDepth >= kLXMLMaxDepth) {
    ReportError("Elements are nested deeper than %u levels.", kLXMLMaxDepth);
    Abort();
    return false;
  }
  ++nDepth;
  return true;
}

void XMLLoadEntity(LXMLLoaderTemplate<char>& loader, LStringLongTemplate<char>& out) {
  char name[kLXMLEntityMaxChars + 1];
  int n = 0;
  for (;;) {
    char c = loader.ReadChar();
    if (c == ';') break;
    // The ';' test comes first, so a name of exactly 23 characters still passes. A 24th character
    // ends the attempt, because the last byte of the array is kept for the zero.
    if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || n == kLXMLEntityMaxChars) {
      loader.ReportError("%s", kEntityMessage);
      return;
    }
    name[n++] = c;
  }
  name[n] = 0;
  if (strcmp(name, "amp") == 0) {
    out.PushChar('&');
  } else if (strcmp(name, "lt") == 0) {
    out.PushChar('<');
  } else if (strcmp(name, "gt") == 0) {
    out.PushChar('>');
  } else if (strcmp(name, "quot") == 0) {
    out.PushChar('"');
  } else if (strcmp(name, "apos") == 0) {
    out.PushChar('\'');
  } else if (name[0] == '#') {
    AppendUTF8(out, DecodeCharacterReference(name));
  } else {
    out.PushChar('&');
  }
}

char XMLLoadTag(LXMLLoaderTemplate<char>& loader, char* name) {
  size_t n = 0;
  auto keep = [&](const char* bytes, size_t count) {
    // Bytes past the limit are dropped while reading goes on, so the cursor still ends up behind
    // the whole name.
    for (size_t i = 0; i < count && n < kLXMLBufferSize - 1; ++i) name[n++] = bytes[i];
  };
  auto special = [&] {
    // These names can run straight into their content, as in "<!--a", with no ending character
    // between. Stopping at the exact length leaves the content unread for ReadSpecialContent.
    if (n == 3 && memcmp(name, "!--", 3) == 0) return true;
    return n == 8 && (memcmp(name, "!DOCTYPE", 8) == 0 || memcmp(name, "![CDATA[", 8) == 0);
  };
  char end = ReadNameLike(loader, keep, special);
  name[n] = 0;
  return end;
}

char XMLLoadAttribute(LXMLLoaderTemplate<char>& loader, LStringLongTemplate<char>& value) {
  // In a = "1" the blank after '=' would otherwise end the value at once and leave it empty.
  if (loader.PeekRaw() == ' ') loader.ReadChar();
  auto keep = [&](const char* bytes, size_t count) { value.Append(bytes, count); };
  return ReadNameLike(loader, keep, [] { return false; });
}
