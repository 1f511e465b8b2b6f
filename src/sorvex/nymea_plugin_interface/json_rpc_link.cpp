#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include "sorvex/errors.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <functional>

namespace sorvex::nymea_plugin_interface::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

bool is_unreachable(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::timed_out ||
         ec == asio::error::connection_reset;
}

}  // namespace

struct JsonRpcLink::Impl {
  std::string host;
  int port;
  LinkOptions options;
  asio::io_context ioc;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
  std::int64_t next_id = 1;

  std::string endpoint() const { return fmt::format("{}:{}", host, port); }

  // Drives the io_context until the started operation set `done`. When the deadline
  // passes first, `cancel` aborts the operation and false is returned once its handler ran.
  bool run(const bool& done, Clock::time_point deadline, const std::function<void()>& cancel) {
    ioc.restart();
    while (!done) {
      if (ioc.run_one_until(deadline) == 0) break;
    }
    if (done) return true;
    cancel();
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
    return false;
  }

  void close_socket() noexcept {
    if (!ws) return;
    error_code ignored;
    ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws->next_layer().close(ignored);
  }

  void drop() noexcept {
    close_socket();
    ws.reset();
    buffer.clear();
  }
};

JsonRpcLink::JsonRpcLink(std::string host, int port, LinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->options = options;
}

JsonRpcLink::~JsonRpcLink() { close(); }

std::string JsonRpcLink::endpoint() const { return impl_->endpoint(); }

bool JsonRpcLink::is_open() const { return impl_->ws && impl_->ws->is_open(); }

void JsonRpcLink::close() noexcept { impl_->drop(); }

void JsonRpcLink::connect() {
  auto& d = *impl_;
  d.drop();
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

  auto ws = std::make_unique<websocket::stream<tcp::socket>>(d.ioc);
  done = false;
  asio::async_connect(ws->next_layer(), endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!d.run(done, deadline, [&] {
        error_code ignored;
        ws->next_layer().close(ignored);
      })) {
    throw ConnectionRefused(fmt::format("Connection to nymea at {} timed out after {} s", d.endpoint(),
                                        seconds(d.options.timeout)));
  }
  if (ec) {
    auto text = fmt::format("Connection to nymea at {} failed: {}", d.endpoint(), ec.message());
    if (is_unreachable(ec)) throw ConnectionRefused(text);
    throw RuntimeError(text);
  }
  error_code ignored;
  ws->next_layer().set_option(tcp::no_delay(true), ignored);

  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "sorvex"); }));
  ws->read_message_max(d.options.max_message_bytes);
  ws->auto_fragment(false);
  done = false;
  ws->async_handshake(d.endpoint(), "/", [&](error_code e) {
    ec = e;
    done = true;
  });
  if (!d.run(done, deadline, [&] {
        error_code ignored2;
        ws->next_layer().close(ignored2);
      })) {
    throw RuntimeError(
        fmt::format("nymea at {} did not answer the websocket handshake within {} s", d.endpoint(),
                    seconds(d.options.timeout)));
  }
  if (ec) {
    throw RuntimeError(
        fmt::format("nymea at {} did not accept the websocket handshake: {}", d.endpoint(), ec.message()));
  }
  ws->text(true);
  d.ws = std::move(ws);
}

Json JsonRpcLink::call(const std::string& method, const Json& params, const std::string& token) {
  auto& d = *impl_;
  if (!is_open()) throw RuntimeError(fmt::format("Cannot send {}: not connected to nymea at {}", method, d.endpoint()));
  const auto deadline = Clock::now() + d.options.timeout;
  const std::int64_t id = d.next_id++;

  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  if (!params.is_null()) request["params"] = params;
  request["token"] = token;
  std::string text;
  try {
    text = request.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    throw ValueError(fmt::format("Cannot send {}: its params hold text that is not valid UTF-8", method));
  }

  auto timeout_error = [&] {
    d.drop();
    return RuntimeError(
        fmt::format("No reply from nymea to {} within {} s", method, seconds(d.options.timeout)));
  };

  error_code ec;
  bool done = false;
  d.ws->async_write(asio::buffer(text), [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!d.run(done, deadline, [&] { d.close_socket(); })) throw timeout_error();
  if (ec) {
    d.drop();
    throw RuntimeError(fmt::format("Sending {} to nymea at {} failed: {}", method, d.endpoint(), ec.message()));
  }
  ++requests_sent_;

  for (;;) {
    d.buffer.clear();
    done = false;
    d.ws->async_read(d.buffer, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!d.run(done, deadline, [&] { d.close_socket(); })) throw timeout_error();
    if (ec == websocket::error::message_too_big) {
      d.drop();
      throw RuntimeError(fmt::format("Reply from nymea to {} exceeds the limit of {} bytes", method,
                                     d.options.max_message_bytes));
    }
    if (ec) {
      d.drop();
      throw RuntimeError(fmt::format("Connection to nymea at {} lost while waiting for the reply to {}: {}",
                                     d.endpoint(), method, ec.message()));
    }

    Json reply;
    try {
      reply = Json::parse(beast::buffers_to_string(d.buffer.data()));
    } catch (const nlohmann::json::parse_error& e) {
      // The parser's own text quotes the reply (which may hold a token): give the position only.
      throw RuntimeError(
          fmt::format("Malformed reply from nymea to {}: not valid JSON (error at byte {})", method, e.byte));
    }
    if (!reply.is_object()) throw RuntimeError(fmt::format("Malformed reply from nymea to {}: not a JSON object", method));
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
    if (reply_id != id && !unparsed) continue;  // a late reply to an earlier request
    if (!status_is_text) throw RuntimeError(fmt::format("Malformed reply from nymea to {}: no \"status\"", method));

    const auto status = status_it->get<std::string>();
    auto error_text = [&] {
      auto it = reply.find("error");
      return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string("(no error text)");
    };
    if (status == "success") {
      auto params_it = reply.find("params");
      if (params_it == reply.end() || params_it->is_null()) return Json::object();
      if (!params_it->is_object()) {
        throw RuntimeError(fmt::format("Malformed reply from nymea to {}: \"params\" is not an object", method));
      }
      return std::move(*params_it);
    }
    if (status == "error") throw RuntimeError(fmt::format("nymea answered {} with an error: {}", method, error_text()));
    if (status == "unauthorized") {
      d.drop();  // nymea closes the connection after an unauthorized call
      throw RuntimeError(fmt::format("nymea refused {} as unauthorized: {}", method, error_text()));
    }
    throw RuntimeError(fmt::format("Malformed reply from nymea to {}: unknown status \"{}\"", method, status));
  }
}

}  // namespace sorvex::nymea_plugin_interface::detail
