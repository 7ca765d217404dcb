// What the queues need of groups: the leave that follows a grouped block, and references.
#pragma once

#include <dispatch/group.h>

namespace pelkin::dispatch {

void LeaveGroup(dispatch_group_s* group);
void RetainGroup(dispatch_group_s* group) noexcept;
void ReleaseGroup(dispatch_group_s* group) noexcept;

}  // namespace pelkin::dispatch
