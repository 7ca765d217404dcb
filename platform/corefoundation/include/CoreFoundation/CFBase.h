// The value layer's base: the reference-counted object model and the types every value uses.
//
// Every value is an object with an atomic reference count. The Create and Copy functions hand
// the caller one reference, which it gives back with CFRelease; the Get functions lend a value
// that stays owned by its container. Immutable values may be shared between threads freely;
// mutable strings, data, arrays and dictionaries must not be changed while another thread uses
// them (the caller serialises access). Constant values (CFSTR strings, the booleans, constant
// UUIDs) are immortal: retaining and releasing them has no effect.
//
// Allocators are accepted everywhere for source compatibility and ignored; pass
// kCFAllocatorDefault (null). Null arguments where a value is expected are tolerated: the
// function answers false, zero or null rather than crashing.
#pragma once

#include <MacTypes.h>
#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

#define CF_EXPORT extern __attribute__((visibility("default")))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

CF_EXTERN_C_BEGIN

typedef const void* CFTypeRef;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef signed long CFIndex;

typedef const struct PelkinCFAllocator* CFAllocatorRef;
typedef const struct PelkinCFString* CFStringRef;
typedef struct PelkinCFString* CFMutableStringRef;
typedef CFTypeRef CFPropertyListRef;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange range = {location, length};
  return range;
}

// Plain CFIndex constants rather than enumerators, so that they mix with CFIndex values in
// conditional expressions without enum-conversion warnings.
typedef CFIndex CFComparisonResult;
static const CFComparisonResult kCFCompareLessThan = -1;
static const CFComparisonResult kCFCompareEqualTo = 0;
static const CFComparisonResult kCFCompareGreaterThan = 1;

typedef CFComparisonResult (*CFComparatorFunction)(const void* value1, const void* value2, void* context);

static const CFIndex kCFNotFound = -1;

// Allocators are ignored; all of these are null.
CF_EXPORT const CFAllocatorRef kCFAllocatorDefault;
CF_EXPORT const CFAllocatorRef kCFAllocatorSystemDefault;
CF_EXPORT const CFAllocatorRef kCFAllocatorMalloc;
CF_EXPORT const CFAllocatorRef kCFAllocatorNull;

CF_EXPORT CFAllocatorRef CFGetAllocator(CFTypeRef cf);

// Null is tolerated: CFRetain(NULL) returns NULL and CFRelease(NULL) does nothing.
CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
CF_EXPORT void CFRelease(CFTypeRef cf);
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);

// Equal values of one type; values of different types are never equal (a number is not equal
// to a boolean). Equal values have equal hashes.
CF_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CF_EXPORT CFHashCode CFHash(CFTypeRef cf);
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
CF_EXPORT CFStringRef CFCopyTypeIDDescription(CFTypeID type_id);

// A readable text form: a string is its own text; numbers, booleans, data, URLs and UUIDs
// print their value; containers print { key = value; } and ( a, b ) with strings in quotes.
CF_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf);

// Writes the description of a value, followed by a newline, to standard error. Strings are
// shown in quotes, as inside containers.
CF_EXPORT void CFShow(CFTypeRef obj);

// The null placeholder value of property lists and containers.
typedef const struct PelkinCFNull* CFNullRef;
CF_EXPORT const CFNullRef kCFNull;
CF_EXPORT CFTypeID CFNullGetTypeID(void);

CF_EXTERN_C_END
