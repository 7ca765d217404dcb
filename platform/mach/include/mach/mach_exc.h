// Everything the exception port handler needs: ports, messages, the task's exception ports
// and the MIG records.
#ifndef PELKIN_MACH_MACH_EXC_H
#define PELKIN_MACH_MACH_EXC_H

#include <mach/exception_types.h>
#include <mach/message.h>
#include <mach/mig_errors.h>
#include <mach/ndr.h>
#include <mach/port.h>
#include <mach/task.h>

#endif
