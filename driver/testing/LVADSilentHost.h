// A host interface that answers every call with success and keeps nothing: for programs that
// measure the driver and need a host, not a record of what it was told.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

const AudioServerPlugInHostInterface& LVADSilentHost();
