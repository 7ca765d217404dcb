/*
 * Turns a bundle folder into a live driver interface pointer, and lists the folders that are
 * candidates for it. LoadDriverBundle is a chain in which each step needs the one before: trust
 * check of the bundle, Info.plist, factory name, trust check of the executable, dlopen, factory
 * call, QueryInterface. Failures go back through `fail`, or through `unload` once code is loaded,
 * so that the bundle and library are given up in reverse order. `out` is written only after the
 * last check; from then on the caller holds the bundle, the library and the folder descriptor.
 */
#include "tools/vad/host/PluginBundle.h"

#include "tools/vad/host/BundleTrust.h"
#include "tools/vad/host/CFText.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

using FactoryFunction = void* (*)(CFAllocatorRef, CFUUIDRef);

// The factory name for the driver plug-in type: CFPlugInTypes maps the type's UUID to the
// factories that make it, CFPlugInFactories maps each factory UUID to its function name.
bool FindFactoryName(CFDictionaryRef info, std::string& name, std::string& error) {
  const auto* types = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInTypes")));
  const auto* factories = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInFactories")));
  // A property list can hold any type under these keys, so each value's type is tested before it
  // is used as a dictionary. The null test comes first because CFGetTypeID needs a real object.
  if (types == nullptr || CFGetTypeID(types) != CFDictionaryGetTypeID() || factories == nullptr ||
      CFGetTypeID(factories) != CFDictionaryGetTypeID()) {
    error = "Info.plist has no CFPlugInTypes and CFPlugInFactories dictionaries";
    return false;
  }
  CFOwned<CFStringRef> typeText(CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID));
  // This lookup matches the type's UUID as a string, while the factory IDs below are parsed and
  // compared as UUIDs. The array is borrowed from `info` and must not be released.
  const auto* list = static_cast<CFArrayRef>(CFDictionaryGetValue(types, typeText.get()));
  if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID() || CFArrayGetCount(list) == 0) {
    error = "Info.plist names no factory for the audio server plug-in type " + CFText(typeText.get());
    return false;
  }
  // Factories are tried in the order listed, and the first one that CFPlugInFactories maps to a
  // string wins; entries that are not strings are passed over.
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    const auto* factoryID = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i));
    if (factoryID == nullptr || CFGetTypeID(factoryID) != CFStringGetTypeID()) continue;
    // Factory UUIDs compare as UUIDs: the letters' case may differ between the two tables.
    CFOwned<CFUUIDRef> wanted(CFUUIDCreateFromString(nullptr, factoryID));
    const CFIndex count = CFDictionaryGetCount(factories);
    // The two arrays are parallel: keys[k] belongs to values[k].
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(factories, keys.data(), values.data());
    for (CFIndex k = 0; k < count; ++k) {
      const auto* key = static_cast<CFStringRef>(keys[static_cast<size_t>(k)]);
      const auto* value = static_cast<CFStringRef>(values[static_cast<size_t>(k)]);
      if (CFGetTypeID(key) != CFStringGetTypeID() || CFGetTypeID(value) != CFStringGetTypeID()) continue;
      CFOwned<CFUUIDRef> candidate(CFUUIDCreateFromString(nullptr, key));
      // Text that is not a UUID may give a null object, and CFEqual needs two real ones.
      if (wanted && candidate && CFEqual(wanted.get(), candidate.get())) {
        name = CFText(value);
        return !name.empty();
      }
    }
  }
  error = "Info.plist's CFPlugInFactories has no function for the plug-in type's factory";
  return false;
}

}  // namespace

