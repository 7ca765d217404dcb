// LFile: validating, cleaning and shortening file and folder names, and the program name.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "lib/core/LCharSetUTF.h"
#include "lib/core/LFile.h"
#include "lib/core/LFileMessages.h"
#include "lib/core/LFilePathText.h"

using lfile_detail::IsSeparator;
using lfile_detail::PathWriter;

// The first broken rule decides the code, so the order matters: 260 periods give too long, and
// ".a:b" gives the period code, not the colon. Lengths count bytes, so an é takes two of the 259
// allowed.
int LFileOrFolderNameValidate(const char* name) {
  if (name == nullptr || name[0] == 0) return kLFileNameEmpty;
  if (std::strlen(name) >= kLFilePathSize) return kLFileNameTooLong;
  if (LFileNameIsReserved(name)) return kLFileNameReserved;
  if (name[0] == '.') return kLFileNameStartsWithPeriod;
  for (const char* p = name; *p != 0; ++p) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed, and a UTF-8
    // name would count as having control characters.
    if (static_cast<unsigned char>(*p) < 0x20) return kLFileNameControlCharacter;
  }
  if (std::strpbrk(name, ":\\/") != nullptr) return kLFileNameSeparatorOrColon;
  return kLFileNameValid;
}

bool LFileNameIsReserved(const char*) { return false; }

bool LFileIsLetterOrNumber(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool LIsFileExtensionInList(const char* const* list, const char* extension) {
  if (list == nullptr || extension == nullptr) return false;
  for (; *list != nullptr; ++list) {
    if (strcasecmp(*list, extension) == 0) return true;
  }
  return false;
}

namespace {

// Writes the folder message of code for component into message (kLFilePathSize bytes).
void WriteFolderMessage(char* message, int code, const char* component) {
  const char* text = LFileMessageForFolder(code);
  const char* slot = code == kLFileNameReserved ? std::strstr(text, "%s") : nullptr;
  PathWriter writer(message);  // cut on a character boundary
  if (slot == nullptr) {
    writer.Append(text);
    return;
  }
  writer.Append(text, size_t(slot - text));
  writer.Append(component);
  writer.Append(slot + 2);
}

void SetMessage(char* message, const char* text) {
  if (message != nullptr) {
    PathWriter writer(message);
    writer.Append(text);
  }
}

}  // namespace

bool LFile::IsFileValid(const char* name, char* message) {
  int code = LFileOrFolderNameValidate(name);
  SetMessage(message, LFileMessageForFile(code));
  return code == kLFileNameValid;
}

bool LFile::IsFolderValid(const char* path, char* message) {
  size_t length = path ? std::strlen(path) : 0;
  if (length == 0) {
    SetMessage(message, LFileMessageFolderEmpty());
    return false;
  }
  if (length > kLFilePathMaxLength) {
    SetMessage(message, LFileMessageFolderTooLong());
    return false;
  }
  if (path[0] != '/') {
    SetMessage(message, LFileMessageFolderNotAbsolute());
    return false;
  }
  const char* p = path + 1;
  // "/" alone skips the loop and is valid. In "/Users//x" the walk takes "Users", steps over one
  // separator and finds an empty component, which is refused.
  while (*p != 0) {
    char component[kLFilePathSize];
    size_t n = 0;
    while (p[n] != 0 && !IsSeparator(p[n])) ++n;
    std::memcpy(component, p, n);  // n <= length - 1 < kLFilePathSize
    component[n] = 0;
    // The component holds no separator by now, so the separator-or-colon code can only mean a
    // colon here; the folder text names just that character.
    int code = LFileOrFolderNameValidate(component);
    if (code != kLFileNameValid) {
      if (message != nullptr) WriteFolderMessage(message, code, component);
      return false;
    }
    p += n;
    if (*p != 0) ++p;  // a trailing separator ends the walk here
  }
  SetMessage(message, "");
  return true;
}

bool LFile::PreprocessName(const char* name, char* out) {
  char copy[kLFilePathSize * 4];
  size_t n = 0;
  for (const char* p = name ? name : ""; *p != 0 && n + 1 < sizeof copy; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == ':' || c == '\\' || c == '/') continue;
    // Tests what has been kept, not the position in name: in ":.x" the colon is dropped first, so
    // the period still counts as leading and "x" remains.
    if (c == '.' && n == 0) continue;
    copy[n++] = char(c);
  }
  copy[n] = 0;
  // out is first written here, after name has been read, so both may be the same buffer.
  PathWriter writer(out);
  writer.Append(copy, n);
  return writer.Length() != 0;
}

void LFile::EscapeFilePath(const char* path, char* out) {
  PathWriter writer(out);
  for (const char* p = path ? path : ""; *p != 0; ++p) {
    if (*p == '`' || *p == '"') {
      // The escape and its character go together or not at all.
      if (writer.Length() + 2 > kLFilePathMaxLength) break;
      writer.Append('\\');
    }
    // Whole UTF-8 sequences only.
    size_t n = LGetUTF8CharacterByteCount(static_cast<unsigned char>(*p));
    // strnlen stops at the terminator, so a sequence cut off at the end of path is not read past
    // it.
    size_t available = strnlen(p, n);
    if (writer.Append(p, available) < available) break;
    p += available - 1;
  }
}

// Lengths are in characters, not bytes; a text shorter than length stays whole. With length 10,
// head is 3 and tail 4, which with the three dots makes 10.
void LFile::CompactFilePath(char* out, const char* path, size_t length) {
  const char* text = path ? path : "";
  size_t characters = utf8strlen(text);
  PathWriter writer(out);
  if (characters < length) {
    writer.Append(text);
    return;
  }
  // Returning here also keeps the unsigned length - 4 below from wrapping round.
  if (length <= 4) {
    writer.Append("...", length < 3 ? length : 3);
    return;
  }
  size_t head = (length - 4) / 2 + (length % 2);
  size_t tail = length - 3 - head;
  // Character positions become byte offsets, so a cut does not split a UTF-8 sequence. characters
  // is at least length here, so characters - tail cannot go below zero.
  size_t headBytes = LCharsetsUTF8CharIndexToByteIndex(text, head);
  size_t tailBytes = LCharsetsUTF8CharIndexToByteIndex(text, characters - tail);
  writer.Append(text, headBytes);
  writer.Append("...");
  writer.Append(text + tailBytes);
}

namespace {
std::atomic<const char*> gLProgramNameOverride{nullptr};
}

// Keeps the pointer, not a copy: the string must outlive later LGetProgramName calls. Null brings
// back the default name.
void LSetProgramName(const char* name) { gLProgramNameOverride.store(name); }

const char* LGetProgramName() {
  const char* name = gLProgramNameOverride.load();
  if (name != nullptr) return name;
  return program_invocation_short_name;
}
