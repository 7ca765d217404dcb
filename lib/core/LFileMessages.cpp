// The texts of the file and folder validators, in the languages the deliverables ship.
#include <atomic>

#include "lib/core/LFile.h"
#include "lib/core/LFileMessages.h"

namespace {

// Indexed by validation code 0..7; entry 8 is the text for any other code.
struct MessageTable {
  // Entry 0 is empty, so looking up the code of a valid name gives the text that clears a message
  // buffer. The entries follow the numbers of the codes; a new or moved code needs the same change
  // in both tables.
  const char* file[9];
  const char* folder[9];  // the reserved-name entry holds a "%s" for the component
  // These three concern the whole path, while folder[] speaks of one component: "" gets
  // folderEmpty, but the gap in "/Users//x" gets folder[1].
  const char* folderEmpty;
  const char* folderTooLong;
  const char* folderNotAbsolute;
};

constexpr MessageTable kEnglish = {
    {"", "File name is blank. Please provide a file name.", "File name may not be more than 260 characters long",
     "File name may not end with a space or period", "File name may not start with a period",
     "File name may not contain control characters", "File name may not contain characters : / \\",
     "File name is reserved for use by the operating system", "Invalid file name"},
    {"", "Folder name must not be empty", "Invalid folder", "Folder name must not end with a space or period",
     "Folder name must not start with a period", "Folder name must not contain control characters",
     "Folder component must not contain character :", "'%s' is reserved for use by the operating system",
     "Invalid folder"},
    "Folder must not be empty",
    "Folder must be less than 260 character long",
    "Folder must begin with /",
};

// The text is UTF-8. A hex escape swallows the hex digits that follow it, so a literal has to be
// split before a letter such as a or c: "\xA1cter" would be read as the escape \xA1c, which does
// not fit a char.
constexpr MessageTable kSpanish = {
    {"", "El nombre del archivo est\xC3\xA1 en blanco. Indique un nombre de archivo.",
     "El nombre del archivo no puede tener m\xC3\xA1s de 260 caracteres",
     "El nombre del archivo no puede terminar en espacio ni en punto",
     "El nombre del archivo no puede empezar por un punto",
     "El nombre del archivo no puede contener caracteres de control",
     "El nombre del archivo no puede contener los caracteres : / \\",
     "El nombre del archivo est\xC3\xA1 reservado para el sistema operativo", "Nombre de archivo no v\xC3\xA1lido"},
    {"",
     "El nombre de la carpeta no puede estar vac\xC3\xAD"
     "o",
     "Carpeta no v\xC3\xA1lida", "El nombre de la carpeta no puede terminar en espacio ni en punto",
     "El nombre de la carpeta no puede empezar por un punto",
     "El nombre de la carpeta no puede contener caracteres de control",
     "Un componente de la carpeta no puede contener el car\xC3\xA1"
     "cter :",
     "'%s' est\xC3\xA1 reservado para el sistema operativo", "Carpeta no v\xC3\xA1lida"},
    "La carpeta no puede estar vac\xC3\xAD"
    "a",
    "La carpeta debe tener menos de 260 caracteres",
    "La carpeta debe empezar por /",
};

std::atomic<LFileMessageLanguage> gLFileMessageLanguage{kLFileMessagesEnglish};

// Relaxed order is enough, since the flag just picks between two constant tables and publishes no
// other data. A value other than Spanish gives English.
const MessageTable& Table() {
  return gLFileMessageLanguage.load(std::memory_order_relaxed) == kLFileMessagesSpanish ? kSpanish : kEnglish;
}

// Keeps the lookup inside the nine entries: 7 stays 7, while 8, 99 and -1 give 8.
size_t Index(int code) { return code >= 0 && code <= 7 ? size_t(code) : 8; }

}  // namespace

void LSetFileMessageLanguage(LFileMessageLanguage language) {
  gLFileMessageLanguage.store(language, std::memory_order_relaxed);
}

// The pointer leads to a string literal, so it stays good after a later language change and must
// not be freed.
const char* LFileMessageForFile(int code) { return Table().file[Index(code)]; }
const char* LFileMessageForFolder(int code) { return Table().folder[Index(code)]; }
const char* LFileMessageFolderEmpty() { return Table().folderEmpty; }
const char* LFileMessageFolderTooLong() { return Table().folderTooLong; }
const char* LFileMessageFolderNotAbsolute() { return Table().folderNotAbsolute; }
