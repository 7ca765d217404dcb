// The file-system steps that put a staged bundle in place: atomically, so that the audio
// server sees the old bundle or the whole new one, and durably. Failures answer false with
// errno set.
#pragma once

// Swaps the entries fromName in fromFolder and toName in toFolder in one step; ENOENT when
// either is missing.
bool LVADExchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName);
// Renames fromName to toName unless toName exists (EEXIST then), in one step.
bool LVADRenameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName);
// Writes out what is pending on the file system holding fd; best effort.
void LVADFlushFileSystem(int fd);
