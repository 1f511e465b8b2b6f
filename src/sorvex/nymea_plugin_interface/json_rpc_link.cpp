/*
 * Carries nymea's JSON-RPC over a websocket, plain or over TLS, with blocking calls built on one
 * io_context that `run` drives until each started operation completes or its deadline passes.
 * `connect` resolves the host, opens TCP, performs the TLS handshake with either a CA-file or a
 * fingerprint check, and then the websocket handshake, all under one deadline. `call` sends one
 * request with a fresh id and reads messages until the reply with that id, skipping notifications
 * and late replies. Failures map to distinct exception types, so a caller can tell a request that
 * never left from a link lost mid-call.
 */
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <variant>
#include <vector>

#include "sorvex/logging_helpers.h"

namespace sorvex::nymea_plugin_interface::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---- the socket -------------------------------------------------------------------

namespace {

// The socket under the websocket stream. Its teardown closes at once: the link never
// waits for nymea's side of a closing handshake, so a peer that breaks the protocol (an
// oversized or malformed frame) and then keeps the connection open cannot hold a call
// until its deadline.
class LinkSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
};

// TLS over the socket. Its teardown closes the socket at once as well: no TLS close
// exchange either, for the same reason.
class TlsLayer : public ssl::stream<LinkSocket> {
 public:
  using ssl::stream<LinkSocket>::stream;
};

// Both overloads yield the TCP socket beneath, so closing and polling work the same for plain and
// TLS streams.
LinkSocket& socket_of(LinkSocket& socket) { return socket; }
LinkSocket& socket_of(TlsLayer& tls) { return tls.next_layer(); }

