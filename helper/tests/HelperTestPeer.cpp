// A client of the helper for the tests, in the roles of the recorder and the driver. Reads
// commands from standard input, one a line, and prints what happens, one event a line:
//
//   connect              join the helper's service
//   request ID           "REQUEST_ENDPOINT" with reply      -> "reply ID endpoint|empty|<keys>"
//   new-endpoint ID      publish an endpoint, "NEW_ENDPOINT" -> "reply ID NEW_ENDPOINT_REPLY=true|false"
//   send ID KEY          any protocol key, asking for a reply
//   load ID PATH         "LOAD_DRIVER" with the path -> "reply ID LOAD_DRIVER_REPLY=true outcome=TEXT"
//   inject COUNT         sends COUNT "AUDIO_DATA" and one "VOLUME_CHANGED" on the link to the
//                        endpoint it was given -> "injected COUNT"
//   cycle COUNT          COUNT times: connects to that endpoint, says hello, and closes the
//                        connection once the hello has left -> "cycled COUNT"
//   quit                 exit 0
//
// Pushed messages print "push SEND_ENDPOINT"; a driver that gets an endpoint connects to it
// and says hello, and the recorder that published it prints "endpoint-hello". Errors print
// "error invalid|interrupted|other" and "reply ID error".
//
// With "--send-and-exit" it connects, sends one "REQUEST_ENDPOINT" and exits as soon as the
// message has left; with "--sleep" it only waits to be killed. "--flood COUNT" opens COUNT
// bare connections to the helper's socket (within 30 s), prints "flooded N" with the number
// that got through, holds them until a line arrives on standard input, and exits.
#include <xpc/xpc.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <future>
#include <vector>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::mutex gPrintMutex;
xpc_connection_t gHelper = nullptr;
xpc_connection_t gEndpointLink = nullptr;  // the driver's connection to the recorder
xpc_connection_t gListener = nullptr;      // the recorder's anonymous listener
xpc_object_t gEndpoint = nullptr;          // the endpoint the last "SEND_ENDPOINT" brought

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* ErrorName(xpc_object_t error) {
  if (error == XPC_ERROR_CONNECTION_INVALID) return "invalid";
  if (error == XPC_ERROR_CONNECTION_INTERRUPTED) return "interrupted";
  return "other";
}

std::string Keys(xpc_object_t dictionary) {
  std::string keys;
  xpc_dictionary_apply(dictionary, [&](const char* key, xpc_object_t) {
    keys += keys.empty() ? key : std::string(",") + key;
    return true;
  });
  return keys;
}

void ConnectToEndpoint(xpc_object_t endpoint) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  xpc_retain(endpoint);
  if (gEndpoint != nullptr) xpc_release(gEndpoint);
  gEndpoint = endpoint;
  if (gEndpointLink != nullptr) {
    xpc_connection_cancel(gEndpointLink);
    xpc_release(gEndpointLink);
  }
  gEndpointLink = xpc_connection_create_from_endpoint(endpoint);
  if (gEndpointLink == nullptr) return;
  xpc_connection_set_event_handler(gEndpointLink, [](xpc_object_t) {});
  xpc_connection_resume(gEndpointLink);
  xpc_object_t hello = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_bool(hello, "hello", true);
  xpc_connection_send_message(gEndpointLink, hello);
  xpc_release(hello);
}

void OnHelperEvent(xpc_object_t event) {
  if (xpc_get_type(event) == XPC_TYPE_ERROR) {
    Say(std::string("error ") + ErrorName(event));
    return;
  }
  xpc_object_t endpoint = xpc_dictionary_get_value(event, "SEND_ENDPOINT");
  Say("push " + Keys(event));
  if (endpoint != nullptr && xpc_get_type(endpoint) == XPC_TYPE_ENDPOINT) ConnectToEndpoint(endpoint);
}

void Connect() {
  gHelper = xpc_connection_create_mach_service("com.pelkines.PelkinESVadHelper", nullptr, 0);
  xpc_connection_set_event_handler(gHelper, OnHelperEvent);
  xpc_connection_resume(gHelper);
}

void SendWithReply(const std::string& id, xpc_object_t message) {
  xpc_connection_send_message_with_reply(gHelper, message, nullptr, [id](xpc_object_t reply) {
    if (xpc_get_type(reply) == XPC_TYPE_ERROR) {
      Say("reply " + id + " error");
      return;
    }
    xpc_object_t endpoint = xpc_dictionary_get_value(reply, "SEND_ENDPOINT");
    if (endpoint != nullptr && xpc_get_type(endpoint) == XPC_TYPE_ENDPOINT) {
      Say("reply " + id + " endpoint");
      ConnectToEndpoint(endpoint);
    } else if (xpc_dictionary_get_count(reply) == 0) {
      Say("reply " + id + " empty");
    } else if (xpc_dictionary_get_value(reply, "NEW_ENDPOINT_REPLY") != nullptr ||
               xpc_dictionary_get_value(reply, "LOAD_DRIVER_REPLY") != nullptr) {
      const char* key =
          xpc_dictionary_get_value(reply, "NEW_ENDPOINT_REPLY") != nullptr ? "NEW_ENDPOINT_REPLY" : "LOAD_DRIVER_REPLY";
      const char* outcome = xpc_dictionary_get_string(reply, "LOAD_DRIVER_OUTCOME");
      Say("reply " + id + " " + key + "=" + (xpc_dictionary_get_bool(reply, key) ? "true" : "false") +
          (outcome != nullptr ? std::string(" outcome=") + outcome : std::string()));
    } else {
      Say("reply " + id + " " + Keys(reply));
    }
  });
  xpc_release(message);
}

