#pragma once
// The transport under NymeaClient: one websocket connection to nymea's JSON-RPC
// server, blocking request/reply on the caller's thread with a deadline per call.
//
// Wire format: one compact JSON object (plus "\n") per websocket text frame. Requests
// carry an integer "id", "method", "params" and "token"; the reply with the same id is
// returned, notifications and replies to earlier (timed-out) requests are skipped.
//
// Failures, all naming the method:
//   - nothing listens / host unreachable on connect   -> ConnectionRefused
//   - no reply before the deadline, connection lost,
//     reply longer than the limit, malformed reply,
//     status "error" or "unauthorized"              -> RuntimeError
// After a transport failure the link is closed; connect() opens it again.
// Texts never contain the request (it carries the token) or the reply body.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sorvex::nymea_plugin_interface::detail {

using Json = nlohmann::ordered_json;

struct LinkOptions {
  std::chrono::milliseconds timeout{10000};
  std::size_t max_message_bytes = 64u * 1024u * 1024u;
};

class JsonRpcLink {
 public:
  JsonRpcLink(std::string host, int port, LinkOptions options);
  ~JsonRpcLink();
  JsonRpcLink(const JsonRpcLink&) = delete;
  JsonRpcLink& operator=(const JsonRpcLink&) = delete;

  // Opens the TCP connection and the websocket session (closing an open one first).
  void connect();
  bool is_open() const;
  // Closes the connection at once (no close handshake).
  void close() noexcept;

  // Sends one request and returns the "params" object of its successful reply (an
  // empty object when the reply has none).
  Json call(const std::string& method, const Json& params, const std::string& token);

  std::uint64_t requests_sent() const { return requests_sent_; }
  // "host:port", for messages.
  std::string endpoint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t requests_sent_ = 0;
};

}  // namespace sorvex::nymea_plugin_interface::detail
