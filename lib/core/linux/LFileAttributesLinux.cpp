// Extended attributes on Linux: the *xattr calls.
#include "lib/core/LFileAttributes.h"

#include <sys/xattr.h>

// With size 0 nothing is stored and the length needed is returned; each name ends with a null
// byte.
ssize_t LFileListAttributes(int fd, char* names, size_t size) { return flistxattr(fd, names, size); }

ssize_t LFileGetAttribute(int fd, const char* name, void* value, size_t size) {
  return fgetxattr(fd, name, value, size);
}

// Flags 0 creates the attribute or replaces an existing one.
bool LFileSetAttribute(int fd, const char* name, const void* value, size_t size) {
  return fsetxattr(fd, name, value, size, 0) == 0;
}

bool LFileSetAttributeAtPath(const char* path, const char* name, const void* value, size_t size) {
  return setxattr(path, name, value, size, 0) == 0;
}
