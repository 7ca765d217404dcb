// Extended attributes: named byte values a file system keeps beside a file's contents.
// Failures answer -1 or false with errno set; ENOTSUP means the file system keeps none.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The names of fd's attributes, each with its terminator, one after another; the bytes used.
ssize_t LFileListAttributes(int fd, char* names, size_t size);
// The value of fd's attribute name in value (at most size bytes); its length.
ssize_t LFileGetAttribute(int fd, const char* name, void* value, size_t size);
// Sets fd's attribute name to size bytes of value, creating or replacing it.
bool LFileSetAttribute(int fd, const char* name, const void* value, size_t size);
// The same for the file at path, following a link there.
bool LFileSetAttributeAtPath(const char* path, const char* name, const void* value, size_t size);
