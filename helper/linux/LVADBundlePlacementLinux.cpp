// Bundle placement on Linux: renameat2's exchange and no-replace modes, and syncfs.
#include "helper/LVADBundlePlacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

bool LVADExchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
  return ::renameat2(fromFolder, fromName, toFolder, toName, RENAME_EXCHANGE) == 0;
}

bool LVADRenameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
  return ::renameat2(fromFolder, fromName, toFolder, toName, RENAME_NOREPLACE) == 0;
}

void LVADFlushFileSystem(int fd) { ::syncfs(fd); }
