// Connections between real processes: named services, endpoints passed through a third
// process, descriptors, replies, barriers, ordering, hostile peers and back-pressure.
#include "fd_count.h"
#include "service_test_support.h"

#include <xpc/xpc.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Comparing the pid in the reply with that of the started process shows the answer was made there
// and not on this side. The connection must report the same pid through its own query, so the two
// sources check each other.
TEST(Connection, RequestAndReplyWithAServiceInAnotherProcess) {
  std::string name = UniqueName("echo");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "echo", 41);
  xpc_object_t reply = client.Request(m);
  ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "echo"), 41);
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "pid"), server->Pid());
  // A reply leads back to the very connection object the request went out on; the check is on the
  // pointer, so an equal but separate object would fail.
  EXPECT_EQ(xpc_dictionary_get_remote_connection(reply), client.connection);
  EXPECT_EQ(xpc_connection_get_pid(client.connection), server->Pid());
  xpc_release(reply);
  xpc_release(m);
}

TEST(Connection, MessagesWaitForAServiceThatIsNotUpYet) {
  std::string name = UniqueName("late");
  Client client(name);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "echo", 7);
  EventQueue<xpc_object_t> reply;
  // The reply object is only lent to the handler for the length of the call, so it is retained
  // before it goes into the queue. The test owns that reference and releases it after reading the
  // echo.
  xpc_connection_send_message_with_reply(client.connection, m, nullptr,
                                         [&reply](xpc_object_t r) { reply.Push(xpc_retain(r)); });
  // The empty wait must come before the service is started. It shows that the request neither
  // failed at once nor got an answer while nobody was serving the name; only then does the later
  // reply prove that the request was held.
  EXPECT_FALSE(reply.Pop(std::chrono::milliseconds(100)).has_value());
  auto server = StartPeer({"serve", name}, true);
  // Nothing is sent a second time, so this reply can only belong to the request made before the
  // service existed.
  auto got = reply.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(xpc_dictionary_get_int64(*got, "echo"), 7);
  xpc_release(*got);
  xpc_release(m);
}

TEST(Connection, EndpointMadeHerePassesThroughOneProcessToAnother) {
  // A (this process) makes the endpoint, B (the service) keeps it, C fetches it from B and
  // connects to A.
  std::string name = UniqueName("broker");
  auto broker = StartPeer({"serve", name}, true);

  EventQueue<xpc_connection_t> peers;
  EventQueue<int64_t> hellos;
  // Without a name the connection is an anonymous listener: no other process can look it up, so
  // the endpoint made from it below is the only way in.
  xpc_connection_t listener = xpc_connection_create(nullptr, nullptr);
  xpc_connection_set_event_handler(listener, [&](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
    // This reference travels through the peers queue to the test body, which cancels and releases
    // it at the end. The inner handler copies the bare pointer because this local is gone once the
    // outer handler returns; the queues are captured by reference since they live as long as the
    // test.
    xpc_connection_t peer = xpc_retain(event);
    xpc_connection_set_event_handler(peer, [&, peer](xpc_object_t message) {
      if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) return;
      hellos.Push(xpc_dictionary_get_int64(message, "hello"));
      xpc_object_t reply = xpc_dictionary_create_reply(message);
      xpc_connection_send_message(peer, reply);
      xpc_release(reply);
    });
    // A newly accepted connection delivers nothing until it is resumed, so its handler has to be
    // in place first or the hello could arrive with nobody to take it.
    xpc_connection_resume(peer);
    peers.Push(peer);
  });
  xpc_connection_resume(listener);
  xpc_endpoint_t endpoint = xpc_endpoint_create(listener);
  ASSERT_EQ(xpc_get_type(endpoint), XPC_TYPE_ENDPOINT);

  Client to_broker(name);
  xpc_object_t store = Dict();
  xpc_dictionary_set_value(store, "store-endpoint", endpoint);
  // Waiting for the answer fixes the order: the broker has confirmed the endpoint before the
  // joining process is started and can ask for it.
  xpc_object_t stored = to_broker.Request(store);
  ASSERT_TRUE(xpc_dictionary_get_bool(stored, "stored"));

  auto c = StartPeer({"join", name});
  auto hello = hellos.Pop();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(*hello, c->Pid());
  auto peer = peers.Pop();
  ASSERT_TRUE(peer.has_value());
  // The peer's identity must be that of the process that connected, not of the broker that handed
  // the endpoint on.
  EXPECT_EQ(xpc_connection_get_pid(*peer), c->Pid());
  EXPECT_EQ(xpc_connection_get_euid(*peer), geteuid());
  EXPECT_EQ(c->WaitExitCode(kPeerEndTimeout), 0);

  xpc_connection_cancel(*peer);
  xpc_release(*peer);
  xpc_release(stored);
  xpc_release(store);
  xpc_release(endpoint);
  xpc_connection_cancel(listener);
  xpc_release(listener);
}

