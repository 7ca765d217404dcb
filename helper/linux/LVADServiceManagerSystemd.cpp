// The service manager on Linux: systemd's notification socket (Type=notify units).
#include "helper/LVADServiceManager.h"

#include <systemd/sd-daemon.h>

void LVADNotifyServiceReady(const char* status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status); }

void LVADNotifyServiceStopping() { sd_notify(0, "STOPPING=1"); }
