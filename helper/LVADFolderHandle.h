// Folder handles for walking a path one component at a time: good for fstat and openat
// below them, never for reading, so that a folder the helper may only search can be walked.
#pragma once

// Opens name in folder (a descriptor, or AT_FDCWD) as a close-on-exec folder handle; with
// noFollow a link there is refused (ELOOP or ENOTDIR). -1 with errno on failure.
int LVADOpenFolderHandleAt(int folder, const char* name, bool noFollow);
