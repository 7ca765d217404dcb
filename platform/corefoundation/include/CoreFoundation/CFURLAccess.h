// Reading and writing the resource a file URL names.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

enum {
  kCFURLUnknownError = -10,
  kCFURLUnknownSchemeError = -11,
  kCFURLResourceNotFoundError = -12,
  kCFURLResourceAccessViolationError = -13,
  kCFURLRemoteHostUnavailableError = -14,
  kCFURLImproperArgumentsError = -15,
  kCFURLUnknownPropertyKeyError = -16,
  kCFURLPropertyKeyUnavailableError = -17,
  kCFURLTimeoutError = -18
};

// Reads the whole file into *resourceData. Resource properties are not supported: when
// properties is given it receives null. On failure *errorCode (when given) receives one of the
// codes above and the result is false. Only a regular file is read, and only up to 64 MiB: a
// folder, FIFO, socket or device, or a larger file, fails with kCFURLUnknownError (a FIFO at
// once, without waiting for a writer).
CF_EXPORT Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef alloc, CFURLRef url, CFDataRef* resourceData,
                                                           CFDictionaryRef* properties, CFArrayRef desiredProperties,
                                                           SInt32* errorCode);

// Replaces the file atomically: the data goes to a temporary file in the same folder, which
// is flushed and renamed over the target, so readers see the old or the new content, never a
// part. A replaced file keeps its permission bits; a new one gets 0666 less the umask. A
// directory URL with null data creates that folder. properties is ignored.
CF_EXPORT Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef dataToWrite,
                                                        CFDictionaryRef propertiesToWrite, SInt32* errorCode);

CF_EXTERN_C_END
