// Byte buffers, immutable or mutable.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct PelkinCFData* CFDataRef;
typedef struct PelkinCFData* CFMutableDataRef;

CF_EXPORT CFTypeID CFDataGetTypeID(void);
// Copies length bytes; a null bytes pointer is allowed only with length 0.
CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CF_EXPORT CFDataRef CFDataCreateCopy(CFAllocatorRef allocator, CFDataRef theData);
CF_EXPORT CFIndex CFDataGetLength(CFDataRef theData);
// Valid while the data lives and, for mutable data, until it is next changed.
CF_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef theData);
CF_EXPORT void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer);

// capacity is a hint and not enforced.
CF_EXPORT CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
CF_EXPORT CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity, CFDataRef theData);
CF_EXPORT UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData);
CF_EXPORT void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length);
// Grows with zero bytes or cuts.
CF_EXPORT void CFDataSetLength(CFMutableDataRef theData, CFIndex length);

CF_EXTERN_C_END
