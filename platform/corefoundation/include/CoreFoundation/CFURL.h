// URLs, with file:// URLs as the common case.
//
// A URL keeps its text. Paths made into file URLs are made absolute (a relative path is taken
// from the current directory at creation) and percent-encoded; "file:///p" and
// "file://localhost/p" name the same file. Turning a file URL back into a path decodes the
// percent escapes and drops a trailing slash. URL texts given to CFURLCreateWithString and
// CFURLCreateWithBytes must be valid (no spaces or other characters that need escaping, every
// '%' followed by two hex digits); invalid text gives null.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFString.h>

CF_EXTERN_C_BEGIN

typedef const struct PelkinCFURL* CFURLRef;

typedef CFIndex CFURLPathStyle;
enum { kCFURLPOSIXPathStyle = 0, kCFURLHFSPathStyle = 1, kCFURLWindowsPathStyle = 2 };

CF_EXPORT CFTypeID CFURLGetTypeID(void);

// Only kCFURLPOSIXPathStyle is supported; other styles give null.
CF_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                 CFURLPathStyle pathStyle, Boolean isDirectory);
CF_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                           CFIndex bufLen, Boolean isDirectory);
// A relative text is resolved against baseURL when one is given.
CF_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString, CFURLRef baseURL);
CF_EXPORT CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const UInt8* URLBytes, CFIndex length,
                                        CFStringEncoding encoding, CFURLRef baseURL);
CF_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                         CFStringRef pathComponent, Boolean isDirectory);
CF_EXPORT CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef allocator, CFURLRef url);

// The URL's text (Get rule).
CF_EXPORT CFStringRef CFURLGetString(CFURLRef anURL);
// Always null: URLs are kept absolute.
CF_EXPORT CFURLRef CFURLGetBaseURL(CFURLRef anURL);
CF_EXPORT CFStringRef CFURLCopyScheme(CFURLRef anURL);
// The decoded path of a file URL, without a trailing slash (except for "/"); null for URLs
// of other hosts or schemes, or when the decoded bytes are not UTF-8.
CF_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
// The decoded path bytes of a file URL, NUL-terminated; false when it does not fit or the URL
// is not a local file URL.
CF_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                                   CFIndex maxBufLen);
CF_EXPORT CFStringRef CFURLCopyLastPathComponent(CFURLRef url);
CF_EXPORT CFStringRef CFURLCopyPathExtension(CFURLRef url);
CF_EXPORT Boolean CFURLHasDirectoryPath(CFURLRef anURL);

// True when the file or folder of a local file URL exists. *error, when given, receives null
// on success and a POSIX-domain error otherwise.
CF_EXPORT Boolean CFURLResourceIsReachable(CFURLRef resourceURL, CFErrorRef* error);

// Percent-escapes, for encoding's bytes, every character outside the URL-legal set (letters,
// digits and -._~:/?#[]@!$&'()*+,;=%) plus those in legalURLCharactersToBeEscaped, except the
// characters in charactersToLeaveUnescaped. Null when the text cannot be encoded.
CF_EXPORT CFStringRef CFURLCreateStringByAddingPercentEscapes(CFAllocatorRef allocator, CFStringRef originalString,
                                                              CFStringRef charactersToLeaveUnescaped,
                                                              CFStringRef legalURLCharactersToBeEscaped,
                                                              CFStringEncoding encoding);
// Decodes percent escapes, except those whose character is in charactersToLeaveEscaped
// (null there decodes none, as the original did). Null when an escape is malformed or the
// decoded bytes are not UTF-8.
CF_EXPORT CFStringRef CFURLCreateStringByReplacingPercentEscapes(CFAllocatorRef allocator, CFStringRef originalString,
                                                                 CFStringRef charactersToLeaveEscaped);

CF_EXTERN_C_END

#include <CoreFoundation/CFURLAccess.h>
