// The driver's peers for a test or the stress program: a private service directory (set in
// PELKIN_XPC_SERVICE_DIR for this process and its children), the real helper (PelkinESVadHelper)
// and stand-in recorder processes of pelkin_driver_test_peers.
#pragma once

#include "tools/process/ChildProcess.h"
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
  pelkin::process::ChildProcess* StartRecorder(const std::vector<std::string>& options = {"--echo"});

  // The audio messages a recorder started here has received, from its "stats" answer; 0 when
  // it gives none.
  static unsigned long ReceivedCount(pelkin::process::ChildProcess& recorder);

  // How a peer starts: pipes to its input and from its output, in this process's group, killed
  // at once when it goes.
  static pelkin::process::ChildProcess::Launch PeerLaunch(const std::vector<std::string>& argv);

  const std::string& ServiceDir() const { return sServiceDir; }
  // Which helper runs, for messages.
  static const char* HelperKind();

private:
  pelkin::process::TempFolder serviceFolder{"pelkin-driver-"};  // removed after the processes
  std::string sServiceDir;
  pelkin::process::ChildProcess helper;
  std::vector<std::unique_ptr<pelkin::process::ChildProcess>> recorders;
};
