// The driver's peers for a test or the stress program: a private service directory (set in
// PELKIN_XPC_SERVICE_DIR for this process and its children), a helper process and recorder
// processes.
//
// The helper is the real PelkinESVadHelper when the build has it, else the stand-in broker of
// pelkin_driver_test_peers; the recorders are always the stand-in.
#pragma once

#include "driver/tests/LVADTestProcess.h"

#include <memory>
#include <string>
#include <vector>

class LVADTestPeerSet {
public:
  // Makes the service directory and sets the variable; call before the driver connects.
  LVADTestPeerSet();
  ~LVADTestPeerSet();

  // Starts the helper and waits until its service is reachable; false on failure.
  bool StartHelper();
  // Starts a recorder and waits until the helper has answered its endpoint; null on failure.
  LVADTestProcess* StartRecorder(const std::vector<std::string>& options = {"--echo"});

  const std::string& ServiceDir() const { return sServiceDir; }
  // Which helper runs: "PelkinESVadHelper" or "stand-in".
  static const char* HelperKind();

private:
  std::string sServiceDir;
  LVADTestProcess helper;
  std::vector<std::unique_ptr<LVADTestProcess>> recorders;
};
