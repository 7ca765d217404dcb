// The texts of LFile::IsFileValid and LFile::IsFolderValid. The helper daemon ships them in
// Spanish, every other program in English; each program chooses once at start-up.
#pragma once

enum LFileMessageLanguage : int {
  kLFileMessagesEnglish = 0,
  kLFileMessagesSpanish = 1,
};

void LSetFileMessageLanguage(LFileMessageLanguage language);

// Texts for a validation code (any code outside 0..7 gets the generic text).
const char* LFileMessageForFile(int code);
// The reserved-name text holds one "%s" for the folder component.
const char* LFileMessageForFolder(int code);
const char* LFileMessageFolderEmpty();
const char* LFileMessageFolderTooLong();
const char* LFileMessageFolderNotAbsolute();
