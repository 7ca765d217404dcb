// What an image (the helper program, the driver bundle) sets up before any of its entry
// points runs, and tears down at exit or unload: the protocol key tables and the XPC client
// registry (made by their own files), the run lock, the debug-thread table's mutex and the
// exception port handler. Compiled once per deliverable with its program's names.
//
// Nothing here depends on the order of static initialisation across files: the run lock and
// the debug-thread mutex are constant-initialised, and the handler needs only the platform
// layer, a shared library initialised before this image. The table below makes the linker
// keep the files that hold the other start objects even where the image names none of them.
#include "lib/core/LFile.h"
#include "lib/diagnostics/LDebugThreadData.h"
#include "lib/diagnostics/LExceptionHandlerInstaller.h"
#include "lib/diagnostics/LHangDetector.h"
#include "lib/xpc/LVADHelperProtocol.h"
#include "lib/xpc/LXPCClient.h"

#ifndef PELKIN_RUN_LOCK_FILE_FORMAT
#error "PELKIN_RUN_LOCK_FILE_FORMAT names the deliverable's run-lock file"
#endif
#ifndef PELKIN_PROGRAM_NAME
#error "PELKIN_PROGRAM_NAME names the deliverable"
#endif

constinit LHangDetector gLHangDetector(PELKIN_RUN_LOCK_FILE_FORMAT, PELKIN_PROGRAM_NAME);

#ifndef PELKIN_PREFERENCES_DOMAIN
#error "PELKIN_PREFERENCES_DOMAIN names the deliverable's preferences domain"
#endif
#ifndef PELKIN_HIDDEN_SETTINGS_FILE
#error "PELKIN_HIDDEN_SETTINGS_FILE names the deliverable's hidden settings file"
#endif

// Referred to weakly: each lives beside what reads it (the program name beside LGetProgramName,
// the settings names beside the settings stores), so it is in the image exactly when something
// in the image can ask for it, and naming it here does not bring that code into an image that
// has none (the driver has no file code).
[[gnu::weak]] void LSetProgramName(const char* name);
[[gnu::weak]] void LSettingSetPreferencesDomain(const char* domain);
[[gnu::weak]] void LSettingSetHiddenSettingsFileName(const char* name);

namespace {
// The library names its files and reports after the program. Inside the audio server's
// process the executable's name is the host's, so each image says who it is, ahead of every
// other initialiser of the image that could ask; so do the names of its settings.
struct LImageProgramName {
  LImageProgramName() {
    if (LSetProgramName != nullptr) LSetProgramName(PELKIN_PROGRAM_NAME);
    if (LSettingSetPreferencesDomain != nullptr) LSettingSetPreferencesDomain(PELKIN_PREFERENCES_DOMAIN);
    if (LSettingSetHiddenSettingsFileName != nullptr) LSettingSetHiddenSettingsFileName(PELKIN_HIDDEN_SETTINGS_FILE);
  }
};
[[gnu::init_priority(101)]] LImageProgramName gLImageProgramName;
}  // namespace
LExceptionHandlerInstaller gLExceptionHandlerInstaller;

namespace {
[[gnu::used]] const void* const kLImageStartObjects[] = {
    &arVADHelperTxKeys,
    &arVADHelperRxKeys,
    &LXPCClientManager::mtxClients,
    &loDebugThreads,
};
}  // namespace