TEST(Connection, DescriptorSentArrivesAsANewDescriptor) {
  std::string name = UniqueName("fd");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  xpc_object_t m = Dict();
  xpc_dictionary_set_fd(m, "write-fd", p[1]);
  xpc_connection_send_message(client.connection, m);
  xpc_release(m);
  // Closing right after the send shows that the message does not depend on this descriptor number
  // staying open. It also keeps the read below from hanging: with no write end left here, the read
  // returns 0 if the other process closes its copy without writing.
  close(p[1]);
  // The third byte stays zero, so the two bytes read form a terminated string for the comparison.
  char buf[3] = {};
  // The other process writes through its own descriptor; the pipe ends when it closes it.
  ASSERT_EQ(read(p[0], buf, 2), 2);
  EXPECT_STREQ(buf, "ok");
  close(p[0]);
}

TEST(Connection, ReplyHandlerRunsOnceWithAnErrorWhenThePeerDiesFirst) {
  std::string name = UniqueName("die");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  std::atomic<int> calls{0};
  EventQueue<xpc_object_t> outcome;
  xpc_object_t m = Dict();
  xpc_dictionary_set_bool(m, "die", true);
  xpc_connection_send_message_with_reply(client.connection, m, nullptr, [&](xpc_object_t r) {
    ++calls;
    // The expected outcome is one of the library's constant error objects, which are compared by
    // address and need no retain.
    outcome.Push(r);
  });
  xpc_release(m);
  auto got = outcome.Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, XPC_ERROR_CONNECTION_INTERRUPTED);  // a named service may come back
  // The loss is reported twice by separate routes: once to the waiting reply handler, checked
  // above, and once to the connection's event handler, checked here.
  auto event = client.events.Pop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, XPC_ERROR_CONNECTION_INTERRUPTED);
  EXPECT_EQ(server->WaitExitCode(kPeerEndTimeout), 0);
  // The pause gives a wrongly repeated call time to show up before the counter is read. Without it
  // a late second call could slip past the check.
  EXPECT_FALSE(outcome.Pop(std::chrono::milliseconds(200)).has_value());
  EXPECT_EQ(calls.load(), 1);
}

TEST(Connection, InterruptedServiceConnectionReconnectsOnTheNextSend) {
  std::string name = UniqueName("restart");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "echo", 1);
  xpc_object_t first = client.Request(m);
  EXPECT_EQ(xpc_dictionary_get_int64(first, "pid"), server->Pid());
  xpc_release(first);
  server.reset();  // killed
  // The client must have noticed the loss before the replacement starts. Otherwise the next
  // request could still go out on the old link and end in an error instead of reaching the new
  // process.
  auto event = client.events.Pop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, XPC_ERROR_CONNECTION_INTERRUPTED);
  server = StartPeer({"serve", name}, true);
  xpc_object_t second = client.Request(m);
  ASSERT_EQ(xpc_get_type(second), XPC_TYPE_DICTIONARY);
  // The same client object is used throughout, so a matching new pid shows that sending alone was
  // enough to connect again.
  EXPECT_EQ(xpc_dictionary_get_int64(second, "pid"), server->Pid());
  xpc_release(second);
  xpc_release(m);
}

// The process a pidfd refers to, from the kernel's description of the descriptor.
long PidOfPidfd(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  // The "e" flag opens the file close-on-exec, so a process started meanwhile does not inherit it.
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  // This stays -1 when no line matches, so a caller comparing with a real pid sees a mismatch and
  // not a chance match.
  long pid = -1;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The blank in the format matches any white space, including a tab. For "Pid:", a tab and
    // "1234" the call returns 1 and stores 1234; a line such as "pos: 0" returns 0 and the scan
    // goes on.
    if (std::sscanf(line, "Pid: %ld", &pid) == 1) break;
  }
  // The stream is closed on the way out of the loop whether or not a line matched. The reconnect
  // test counts open descriptors straight after calling this, so one left open would spoil its
  // count.
  std::fclose(file);
  return pid;
}

