// The driver's peers for a test or the stress program: a private service directory (set in
// PELKIN_XPC_SERVICE_DIR for this process and its children), the real helper (PelkinESVadHelper)
// and stand-in recorder processes of pelkin_driver_test_peers.
#pragma once

#include "driver/tests/LVADTestProcess.h"
#include "tools/process/TempFolder.h"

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

  // The audio messages a recorder started here has received, from its "stats" answer; 0 when
  // it gives none.
  static unsigned long ReceivedCount(pelkin::process::ChildProcess& recorder);

  const std::string& ServiceDir() const { return sServiceDir; }
  // Which helper runs, for messages.
  static const char* HelperKind();

private:
  pelkin::process::TempFolder serviceFolder{"pelkin-driver-"};  // removed after the processes
  std::string sServiceDir;
  LVADTestProcess helper;
  std::vector<std::unique_ptr<LVADTestProcess>> recorders;
};
