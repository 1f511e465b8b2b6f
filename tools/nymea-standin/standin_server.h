#pragma once
// A loopback websocket server that answers like nymea's JSON-RPC server from a
// Household: the JSONRPC handshake with optional login and token checks, the
// Integrations and Logging methods sorvex uses, the energy plugin's Hems namespace and
// the Standin control namespace for tests and demos. See README.md.
//
// Runs on one background thread; start() binds (port 0 picks a free port) and returns.
// With a TLS identity it serves the websocket over TLS (1.2 or later) instead.

#include "standin_household.h"

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nymea_standin {

// A server certificate and its private key, both PEM text. The certificate text may go on
// with the certificates of intermediate authorities.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// A TLS server context (TLS 1.2 or later) holding `identity`; std::runtime_error when the
// certificate or the key cannot be loaded.
boost::asio::ssl::context tls_server_context(const TlsIdentity& identity);

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port, see StandinServer::port()
  // With both, every call but Hello and Authenticate needs the token of a login.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string name = "nymea stand-in";
  // With it, the websocket runs over TLS with this identity; none: a plain websocket.
  std::optional<TlsIdentity> tls = std::nullopt;
};

class StandinServer {
 public:
  StandinServer(std::shared_ptr<Household> household, ServerOptions options = {});
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Binds and starts serving on a background thread. Raises std::runtime_error when
  // the address cannot be bound or the TLS identity cannot be loaded.
  void start();
  // Closes every connection and stops the thread; idempotent.
  void stop();

  int port() const { return port_; }
  Household& household() { return *household_; }
  std::shared_ptr<Household> household_ptr() { return household_; }

  // Closes every open client connection (the server keeps listening).
  void drop_connections();
  // Open client connections.
  std::size_t connection_count() const;
  // Tokens handed out by logins so far (for tests that check where they end up).
  std::vector<std::string> issued_tokens() const;
  // JSON-RPC requests answered or dropped so far.
  std::uint64_t request_count() const { return requests_; }
  // Websocket sessions accepted so far (with TLS: after the TLS handshake).
  std::uint64_t websocket_count() const { return websockets_; }

  struct Impl;

 private:
  std::shared_ptr<Household> household_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> websockets_{0};
};

}  // namespace nymea_standin
