#pragma once
// Test support: a loopback websocket server that answers JSONRPC.Hello like nymea and
// every other request with whatever its responder makes, byte for byte: replies no
// well-behaved nymea sends (numbers beyond a double, deep nesting, huge objects, frame
// headers announcing exabytes), for the client's tests and fuzz targets.
//
// One connection at a time, served on a background thread with blocking calls; over TLS
// when given a server context (for example nymea_standin::tls_server_context).

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvex::testing {

class CraftedServer {
 public:
  using Json = nlohmann::ordered_json;

  struct Answer {
    std::vector<std::string> frames;  // websocket text frames, in order
    std::string raw;                  // bytes written to the socket after the frames
    bool close = false;               // close the connection afterwards
    // Afterwards keep the connection open without answering anything (not even a close
    // frame) until the client closes it, as a peer that broke the protocol may.
    bool hold = false;
  };
  // Makes the answer to one request (not to JSONRPC.Hello); runs on the server's thread.
  using Responder = std::function<Answer(const Json& request)>;

  explicit CraftedServer(Responder responder, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~CraftedServer();
  CraftedServer(const CraftedServer&) = delete;
  CraftedServer& operator=(const CraftedServer&) = delete;

  int port() const { return port_; }
  // Closes the open connection from the server's side, as nymea closes an idle one. The
  // client sees the close as soon as this returns.
  void close_connection();
  // Methods of the requests received so far, in order (JSONRPC.Hello included).
  std::vector<std::string> methods() const;
  // Connections accepted so far.
  std::size_t connections() const { return connections_; }

  // An answer of these frames.
  static Answer send(std::vector<std::string> frames) {
    Answer answer;
    answer.frames = std::move(frames);
    return answer;
  }
  // An answer that ends the connection without a reply.
  static Answer hang_up() {
    Answer answer;
    answer.close = true;
    return answer;
  }

  // A "success" reply frame with `params`.
  static std::string reply(std::int64_t id, const Json& params);
  // An "error" reply frame.
  static std::string error_reply(std::int64_t id, const std::string& text);

 private:
  void run();
  template <class Websocket>
  void serve(Websocket& ws);

  Responder responder_;
  int port_ = 0;
  int acceptor_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  int connection_fd_ = -1;             // guarded by mutex_
  std::vector<std::string> methods_;   // guarded by mutex_
  struct Io;
  std::unique_ptr<Io> io_;
  std::thread thread_;
};

}  // namespace sorvex::testing
