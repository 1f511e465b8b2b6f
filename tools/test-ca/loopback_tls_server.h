#pragma once
// Runs the cpp-httplib TLS server of an HTTPS stand-in on a free port of 127.0.0.1, on a
// thread of its own.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvex::test_ca {

// Binds `server` to a free port of 127.0.0.1, starts it on `thread` and returns the port
// once the server accepts connections. `listen_ended` turns true when the server stops.
// `what` names the stand-in in errors.
inline int listen_on_loopback(httplib::SSLServer& server, std::thread& thread, std::atomic<bool>& listen_ended,
                              const std::string& what) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + ": no port on 127.0.0.1");
  thread = std::thread([&server, &listen_ended] {
    server.listen_after_bind();
    listen_ended = true;
  });
  // stop() does nothing before the server runs, so a stand-in stopped right after its
  // start would otherwise wait for a connection forever.
  while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server.is_running()) {
    thread.join();
    throw std::runtime_error(what + ": the server did not start");
  }
  return port;
}

}  // namespace sorvex::test_ca
