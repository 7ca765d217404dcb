// Folder handles on Linux: O_PATH descriptors, which need no read right on the folder.
#include "helper/LVADFolderHandle.h"

#include <fcntl.h>

int LVADOpenFolderHandleAt(int folder, const char* name, bool noFollow) {
  return ::openat(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
}
