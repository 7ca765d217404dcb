// A readable listing of a driver's objects and their properties, for `vad props`.
#pragma once

#include "tools/vad/host/DeviceProperties.h"

#include <string>
#include <vector>

// One line per object ("object 3 'adev' PelkinES Virtual Device") followed by one indented
// line per property the object has, in a fixed order of known selectors.
std::vector<std::string> ListObjects(const DriverCalls& calls);

// Sets a numeric property given by its four-character selector ("bxon", "nsrt", "lcsv"), the
// value converted to the property's own type. False with a message for a selector that is not
// a known numeric one or a value the driver refuses.
bool SetNumericProperty(const DriverCalls& calls, AudioObjectID object, const std::string& selector, double value,
                        std::string& error);
