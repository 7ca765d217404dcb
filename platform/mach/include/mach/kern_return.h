// Status codes of the host clock and thread layer. 0 is success; every failure is non-zero.
#pragma once

typedef int kern_return_t;

#define KERN_SUCCESS 0
// An argument is null, too short, out of range or names no thread of this process.
#define KERN_INVALID_ARGUMENT 4
// The system refused the operation; errno holds its reason.
#define KERN_FAILURE 5
