// vad install BUNDLE: offers a driver bundle to the helper, which installs it as the system's
// driver when it is newer than the installed one and restarts the audio server.
#include "tools/vad/commands/CommandSupport.h"
#include "tools/vad/install/LoadDriverRequest.h"

#include "helper/LVADDriverInstaller.h"
#include "lib/core/LCFString.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace {

const char* const kSelf = "install";
// The helper reads at most this many bytes of the offered path.
constexpr size_t kLongestOfferedPath = 259;

struct InstallOptions {
  std::string bundle;
  double timeoutSeconds = 60;
};

// The bundle's "CFBundleVersion", or nothing when its Info.plist has none or cannot be read.
std::optional<std::string> BundleVersion(const std::string& path) {
  // The path goes in as raw bytes with its length, and the last argument marks it as a folder.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), true);
  if (url == nullptr) return std::nullopt;
  // This reads the bundle's Info.plist without creating a bundle object or loading the driver's
  // code. The dictionary is owned here and must be released on every path after the null test.
  CFDictionaryRef info = CFBundleCopyInfoDictionaryForURL(url);
  CFRelease(url);
  if (info == nullptr) return std::nullopt;
  std::optional<std::string> version;
  // The value is borrowed from info, so its text is copied out before info is released.
  const auto value = static_cast<CFStringRef>(CFDictionaryGetValue(info, kCFBundleVersionKey));
  // A property list may hold a number or another type under this key, and treating that as a
  // string would be invalid. A wrong type or an empty text counts as no version.
  if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
    std::optional<std::string> text = LUTF8FromCFString(value);
    if (text && !text->empty()) version = std::move(text);
  }
  CFRelease(info);
  return version;
}

// Checks the bundle locally first, in the order existence, shape, version and path length, so that
// these mistakes get their own message and exit code without contacting the helper. Then it offers
// the path and turns the answer into output and an exit code.
int RunInstall(const InstallOptions& options) {
  std::error_code code;
  // The helper is another process with its own working folder, so it needs an absolute path. From
  // /home/u, "../b/x.driver" becomes /home/b/x.driver.
  const std::string bundle = fs::absolute(options.bundle, code).lexically_normal().string();
  // The error from fs::absolute must be tested first, because fs::exists overwrites the same code.
  if (code || !fs::exists(bundle, code)) return Fail(kSelf, EX_NOINPUT, "no such bundle: " + options.bundle);
  if (!fs::is_directory(bundle, code) || !fs::is_regular_file(fs::path(bundle) / "Contents" / "Info.plist", code))
    return Fail(kSelf, EX_DATAERR,
                bundle +
                    " is not a driver bundle (a folder with Contents/Info.plist); give the "
                    "built bundle, for example bundles/" +
                    kVADDriverBundleName);
  // The version serves only the messages below; the helper is sent just the path.
  const auto version = BundleVersion(bundle);
  if (!version)
    return Fail(kSelf, EX_DATAERR,
                bundle +
                    "/Contents/Info.plist has no CFBundleVersion; the helper installs only "
                    "a bundle whose version is newer than the installed driver's");
  // The limit applies to the absolute path, not to what was typed, and counts bytes: 259 pass, 260
  // are refused, and an accented letter in UTF-8 takes two or more.
  if (bundle.size() > kLongestOfferedPath)
    return Fail(kSelf, EX_USAGE,
                "the bundle's absolute path is longer than " + std::to_string(kLongestOfferedPath) +
                    " bytes, which the helper cannot take; move it to a shorter path");

  std::fprintf(stderr, "vad install: offering %s (version %s) to the helper\n", bundle.c_str(), version->c_str());
  // The cast drops fractions of a millisecond: 2.5 s gives 2500 ms. The option's lower bound of
  // 0.1 s keeps the result from reaching zero.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(options.timeoutSeconds * 1000));
  const LoadDriverResult result = OfferDriverToHelper(bundle, timeout);
  // Only Replied goes on past this switch. The meaning of detail depends on the outcome: the
  // socket for NoHelper, the start of a sentence for Closed, the whole message for Failed.
  switch (result.outcome) {
    case LoadDriverOutcome::Replied:
      break;
    case LoadDriverOutcome::NoHelper:
      return Fail(kSelf, EX_UNAVAILABLE,
                  "the helper is not reachable (no service socket " + result.detail +
                      "); start it with `systemctl start " + kVADHelperServiceName +
                      ".socket`, or set PELKIN_XPC_SERVICE_DIR to its service folder");
    case LoadDriverOutcome::Closed:
      return Fail(kSelf, EX_UNAVAILABLE,
                  result.detail +
                      " without answering: it serves only its allowed programs "
                      "and users, or it stopped (see its log)");
    case LoadDriverOutcome::TimedOut: {
      char seconds[32];
      // %g prints 60 as "60" and 2.5 as "2.5", without the trailing zeros that std::to_string
      // would add.
      std::snprintf(seconds, sizeof seconds, "%g", options.timeoutSeconds);
      return Fail(kSelf, EX_UNAVAILABLE,
                  std::string("the helper did not answer within ") + seconds + " s; see its log");
    }
    case LoadDriverOutcome::Failed:
      return Fail(kSelf, EX_SOFTWARE, result.detail);
  }
  // The two fixed outcomes are compared whole, a refusal by its prefix because the reason follows
  // it. An empty or unknown outcome falls to the last branch, which prints the plain reply value.
  const std::string& outcome = result.helperOutcome;
  if (outcome == kVADOutcomeInstalled) {
    std::printf("installed version %s; the audio server is restarting with it\n", version->c_str());
  } else if (outcome == kVADOutcomeAlreadyCurrent) {
    // An installed driver that is already as new is no failure: the exit code is EX_OK, as after
    // an installation, and only the printed text tells the two apart.
    std::printf("not installed: the installed driver is as new as version %s or newer\n", version->c_str());
  } else if (outcome.rfind(kVADOutcomeRefusedPrefix, 0) == 0) {
    return Fail(kSelf, EX_NOPERM,
                "the helper refused the bundle: " + outcome.substr(std::strlen(kVADOutcomeRefusedPrefix)));
  } else {
    // A helper that does not say what it did.
    std::printf("%s = %s\n", kVADKeyLoadDriverReply, result.replyValue ? "true" : "false");
    std::printf(
        "the helper installs the bundle only when its version %s is newer than the installed driver's, and "
        "then restarts the audio server\n",
        version->c_str());
  }
  std::fflush(stdout);
  return EX_OK;
}

}  // namespace

void AddInstallCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<InstallOptions>();
  CLI::App* cmd = app.add_subcommand("install",
                                     "Offer a driver bundle to the helper, which installs it when it is "
                                     "newer than the installed driver and restarts the audio server");
  cmd->add_option("BUNDLE", options->bundle, "The driver bundle (a .driver folder)")->required();
  cmd->add_option("--timeout", options->timeoutSeconds, "Seconds to wait for the helper's answer")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  // The callback runs during parsing and holds exitCode by reference, so the caller's variable
  // must outlive the parse.
  cmd->callback([options, &exitCode] { exitCode = RunInstall(*options); });
}
