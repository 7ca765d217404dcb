// Builds driver bundle folders that are broken in one way each, for the host's unit tests and
// the end-to-end tests of a plug-in folder with broken bundles in it.
#pragma once

#include <string>
#include <vector>

struct BrokenBundleCase {
  const char* name;      // the bundle folder's name, without ".driver"
  const char* expected;  // a phrase of the host's message for it
};

// The cases MakeBrokenBundle knows.
const std::vector<BrokenBundleCase>& BrokenBundleCases();
// Makes folder/<name>.driver; `fixtureModule` is the shared object with the test factories.
void MakeBrokenBundle(const std::string& folder, const std::string& name, const std::string& fixtureModule);
