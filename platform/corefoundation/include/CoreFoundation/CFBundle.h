// Bundles: a folder "Name.ext/Contents/" holding "Info.plist", "MacOS/" with the executable
// (a shared object named by the Info dictionary's "CFBundleExecutable") and "Resources/".
//
// A bundle's Info dictionary is read once, when the bundle is made, and never changes, so a
// bundle may be used from any thread. Bundles found by CFBundleGetBundleWithIdentifier and
// CFBundleGetMainBundle are kept for the life of the process and are not owned by the caller.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

typedef struct PelkinCFBundle* CFBundleRef;

CF_EXPORT const CFStringRef kCFBundleInfoDictionaryVersionKey;
CF_EXPORT const CFStringRef kCFBundleExecutableKey;
CF_EXPORT const CFStringRef kCFBundleIdentifierKey;
CF_EXPORT const CFStringRef kCFBundleVersionKey;
CF_EXPORT const CFStringRef kCFBundleNameKey;
CF_EXPORT const CFStringRef kCFBundleDevelopmentRegionKey;

CF_EXPORT CFTypeID CFBundleGetTypeID(void);

// A new bundle for the folder at bundleURL; null when the folder does not exist or its
// Info.plist is present but not a dictionary property list. A folder without Info.plist
// gives a bundle with an empty Info dictionary.
CF_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);

// The Info dictionary of the bundle folder at bundleURL, or null when there is none.
CF_EXPORT CFDictionaryRef CFBundleCopyInfoDictionaryForURL(CFURLRef bundleURL);

// The bundle whose executable is a shared object loaded in this process (or the main
// program) and whose "CFBundleIdentifier" is bundleID; null when none is. Get rule.
CF_EXPORT CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
// The bundle of the main program: the bundle folder when the program lives in
// "X.ext/Contents/MacOS/", otherwise the program's own folder. Get rule.
CF_EXPORT CFBundleRef CFBundleGetMainBundle(void);

CF_EXPORT CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CF_EXPORT CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CF_EXPORT CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);

CF_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CF_EXPORT CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// "Contents/MacOS/<CFBundleExecutable>"; null when the key is missing or the file does not
// exist.
CF_EXPORT CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
// The file "Resources/[subDirName/]resourceName[.resourceType]", looked for first in the
// Resources folder itself and then in its "Base.lproj" and "en.lproj" folders; null when no
// such file exists.
CF_EXPORT CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                           CFStringRef subDirName);

// Loading the executable (dlopen with RTLD_NOW | RTLD_LOCAL) and finding its functions.
CF_EXPORT Boolean CFBundleLoadExecutable(CFBundleRef bundle);
CF_EXPORT Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
CF_EXPORT void CFBundleUnloadExecutable(CFBundleRef bundle);
// Loads the executable when needed; null when the symbol is not exported.
CF_EXPORT void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

CF_EXTERN_C_END
