// The protection flags some file systems keep per file (immutable, append-only), which stop
// even the owner from changing or removing it.
#pragma once

// Clears the immutable and append-only flags of the open regular file or folder fd where they
// are set. Failures are passed over: the removal that follows reports what still stands.
void LFileClearProtectionFlags(int fd);
