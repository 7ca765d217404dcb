// The variant of the tests that links the driver's core directly.
#include "driver/LVADDriverInterface.h"
#include "driver/tests/LVADTestDriver.h"

LVADFactoryFn LVADTestFactory() { return LVirtualAudioDevice_Create; }
