// The work-queue layer: queues, groups, delayed work and the main queue. See the headers
// included below for the rules of each part.
#pragma once

#include <dispatch/base.h>
#include <dispatch/group.h>
#include <dispatch/queue.h>
#include <dispatch/time.h>
