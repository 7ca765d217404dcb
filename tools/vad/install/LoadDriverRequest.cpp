/*
 * Asks the helper service over XPC to load a driver bundle and blocks until it answers, the
 * connection ends or the time runs out. OfferDriverToHelper looks for the service's socket,
 * creates a client that reports to a ReplyWaiter, registers the message keys, connects, sends one
 * message and waits. The transport's events change the waiter's state under its mutex and wake the
 * caller, and only the first reply or closure counts. Once a client has been created, every way
 * out destroys it.
 */
#include "tools/vad/install/LoadDriverRequest.h"

#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"
#include "lib/xpc/LXPCClient.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

namespace {

constexpr size_t kLongestOutcome = 512;

// Receives the helper's answer on the transport's queue and hands it to the waiting caller.
class ReplyWaiter : public LXPCClientEventNotify {
public:
  ReplyWaiter() {
    bArrayForm = true;
    bEnabled = true;
  }

  void EvConnectionError(long, LXPCErrorType type) override {
    std::lock_guard lock(mutex_);
    // The state leaves Waiting once, so a connection that ends after the reply cannot turn an
    // answer into a failure.
    if (state_ != State::Waiting) return;
    state_ = State::Closed;
    error_ = type == LXPCErrorConnectionInvalid ? "the connection to the helper is invalid"
                                                : "the helper ended the connection";
    changed_.notify_all();
  }
  void EvMessageSent(long) override {}
  void EvMessageReceived(long, long, const LXPCData*, unsigned long) override {}
  void EvReplyReceived(long, const LXPCData* values, unsigned long count) override {
    const LXPCData* reply = LVADFindValue(values, count, kVADKeyLoadDriverReply);
    // A message without the reply key changes nothing, and the caller goes on waiting for another
    // event or the timeout.
    if (reply == nullptr) return;
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return;
    state_ = State::Replied;
    value_ = LVADBoolValue(*reply);
    // The text is optional. It is filled in under the same lock as the state, so Wait cannot see
    // Replied with half a line.
    if (const LXPCData* outcome = LVADFindValue(values, count, kVADKeyLoadDriverOutcome)) {
      const char* text = LVADStringValue(*outcome);
      // A line of the helper's for the user's terminal: bounded, and nothing but printable text.
      for (size_t i = 0; text != nullptr && text[i] != '\0' && i < kLongestOutcome; ++i) {
        outcome_ += (text[i] >= 0x20 && text[i] < 0x7f) ? text[i] : '?';
      }
    }
    changed_.notify_all();
  }

  LoadDriverResult Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    LoadDriverResult result;
    // The predicate covers an answer that came before the wait began, which would otherwise be a
    // lost wake-up, as well as wake-ups without an event.
    if (!changed_.wait_for(lock, timeout, [&] { return state_ != State::Waiting; })) {
      result.outcome = LoadDriverOutcome::TimedOut;
      return result;
    }
    result.outcome = state_ == State::Replied ? LoadDriverOutcome::Replied : LoadDriverOutcome::Closed;
    // After a closure these two still hold their initial false and empty text, and only `detail`
    // says something.
    result.replyValue = value_;
    result.helperOutcome = outcome_;
    result.detail = error_;
    return result;
  }

private:
  enum class State { Waiting, Replied, Closed };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  bool value_ = false;
  std::string outcome_;
  std::string error_;
};

}  // namespace

LoadDriverResult OfferDriverToHelper(const std::string& bundlePath, std::chrono::milliseconds timeout) {
  LoadDriverResult result;
  // A named service that is not up keeps messages waiting; say so at once instead.
  const std::string socketPath = std::string(xpc_get_service_directory()) + "/" + kVADHelperServiceName;
  struct stat st {};
  // A plain file or folder of that name does not count as the service. The path goes into `detail`
  // so that the caller can show where the helper was expected.
  if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    result.outcome = LoadDriverOutcome::NoHelper;
    result.detail = socketPath;
    return result;
  }
  // The waiter outlives the client: Destroy closes the client's gate before it returns.
  ReplyWaiter waiter;
  const int client = LXPCClientManager::Create(&waiter);
  if (client == 0 || LXPCClientManager::GetClient(client) == nullptr) {
    // A nonzero number whose client cannot be found is still given back.
    if (client != 0) LXPCClientManager::Destroy(client);
    result.detail = "cannot create an XPC client";
    return result;
  }
  LXPCClientManager::AddKeys(client, arVADHelperTxKeys, false);
  LXPCClientManager::AddKeys(client, arVADHelperRxKeys, true);
  if (!LXPCClientManager::Connect(client, kVADHelperServiceName, kVADHelperConnectionIndex, true)) {
    LXPCClientManager::Destroy(client);
    result.detail = std::string("cannot make a connection to ") + kVADHelperServiceName;
    return result;
  }
  LList<LXPCDataListable> values;
  values.AddHead(LVADNewValue(LVADLoadDriver(bundlePath.c_str())));
  LXPCClientManager::SendMessage(client, kVADHelperServiceName, kVADHelperConnectionIndex, values, true);
  // Wait returns copies made under the lock, so the result does not depend on the waiter or the
  // client afterwards.
  result = waiter.Wait(timeout);
  // Needed after a timeout too: a late reply could otherwise reach the waiter after this function
  // has returned and its stack frame is gone.
  LXPCClientManager::Destroy(client);
  return result;
}
