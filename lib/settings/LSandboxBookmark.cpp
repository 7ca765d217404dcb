// The sandbox bookmark registry over the preferences store.
#include "lib/settings/LSandboxBookmark.h"

#include <CoreFoundation/CFPreferences.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "lib/core/LCFString.h"
#include "lib/core/LFileSandbox.h"
#include "lib/settings/LSettings.h"

namespace {

// Keeps two linked lists of granted paths, one for regular files and one for everything else,
// beside an array naming the preference keys that hold their saved bookmarks. Create() reads that
// array, resolves each bookmark to a path and links an item for it; AddFilePath() links new items
// and can save them under a key. Lookups choose a list by asking the file system what the path is
// now, then compare paths item by item. An item's use count grows with its keys and with Retain(),
// and Release() unlinks and deletes the item once the count is one or less. Get() returns null
// before Create() and after Destroy().
LSandboxBookmarkManager* gInstance = nullptr;

// Bookmark property-list keys.
constexpr char kPathKey[] = "path";
constexpr char kDeviceKey[] = "device";
constexpr char kInodeKey[] = "inode";

// stat follows symbolic links, so a link to a regular file counts as one. A null path, a missing
// path and a folder all give false.
bool IsRegularFile(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Containment in both directions means equality: "/data/Music/a" lies within "/data/Music" but not
// the reverse, so the two differ. A null on either side matches nothing, which lets the lookups
// below accept a null path.
bool SamePath(const char* a, const char* b) {
  return a != nullptr && b != nullptr && LFileSandbox::IsPathWithin(a, b) && LFileSandbox::IsPathWithin(b, a);
}

CFStringRef MakeKey(const char* key) { return LMacNSStringFromString(key); }

CFNumberRef MakeNumber(uint64_t value) {
  // CFNumber has no unsigned 64-bit type, so the bits travel as signed. A value of 2^64-1 is
  // stored as -1, and ReadNumber casts it back to 2^64-1.
  auto signedValue = static_cast<long long>(value);
  return CFNumberCreate(nullptr, kCFNumberLongLongType, &signedValue);
}

// Leaves value untouched when the entry is missing, is not a number or does not fit a long long
// without loss. The number is borrowed from the dictionary, so only the key is released.
bool ReadNumber(CFDictionaryRef dictionary, const char* name, uint64_t& value) {
  CFStringRef key = MakeKey(name);
  CFTypeRef number = CFDictionaryGetValue(dictionary, key);
  CFRelease(key);
  long long raw = 0;
  if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberLongLongType, &raw)) {
    return false;
  }
  value = static_cast<uint64_t>(raw);
  return true;
}

// path must not be null, as strlen reads it. The last argument marks the URL as not a directory,
// even when path names a folder.
CFURLRef MakeURL(const char* path) {
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path), CFIndex(strlen(path)),
                                                 false);
}

CFStringRef Domain() { return LSettingGetPreferencesDomain(); }

// The defaults of the program: the current user's preferences of its domain.
CFPropertyListRef CopyDefault(const char* key) {
  CFStringRef name = MakeKey(key);
  // The copy belongs to the caller, who must release it when it is not null.
  CFPropertyListRef value = CFPreferencesCopyAppValue(name, Domain());
  CFRelease(name);
  return value;
}

// A null value removes the key from the preferences; RemoveStoredKey relies on this.
void SetDefault(const char* key, CFPropertyListRef value) {
  CFStringRef name = MakeKey(key);
  CFPreferencesSetAppValue(name, value, Domain());
  CFRelease(name);
}

std::string Text(CFStringRef text) {
  LStringLongTemplate<char> out;
  LCFString(text).GetString(out);
  return out.GetString();
}

}  // namespace

// --- LSandboxBookmarkItem ---

