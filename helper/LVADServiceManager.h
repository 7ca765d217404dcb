// Telling the service manager that runs the daemon how it stands. Without a service manager
// listening, each call does nothing.
#pragma once

// The daemon serves now; status is a one-line text for the manager's status display.
void LVADNotifyServiceReady(const char* status);
// The daemon has begun to stop.
void LVADNotifyServiceStopping();
