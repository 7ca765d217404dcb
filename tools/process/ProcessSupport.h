// The process support library: starting, watching and stopping other programs, waiting with
// deadlines, and the scratch state a program or test needs around them.
//
//   ChildProcess.h       a child program: pipes to its input and output (read by line), extra
//                        environment, its own process group, a pidfd, stop with a deadline;
//                        a forked child for tests that must share this process's memory
//   RunToEnd.h           a program run to its end: status, whole output and error, time taken
//   SupervisedProcess.h  a child started again whenever it ends, within a restart budget
//   Wait.h               WaitUntil (a polled condition) and Event, both with deadlines
//   TempFolder.h         a private folder removed with what it holds
//   ScopedEnvironment.h  one environment variable set for a scope
//   DescriptorCount.h    open descriptors and resident memory of a process
//   FileText.h           whole files as text
//
// Users: the demo (tools/vad/demo), which runs the helper, the audio server and the recorder;
// the end-to-end tests (tests/); the tests of the helper, the driver, the transport and the
// support library; the benchmarks and the driver's stress program.
// The Linux calls live in linux/; the rest is portable C++.
#pragma once

#include "tools/process/ChildProcess.h"
#include "tools/process/DescriptorCount.h"
#include "tools/process/FileText.h"
#include "tools/process/RunToEnd.h"
#include "tools/process/ScopedEnvironment.h"
#include "tools/process/SupervisedProcess.h"
#include "tools/process/TempFolder.h"
#include "tools/process/Wait.h"
