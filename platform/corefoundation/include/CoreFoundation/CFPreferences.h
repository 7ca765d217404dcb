// Preferences: per-user key-value stores of property-list values, one store per preferences
// domain (a reverse-DNS application identifier).
//
// Each domain of the current user is one XML property-list file, "<domain>.plist", in the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), created 0700 for the folder
// and 0600 for the files. Values are read from a per-process copy of the file, which is read
// again whenever the file has been replaced since. Set values change that copy at once and are
// recorded as this process's pending changes; CFPreferencesSynchronize (or
// CFPreferencesAppSynchronize) takes the file's lock, reads the file afresh, applies only the
// pending changes and replaces the file atomically (temporary file, sync, rename), so that
// concurrent writers keep each other's keys and a crash leaves the old file or the new one.
//
// Users: kCFPreferencesCurrentUser, or the current user's login name, address the current
// user's files; any other user (kCFPreferencesAnyUser included) has no store here: reads give
// null and writes are refused. Hosts: kCFPreferencesCurrentHost and kCFPreferencesAnyHost
// address the same file. kCFPreferencesCurrentApplication is the program's own short name.
// A domain that cannot be a file name (empty, longer than kCFPreferencesMaxDomainLength bytes,
// holding '/', or starting with '.') has no store.
//
// Thread-safe: one lock guards every domain of the process.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFPropertyList.h>
#include <CoreFoundation/CFString.h>

CF_EXTERN_C_BEGIN

enum {
  kCFPreferencesMaxDomainLength = 200,
  // A preferences file larger than this is not read (and so treated as empty).
  kCFPreferencesMaxFileBytes = 32 * 1024 * 1024,
  // How long a synchronise waits for another process that holds the file's lock.
  kCFPreferencesLockTimeoutMs = 10000
};

CF_EXPORT const CFStringRef kCFPreferencesAnyApplication;
CF_EXPORT const CFStringRef kCFPreferencesCurrentApplication;
CF_EXPORT const CFStringRef kCFPreferencesAnyHost;
CF_EXPORT const CFStringRef kCFPreferencesCurrentHost;
CF_EXPORT const CFStringRef kCFPreferencesAnyUser;
CF_EXPORT const CFStringRef kCFPreferencesCurrentUser;

// The value of key (one reference for the caller), or null.
CF_EXPORT CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
CF_EXPORT CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef userName,
                                                   CFStringRef hostName);

// Sets key to value, or removes it when value is null. A value that is not a property list
// is ignored. The change reaches the file at the next synchronise.
CF_EXPORT void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
CF_EXPORT void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                                     CFStringRef userName, CFStringRef hostName);

// Writes this process's pending changes over the file's current contents and reads back what
// other processes wrote. False when the file could not be locked or replaced; the pending
// changes are then kept for the next attempt.
CF_EXPORT Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);
CF_EXPORT Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);

// The keys of the domain (one reference for the caller), in the store's order; null when the
// domain has no store.
CF_EXPORT CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);

CF_EXTERN_C_END