bool LoadDriverBundle(const std::string& bundlePath, LoadedDriver& out, std::string& error) {
  const std::string prefix = "bundle " + bundlePath + ": ";
  std::string untrusted;
  // The check uses the effective user, and it comes before CFBundleCreate so that nothing in a
  // refused bundle is even parsed.
  if (!IsBundleTrusted(bundlePath, geteuid(), untrusted)) {
    error = prefix + "refused, its code could have been changed by someone else: " + untrusted;
    return false;
  }
  CFOwned<CFStringRef> path(CFMakeString(bundlePath));
  CFOwned<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
  // This reference is owned but kept raw, because success hands it to out.bundle. Every failure
  // below must therefore return through `fail`, which releases it.
  CFBundleRef bundle = url ? CFBundleCreate(nullptr, url.get()) : nullptr;
  if (bundle == nullptr) {
    error = prefix + "cannot be read (a missing folder or an Info.plist that is not a property-list dictionary)";
    return false;
  }
  auto fail = [&](const std::string& why) {
    error = prefix + why;
    CFRelease(bundle);
    return false;
  };
  CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
  if (info == nullptr || CFDictionaryGetCount(info) == 0) return fail("has no Info.plist");
  std::string factoryName, why;
  if (!FindFactoryName(info, factoryName, why)) return fail(why);
  CFOwned<CFURLRef> executable(CFBundleCopyExecutableURL(bundle));
  if (!executable) return fail("has no executable in Contents/MacOS (CFBundleExecutable)");
  CFOwned<CFStringRef> executablePath(CFURLCopyFileSystemPath(executable.get(), kCFURLPOSIXPathStyle));
  CheckedBundleFile checked;
  std::string untrustedFile;
  if (!CheckBundleFileForLoading(CFText(executablePath.get()), geteuid(), checked, untrustedFile))
    return fail("refused, its code could have been changed by someone else: " + untrustedFile);
  // Loaded from the folder that was checked, by its descriptor: a folder swapped in on the
  // path after the check is not the one loaded from.
  const int fd = checked.folderFd;
  // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call.
  // RTLD_LOCAL keeps one driver's symbols from satisfying the references of libraries loaded
  // later, which matters when several drivers export the same factory name.
  void* library = dlopen(checked.LoadPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ::close(fd);
    const char* reason = dlerror();
    return fail(std::string("its executable cannot be loaded (not a shared object for this machine?): ") +
                (reason != nullptr ? reason : "no reason given"));
  }
  // The library goes first, then the descriptor its load path names, then the bundle inside
  // `fail`.
  auto unload = [&](const std::string& reason) {
    dlclose(library);
    ::close(fd);
    return fail(reason);
  };
  auto factory = reinterpret_cast<FactoryFunction>(dlsym(library, factoryName.c_str()));
  if (factory == nullptr) return unload("does not export its factory function " + factoryName);

  // A plug-in object is a pointer to a structure whose first field points to its function table,
  // so both levels are checked before a call is made through them.
  auto** unknown = static_cast<IUnknownVTbl**>(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  if (unknown == nullptr || *unknown == nullptr) return unload("its factory " + factoryName + " returned no plug-in");
  void* driver = nullptr;
  const HRESULT result =
      (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
  // The factory's reference is given back; QueryInterface took one of its own.
  (*unknown)->Release(unknown);
  // Tested only after the Release above, so the factory's reference is given back on failure too,
  // while the library holding that code is still loaded.
  if (result != S_OK || driver == nullptr) return unload("its plug-in does not offer the driver interface");

  out.bundlePath = bundlePath;
  CFStringRef identifier = CFBundleGetIdentifier(bundle);
  // Without an identifier, "/plugins/Foo.driver" gets the ID "Foo.driver".
  out.bundleID = identifier != nullptr ? CFText(identifier) : std::filesystem::path(bundlePath).filename().string();
  out.bundle = bundle;
  out.driver = static_cast<AudioServerPlugInDriverRef>(driver);
  out.executableFolderFd = fd;
  out.library = library;
  return true;
}

std::vector<std::string> ListDriverBundles(const std::string& folder, std::string& error) {
  std::vector<std::string> out;
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator(folder, code)) {
    // is_directory follows links, so a link to a folder counts. A folder named just ".driver" has
    // no extension by the library's rules and is left out.
    if (entry.path().extension() == ".driver" && entry.is_directory(code)) out.push_back(entry.path().string());
  }
  if (code) error = "cannot read the plug-in folder " + folder + ": " + code.message();
  // Directory iteration has no defined order; sorting makes the load order repeatable.
  std::sort(out.begin(), out.end());
  return out;
}