void close_now(LinkSocket& socket) {
  // Errors are ignored because the socket may already be closed, and the noexcept `drop` path
  // relies on this not throwing.
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Layer>
void teardown_now(Layer& layer, error_code& ec) {
  close_now(socket_of(layer));
  // Clearing `ec` makes beast treat the shortened teardown as a success.
  ec = {};
}

// Beast finds these overloads by argument-dependent lookup on the layer types, which is why they
// sit beside them and are marked maybe-unused.
[[maybe_unused]] void teardown(beast::role_type, LinkSocket& socket, error_code& ec) { teardown_now(socket, ec); }
[[maybe_unused]] void teardown(beast::role_type, TlsLayer& tls, error_code& ec) { teardown_now(tls, ec); }

template <class Layer, class Handler>
void async_teardown_now(Layer& layer, Handler&& handler) {
  close_now(socket_of(layer));
  // The completion is posted, not invoked, so the handler does not run inside the call that
  // started the teardown, as asio requires.
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type, LinkSocket& socket, Handler&& handler) {
  async_teardown_now(socket, std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type, TlsLayer& tls, Handler&& handler) {
  async_teardown_now(tls, std::forward<Handler>(handler));
}

// True when the peer has closed its side (or the socket failed); never waits.
bool peer_closed(LinkSocket& socket) {
  // A timeout of 0 makes poll return at once; POLLRDHUP reports that the peer shut down its
  // writing side.
  pollfd p{socket.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  // Nothing pending (0) or a poll failure (-1) both count as open; readable data alone, without a
  // hang-up flag, also counts as open.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// For messages, for example 2500 ms shows as 2.5 s.
double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

bool is_unreachable(const error_code& ec) {
  // These codes mean nymea could not be reached or dropped the connection; callers raise other
  // codes as RuntimeError.
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::timed_out ||
         ec == asio::error::connection_reset;
}

// ---- TLS ----

// OpenSSL's oldest queued error as text (the queue is emptied), or `fallback`.
std::string openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  // Clearing the rest of the queue keeps older entries out of the next message built from it.
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  // The text is cut to fit the 256-byte buffer and ends in a NUL.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Loads the CA file into `context`; ValueError naming the file and the reason.
void load_ca_file(ssl::context& context, const std::string& path) {
  // Opening the file first reports a missing or unreadable file with the system's reason instead
  // of OpenSSL's text.
  if (std::ifstream file(path); !file) {
    throw ValueError(fmt::format("Cannot read the CA file {}: {}", path, std::strerror(errno)));
  }
  // Emptying the queue first makes `openssl_error` describe this load and not an earlier failure.
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(context.native_handle(), path.c_str(), nullptr) != 1) {
    throw ValueError(fmt::format("Cannot load the CA file {}: {}", path, openssl_error("no certificate found")));
  }
}

// "AB:CD:...": the SHA-256 fingerprint of `certificate` as `openssl x509 -fingerprint
// -sha256` shows it.
std::string sha256_fingerprint(X509* certificate) {
  // EVP_MAX_MD_SIZE holds any digest; SHA-256 fills 32 bytes, shown as 64 hex digits with 31
  // colons.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "(no fingerprint)";
  std::string text;
  // Only bytes after the first get a leading colon: bytes 0xAB, 0x0C give "AB:0C".
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return text;
}

// What the certificate check against a pin saw during the last handshake.
struct PinCheck {
  std::string expected;  // normalized
  std::string seen;      // as shown; empty: no certificate came
  bool matched = false;
};

// Replaces OpenSSL's chain verification when a fingerprint is pinned: the leaf certificate
// must have that fingerprint; chain, name and validity period are not looked at. Returning
// 0 ends the handshake before it completes.
int verify_pin(X509_STORE_CTX* store, void* arg) {
  // `arg` is the address of `Impl::pin`, registered in `set_up_tls`; it stays valid because Impl
  // sits behind a unique_ptr and does not move.
  auto& pin = *static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The fingerprint is kept even on a mismatch, so `tls_failure` can show the user the one nymea
  // presented.
  pin.seen = leaf != nullptr ? sha256_fingerprint(leaf) : std::string();
  // `normalize_fingerprint` returns an optional, which equals the expected text only when it holds
  // a value equal to it.
  pin.matched = leaf != nullptr && normalize_fingerprint(pin.seen) == pin.expected;
  if (pin.matched) return 1;
  // The rejection code is recorded, so `SSL_get_verify_result` reports why the check failed.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Tells a literal IPv4 or IPv6 address from a name; the TLS handshake uses it to choose the
// certificate check and to skip the server name.
bool is_address(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Colons are dropped wherever they stand and hex digits are lowercased: "AB:cd:…" becomes "abcd…".
// Any other character, a space included, rejects the text.
std::optional<std::string> normalize_fingerprint(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // 64 hex digits are exactly the 32 bytes of a SHA-256 digest; a shorter digest such as SHA-1's
  // 40 digits is refused.
  if (hex.size() != 64) return std::nullopt;
  return hex;
}

void check_ca_file(const std::string& path) {
  // A throwaway context checks the file ahead of any link, raising the same ValueError that
  // `connect` would later raise.
  ssl::context context(ssl::context::tls_client);
  load_ca_file(context, path);
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  // Lowercasing makes "LocalHost" match and leaves address parsing unaffected.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  error_code ec;
  const auto address = asio::ip::make_address(lower, ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

// ---- the link ---------------------------------------------------------------------

struct JsonRpcLink::Impl {
  using PlainWebsocket = websocket::stream<LinkSocket>;
  using TlsWebsocket = websocket::stream<TlsLayer>;

  std::string host;
  int port;
  LinkOptions options;
  // With TLS settings: the client context (verification set up once) and, with a pin,
  // what its check saw.
  std::unique_ptr<ssl::context> tls_context;
  // Filled by `set_up_tls` with the expected fingerprint and reset before each handshake;
  // OpenSSL's callback writes into it.
  PinCheck pin;
  // One io_context serves resolve, connect, handshakes and exchanges; it makes progress only
  // inside `run`.
  asio::io_context ioc;
  // The open websocket, plain or over TLS; a null pointer while closed.
  std::variant<std::unique_ptr<PlainWebsocket>, std::unique_ptr<TlsWebsocket>> ws;
  // Reused for every read and cleared before each one, because beast appends to it.
  beast::flat_buffer buffer;
  // Counts up from 1 per exchange, so a request id is not mistaken for nymea's -1.
  std::int64_t next_id = 1;

  std::string endpoint() const { return fmt::format("{}:{}", host, port); }

  bool has_ws() const {
    // A default or reset variant holds a null plain-stream pointer, so a fresh or dropped link
    // counts as closed.
    return std::visit([](const auto& stream) { return stream != nullptr; }, ws);
  }
  // Calls `f` with the open websocket stream, whichever layer it runs on.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    // Dereferences the pointer, so callers check `has_ws` or `is_open` first.
    return std::visit([&](auto& stream) -> decltype(auto) { return f(*stream); }, ws);
  }
  LinkSocket* socket() {
    return std::visit([](auto& stream) { return stream ? &socket_of(stream->next_layer()) : nullptr; }, ws);
  }

  void set_up_tls() {
    const auto& tls = *options.tls;
    // Giving both a CA file and a fingerprint is refused as much as giving neither.
    if (tls.ca_file.has_value() == tls.fingerprint.has_value()) {
      throw ValueError("nymea over TLS needs exactly one way to verify its certificate: a CA file or a fingerprint");
    }
    tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* context = tls_context->native_handle();
    // Handshakes offering only TLS 1.0 or 1.1 then fail.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
      throw RuntimeError("Cannot restrict nymea's link to TLS 1.2 or later: " + openssl_error("no detail"));
    }
    // With verify_peer, a failed check aborts the handshake; with a pin, `verify_pin` below takes
    // the place of chain verification.
    tls_context->set_verify_mode(ssl::verify_peer);
    if (tls.ca_file) {
      load_ca_file(*tls_context, *tls.ca_file);
      // The CA path is complete here; the name or address check is set per connection in
      // `tls_handshake`.
      return;
    }
    auto expected = normalize_fingerprint(*tls.fingerprint);
    if (!expected) throw ValueError("The fingerprint of nymea's certificate must be 64 hex digits (SHA-256)");
    pin.expected = *expected;
    SSL_CTX_set_cert_verify_callback(context, verify_pin, &pin);
  }

  // Drives the io_context until the started operation set `done`. When the deadline
  // passes first, `cancel` aborts the operation and false is returned once its handler ran.
  // With an interrupt check, it is asked every 0.1 s; true aborts the operation, drops
  // the link and raises `Interrupted`.
  bool run(const bool& done, Clock::time_point deadline, const std::function<void()>& cancel) {
    // `restart` is needed because a run that ran out of work leaves the io_context stopped.
    ioc.restart();
    const bool checks = static_cast<bool>(options.interrupt_requested);
    bool interrupted = false;
    while (!done) {
      // Without an interrupt check, one wait lasts until the deadline; with one, it lasts at most
      // 100 ms.
      const auto until = checks ? std::min(deadline, Clock::now() + std::chrono::milliseconds(100)) : deadline;
      // A slice that ran nothing only ends the loop once the io_context has no work or the
      // deadline has passed; a 100 ms slice that simply expired goes round again.
      if (ioc.run_one_until(until) == 0 && (ioc.stopped() || Clock::now() >= deadline)) break;
      if (checks && !done && options.interrupt_requested()) {
        interrupted = true;
        break;
      }
    }
    if (done) return true;
    // After `cancel`, the aborted operation's handler still has to run, because it writes to the
    // caller's locals by reference and must finish before the caller's frame unwinds.
    cancel();
    ioc.restart();
    while (!done) {
      // Zero handlers run means nothing is left to complete, so the wait stops.
      if (ioc.run_one() == 0) break;
    }
    if (interrupted) {
      // The link is dropped before throwing, so the next use has to reconnect.
      drop();
      throw Interrupted{};
    }
    return false;
  }

  // The TLS handshake and the certificate check, before anything else is written.
  void tls_handshake(TlsLayer& tls, Clock::time_point deadline) {
    SSL* session = tls.native_handle();
    const bool address = is_address(host);
    // Server name indication, for a listener that serves several names; never for an address.
    if (!address && SSL_set_tlsext_host_name(session, host.c_str()) != 1) {
      throw RuntimeError(fmt::format("Cannot set the TLS server name {}: {}", host, openssl_error("no detail")));
    }
    if (options.tls->ca_file) {
      // With a CA file the certificate must also match the host, as an IP address or as a DNS
      // name; with a pin, only the fingerprint counts.
      const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str())
                              : SSL_set1_host(session, host.c_str());
      if (set != 1) {
        throw RuntimeError(fmt::format("Cannot check nymea's certificate for {}: {}", host, openssl_error("no detail")));
      }
    }
    // Resetting clears the previous handshake's result, so `tls_failure` reports only this
    // attempt.
    pin.seen.clear();
    pin.matched = false;
    error_code ec;
    bool done = false;
    tls.async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    // Closing the socket is how the handshake is aborted at the deadline.
    if (!run(done, deadline, [&] { close_now(tls.next_layer()); })) {
      throw TlsHandshakeError(fmt::format("nymea at {} did not complete the TLS handshake within {} s", endpoint(),
                                          seconds(options.timeout)));
    }
    if (ec) throw TlsHandshakeError(tls_failure(session, ec));
    // The handshake passed the check; make sure once more that a certificate came and
    // was the trusted one before the websocket request goes out.
    X509* certificate = SSL_get0_peer_certificate(session);
    // With a CA file the verify result must be OK; with a pin, the fingerprint is recomputed from
    // the certificate that came and compared again.
    const bool trusted = certificate != nullptr && SSL_get_verify_result(session) == X509_V_OK &&
                         (!options.tls->fingerprint || normalize_fingerprint(sha256_fingerprint(certificate)) == pin.expected);
    if (!trusted) {
      throw TlsHandshakeError(fmt::format("nymea at {} completed the TLS handshake without a trusted certificate",
                                          endpoint()));
    }
  }

  // What made the TLS handshake fail, for the user: the certificate check first.
  std::string tls_failure(SSL* session, const error_code& ec) const {
    const auto where = endpoint();
    // A non-empty `pin.seen` means a certificate arrived and was compared, so a mismatch is the
    // clearest reason to give.
    if (options.tls->fingerprint && !pin.seen.empty() && !pin.matched) {
      return fmt::format(
          "nymea's certificate at {} does not match the configured fingerprint; its SHA-256 fingerprint is {}", where,
          pin.seen);
    }
    const long result = SSL_get_verify_result(session);
    if (options.tls->ca_file && result != X509_V_OK) {
      // Several OpenSSL codes map to one message each, so the user sees name mismatch, unknown
      // issuer or an expired or not-yet-valid certificate.
      switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return fmt::format("nymea's certificate at {} is not issued for {} (name mismatch)", where, host);
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          return fmt::format("nymea's certificate at {} is not issued by a certificate authority of {} (unknown issuer)",
                             where, *options.tls->ca_file);
        case X509_V_ERR_CERT_HAS_EXPIRED: return fmt::format("nymea's certificate at {} has expired", where);
        case X509_V_ERR_CERT_NOT_YET_VALID: return fmt::format("nymea's certificate at {} is not valid yet", where);
        default:
          return fmt::format("nymea's certificate at {} was refused: {}", where, X509_verify_cert_error_string(result));
      }
    }
    // When no certificate check failed, the peer most likely did not speak TLS at all.
    return fmt::format("nymea at {} did not complete the TLS handshake: {} (is it a TLS listener?)", where,
                       ec.message());
  }

  // The websocket handshake on a connected (and, with TLS, verified) stream.
  template <class Layer>
  void websocket_handshake(websocket::stream<Layer>& stream, Clock::time_point deadline) {
    // Each handshake request carries the user agent "sorvex".
    stream.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "sorvex"); }));
    // A larger reply fails with message_too_big, which `exchange` reports with this limit.
    stream.read_message_max(options.max_message_bytes);
    // Turning off automatic fragmentation sends each request as a single frame.
    stream.auto_fragment(false);
    error_code ec;
    bool done = false;
    stream.async_handshake(endpoint(), "/", [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!run(done, deadline, [&] { close_now(socket_of(stream.next_layer())); })) {
      throw NymeaLinkError(fmt::format("nymea at {} did not answer the websocket handshake within {} s", endpoint(),
                                       seconds(options.timeout)));
    }
    if (ec) {
      auto text = fmt::format("nymea at {} did not accept the websocket handshake: {}", endpoint(), ec.message());
      // A TLS listener answers a plain request by closing the connection, or with a TLS
      // alert, which is no HTTP.
      const bool no_http = ec == asio::error::eof ||
                           ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category();
      if (!tls_context && no_http) text += " (if nymea listens with TLS there, sorvexd needs --nymea-tls)";
      // Unreachable or closed peers raise NymeaLinkError; any other rejection raises RuntimeError.
      if (is_unreachable(ec) || ec == asio::error::eof) throw NymeaLinkError(text);
      throw RuntimeError(text);
    }
    // JSON-RPC messages go out as text frames.
    stream.text(true);
  }

  void close_socket() noexcept {
    if (LinkSocket* s = socket()) close_now(*s);
  }

  void drop() noexcept {
    close_socket();
    // Resetting the variant destroys the stream and leaves the null pointer that `has_ws` checks.
    ws = {};
    buffer.clear();
    // `shrink_to_fit` returns memory that a large earlier reply may have grown.
    buffer.shrink_to_fit();
  }
};