LSandboxBookmarkItem::LSandboxBookmarkItem(const char* path, CFURLRef url, bool flag) : bFlag(flag) {
  // Paths of kLFilePathSize bytes or more are cut to fit with the terminator, and a null path
  // becomes an empty one.
  snprintf(szPath, sizeof szPath, "%s", path != nullptr ? path : "");
  pURL = url != nullptr ? static_cast<CFURLRef>(CFRetain(url)) : nullptr;
}

LSandboxBookmarkItem::~LSandboxBookmarkItem() {
  // This locks mtxItem, so the item must not be deleted while another thread holds that mutex.
  StopAccessingSecurityScopedResource();
  if (pURL != nullptr) CFRelease(pURL);
}

// Starting twice is harmless and returns true, but starts are not counted: a single stop ends
// access however many starts came before. An item without a URL cannot start.
bool LSandboxBookmarkItem::StartAccessingSecurityScopedResource() {
  std::lock_guard<std::recursive_mutex> hold(mtxItem);
  if (bAccessing) return true;
  // Without a sandbox every file URL may be accessed; there is nothing to start.
  if (pURL == nullptr) return false;
  bAccessing = true;
  return true;
}

bool LSandboxBookmarkItem::StopAccessingSecurityScopedResource() {
  std::lock_guard<std::recursive_mutex> hold(mtxItem);
  if (!bAccessing) return false;
  bAccessing = false;
  return true;
}

// The use count rises only for a new key, so adding the same key twice counts once. Callers may
// therefore ignore the result when they just want the key present.
bool LSandboxBookmarkItem::AddKey(const char* key) {
  std::lock_guard<std::recursive_mutex> hold(mtxItem);
  if (key == nullptr || lKeys.Find(key) >= 0) return false;
  lKeys.Add(key);
  ++nUseCount;
  return true;
}

bool LSandboxBookmarkItem::RemoveKey(const char* key) {
  std::lock_guard<std::recursive_mutex> hold(mtxItem);
  long index = key != nullptr ? lKeys.Find(key) : -1;
  if (index < 0) return false;
  lKeys.Remove(size_t(index));
  // The count also moves through Retain and Release, so it can already be zero here; the test
  // keeps the unsigned value from wrapping round.
  if (nUseCount > 0) --nUseCount;
  return true;
}

bool LSandboxBookmarkItem::HasKey(const char* key) const {
  std::lock_guard<std::recursive_mutex> hold(mtxItem);
  return key != nullptr && lKeys.Find(key) >= 0;
}

void LSandboxBookmarkItem::CopyFrom(const LSandboxBookmarkItem& other) {
  if (&other == this) return;
  // Both mutexes are taken together with deadlock avoidance, so two items copying from each other
  // at once cannot block one another. Copying an item to itself has already returned.
  std::scoped_lock hold(mtxItem, other.mtxItem);
  memcpy(szPath, other.szPath, sizeof szPath);
  // The new URL is retained before the old one is released, because both items may hold the same
  // URL object and the release could otherwise free it. pNext is not copied, so this item keeps
  // its own place in its list.
  CFURLRef url = other.pURL != nullptr ? static_cast<CFURLRef>(CFRetain(other.pURL)) : nullptr;
  if (pURL != nullptr) CFRelease(pURL);
  pURL = url;
  bAccessing = other.bAccessing;
  bFlag = other.bFlag;
  bSaved = other.bSaved;
  lKeys.RemoveAll();
  for (size_t i = 0; i < other.lKeys.GetCount(); ++i) lKeys.Add(other.lKeys.Get(i));
  nUseCount = other.nUseCount;
  bCopied = true;
}

// --- Bookmark data ---

