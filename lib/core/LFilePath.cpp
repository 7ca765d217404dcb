// LFile: joining, splitting and relating paths. Pure text operations; nothing here touches
// the file system except MakeUniqueOrderedFilePath's existence test.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/core/LFile.h"
#include "lib/core/LFilePathText.h"
#include "lib/core/LStringFormat.h"

using lfile_detail::CopyPath;
using lfile_detail::IsSeparator;
using lfile_detail::LastSeparator;
using lfile_detail::PathWriter;

namespace {

// Room kept for the separator and at least one byte of name.
constexpr size_t kFolderLimit = kLFilePathMaxLength - 1;

size_t JoinInto(char* out, const char* folder, const char* name, const char* extension) {
  // Inputs may alias out; copy them first.
  char folderCopy[kLFilePathSize];
  char nameCopy[kLFilePathSize];
  char extensionCopy[kLFilePathSize];
  PathWriter folderWriter(folderCopy);
  folderWriter.Append(folder ? folder : "", folder ? std::strlen(folder) : 0, kFolderLimit);
  CopyPath(nameCopy, name);
  CopyPath(extensionCopy, extension);

  PathWriter writer(out);
  writer.Append(folderCopy);
  size_t n = writer.Length();
  if (n != 0 && !IsSeparator(folderCopy[n - 1])) writer.Append('/');
  size_t written = writer.Append(nameCopy);
  written += writer.Append(extensionCopy);
  return written;
}

// Index of the extension's '.' in the file part file[0, length), or -1; a '.' at index 0
// starts no extension.
long ExtensionDot(const char* file, size_t length) {
  for (size_t i = length; i > 1; --i) {
    if (file[i - 1] == '.') return long(i - 1);
  }
  return -1;
}

// Start of the file part (just after the last separator).
size_t FileStart(const char* path, size_t length) {
  long sep = LastSeparator(path, length);
  return sep < 0 ? 0 : size_t(sep + 1);
}

bool IsDotSegment(const char* text, size_t length) {
  return (length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.');
}

}  // namespace

size_t LFile::_MakeFilePath(char* out, const char* folder, const char* name, const char* extension) {
  return JoinInto(out, folder, name, extension);
}

size_t LFile::MakeFilePathF(char* out, const char* folder, const char* format, ...) {
  char name[kLFilePathSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(name, sizeof name, format, args);
  va_end(args);
  if (n < 0) name[0] = 0;
  // vsnprintf cuts bytes; cut again on a character boundary.
  char clean[kLFilePathSize];
  CopyPath(clean, name);
  return JoinInto(out, folder, clean, "");
}

size_t LFile::_MakeFilePathSecure(char* out, const char* folder, const char* name, const char* extension) {
  char folderCopy[kLFilePathSize];
  PathWriter folderWriter(folderCopy);
  folderWriter.Append(folder ? folder : "", folder ? std::strlen(folder) : 0, kFolderLimit);

  // Folder: keep only what follows its last "." or ".." segment (and that segment's
  // separator), so that no climbing segment survives. Dots inside names are no segments.
  const char* keptFolder = folderCopy;
  {
    size_t length = folderWriter.Length();
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
      if (i == length || IsSeparator(folderCopy[i])) {
        if (IsDotSegment(folderCopy + start, i - start)) {
          keptFolder = folderCopy + (i < length ? i + 1 : i);
        }
        start = i + 1;
      }
    }
  }

  // Name: only its last component.
  const char* keptName = name ? name : "";
  {
    long sep = LastSeparator(keptName, std::strlen(keptName));
    if (sep >= 0) keptName += sep + 1;
  }

  // Extension: its last ".xxx" when a '.' comes before any separator from the end, else
  // what follows its last separator, else all of it.
  const char* keptExtension = extension ? extension : "";
  {
    size_t length = std::strlen(keptExtension);
    for (size_t i = length; i > 0; --i) {
      char c = keptExtension[i - 1];
      if (c == '.') {
        keptExtension += i - 1;
        break;
      }
      if (IsSeparator(c)) {
        keptExtension += i;
        break;
      }
    }
  }

  // A last component of "." or ".." (say name "." with extension ".") would climb anyway.
  char last[2 * kLFilePathSize];
  std::snprintf(last, sizeof last, "%s%s", keptName, keptExtension);
  if (IsDotSegment(last, std::strlen(last))) keptName = keptExtension = "";

  char nameCopy[kLFilePathSize];
  char extensionCopy[kLFilePathSize];
  CopyPath(nameCopy, keptName);
  CopyPath(extensionCopy, keptExtension);
  return JoinInto(out, keptFolder, nameCopy, extensionCopy);
}

char* LFile::MakeUniqueOrderedFilePath(char* out, const char* folder, const char* name, const char* extension) {
  char folderCopy[kLFilePathSize];
  char nameCopy[kLFilePathSize];
  char extensionCopy[kLFilePathSize];
  CopyPath(folderCopy, folder);
  CopyPath(nameCopy, name);
  CopyPath(extensionCopy, extension);

  JoinInto(out, folderCopy, nameCopy, extensionCopy);
  for (unsigned long long counter = 0; TestFileExists(out); ++counter) {
    char counted[kLFilePathSize];
    tplsnprintf(counted, sizeof counted, "%s_%llu", nameCopy, counter);
    char clean[kLFilePathSize];
    CopyPath(clean, counted);
    size_t wanted = std::strlen(clean) + std::strlen(extensionCopy);
    // A counted name that no longer fits would give the same cut path forever, and the
    // counter is 32-bit: either way no free name can be made, and an existing file's path
    // must not be handed out as a new one.
    if (JoinInto(out, folderCopy, clean, extensionCopy) < wanted || counter > 0xFFFFFFFFull) {
      out[0] = 0;
      break;
    }
  }
  return out;
}

size_t LFile::MakeAbsoluteFilePath(char* out, const char* base, const char* relative, const char* extension) {
  const char* rel = relative ? relative : "";
  if (IsSeparator(rel[0])) return JoinInto(out, "", rel, extension);
  for (const char* p = rel; *p != 0 && !IsSeparator(*p); ++p) {
    if (*p == ':') return JoinInto(out, "", rel, extension);
  }

  char baseCopy[kLFilePathSize];
  CopyPath(baseCopy, base);
  while (rel[0] == '.') {
    if (IsSeparator(rel[1])) {
      rel += 2;
    } else if (rel[1] == '.' && IsSeparator(rel[2])) {
      size_t length = std::strlen(baseCopy);
      if (length <= 1) break;  // nothing left to climb; "../" stays in the relative part
      size_t end = IsSeparator(baseCopy[length - 1]) ? length - 1 : length;
      long sep = LastSeparator(baseCopy, end);
      baseCopy[sep < 0 ? 0 : size_t(sep + 1)] = 0;
      rel += 3;
    } else {
      break;
    }
  }
  return JoinInto(out, baseCopy, rel, extension);
}

size_t LFile::_ApplyNewFileExtension(char* out, const char* path, const char* extension) {
  char pathCopy[kLFilePathSize];
  char extensionCopy[kLFilePathSize];
  CopyPath(pathCopy, path);
  CopyPath(extensionCopy, extension);
  size_t length = std::strlen(pathCopy);
  size_t start = FileStart(pathCopy, length);
  size_t keep = length;
  for (size_t i = length; i > start; --i) {
    if (pathCopy[i - 1] == '.') {
      if (i - 1 != 0) keep = i - 1;
      break;
    }
  }
  PathWriter writer(out);
  writer.Append(pathCopy, keep);
  writer.Append(extensionCopy);
  return writer.Length();
}

void LFile::_GetFolderFromPath(char* out, const char* path) {
  char copy[kLFilePathSize];
  CopyPath(copy, path);
  long sep = LastSeparator(copy, std::strlen(copy));
  PathWriter writer(out);
  if (sep == 0 && copy[0] == '/') {
    writer.Append('/');
  } else if (sep > 0) {
    writer.Append(copy, size_t(sep));
  }
}

void LFile::_GetFileFromPath(char* out, const char* path) {
  char copy[kLFilePathSize];
  CopyPath(copy, path);
  PathWriter writer(out);
  writer.Append(copy + FileStart(copy, std::strlen(copy)));
}

void LFile::_GetFileNameFromPath(char* out, const char* path) {
  char copy[kLFilePathSize];
  CopyPath(copy, path);
  size_t length = std::strlen(copy);
  const char* file = copy + FileStart(copy, length);
  size_t fileLength = std::strlen(file);
  long dot = ExtensionDot(file, fileLength);
  PathWriter writer(out);
  writer.Append(file, dot < 0 ? fileLength : size_t(dot));
}

int LFile::_GetFileExtensionFromPath(char* out, const char* path) {
  char copy[kLFilePathSize];
  CopyPath(copy, path);
  size_t length = std::strlen(copy);
  const char* file = copy + FileStart(copy, length);
  long dot = ExtensionDot(file, std::strlen(file));
  PathWriter writer(out);
  if (dot < 0) return -1;
  writer.Append(file + dot);
  return int(writer.Length());
}

void LFile::_GetBaseFolderFromPath(char* out, const char* path) {
  char copy[kLFilePathSize];
  CopyPath(copy, path);
  size_t length = std::strlen(copy);
  size_t end = length < 2 ? length : 2;
  while (end < length) {
    if (IsSeparator(copy[end++])) break;
  }
  if (end > 1 && IsSeparator(copy[end - 1])) --end;
  PathWriter writer(out);
  writer.Append(copy, end);
}

bool LFile::GetRelativePathFromAbsolutePath(char* out, const char* base, const char* path) {
  char baseCopy[kLFilePathSize];
  char pathCopy[kLFilePathSize];
  CopyPath(baseCopy, base);
  CopyPath(pathCopy, path);
  PathWriter writer(out);

  size_t i = 0;
  for (; baseCopy[i] != 0; ++i) {
    char b = baseCopy[i];
    char p = pathCopy[i];
    bool same = b == p || (IsSeparator(b) && IsSeparator(p));
    if (!same) return false;
  }
  // base must end at a component boundary of path.
  size_t rest = i;
  if (i == 0) return false;
  if (IsSeparator(baseCopy[i - 1])) {
    if (pathCopy[i] == 0) return false;  // path equals base
  } else {
    if (!IsSeparator(pathCopy[i])) return false;
    rest = i + 1;
  }
  writer.Append(pathCopy + rest);
  return true;
}

namespace {

bool MakeRelative(char* out, const char* fromFolder, const char* toPath, bool atSlash) {
  char from[kLFilePathSize];
  char to[kLFilePathSize];
  CopyPath(from, fromFolder);
  CopyPath(to, toPath);
  size_t fromLength = std::strlen(from);
  if (fromLength == 0 || from[fromLength - 1] != '/') {
    PathWriter grow(from);
    grow.Append(fromFolder ? fromFolder : "");
    grow.Append('/');
    fromLength = grow.Length();
  }

  size_t common = 0;
  size_t cut = 0;  // end of the common part that counts
  while (from[common] != 0 && from[common] == to[common]) {
    if (from[common] == '/') cut = common + 1;
    ++common;
  }
  if (!atSlash) cut = common;

  PathWriter writer(out);
  for (size_t i = cut; i < fromLength; ++i) {
    if (from[i] == '/') writer.Append("../");
  }
  const char* rest = to + cut;
  if (*rest == '/') ++rest;
  writer.Append(rest);
  return true;
}

}  // namespace

bool LFile::MakeRelativeFilePath(char* out, const char* fromFolder, const char* toPath) {
  return MakeRelative(out, fromFolder, toPath, true);
}

bool LFile::MakeRelativeFolder(char* out, const char* fromFolder, const char* toFolder) {
  return MakeRelative(out, fromFolder, toFolder, false);
}
