// The file loader of the settings stores: checks, reads the text in its encoding, parses.
#include <sys/stat.h>

#include <cstdio>

#include "lib/core/LFile.h"
#include "lib/core/LFileText.h"
#include "lib/core/LProcessInterface.h"
#include "lib/core/LSystemMachine.h"
#include "lib/settings/LXMLElement.h"

namespace {

// Parsing builds a tree many times the size of its text; refuse files that could not fit.
constexpr uint64_t kLoadMemoryFactor = 20;

// The message and the path, cut to the error buffer.
void SetError(char* error, const char* message, const char* path) {
  if (error != nullptr) snprintf(error, kLXMLBufferSize, "%s%s", message, path);
}

}  // namespace

int LXMLLoadFile(LXMLDocument& document, LProcessInterface& process, const char* path, char* error) {
  if (error != nullptr) error[0] = 0;
  if (path == nullptr || !LFile::TestFileExists(path)) {
    SetError(error, "File does not exist: ", path != nullptr ? path : "");
    return kLXMLLoadFailed;
  }
  struct stat st {};
  if (stat(path, &st) == 0) {
    uint64_t size = uint64_t(st.st_size);
    uint64_t freeHeap = LMemoryGetFreeHeapSize();
    if (size >= freeHeap / kLoadMemoryFactor) {
      SetError(error, "Not enough memory available to load ", path);
      return kLXMLLoadFailed;
    }
  }
  if (process.IsToStop()) return kLXMLLoadStopped;
  LStringLongTemplate<char> text;
  if (!LLoadTextAutoChar(path, text)) {
    SetError(error, "Cannot open xml file: ", path);
    return kLXMLLoadFailed;
  }
  if (process.IsToStop()) return kLXMLLoadStopped;
  bool finished = document.Parse(text.GetString(), size_t(text.GetLength()), error, process);
  return finished && !process.IsToStop() ? kLXMLLoadDone : kLXMLLoadStopped;
}
