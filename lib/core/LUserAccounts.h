// Users and groups named in settings and on command lines: by name, or by number.
#pragma once

#include <sys/types.h>

#include <string>

// The uid of a user given by name or by decimal number; false when there is no such user
// (a number is taken as it stands, whether or not an account has it).
bool LResolveUser(const std::string& text, uid_t* uid);
// The same for a group.
bool LResolveGroup(const std::string& text, gid_t* gid);