xpc_object_t MessageWith(const std::string& key, const std::string& argument) {
  xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
  if (key == "AUDIO_DATA") {
    float samples[4] = {0.5f, -0.5f, 0.25f, -0.25f};
    xpc_dictionary_set_data(message, key.c_str(), samples, sizeof samples);
  } else if (key == "VOLUME_CHANGED") {
    xpc_dictionary_set_double(message, key.c_str(), 0.5);
  } else if (key == "LOAD_DRIVER") {
    xpc_dictionary_set_string(message, key.c_str(), argument.c_str());
  } else {
    xpc_dictionary_set_bool(message, key.c_str(), true);
  }
  return message;
}

void PublishEndpoint(const std::string& id) {
  if (gListener == nullptr) {
    gListener = xpc_connection_create(nullptr, nullptr);
    xpc_connection_set_event_handler(gListener, [](xpc_object_t peer) {
      if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) return;
      xpc_retain(peer);  // kept for the life of this test process
      xpc_connection_set_event_handler(peer, [](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_DICTIONARY && xpc_dictionary_get_bool(event, "hello"))
          Say("endpoint-hello");
      });
      xpc_connection_resume(peer);
    });
    xpc_connection_resume(gListener);
  }
  xpc_endpoint_t endpoint = xpc_endpoint_create(gListener);
  xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_value(message, "NEW_ENDPOINT", endpoint);
  xpc_release(endpoint);
  SendWithReply(id, message);
}

void Inject(int count) {
  xpc_connection_t link = nullptr;
  {
    std::lock_guard<std::mutex> lock(gPrintMutex);
    if (gEndpointLink != nullptr) link = static_cast<xpc_connection_t>(xpc_retain(gEndpointLink));
  }
  if (link == nullptr) {
    Say("injected none: no endpoint");
    return;
  }
  for (int i = 0; i <= count; ++i) {
    xpc_object_t message = MessageWith(i < count ? "AUDIO_DATA" : "VOLUME_CHANGED", "");
    xpc_connection_send_message(link, message);
    xpc_release(message);
  }
  std::promise<void> sent;
  xpc_connection_send_barrier(link, [&sent] { sent.set_value(); });
  sent.get_future().wait();
  xpc_release(link);
  Say("injected " + std::to_string(count));
}

void Cycle(int count) {
  xpc_object_t endpoint = nullptr;
  {
    std::lock_guard<std::mutex> lock(gPrintMutex);
    if (gEndpoint != nullptr) endpoint = xpc_retain(gEndpoint);
  }
  if (endpoint == nullptr) {
    Say("cycled none: no endpoint");
    return;
  }
  for (int i = 0; i < count; ++i) {
    xpc_connection_t link = xpc_connection_create_from_endpoint(endpoint);
    xpc_connection_set_event_handler(link, [](xpc_object_t) {});
    xpc_connection_resume(link);
    xpc_object_t hello = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_bool(hello, "hello", true);
    xpc_connection_send_message(link, hello);
    xpc_release(hello);
    std::promise<void> sent;
    xpc_connection_send_barrier(link, [&sent] { sent.set_value(); });
    sent.get_future().wait();
    xpc_connection_cancel(link);
    xpc_release(link);
  }
  xpc_release(endpoint);
  Say("cycled " + std::to_string(count));
}

int Flood(int count) {
  const char* dir = std::getenv("PELKIN_XPC_SERVICE_DIR");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/com.pelkines.PelkinESVadHelper",
                dir != nullptr ? dir : "");
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> sockets;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (static_cast<int>(sockets.size()) < count && std::chrono::steady_clock::now() < deadline) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) break;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      sockets.push_back(s);
      continue;
    }
    close(s);
    // A full listen queue: the helper is not taking them as fast; try again shortly.
    usleep(1000);
  }
  Say("flooded " + std::to_string(sockets.size()));
  std::string line;
  std::getline(std::cin, line);
  for (int s : sockets) close(s);
  return 0;
}

int SendAndExit() {
  Connect();
  xpc_object_t message = MessageWith("REQUEST_ENDPOINT", "");
  xpc_connection_send_message(gHelper, message);
  xpc_release(message);
  xpc_connection_send_barrier(gHelper, [] { _exit(0); });
  pause();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--send-and-exit") == 0) return SendAndExit();
  if (argc > 2 && std::strcmp(argv[1], "--flood") == 0) return Flood(std::atoi(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--sleep") == 0) {
    for (;;) pause();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, id, argument;
    words >> command >> id;
    std::getline(words >> std::ws, argument);
    if (command == "connect") {
      Connect();
    } else if (command == "request") {
      SendWithReply(id, MessageWith("REQUEST_ENDPOINT", ""));
    } else if (command == "new-endpoint") {
      PublishEndpoint(id);
    } else if (command == "send") {
      SendWithReply(id, MessageWith(argument, ""));
    } else if (command == "load") {
      SendWithReply(id, MessageWith("LOAD_DRIVER", argument));
    } else if (command == "inject") {
      Inject(std::atoi(id.c_str()));
    } else if (command == "cycle") {
      Cycle(std::atoi(id.c_str()));
    } else if (command == "quit") {
      _exit(0);
    }
  }
  _exit(0);
}