CFDataRef LSandboxBookmarkManager::CreateBookmarkData(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return nullptr;
  CFMutableDictionaryRef bookmark =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef pathKey = MakeKey(kPathKey), deviceKey = MakeKey(kDeviceKey), inodeKey = MakeKey(kInodeKey);
  CFStringRef pathValue = LMacNSStringFromString(path);
  // Device and inode are stored together because an inode number is unique only within its device.
  CFNumberRef device = MakeNumber(uint64_t(st.st_dev)), inode = MakeNumber(uint64_t(st.st_ino));
  CFDictionarySetValue(bookmark, pathKey, pathValue);
  CFDictionarySetValue(bookmark, deviceKey, device);
  CFDictionarySetValue(bookmark, inodeKey, inode);
  // The dictionary was created with the CF type callbacks and retains its keys and values, so the
  // local references can be dropped before it is serialised.
  for (CFTypeRef value : {CFTypeRef(pathKey), CFTypeRef(deviceKey), CFTypeRef(inodeKey), CFTypeRef(pathValue),
                          CFTypeRef(device), CFTypeRef(inode)}) {
    CFRelease(value);
  }
  CFDataRef data = CFPropertyListCreateData(nullptr, bookmark, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
  CFRelease(bookmark);
  return data;
}

bool LSandboxBookmarkManager::ResolveBookmarkData(CFDataRef data, std::string& path, bool& stale) {
  stale = false;
  // The type is checked although the parameter is a CFDataRef, as the value comes from preferences
  // that may hold anything.
  if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID() || CFDataGetLength(data) == 0) return false;
  CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
  if (list == nullptr) return false;
  bool ok = false;
  if (CFGetTypeID(list) == CFDictionaryGetTypeID()) {
    auto bookmark = static_cast<CFDictionaryRef>(list);
    CFStringRef pathKey = MakeKey(kPathKey);
    CFTypeRef pathValue = CFDictionaryGetValue(bookmark, pathKey);
    CFRelease(pathKey);
    uint64_t device = 0, inode = 0;
    struct stat st {};
    if (pathValue != nullptr && CFGetTypeID(pathValue) == CFStringGetTypeID() &&
        ReadNumber(bookmark, kDeviceKey, device) && ReadNumber(bookmark, kInodeKey, inode)) {
      path = Text(static_cast<CFStringRef>(pathValue));
      // The length limit matches the item's fixed buffer, so a resolved path is never truncated
      // there. stat runs last and fills st, which the next line reads only when ok is true.
      ok = !path.empty() && path.size() < kLFilePathSize && stat(path.c_str(), &st) == 0;
      // With a stored inode of 100 and a file now at inode 200, ok stays true and stale becomes
      // true: the path is still usable, but its identity must be stored again.
      stale = ok && (uint64_t(st.st_dev) != device || uint64_t(st.st_ino) != inode);
    }
  }
  CFRelease(list);
  return ok;
}

// --- LSandboxBookmarkManager ---

bool LSandboxBookmarkManager::Create() {
  if (gInstance != nullptr) return false;
  gInstance = new LSandboxBookmarkManager();
  gInstance->LoadStoredBookmarks();
  return true;
}

void LSandboxBookmarkManager::Destroy() {
  if (gInstance == nullptr) return;
  // The key array must be written and synchronised before the delete, which releases pKeys.
  gInstance->StoreKeyArray();
  CFPreferencesAppSynchronize(Domain());
  delete gInstance;
  gInstance = nullptr;
}

LSandboxBookmarkManager* LSandboxBookmarkManager::Get() { return gInstance; }

LSandboxBookmarkManager::LSandboxBookmarkManager() : pKeys(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks)) {
  char folder[kLFilePathSize];
  LFile::GetUserDownloadFolderNonSandboxed(folder);
  sDownloads = folder;
  LFile::GetUserVideoFolderNonSandboxed(folder);
  sMovies = folder;
  LFile::GetUserMusicFolderNonSandboxed(folder);
  sMusic = folder;
  LFile::GetUserPicturesFolderNonSandboxed(folder);
  sPictures = folder;
}

