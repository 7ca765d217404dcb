// User and privilege queries, switching the effective user and back, and environment access.
//
// Privilege decisions rest on what the kernel reports (real and effective ids, the process's
// groups), never on the environment. Switching changes the effective ids only, so that
// LSwitchToRoot can return; it is meant for the start of a program, before other threads run
// (the ids are per process, the supplementary groups per thread in the kernel but kept alike
// for every thread by the C library).
#pragma once

#include <cstddef>

// True when the real or the effective user id is 0.
bool LIsUserRoot();
// Root, or a member of one of the administrator groups.
bool LIsUserAdministrator();
bool LIsUserRunningAsAdministrator();
// The names of the groups whose members count as administrators: a null-terminated list that
// must stay valid; null restores the default ("admin", "sudo", "wheel").
void LSetAdministratorGroups(const char* const* names);

// Switches the effective user (groups first, then the group, then the user; each step
// checked, and undone when a later one fails). The user is the real user of a set-user-id
// program; a program started as root takes it from LOGNAME (or USER), as the one who started
// it chose. False when there is no such user or a step fails.
bool LSwitchToUser();
// Back to root: the effective user and group 0 and the groups held before the switch.
bool LSwitchToRoot();

// Sets (overwriting) or, for a null value, removes the variable; true on success.
bool LSetEnvironmentVariable(const char* name, const char* value);
// Copies the value (or "") cut to size - 1 characters into out (nothing when size is 0);
// returns the value's full length.
size_t LGetEnvironmentVariable(const char* name, char* out, unsigned size);