// Each round kills the service, waits for the interruption, starts a new process and makes one
// request. Two things are checked per round: that the pidfd names the current process, and that
// the number of open descriptors does not grow.
TEST(Connection, AReconnectedServiceConnectionHoldsOnlyItsCurrentPeersPidfd) {
  std::string name = UniqueName("repidfd");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "echo", 1);
  xpc_release(client.Request(m));
  size_t after_first_reconnect = 0;
  for (int round = 0; round < 4; ++round) {
    server.reset();  // killed
    auto event = client.events.Pop();
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(*event, XPC_ERROR_CONNECTION_INTERRUPTED);
    server = StartPeer({"serve", name}, true);
    xpc_object_t reply = client.Request(m);
    ASSERT_EQ(xpc_dictionary_get_int64(reply, "pid"), server->Pid());
    xpc_release(reply);
    const int pidfd = xpc_connection_get_pidfd(client.connection);
    // A negative value means there is no pidfd to look at, so only the identity check is skipped;
    // the descriptor count is still compared.
    if (pidfd >= 0) {
      EXPECT_EQ(PidOfPidfd(pidfd), server->Pid()) << "round " << round;
    }
    if (round == 0) {
      // The yardstick is taken after the first reconnect, so descriptors opened once on that path
      // are already included. Rounds 1 to 3 must match it exactly: if round 0 counted 12 and an
      // old pidfd were kept each time, round 1 would count 13.
      after_first_reconnect = CountOpenDescriptors();
    } else {
      EXPECT_EQ(CountOpenDescriptors(), after_first_reconnect) << "round " << round << ": " << ListOpenDescriptors();
    }
  }
  xpc_release(m);
}

TEST(Connection, BarrierRunsAfterEarlierSendsWereHandedOver) {
  std::string name = UniqueName("barrier");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  constexpr int kCount = 200;
  EventQueue<size_t> barrier_done;
  for (int i = 0; i < kCount; ++i) {
    xpc_object_t m = Dict();
    std::vector<char> payload(1024, 'x');
    xpc_dictionary_set_data(m, "payload", payload.data(), payload.size());
    xpc_connection_send_message(client.connection, m);
    xpc_release(m);
  }
  // The queued size is read inside the barrier block, at the moment it runs. Reading it after the
  // wait would also pass if the barrier had run too early and the queue had emptied in the
  // meantime.
  xpc_connection_send_barrier(client.connection,
                              [&] { barrier_done.Push(xpc_connection_get_queued_bytes(client.connection)); });
  auto queued = barrier_done.Pop();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, 0u);  // nothing sent before the barrier was still waiting
  // An empty queue could also come from discarded messages, so the drop count has to be zero as
  // well. The 200 payloads of 1024 bytes, 204,800 bytes in total, must all have been accepted.
  EXPECT_EQ(xpc_connection_get_dropped_count(client.connection), 0u);
}

TEST(Connection, EventsOfOneConnectionArriveInOrderOneAtATime) {
  std::string name = UniqueName("order");
  auto server = StartPeer({"serve", name}, true);
  constexpr int64_t kCount = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int64_t> expected{0};
  std::atomic<bool> out_of_order{false};
  EventQueue<bool> finished;
  xpc_connection_t c = xpc_connection_create_mach_service(name.c_str(), nullptr, 0);
  xpc_connection_set_event_handler(c, [&](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) return;
    // The previous value is 0 when no other call is in the handler. Anything else means two calls
    // overlapped, and the flag then stays set until the end.
    if (inside.fetch_add(1) != 0) overlapped = true;
    int64_t seq = xpc_dictionary_get_int64(event, "seq");
    // Numbers must run 0, 1, 2 and so on without gaps. After 0, 1, 3 the expected value is 2, so
    // the flag is set; expected then becomes 4, and later numbers cannot clear the flag.
    if (seq != expected.load()) out_of_order = true;
    expected = seq + 1;
    inside.fetch_sub(1);
    // The end is signalled only after both flags have been updated for the last message, number
    // 1999, so the test body reads their final state.
    if (seq == kCount - 1) finished.Push(true);
  });
  xpc_connection_resume(c);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "burst", kCount);
  xpc_connection_send_message(c, m);
  xpc_release(m);
  ASSERT_TRUE(finished.Pop().has_value());
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(out_of_order.load());
  xpc_connection_cancel(c);
  xpc_release(c);
}

