// The executable of the bundle the bundle test builds: one exported function to look up.
extern "C" __attribute__((visibility("default"))) int PelkinTestBundlePayloadAnswer() { return 42; }