JsonRpcLink::JsonRpcLink(std::string host, int port, LinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->options = std::move(options);
  // TLS settings are checked when the link is built, so a bad CA file or fingerprint fails before
  // any connection attempt.
  if (impl_->options.tls) impl_->set_up_tls();
}

// `close` is noexcept, so destruction cannot throw.
JsonRpcLink::~JsonRpcLink() { close(); }

std::string JsonRpcLink::endpoint() const { return impl_->endpoint(); }

bool JsonRpcLink::is_open() const {
  // Reflects only the stream's own state; `alive` also asks the socket whether nymea hung up.
  return impl_->has_ws() && impl_->with_ws([](auto& stream) { return stream.is_open(); });
}

bool JsonRpcLink::tls() const { return impl_->tls_context != nullptr; }

bool JsonRpcLink::alive() {
  if (!is_open()) return false;
  // `socket()` is not null here because `is_open` returned true.
  if (!peer_closed(*impl_->socket())) return true;
  impl_->drop();
  return false;
}

void JsonRpcLink::close() noexcept { impl_->drop(); }

void JsonRpcLink::connect() {
  auto& d = *impl_;
  // Dropping first means a failed connect leaves the link closed, not the old stream.
  d.drop();
  // One deadline covers resolving, connecting and both handshakes: with a 5 s timeout, all four
  // steps together get 5 s.
  const auto deadline = Clock::now() + d.options.timeout;

  tcp::resolver resolver(d.ioc);
  tcp::resolver::results_type endpoints;
  error_code ec;
  bool done = false;
  resolver.async_resolve(d.host, std::to_string(d.port), [&](error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (!d.run(done, deadline, [&] { resolver.cancel(); })) {
    throw RuntimeError(fmt::format("Looking up the nymea host {} took longer than {} s", d.host,
                                   seconds(d.options.timeout)));
  }
  if (ec) throw RuntimeError(fmt::format("Cannot look up the nymea host {}: {}", d.host, ec.message()));

  // The socket stays local until both handshakes succeed; if either throws, the unique_ptr stream
  // and the socket close with it.
  LinkSocket socket(d.ioc);
  done = false;
  asio::async_connect(socket, endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!d.run(done, deadline, [&] { close_now(socket); })) {
    throw ConnectionRefused(fmt::format("Connection to nymea at {} timed out after {} s", d.endpoint(),
                                        seconds(d.options.timeout)));
  }
  if (ec) {
    auto text = fmt::format("Connection to nymea at {} failed: {}", d.endpoint(), ec.message());
    if (is_unreachable(ec)) throw ConnectionRefused(text);
    throw RuntimeError(text);
  }
  error_code ignored;
  // No delay sends each short request at once; a failure to set it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  if (d.tls_context) {
    // The stream refers to the context, which Impl owns for the link's lifetime.
    auto stream = std::make_unique<Impl::TlsWebsocket>(std::move(socket), *d.tls_context);
    d.tls_handshake(stream->next_layer(), deadline);
    d.websocket_handshake(*stream, deadline);
    // `ws` is set only after both handshakes, so `is_open` stays false when either fails.
    d.ws = std::move(stream);
  } else {
    auto stream = std::make_unique<Impl::PlainWebsocket>(std::move(socket));
    d.websocket_handshake(*stream, deadline);
    d.ws = std::move(stream);
  }
}

Json JsonRpcLink::call(const std::string& method, const Json& params, const std::string& token) {
  try {
    // Exceptions of type Error pass unchanged, and the link stays as `exchange` left it.
    return exchange(method, params, token);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // A library failure in the middle of an exchange: the connection's state is unknown.
    impl_->drop();
    throw RuntimeError(fmt::format("The call of {} to nymea at {} failed: {}", method, endpoint(), e.what()));
  }
}

Json JsonRpcLink::exchange(const std::string& method, const Json& params, const std::string& token) {
  auto& d = *impl_;
  // Both checks raise RequestNotSent, so the caller knows nothing reached nymea.
  if (!is_open()) {
    throw RequestNotSent(fmt::format("Cannot send {}: not connected to nymea at {}", method, d.endpoint()));
  }
  if (!alive()) {
    throw RequestNotSent(
        fmt::format("nymea at {} closed the connection before {} was sent", d.endpoint(), method));
  }
  // The deadline covers the write and every read, skipped notifications and late replies included.
  const auto deadline = Clock::now() + d.options.timeout;
  // The id is used up even when the send fails, so ids are not reused within a link.
  const std::int64_t id = d.next_id++;

  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  // A null `params` leaves the key out of the request.
  if (!params.is_null()) request["params"] = params;
  request["token"] = token;
  std::string text;
  try {
    // `dump` throws on text that is not valid UTF-8; each request ends with a newline.
    text = request.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    throw ValueError(fmt::format("Cannot send {}: its params hold text that is not valid UTF-8", method));
  }

  auto timeout_error = [&] {
    // A timed-out exchange leaves the stream in an unknown state, so the link is dropped.
    d.drop();
    return NymeaLinkError(fmt::format("No reply from nymea to {} within {} s", method, seconds(d.options.timeout)));
  };

  error_code ec;
  std::size_t written = 0;
  bool done = false;
  d.with_ws([&](auto& stream) {
    stream.async_write(asio::buffer(text), [&](error_code e, std::size_t n) {
      ec = e;
      written = n;
      done = true;
    });
  });
  if (!d.run(done, deadline, [&] { d.close_socket(); })) throw timeout_error();
  if (ec) {
    d.drop();
    auto message = fmt::format("Sending {} to nymea at {} failed: {}", method, d.endpoint(), ec.message());
    // Zero bytes written means nymea got nothing; a partial write leaves it unknown whether nymea
    // saw the request.
    if (written == 0) throw RequestNotSent(message);
    throw NymeaLinkError(message);
  }
  // Counts only requests fully handed to the stream.
  ++requests_sent_;

  for (;;) {
    d.buffer.clear();
    done = false;
    d.with_ws([&](auto& stream) {
      stream.async_read(d.buffer, [&](error_code e, std::size_t) {
        ec = e;
        done = true;
      });
    });
    if (!d.run(done, deadline, [&] { d.close_socket(); })) throw timeout_error();
    if (ec == websocket::error::message_too_big) {
      d.drop();
      throw RuntimeError(fmt::format("Reply from nymea to {} exceeds the limit of {} bytes", method,
                                     d.options.max_message_bytes));
    }
    if (ec) {
      d.drop();
      throw NymeaLinkError(fmt::format("Connection to nymea at {} lost while waiting for the reply to {}: {}",
                                       d.endpoint(), method, ec.message()));
    }

    Json reply;
    try {
      const auto data = d.buffer.cdata();
      // A reply that fails to parse becomes a RuntimeError, and the link stays open.
      reply = parse_bounded(std::string_view(static_cast<const char*>(data.data()), data.size()), kNymeaReplyLimits);
    } catch (const ValueError& e) {
      throw RuntimeError(fmt::format("Malformed reply from nymea to {}: {}", method, e.what()));
    }
    if (!reply.is_object()) throw RuntimeError(fmt::format("Malformed reply from nymea to {}: not a JSON object", method));
    // Notifications are skipped and the read goes on under the same deadline.
    if (reply.contains("notification")) continue;

    auto id_it = reply.find("id");
    if (id_it == reply.end() || !id_it->is_number_integer()) {
      throw RuntimeError(fmt::format("Malformed reply from nymea to {}: no integer \"id\"", method));
    }
    auto status_it = reply.find("status");
    const bool status_is_text = status_it != reply.end() && status_it->is_string();
    const auto reply_id = id_it->get<std::int64_t>();
    // nymea answers a request it could not parse with id -1.
    const bool unparsed = reply_id == -1 && status_is_text && status_it->get<std::string>() == "error";
    // Sent id 7: a late reply with id 6 is skipped, while an "error" reply with id -1 is taken as
    // this call's answer.
    if (reply_id != id && !unparsed) continue;  // a late reply to an earlier request
    // `status` is only demanded after the id matched, so a late reply without one is skipped.
    if (!status_is_text) throw RuntimeError(fmt::format("Malformed reply from nymea to {}: no \"status\"", method));

    const auto status = status_it->get<std::string>();
    // nymea's texts go into log lines: cut to a few kB.
    auto error_text = [&] {
      auto it = reply.find("error");
      return it != reply.end() && it->is_string() ? excerpt(it->get_ref<const std::string&>())
                                                   : std::string("(no error text)");
    };
    if (status == "success") {
      auto params_it = reply.find("params");
      // A missing or null `params` returns an empty object.
      if (params_it == reply.end() || params_it->is_null()) return Json::object();
      if (!params_it->is_object()) {
        throw RuntimeError(fmt::format("Malformed reply from nymea to {}: \"params\" is not an object", method));
      }
      return std::move(*params_it);
    }
    // An "error" answer leaves the link open for further calls.
    if (status == "error") throw RuntimeError(fmt::format("nymea answered {} with an error: {}", method, error_text()));
    if (status == "unauthorized") {
      d.drop();  // nymea closes the connection after an unauthorized call
      throw RuntimeError(fmt::format("nymea refused {} as unauthorized: {}", method, error_text()));
    }
    // The status is cut before logging, as the error texts are.
    throw RuntimeError(fmt::format("Malformed reply from nymea to {}: unknown status \"{}\"", method, excerpt(status)));
  }
}

}  // namespace sorvex::nymea_plugin_interface::detail