LSandboxBookmarkManager::~LSandboxBookmarkManager() {
  // The braces copy the two list heads, so the walk does not change the members. Each pNext is
  // read before its item is deleted.
  for (LSandboxBookmarkItem* list : {pFiles, pFolders}) {
    while (list != nullptr) {
      LSandboxBookmarkItem* next = list->pNext;
      delete list;  // stops access and releases the URL
      list = next;
    }
  }
  CFRelease(pKeys);
}

void LSandboxBookmarkManager::StoreKeyArray() { SetDefault(kLSandboxBookmarkKeysKey, pKeys); }

// Drops the key from the array in memory and its bookmark from the preferences. The shortened
// array itself is not written here; the caller must follow with StoreKeyArray.
void LSandboxBookmarkManager::RemoveStoredKey(const char* key) {
  CFStringRef name = MakeKey(key);
  // Walking from the end means a removal shifts only entries already visited, so none is skipped.
  for (CFIndex i = CFArrayGetCount(pKeys) - 1; i >= 0; --i) {
    if (CFEqual(CFArrayGetValueAtIndex(pKeys, i), name)) CFArrayRemoveValueAtIndex(pKeys, i);
  }
  CFRelease(name);
  SetDefault(key, nullptr);
}

// The path is examined afresh, so the stored identity is that of the file present now. False means
// a rejected key or a path that no longer exists, and nothing is written in either case.
bool LSandboxBookmarkManager::StoreBookmark(const LSandboxBookmarkItem& item, const char* key) {
  // The key array's own name cannot hold a bookmark.
  if (key == nullptr || key[0] == 0 || strcmp(key, kLSandboxBookmarkKeysKey) == 0) return false;
  CFDataRef data = CreateBookmarkData(item.GetPath());
  if (data == nullptr) return false;
  SetDefault(key, data);
  CFRelease(data);
  return true;
}

void LSandboxBookmarkManager::LoadStoredBookmarks() {
  CFPropertyListRef stored = CopyDefault(kLSandboxBookmarkKeysKey);
  if (stored != nullptr && CFGetTypeID(stored) == CFArrayGetTypeID()) {
    auto keys = static_cast<CFArrayRef>(stored);
    for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
      CFTypeRef key = CFArrayGetValueAtIndex(keys, i);
      // Entries that are not strings and repeated keys are left out, so each key gets at most one
      // item below.
      if (CFGetTypeID(key) == CFStringGetTypeID() &&
          !CFArrayContainsValue(pKeys, CFRangeMake(0, CFArrayGetCount(pKeys)), key)) {
        CFArrayAppendValue(pKeys, key);
      }
    }
  }
  // A stored value of the wrong type must be replaced by a proper array, so it forces the write at
  // the end.
  bool changed = stored != nullptr && CFGetTypeID(stored) != CFArrayGetTypeID();
  if (stored != nullptr) CFRelease(stored);

  // The loop works on a copy because RemoveStoredKey shortens pKeys, which would shift the indices
  // being walked.
  CFArrayRef keys = CFArrayCreateCopy(nullptr, pKeys);
  for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
    std::string key = Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i)));
    CFPropertyListRef data = CopyDefault(key.c_str());
    std::string path;
    bool stale = false;
    bool resolved = data != nullptr && CFGetTypeID(data) == CFDataGetTypeID() &&
                    ResolveBookmarkData(static_cast<CFDataRef>(data), path, stale);
    if (data != nullptr) CFRelease(data);
    if (!resolved) {
      RemoveStoredKey(key.c_str());
      changed = true;
      continue;
    }
    CFURLRef url = MakeURL(path.c_str());
    // The flag is not part of the bookmark data, so a restored item has it false whatever it was
    // when saved.
    auto* item = new LSandboxBookmarkItem(path.c_str(), url, false);
    if (url != nullptr) CFRelease(url);
    item->AddKey(key.c_str());
    if (stale) {
      // Storing can still fail if the path vanished after it was resolved. The item is not linked
      // yet, so deleting it is enough.
      if (!StoreBookmark(*item, key.c_str())) {
        delete item;
        RemoveStoredKey(key.c_str());
        changed = true;
        continue;
      }
      changed = true;
    }
    // Fails when no URL could be made from the path. The item is dropped, but its key and stored
    // bookmark are kept.
    if (!item->StartAccessingSecurityScopedResource()) {
      delete item;
      continue;
    }
    item->SetSaved(true);
    Link(item);
  }
  CFRelease(keys);

  if (changed) {
    for (LSandboxBookmarkItem* list : {pFiles, pFolders}) {
      for (LSandboxBookmarkItem* item = list; item != nullptr; item = item->pNext) {
        if (!item->IsSaved()) continue;
        for (size_t k = 0; k < item->GetKeys().GetCount(); ++k) StoreBookmark(*item, item->GetKeys().Get(k));
      }
    }
    StoreKeyArray();
    CFPreferencesAppSynchronize(Domain());
  }
}

