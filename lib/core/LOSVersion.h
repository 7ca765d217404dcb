// The version of the running operating system, the latest version the product declares
// supported, and the system's family name.
//
// The version is the distribution's product version (VERSION_ID of os-release), read through
// a copy of that file, with the kernel release as the fallback. It is found once per process
// and cached; the cache counts as filled once its major version is 1 or more. Concurrent
// first calls wait for one lookup and all get its answer; a failed lookup (no version at
// all) is tried again by the next call.
#pragma once

// Each part cut to 8 bits.
void LGetOSVersion(unsigned char& major, unsigned char& minor, unsigned char& patch);
void LGetOSVersion(unsigned char& major, unsigned char& minor);
// The family name with its terminator: 6 bytes.
void LGetOSFamily(char* out);
// "14.6".
const char* LGetOSLatestSupported();
// True above 14.6 (the numbers, not the text above).
bool IsOSLaterThanSupported();

// --- Lower-level forms, for tests and tools ---

// Where the version comes from. Null members take the system's own sources: os-release in
// /etc or else in /usr/lib, and the kernel release from uname.
struct LOSVersionSource {
  const char* pOSReleasePath = nullptr;
  const char* pKernelRelease = nullptr;
};
// Replaces the sources (null restores the system's) and empties the cache. Not for use while
// other threads ask for the version.
void _LSetOSVersionSource(const LOSVersionSource* source);

// Splits a version text at '.': "14.6.1" gives 14, 6, 1; "15.0" 15, 0, 0; "13" 13, 0, 0.
// False when the first part is empty.
bool _LParseVersionText(const char* text, int& major, int& minor, int& patch);
// The value of VERSION_ID in os-release text (unquoted); false when it is absent or empty.
bool _LFindOSReleaseVersionID(const char* text, char* out, unsigned long size);
