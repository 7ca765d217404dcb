// Where the running system keeps its product version. Internal to the LOSVersion sources.
#pragma once

// The file holding the system's product version as VERSION_ID=... lines; never null.
const char* LOSSystemReleaseFilePath();
