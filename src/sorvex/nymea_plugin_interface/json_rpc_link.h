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
//   - no reply before the deadline, connection lost   -> NymeaLinkError (a RuntimeError)
//   - nymea closed the connection before the request
//     left (nothing of it was written)                -> RequestNotSent (a NymeaLinkError)
//   - reply longer than the limit, malformed reply
//     or one beyond kNymeaReplyLimits, status
//     "error" or "unauthorized"                       -> RuntimeError
// No exception of a library leaves this class: each becomes a RuntimeError naming the
// method. After a transport failure the link is closed; connect() opens it again.
// Texts never contain the request (it carries the token) or the reply body.

#include "sorvex/bounded_json.h"
#include "sorvex/errors.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sorvex::nymea_plugin_interface::detail {

using Json = nlohmann::ordered_json;

// Longest reply accepted, in bytes. nymea's largest reply is the unfiltered
// Integrations.GetThingClasses of an installation with every plugin, about 1 to 2 MB;
// the rest (things, states, a day of power logs, the energy plugin's sections) stay
// below a few hundred KB. 8 MiB leaves that room four times over while keeping the parse
// of the worst reply within the limits short (see bench/reply_parse_bench.cpp).
inline constexpr std::size_t kMaxReplyBytes = 8u * 1024u * 1024u;

// The request never left: nymea had closed the connection before anything of it was
// written. Sending it on a new connection cannot make nymea see it twice.
class RequestNotSent : public NymeaLinkError {
 public:
  using NymeaLinkError::NymeaLinkError;
};

struct LinkOptions {
  std::chrono::milliseconds timeout{10000};
  // Longest reply, in bytes. A frame header announcing more ends the call at once.
  std::size_t max_message_bytes = kMaxReplyBytes;
  // Asked at least every 0.1 s while a call waits; true ends the wait with `Interrupted`.
  // None: never interrupted.
  std::function<bool()> interrupt_requested;
};

class JsonRpcLink {
 public:
  JsonRpcLink(std::string host, int port, LinkOptions options);
  ~JsonRpcLink();
  JsonRpcLink(const JsonRpcLink&) = delete;
  JsonRpcLink& operator=(const JsonRpcLink&) = delete;

  // Opens the TCP connection and the websocket session (closing an open one first).
  // ConnectionRefused when nothing listens or the host cannot be reached; NymeaLinkError
  // when the websocket handshake is not answered in time; RuntimeError otherwise.
  void connect();
  bool is_open() const;
  // True when the connection is open and nymea has not closed it from its side since
  // (checked without waiting). A connection nymea closed is dropped here.
  bool alive();
  // Closes the connection at once (no close handshake).
  void close() noexcept;

  // Sends one request and returns the "params" object of its successful reply (an
  // empty object when the reply has none).
  Json call(const std::string& method, const Json& params, const std::string& token);

  std::uint64_t requests_sent() const { return requests_sent_; }
  // "host:port", for messages.
  std::string endpoint() const;

 private:
  Json exchange(const std::string& method, const Json& params, const std::string& token);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t requests_sent_ = 0;
};

}  // namespace sorvex::nymea_plugin_interface::detail
