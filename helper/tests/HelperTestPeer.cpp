// A client of the helper for the tests, in the roles of the recorder and the driver. Reads
// commands from standard input, one a line, and prints what happens, one event a line:
//
//   connect              join the helper's service
//   request ID           "REQUEST_ENDPOINT" with reply      -> "reply ID endpoint|empty|<keys>"
//   new-endpoint ID      publish an endpoint, "NEW_ENDPOINT" -> "reply ID NEW_ENDPOINT_REPLY=true"
//   send ID KEY          any protocol key, asking for a reply
//   load ID PATH         "LOAD_DRIVER" with the path
//   quit                 exit 0
//
// Pushed messages print "push SEND_ENDPOINT"; a driver that gets an endpoint connects to it
// and says hello, and the recorder that published it prints "endpoint-hello". Errors print
// "error invalid|interrupted|other" and "reply ID error".
//
// With "--send-and-exit" it connects, sends one "REQUEST_ENDPOINT" and exits as soon as the
// message has left; with "--sleep" it only waits to be killed.
#include <xpc/xpc.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::mutex gPrintMutex;
xpc_connection_t gHelper = nullptr;
xpc_connection_t gEndpointLink = nullptr;  // the driver's connection to the recorder
xpc_connection_t gListener = nullptr;      // the recorder's anonymous listener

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
      const char* key = xpc_dictionary_get_value(reply, "NEW_ENDPOINT_REPLY") != nullptr ? "NEW_ENDPOINT_REPLY" : "LOAD_DRIVER_REPLY";
      Say("reply " + id + " " + key + "=" + (xpc_dictionary_get_bool(reply, key) ? "true" : "false"));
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
        if (xpc_get_type(event) == XPC_TYPE_DICTIONARY && xpc_dictionary_get_bool(event, "hello")) Say("endpoint-hello");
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
    } else if (command == "quit") {
      _exit(0);
    }
  }
  _exit(0);
}
