// The work-queue layer: queues, groups, delayed work and the main queue. See the headers
// included below for the rules of each part.
#ifndef PELKIN_DISPATCH_DISPATCH_H
#define PELKIN_DISPATCH_DISPATCH_H

#include <dispatch/base.h>
#include <dispatch/group.h>
#include <dispatch/queue.h>
#include <dispatch/time.h>

#endif
