// Copying a checked bundle tree from descriptors, and removing a tree the installer made.
//
// The copy reads only through descriptors opened with openat and O_NOFOLLOW below the opened
// bundle folder, checks each one with fstat by the trust rule (LVADBundleTrust.h) before it
// reads it, and refuses links, FIFOs, sockets and devices rather than following or recreating
// them. What a peer can make root walk and copy is bounded by the constants below. The copy's
// folders get mode 0755, its files their own mode less the group's and others' write bits and
// less the set-user-id, set-group-id and sticky bits; everything is owned by the helper's user.
// Entries are copied in name order, so that a tree fails at the same place each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Files and folders in a bundle, all levels together.
inline constexpr size_t kVADMaxBundleEntries = 4096;
// Folders below the bundle's own (Contents is 1, Contents/MacOS is 2).
inline constexpr size_t kVADMaxBundleDepth = 16;
// The contents of all of a bundle's files together.
inline constexpr uint64_t kVADMaxBundleBytes = 256ull * 1024 * 1024;
// How deep a removal goes; only the installer's own trees are removed.
inline constexpr size_t kVADMaxRemovalDepth = 64;

// Copies the contents of the opened bundle folder `sourceFd` into the empty opened folder
// `targetFd`. False with a short reason naming the entry by its path inside the bundle
// ("Contents/Resources/x: a symbolic link") when an entry fails the rule or a bound, or when
// reading or writing fails; what was copied until then stays for the caller to remove.
bool LVADCopyBundleTree(int sourceFd, int targetFd, std::string* reason);

// Makes every copy in progress, and every later one, fail at its next file or block with the
// reason "stopped": the helper stops within moments, and the staging folder is removed as
// for any failed copy.
void LVADStopBundleCopies();
// Lets copies run again (for an owner that has waited for the stopped ones to end).
void LVADResumeBundleCopies();

// Removes `name` below the opened folder `parentFd` and everything in it, without following
// any link. True when nothing of it is left (also when it was not there).
bool LVADRemoveTree(int parentFd, const char* name);
