// Descriptor-relative building blocks of the tree operations (internal to the file layer).
//
// Each works on an entry named relative to an open folder and never follows a symbolic link
// in that name, so that a walk stays inside the tree it was given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace lfiletree_detail {

// Opens the sub-folder name of parent, refusing a link; -1 with errno otherwise.
int OpenFolderAt(int parent, const char* name);
// Opens a folder by path (following links on the way, as the caller named it).
int OpenFolder(const char* path);

// Calls visit(name, stat) for each entry of the open folder other than "." and ".."; the
// stat is of the entry itself (links not followed). Stops early when visit returns false.
// False when the folder cannot be read.
bool ForEachEntry(int folder, const std::function<bool(const char*, const struct stat&)>& visit);

// Copies the entry srcName of srcFolder to dstName in dstFolder, replacing any entry there
// atomically (written as a hidden temporary file beside it, synced, renamed). Regular files
// keep data, mode, times and extended attributes (and the owner when we are root); links are
// copied as links. Other kinds (devices, sockets, FIFOs) are refused.
bool CopyEntryAt(int srcFolder, const char* srcName, int dstFolder, const char* dstName);

// Copies the contents of one open folder into another; skips the entry that is dstFolder
// itself (a copy into its own sub-folder). True when every entry arrived.
bool CopyContentsAt(int srcFolder, int dstFolder, int depth, dev_t skipDev, ino_t skipIno);

// Deletes everything inside the open folder; true when all of it went.
bool DeleteContentsAt(int folder, int depth, bool clearFlags);

// Clears the immutable and append-only flags of a regular file or folder, where permitted.
void ClearFlagsAt(int folder, const char* name);

// A hidden, unused name for a temporary entry beside name.
void MakeTemporaryName(char* out, size_t size, const char* name);

}  // namespace lfiletree_detail
