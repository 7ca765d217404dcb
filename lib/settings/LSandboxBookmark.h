// The sandbox bookmark registry: a process-wide record of the files and folders outside the
// sandbox home that the user granted access to, kept across launches in the preferences of
// the program's domain.
//
// Linux has no application sandbox, so access to a granted path needs no start and the
// registry allows every path; it keeps the bookkeeping (items, keys, use counts) so that code
// written for a sandbox runs unchanged. A bookmark is a property list holding the granted
// path and the identity (device and inode) of the file it named: a bookmark whose path no
// longer exists does not resolve, and one whose path now names another file (replaced, or
// renamed over) resolves as stale and is stored again with the new identity.
//
// Storage: the key "SECURITY_BOOKMARK_KEYS" holds the array of bookmark keys, and each key
// holds one bookmark.
//
// Paths are compared by whole components and case-sensitively: a grant of "/data/Music"
// covers "/data/Music/a" but not "/data/MusicX" nor "/data/music/a".
//
// Threading: each item has its own recursive mutex around start, stop, key changes and
// copying. The manager's lists and key array are not locked: call the manager from one thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/core/LFile.h"
#include "lib/core/LStringList.h"

// The preferences key of the bookmark key array.
inline constexpr char kLSandboxBookmarkKeysKey[] = "SECURITY_BOOKMARK_KEYS";

class LSandboxBookmarkItem {
public:
  // url is retained.
  LSandboxBookmarkItem(const char* path, CFURLRef url, bool flag);
  ~LSandboxBookmarkItem();
  LSandboxBookmarkItem(const LSandboxBookmarkItem&) = delete;
  LSandboxBookmarkItem& operator=(const LSandboxBookmarkItem&) = delete;

  bool StartAccessingSecurityScopedResource();
  bool StopAccessingSecurityScopedResource();
  // False when key is already one of the item's keys.
  bool AddKey(const char* key);
  bool RemoveKey(const char* key);
  bool HasKey(const char* key) const;
  void CopyFrom(const LSandboxBookmarkItem& other);

  const char* GetPath() const { return szPath; }
  CFURLRef GetURL() const { return pURL; }
  bool IsAccessing() const { return bAccessing; }
  bool GetFlag() const { return bFlag; }
  bool IsSaved() const { return bSaved; }
  void SetSaved(bool saved) { bSaved = saved; }
  bool IsCopied() const { return bCopied; }
  uint64_t GetUseCount() const { return nUseCount; }
  const LStringListTemplate<char>& GetKeys() const { return lKeys; }

  LSandboxBookmarkItem* pNext = nullptr;

private:
  friend class LSandboxBookmarkManager;

  char szPath[kLFilePathSize] = {};
  CFURLRef pURL = nullptr;
  bool bAccessing = false;
  bool bFlag = false;
  bool bSaved = false;
  LStringListTemplate<char> lKeys;
  bool bCopied = false;
  mutable std::recursive_mutex mtxItem;
  uint64_t nUseCount = 0;
};

class LSandboxBookmarkManager {
public:
  // Creates the single instance and restores the stored bookmarks; false when one exists.
  static bool Create();
  // Writes the key array back, synchronises and frees everything.
  static void Destroy();
  // The instance, or null.
  static LSandboxBookmarkManager* Get();

  bool AddFilePath(const char* path, CFURLRef url, bool save, bool flag, const char* key);
  bool AddFilePathToSettings(const char* path, bool flag, const char* key);
  bool StartAccessingSecurityScopedResource(const char* path);
  bool StopAccessingSecurityScopedResource(const char* path);
  bool IsAccessStarted(const char* path) const;
  // False outside the sandbox home; inside it, true unless path leads outside.
  bool IsAccessAllowedByEntitlement(const char* path, bool flag) const;
  void Retain(const char* path);
  void Release(const char* path);
  LSandboxBookmarkItem* InstanceGetBookmark(const char* path) const;
  LSandboxBookmarkItem* InstanceGetParentBookmark(const char* path) const;

  const char* GetDownloadsFolder() const { return sDownloads.c_str(); }
  const char* GetMoviesFolder() const { return sMovies.c_str(); }
  const char* GetMusicFolder() const { return sMusic.c_str(); }
  const char* GetPicturesFolder() const { return sPictures.c_str(); }

  // The bookmark data of path (null when it does not exist), for the caller to release.
  static CFDataRef CreateBookmarkData(const char* path);
  // Resolves bookmark data: false when it is not a bookmark or its path no longer exists;
  // stale is set when the path now names another file.
  static bool ResolveBookmarkData(CFDataRef data, std::string& path, bool& stale);

private:
  LSandboxBookmarkManager();
  ~LSandboxBookmarkManager();
  void LoadStoredBookmarks();
  bool StoreBookmark(const LSandboxBookmarkItem& item, const char* key);
  void RemoveStoredKey(const char* key);
  void StoreKeyArray();
  LSandboxBookmarkItem*& ListFor(const char* path);
  LSandboxBookmarkItem* const& ListFor(const char* path) const;
  void Link(LSandboxBookmarkItem* item);
  void Unlink(LSandboxBookmarkItem* item);

  LSandboxBookmarkItem* pFiles = nullptr;
  LSandboxBookmarkItem* pFolders = nullptr;
  CFMutableArrayRef pKeys = nullptr;
  std::string sDownloads;
  std::string sMovies;
  std::string sMusic;
  std::string sPictures;
};