TEST(Connection, TwoConnectionsAreServedConcurrently) {
  // The first connection's handler waits until the second's has run: served one after the
  // other, this would never finish.
  std::string name = UniqueName("concurrent");
  auto server = StartPeer({"serve", name}, true);
  EventQueue<bool> second_ran;
  EventQueue<bool> first_saw_second;
  Client first(name), second(name);
  xpc_connection_set_event_handler(first.connection, [&](xpc_object_t e) {
    // This handler replaces the client's own, so events other than dictionaries are passed on to
    // the client's recording as before.
    if (xpc_get_type(e) != XPC_TYPE_DICTIONARY) return first.Record(e);
    // It does not matter which handler starts first. If the second has already run, its entry is
    // waiting in the queue; if not, this call blocks here, and a time-out is passed on as false.
    first_saw_second.Push(second_ran.Pop().has_value());
  });
  xpc_connection_set_event_handler(second.connection, [&](xpc_object_t e) {
    if (xpc_get_type(e) != XPC_TYPE_DICTIONARY) return second.Record(e);
    second_ran.Push(true);
  });
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "burst", 1);
  xpc_connection_send_message(first.connection, m);
  xpc_connection_send_message(second.connection, m);
  xpc_release(m);
  auto result = first_saw_second.Pop(std::chrono::milliseconds(20000));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

TEST(Connection, ManyConnectionsWithWaitingHandlersAreAllServed) {
  // Every handler waits until all of them have started: more connections than the transport
  // has threads of its own, so it finishes only if a handler that waits never holds up the
  // reading and delivery of the others.
  constexpr int kConnections = 8;
  std::string name = UniqueName("many");
  auto server = StartPeer({"serve", name}, true);
  std::mutex mu;
  std::condition_variable all_in;
  int started = 0;
  EventQueue<bool> finished;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(name));
    // The bare pointer is copied into the handler. It stays valid while the vector grows, because
    // only the owning pointers move and the clients themselves remain where they are on the heap.
    Client* client = clients.back().get();
    xpc_connection_set_event_handler(client->connection, [&, client](xpc_object_t e) {
      if (xpc_get_type(e) != XPC_TYPE_DICTIONARY) return client->Record(e);
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      all_in.notify_all();
      // Waiting gives up the mutex, which lets the other handlers come in and raise the count. The
      // eighth one finds the condition already true and does not wait. If fewer than eight ever
      // start, each waiting handler reports false after 20 seconds.
      finished.Push(all_in.wait_for(lock, std::chrono::seconds(20), [&] { return started == kConnections; }));
    });
  }
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "burst", 1);
  for (auto& client : clients) xpc_connection_send_message(client->connection, m);
  xpc_release(m);
  for (int i = 0; i < kConnections; ++i) {
    // This limit is longer than the handlers' 20 seconds, so a handler that gave up is seen as a
    // false result and not as a missing one.
    auto result = finished.Pop(std::chrono::milliseconds(30000));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
  }
}

TEST(Connection, CancelledConnectionDeliversNothingMore) {
  std::string name = UniqueName("cancel");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "echo", 1);
  xpc_object_t r = client.Request(m);
  xpc_release(r);
  xpc_connection_cancel(client.connection);
  // Cancelling produces one final event, which has to be taken from the queue here so that the
  // later check for silence starts from empty.
  auto last = client.events.Pop();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, XPC_ERROR_CONNECTION_INVALID);
  // A reply asked for after the cancel gets its error at once, exactly once.
  xpc_object_t after = client.Request(m);
  EXPECT_EQ(after, XPC_ERROR_CONNECTION_INVALID);
  // The failed request is reported through its own reply only; it must not cause a second event on
  // the cancelled connection.
  EXPECT_FALSE(client.events.Pop(std::chrono::milliseconds(100)).has_value());
  xpc_release(m);
}

TEST(Connection, SuspendHoldsEventsUntilResume) {
  std::string name = UniqueName("suspend");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  xpc_connection_suspend(client.connection);
  xpc_object_t m = Dict();
  xpc_dictionary_set_int64(m, "burst", 3);
  xpc_connection_send_message(client.connection, m);
  xpc_release(m);
  // The queue must stay empty for the whole wait although three messages have been asked for. Only
  // then do the events after the resume show that delivery was held back and not merely slow.
  EXPECT_FALSE(client.events.Pop(std::chrono::milliseconds(200)).has_value());
  xpc_connection_resume(client.connection);
  for (int i = 0; i < 3; ++i) {
    auto e = client.events.Pop();
    ASSERT_TRUE(e.has_value());
    // The held events must come out in their original order, 0, 1, 2, with none lost.
    EXPECT_EQ(xpc_dictionary_get_int64(*e, "seq"), i);
    xpc_release(*e);
  }
}