LSandboxBookmarkItem*& LSandboxBookmarkManager::ListFor(const char* path) {
  // The answer depends on the disk at the time of the call: a missing path counts as a folder. The
  // reference returned is the list head itself, which lets Link replace it.
  return IsRegularFile(path) ? pFiles : pFolders;
}

LSandboxBookmarkItem* const& LSandboxBookmarkManager::ListFor(const char* path) const {
  return IsRegularFile(path) ? pFiles : pFolders;
}

void LSandboxBookmarkManager::Link(LSandboxBookmarkItem* item) {
  LSandboxBookmarkItem*& head = ListFor(item->GetPath());
  // New items go to the front, so searches meet the most recently linked item first.
  item->pNext = head;
  head = item;
}

// Both lists are searched by pointer, without asking ListFor, since the path may have changed kind
// since the item was linked. Following the address of each link lets the head and inner items be
// removed the same way.
void LSandboxBookmarkManager::Unlink(LSandboxBookmarkItem* item) {
  for (LSandboxBookmarkItem** link : {&pFiles, &pFolders}) {
    for (; *link != nullptr; link = &(*link)->pNext) {
      if (*link == item) {
        *link = item->pNext;
        item->pNext = nullptr;
        return;
      }
    }
  }
}

bool LSandboxBookmarkManager::IsAccessAllowedByEntitlement(const char* path, bool) const {
  if (!LFileSandbox::IsPathInSandbox(path)) return false;
  char outside[kLFilePathSize];
  // Only the result matters; the translated path in the buffer is discarded.
  return !LFileSandbox::MakeNonSandboxedFilePath(outside, path);
}

// True means the path is accessible, not that it was saved: it is also returned for a path that
// needs no grant, for one already registered, whose key is then not attached, and when
// StoreBookmark fails.
bool LSandboxBookmarkManager::AddFilePath(const char* path, CFURLRef url, bool save, bool flag, const char* key) {
  if (path == nullptr || path[0] == 0) return false;
  if (IsAccessAllowedByEntitlement(path, flag)) return true;
  if (InstanceGetBookmark(path) != nullptr) return true;
  auto* item = new LSandboxBookmarkItem(path, url, flag);
  if (!item->StartAccessingSecurityScopedResource()) {
    delete item;
    return false;
  }
  Link(item);
  if (save && StoreBookmark(*item, key)) {
    CFStringRef name = MakeKey(key);
    // The key may already be listed from an earlier save under the same name; its bookmark is then
    // overwritten and the array keeps one entry.
    if (!CFArrayContainsValue(pKeys, CFRangeMake(0, CFArrayGetCount(pKeys)), name)) {
      CFArrayAppendValue(pKeys, name);
    }
    CFRelease(name);
    StoreKeyArray();
    CFPreferencesAppSynchronize(Domain());
    item->AddKey(key);
    item->SetSaved(true);
  }
  return true;
}

