// Everything the exception port handler needs: ports, messages, the task's exception ports
// and the MIG records.
#pragma once

#include <mach/exception_types.h>
#include <mach/message.h>
#include <mach/mig_errors.h>
#include <mach/ndr.h>
#include <mach/port.h>
#include <mach/task.h>
