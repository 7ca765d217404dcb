// Misuse reports of the work-queue layer: one line on standard error. Complain is for misuse
// the layer can survive (the call is ignored); Fatal for a state that would hang the process.
#pragma once

namespace pelkin::dispatch {

void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelkin::dispatch