// ---- Hostile peers -----------------------------------------------------------------------

// One listener for every case, so that only the hostile peer's own descriptors come and go.
class HostilePeer : public ::testing::TestWithParam<std::pair<const char*, XPCProtocolError>> {
protected:
  // This runs once before the first case, and the listener then serves all of them. Its own
  // descriptors are therefore already open when each case takes its baseline.
  static void SetUpTestSuite() {
    name_ = new std::string(UniqueName("hostile"));
    peers_ = new EventQueue<xpc_connection_t>();
    listener_ = xpc_connection_create_mach_service(name_->c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    ASSERT_NE(listener_, nullptr);
    xpc_connection_set_event_handler(listener_, [](xpc_object_t event) {
      // The retained reference passes to the test case that pops it, which releases it when done.
      // The handler needs no captures because the queue is a static member.
      if (xpc_get_type(event) == XPC_TYPE_CONNECTION) peers_->Push(xpc_retain(event));
    });
    xpc_connection_resume(listener_);
  }
  static void TearDownTestSuite() {
    xpc_connection_cancel(listener_);
    xpc_release(listener_);
    delete peers_;
    delete name_;
  }
  static std::string* name_;
  static EventQueue<xpc_connection_t>* peers_;
  static xpc_connection_t listener_;
};
std::string* HostilePeer::name_;
EventQueue<xpc_connection_t>* HostilePeer::peers_;
xpc_connection_t HostilePeer::listener_;

// Each case starts one misbehaving process, expects its connection to end with a single error
// event and the matching protocol error, and then checks that the descriptor count is back where
// it started.
TEST_P(HostilePeer, IsCutOffWithANamedErrorAndLeavesNoDescriptorBehind) {
  auto [kind, expected] = GetParam();
  // The baseline has to be taken before the peer process starts, and the inner block ends before
  // the comparison, so that whatever the process handle holds is given back first.
  FdBaseline baseline;
  std::string before = ListOpenDescriptors();
  {
    auto hostile = StartPeer({"hostile", gServiceDir + "/" + *name_, kind});
    auto peer = peers_->Pop();
    ASSERT_TRUE(peer.has_value());
    EventQueue<xpc_object_t> peer_events;
    // The handler is set while the accepted connection is still suspended, so the error event
    // cannot be missed. Only a constant error object is expected, hence no retain.
    xpc_connection_set_event_handler(*peer, [&](xpc_object_t e) { peer_events.Push(e); });
    xpc_connection_resume(*peer);
    auto event = peer_events.Pop();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, XPC_ERROR_CONNECTION_INVALID) << kind;
    // The event is the same for every kind of misbehaviour; only this value tells which rule was
    // broken.
    EXPECT_EQ(xpc_connection_get_protocol_error(*peer), expected)
        << kind << ": " << xpc_protocol_error_name(xpc_connection_get_protocol_error(*peer));
    xpc_connection_cancel(*peer);
    // The cut-off event was already taken, so an entry here would be either a delivered message or
    // a second error caused by the explicit cancel. Neither may happen.
    EXPECT_FALSE(peer_events.Pop(std::chrono::milliseconds(50)).has_value()) << "no message of it was delivered";
    xpc_release(*peer);
    EXPECT_EQ(hostile->WaitExitCode(kPeerEndTimeout), 0);
  }
  // The peer's socket is closed by the I/O loop soon after it was cut off.
  for (int i = 0; i < 1000 && !baseline.Unchanged(); ++i) {
    EventQueue<bool> tick;
    tick.Pop(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(baseline.Now(), baseline.Before())
      << kind << "\nbefore: " << before << "\nafter:  " << ListOpenDescriptors();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePeer,
                         ::testing::Values(std::make_pair("pieces", XPCProtocolErrorTruncatedFrame),
                                           std::make_pair("garbage", XPCProtocolErrorBadMagic),
                                           std::make_pair("oversize", XPCProtocolErrorOversizeFrame),
                                           std::make_pair("fds", XPCProtocolErrorDescriptorMismatch),
                                           std::make_pair("manyfds", XPCProtocolErrorTooManyDescriptors),
                                           std::make_pair("cutfds", XPCProtocolErrorTooManyDescriptors)),
                         [](const auto& param) { return std::string(param.param.first); });

// ---- Back-pressure -----------------------------------------------------------------------

// With no reserve, and with one that holds a part of the backlog (the rest goes to the heap).
class StalledPeer : public ::testing::TestWithParam<size_t> {};

TEST_P(StalledPeer, SendingToAPeerThatStopsReadingNeverBlocksAndCountsDrops) {
  std::string name = UniqueName("stalled");
  auto server = StartPeer({"serve", name}, true);
  Client client(name);
  xpc_object_t ping = Dict();
  xpc_dictionary_set_int64(ping, "echo", 1);
  // The full round trip makes sure the link exists before the peer is stopped. Otherwise the sends
  // below would test waiting for a connection and not a stalled reader.
  xpc_release(client.Request(ping));  // connected
  // The second figure allows one unit per 4096-byte payload: a reserve of 1,048,576 bytes goes
  // with 256, and a reserve of 0 goes with 0.
  ASSERT_TRUE(xpc_connection_reserve_outgoing(client.connection, GetParam(), GetParam() / 4096));
  // A stopped process is still alive and keeps its socket open, so no interruption is reported; it
  // simply takes nothing more out.
  server->Signal(SIGSTOP);

  // Each message carries its number and bytes made from it, which the peer checks.
  std::vector<uint8_t> payload(4096);
  auto send = [&](int64_t seq) {
    // The cast keeps the value modulo 256. For message 1 the first byte is 31, and the byte at
    // index 225 is 256, which wraps to 0. Neighbouring messages differ in every byte, so mixed or
    // shifted data shows.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(seq * 31 + static_cast<int64_t>(i));
    xpc_object_t m = Dict();
    xpc_dictionary_set_int64(m, "seq", seq);
    xpc_dictionary_set_data(m, "data", payload.data(), payload.size());
    xpc_connection_send_message(client.connection, m);
    xpc_release(m);
  };
  constexpr int kSends = 4000;  // ~16 MiB: far beyond socket buffers and the queue cap
  size_t max_queued = 0;
  // A send that waited for the stopped peer would hang here until the test's time-out.
  for (int i = 0; i < kSends; ++i) {
    send(i);
    // The size is sampled after every send, because a brief excess over the cap would be invisible
    // in a single reading at the end.
    max_queued = std::max(max_queued, xpc_connection_get_queued_bytes(client.connection));
  }
  uint64_t dropped = xpc_connection_get_dropped_count(client.connection);
  EXPECT_LE(max_queued, kXPCOutgoingQueueCapBytes);
  EXPECT_GT(dropped, 0u);
  // Some messages must be dropped, since the backlog cannot hold about 16 MiB, but not all: those
  // sent before the limit was reached have to be kept.
  EXPECT_LT(dropped, static_cast<uint64_t>(kSends));

  // Once the peer reads again, everything that was kept goes out, whether the loop or the
  // next sender carries it; a barrier behind it all shows that nothing stayed behind.
  server->Signal(SIGCONT);
  // This is message number 4000, the 4001st in all, because numbering starts at 0. The final sum
  // therefore uses kSends + 1.
  send(kSends);
  EventQueue<size_t> drained;
  xpc_connection_send_barrier(client.connection,
                              [&] { drained.Push(xpc_connection_get_queued_bytes(client.connection)); });
  auto left = drained.Pop();
  ASSERT_TRUE(left.has_value()) << "queued messages were never sent";
  EXPECT_EQ(*left, 0u);
  // The count is read again because the extra send may itself have been dropped if the queue was
  // still full at that moment.
  dropped = xpc_connection_get_dropped_count(client.connection);
  // What was kept arrived whole and in order: every message not counted as dropped.
  xpc_object_t query = Dict();
  xpc_dictionary_set_bool(query, "checked", true);
  // The query travels on the same connection behind the numbered messages, so the peer's tally
  // covers them by the time it answers.
  xpc_object_t reply = client.Request(query);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(xpc_get_type(reply), XPC_TYPE_DICTIONARY);
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "bad"), 0);
  // Every message is either dropped here or counted as good there. With 3000 dropped, for example,
  // the peer must report 4001 - 3000 = 1001. The opening ping carries no number and is not part of
  // the sum.
  EXPECT_EQ(xpc_dictionary_get_int64(reply, "good"), kSends + 1 - static_cast<int64_t>(dropped));
  xpc_release(reply);
  xpc_release(query);
  xpc_release(ping);
}

INSTANTIATE_TEST_SUITE_P(Reserve, StalledPeer, ::testing::Values(size_t{0}, size_t{1} << 20),
                         [](const auto& param) { return param.param == 0 ? "None" : "OneMiB"; });
