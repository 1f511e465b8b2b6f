#pragma once
// The transport under NymeaClient: one websocket connection to nymea's JSON-RPC
// server, blocking request/reply on the caller's thread with a deadline per call.
//
// Wire format: one compact JSON object (plus "\n") per websocket text frame. Requests
// carry an integer "id", "method", "params" and "token"; the reply with the same id is
// returned, notifications and replies to earlier (timed-out) requests are skipped.
//
// With TLS settings the websocket runs over TLS (1.2 or later), and nymea's certificate
// is verified before anything else leaves: against a CA file with the host name, or
// against a pinned SHA-256 fingerprint of the certificate itself. Never unverified.
//
// Failures, all naming the method:
//   - nothing listens / host unreachable on connect   -> ConnectionRefused
//   - the TLS handshake fails: a certificate that is
//     not the trusted one, a peer that is not a TLS
//     listener (nothing was sent)                     -> TlsHandshakeError (a ConnectionRefused)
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
#include <optional>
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

// How the link verifies nymea's TLS listener: exactly one of the two ways.
struct TlsSettings {
  // PEM file of the certificate authorities to trust: the chain is verified against it,
  // with its validity period, and the certificate must be issued for the host the link
  // connects to (a name, or an address).
  std::optional<std::string> ca_file = std::nullopt;
  // SHA-256 fingerprint of nymea's own (leaf) certificate: 64 hex digits, colons and
  // letter case ignored. Only this is checked: neither the chain, nor the name, nor the
  // validity period (nymea makes its own certificate, long-lived and self-signed).
  std::optional<std::string> fingerprint = std::nullopt;
};

// The fingerprint in the form it is compared in (64 lower-case hex digits, no colons), or
// none when `text` is not a SHA-256 fingerprint.
std::optional<std::string> normalize_fingerprint(std::string_view text);
// Raises ValueError naming the file and the reason when `path` cannot be read or holds no
// certificate OpenSSL can load.
void check_ca_file(const std::string& path);
// True for the loopback addresses (127.0.0.0/8, ::1, also written as ::ffff:127.x.y.z) and
// "localhost" in any letter case. Only a name test: nothing is looked up.
bool is_loopback_host(std::string_view host);

struct LinkOptions {
  std::chrono::milliseconds timeout{10000};
  // Longest reply, in bytes. A frame header announcing more ends the call at once.
  std::size_t max_message_bytes = kMaxReplyBytes;
  // Asked at least every 0.1 s while a call waits; true ends the wait with `Interrupted`.
  // None: never interrupted.
  std::function<bool()> interrupt_requested;
  // None: a plain websocket.
  std::optional<TlsSettings> tls = std::nullopt;
};

class JsonRpcLink {
 public:
  // TLS settings that do not verify (neither way or both, a fingerprint that is none, a
  // CA file that cannot be loaded) raise ValueError; nothing is connected yet.
  JsonRpcLink(std::string host, int port, LinkOptions options);
  ~JsonRpcLink();
  JsonRpcLink(const JsonRpcLink&) = delete;
  JsonRpcLink& operator=(const JsonRpcLink&) = delete;

  // Opens the TCP connection, with TLS the TLS session, and the websocket session
  // (closing an open one first); one deadline (the time-out) covers all of it.
  // ConnectionRefused when nothing listens or the host cannot be reached;
  // TlsHandshakeError when the TLS handshake fails or the certificate is not the trusted
  // one, before the websocket request is sent (the text says what did not match and, for
  // a pin, shows the fingerprint seen); NymeaLinkError when the websocket handshake is not
  // answered in time; RuntimeError otherwise.
  void connect();
  bool is_open() const;
  // True when the link runs over TLS.
  bool tls() const;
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
