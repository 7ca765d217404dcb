// Loading a driver bundle the way the audio server does: the factory that the bundle's
// Info.plist names for the driver plug-in type, called once, then QueryInterface for the driver
// interface. Every failure says which bundle and what is wrong with it, so that one broken
// bundle in the plug-in folder never stops the others from loading. A bundle that another user
// could have changed is refused before any of its code is loaded (see BundleTrust.h), and the
// code loaded is the file that was checked.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <string>
#include <vector>

struct LoadedDriver {
  std::string bundlePath;
  std::string bundleID;  // "CFBundleIdentifier", or the folder name when there is none
  CFBundleRef bundle = nullptr;
  AudioServerPlugInDriverRef driver = nullptr;
  // The executable as loaded: from the descriptor of the folder that was checked, as
  // /proc/self/fd/N/name, kept open while the code is loaded since it names the loaded object
  // (the bundle lookup of a loaded driver resolves that name).
  int executableFolderFd = -1;
  void* library = nullptr;
};

bool LoadDriverBundle(const std::string& bundlePath, LoadedDriver& out, std::string& error);

// The bundle folders (names ending in ".driver") of a plug-in folder, sorted by name.
std::vector<std::string> ListDriverBundles(const std::string& folder, std::string& error);