// Saves a path that AddFilePath has already registered. One item can carry several keys: saved
// under "a" and then "b", it has two keys and a use count raised by two.
bool LSandboxBookmarkManager::AddFilePathToSettings(const char* path, bool flag, const char* key) {
  LSandboxBookmarkItem* item = InstanceGetBookmark(path);
  if (item == nullptr || IsAccessAllowedByEntitlement(path, flag) || !StoreBookmark(*item, key)) return false;
  item->AddKey(key);
  item->SetSaved(true);
  CFStringRef name = MakeKey(key);
  if (!CFArrayContainsValue(pKeys, CFRangeMake(0, CFArrayGetCount(pKeys)), name)) CFArrayAppendValue(pKeys, name);
  CFRelease(name);
  StoreKeyArray();
  // False here means only that synchronising failed; the item, its key and the array have already
  // been updated.
  return CFPreferencesAppSynchronize(Domain());
}

bool LSandboxBookmarkManager::StartAccessingSecurityScopedResource(const char* path) {
  for (LSandboxBookmarkItem* item = ListFor(path); item != nullptr; item = item->pNext) {
    // Items already accessing are passed over, so a path whose only item is started gives false
    // here, unlike the item's own start, which returns true.
    if (!item->IsAccessing() && SamePath(item->GetPath(), path)) return item->StartAccessingSecurityScopedResource();
  }
  return false;
}

bool LSandboxBookmarkManager::StopAccessingSecurityScopedResource(const char* path) {
  for (LSandboxBookmarkItem* item = ListFor(path); item != nullptr; item = item->pNext) {
    if (item->IsAccessing() && SamePath(item->GetPath(), path)) return item->StopAccessingSecurityScopedResource();
  }
  return false;
}

bool LSandboxBookmarkManager::IsAccessStarted(const char* path) const {
  if (path == nullptr) return false;
  if (IsRegularFile(path)) {
    for (const LSandboxBookmarkItem* item = pFiles; item != nullptr; item = item->pNext) {
      if (item->IsAccessing() && SamePath(item->GetPath(), path)) return true;
    }
  }
  // A file without a started item of its own is still covered by a started folder above it:
  // "/data/Music/a" is accessible through "/data/Music".
  for (const LSandboxBookmarkItem* item = pFolders; item != nullptr; item = item->pNext) {
    if (item->IsAccessing() && LFileSandbox::IsPathWithin(path, item->GetPath())) return true;
  }
  return false;
}

void LSandboxBookmarkManager::Retain(const char* path) {
  LSandboxBookmarkItem* item = InstanceGetBookmark(path);
  if (item == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(item->mtxItem);
  ++item->nUseCount;
}

// With a use count of 2, the first call lowers it to 1 and the second deletes the item, after
// which pointers from InstanceGetBookmark are invalid. A count of 0, as for an unsaved item never
// retained, is deleted at the first call.
void LSandboxBookmarkManager::Release(const char* path) {
  LSandboxBookmarkItem* item = InstanceGetBookmark(path);
  if (item == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> hold(item->mtxItem);
    if (item->nUseCount > 1) {
      --item->nUseCount;
      return;
    }
  }
  // The lock's scope has ended by now, as it must: the destructor takes the mutex again and then
  // destroys it.
  Unlink(item);
  delete item;  // stops access and releases the URL
}

LSandboxBookmarkItem* LSandboxBookmarkManager::InstanceGetBookmark(const char* path) const {
  for (LSandboxBookmarkItem* item = ListFor(path); item != nullptr; item = item->pNext) {
    if (SamePath(item->GetPath(), path)) return item;
  }
  return nullptr;
}

// Returns the first folder in list order that contains path, which need not be the nearest one,
// and does not check whether access is started.
LSandboxBookmarkItem* LSandboxBookmarkManager::InstanceGetParentBookmark(const char* path) const {
  for (LSandboxBookmarkItem* item = pFolders; item != nullptr; item = item->pNext) {
    if (LFileSandbox::IsPathWithin(path, item->GetPath())) return item;
  }
  return nullptr;
}
