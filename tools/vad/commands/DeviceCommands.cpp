// vad volume [VALUE] and vad props: the device's volume and properties, through the audio
// server host's control service.
#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <memory>
#include <optional>

namespace {

constexpr unsigned kControlTimeoutMs = 5000;

// Without a value this asks for the volume, with one it sets it. Both paths print the scalar and
// decibels found in the reply, so after a set the output shows what the service reports and not
// what was typed.
int RunVolume(const std::optional<double>& value) {
  ControlClient client;
  std::string error;
  xpc_object_t request = ControlClient::Request(value ? kControlOpSetVolume : kControlOpGetVolume);
  if (value) xpc_dictionary_set_double(request, kControlKeyScalar, *value);
  xpc_object_t reply = client.Call(request, kControlTimeoutMs, error);
  if (reply == nullptr) {
    // The client hands back a failure only as text, so the exit code hangs on its wording: a
    // message with "scalar" or "refused" counts as a bad value, any other as an unreachable
    // service. Rewording those messages changes the exit code.
    const bool refused = error.find("scalar") != std::string::npos || error.find("refused") != std::string::npos;
    return Fail("volume", refused ? EX_USAGE : EX_UNAVAILABLE, error);
  }
  std::printf("volume %.6g (%.2f dB)\n", xpc_dictionary_get_double(reply, kControlKeyScalar),
              xpc_dictionary_get_double(reply, kControlKeyDecibels));
  xpc_release(reply);
  return EX_OK;
}

struct PropsOptions {
  std::vector<std::string> set;  // OBJECT SELECTOR VALUE
};

// Both numbers are checked before the client is made, so a typing mistake is reported even when no
// server runs. The selector is passed on unchecked, for the service to judge.
int RunSetProperty(const std::vector<std::string>& set) {
  char* end = nullptr;
  // strtoul stops at the first character it cannot use, so "3x" leaves end at 'x' and is refused.
  // An empty string leaves end at the terminator and needs the separate test.
  const unsigned long object = std::strtoul(set[0].c_str(), &end, 10);
  if (set[0].empty() || *end != 0)
    return Fail("props", EX_USAGE, "OBJECT must be an object number, as `vad props` lists");
  const double value = std::strtod(set[2].c_str(), &end);
  if (set[2].empty() || *end != 0) return Fail("props", EX_USAGE, "VALUE must be a number");
  ControlClient client;
  std::string error;
  xpc_object_t request = ControlClient::Request(kControlOpSetProperty);
  xpc_dictionary_set_uint64(request, kControlKeyObject, object);
  xpc_dictionary_set_string(request, kControlKeySelector, set[1].c_str());
  xpc_dictionary_set_double(request, kControlKeyValue, value);
  xpc_object_t reply = client.Call(request, kControlTimeoutMs, error);
  // Here too the text decides: a server that is absent or silent gives EX_UNAVAILABLE, and any
  // other failure is put down to the object, selector or value.
  if (reply == nullptr)
    return Fail("props",
                error.find("not running") != std::string::npos || error.find("does not answer") != std::string::npos
                    ? EX_UNAVAILABLE
                    : EX_DATAERR,
                error);
  xpc_release(reply);
  std::printf("object %lu '%s' set to %s\n", object, set[1].c_str(), set[2].c_str());
  return EX_OK;
}

int RunProps(const PropsOptions& options) {
  // An empty vector means that --set was not given, so the properties are listed.
  if (!options.set.empty()) return RunSetProperty(options.set);
  ControlClient client;
  std::string error;
  xpc_object_t reply = client.Call(ControlClient::Request(kControlOpProps), kControlTimeoutMs, error);
  if (reply == nullptr) return Fail("props", EX_UNAVAILABLE, error);
  // The array and its strings belong to the reply, so the reply is released only after the last
  // line is printed. A reply without the array prints nothing and still succeeds.
  xpc_object_t lines = xpc_dictionary_get_value(reply, kControlKeyLines);
  for (size_t i = 0; lines != nullptr && i < xpc_array_get_count(lines); ++i)
    std::printf("%s\n", xpc_string_get_string_ptr(xpc_array_get_value(lines, i)));
  xpc_release(reply);
  return EX_OK;
}

}  // namespace

void AddVolumeCommand(CLI::App& app, int& exitCode) {
  // The optional tells "no VALUE" from zero: `vad volume` shows the volume, `vad volume 0` sets it
  // to 0.
  auto value = std::make_shared<std::optional<double>>();
  CLI::App* cmd = app.add_subcommand("volume", "Show the device's volume, or set it to VALUE (a scalar from 0 to 1)");
  cmd->add_option("VALUE", *value, "New volume scalar, 0 to 1")->check(CLI::Range(0.0, 1.0));
  cmd->callback([value, &exitCode] { exitCode = RunVolume(*value); });
}

void AddPropsCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<PropsOptions>();
  CLI::App* cmd = app.add_subcommand("props", "List the loaded drivers' objects and their properties, or set one");
  // The expected(3) below is what lets RunSetProperty index set[0] to set[2] without checking the
  // size.
  cmd->add_option("--set", options->set,
                  "Set a numeric property: OBJECT SELECTOR VALUE (for example --set 3 nsrt 48000)")
      ->expected(3);
  cmd->callback([options, &exitCode] { exitCode = RunProps(*options); });
}
