// The error value. Internal.
#pragma once

#include <CoreFoundation/CFError.h>

#include <string>

#include "Object.h"

namespace pelkin::cf {

// A new error of domain and code whose user info holds description under
// kCFErrorDescriptionKey.
CFErrorRef MakeError(CFErrorDomain domain, CFIndex code, const std::string& description);

}  // namespace pelkin::cf
