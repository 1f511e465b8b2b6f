/*
 * Runs a loopback websocket server on its own thread that serves one connection at a time,
 * answering JSONRPC.Hello itself and every other request through the responder. The constructor
 * binds to a free port and starts `run`, which accepts a connection, does the TLS handshake when a
 * context is given, and hands the stream to `serve`. `serve` reads requests, records their methods
 * under `mutex_`, and writes the answer's frames and raw bytes, then closes or holds the
 * connection. The destructor and `close_connection` end blocking calls by shutting down the native
 * descriptors kept in `acceptor_fd_` and `connection_fd_`.
 */
#include "support/crafted_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

namespace sorvex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct CraftedServer::Io {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which the constructor reads back into `port_`.
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<asio::ssl::context> tls;
};

CraftedServer::CraftedServer(Responder responder, std::shared_ptr<boost::asio::ssl::context> tls)
    : responder_(std::move(responder)), io_(std::make_unique<Io>()) {
  io_->tls = std::move(tls);
  port_ = io_->acceptor.local_endpoint().port();
  acceptor_fd_ = io_->acceptor.native_handle();
  // The thread is started last, once `port_` and `acceptor_fd_` are set.
  thread_ = std::thread([this] { run(); });
}

CraftedServer::~CraftedServer() {
  stopping_ = true;
  // Wakes the blocking accept and read of the server's thread.
  ::shutdown(acceptor_fd_, SHUT_RDWR);
  close_connection();
  thread_.join();
}

void CraftedServer::close_connection() {
  std::lock_guard lock(mutex_);
  // Shutdown without close leaves the descriptor to the serving thread's socket; its blocking read
  // fails, which ends `serve`.
  if (connection_fd_ >= 0) ::shutdown(connection_fd_, SHUT_RDWR);
}

std::vector<std::string> CraftedServer::methods() const {
  std::lock_guard lock(mutex_);
  return methods_;
}

std::string CraftedServer::reply(std::int64_t id, const Json& params) {
  Json r = Json::object();
  r["id"] = id;
  r["status"] = "success";
  r["params"] = params;
  return r.dump() + "\n";
}

std::string CraftedServer::error_reply(std::int64_t id, const std::string& text) {
  Json r = Json::object();
  r["id"] = id;
  r["status"] = "error";
  r["error"] = text;
  return r.dump() + "\n";
}

void CraftedServer::run() {
  while (!stopping_) {
    tcp::socket socket(io_->ioc);
    error_code ec;
    io_->acceptor.accept(socket, ec);
    // After the destructor's shutdown, accept fails and the thread returns.
    if (ec || stopping_) return;
    ++connections_;
    // Answers go out at once, even when they take several writes.
    socket.set_option(tcp::no_delay(true), ec);
    if (io_->tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *io_->tls);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      // After a failed handshake the connection is dropped and the next one is accepted.
      if (!ec) serve(ws);
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      serve(ws);
    }
  }
}

template <class Websocket>
void CraftedServer::serve(Websocket& ws) {
  auto& socket = beast::get_lowest_layer(ws);
  error_code ec;
  ws.accept(ec);
  if (!ec) {
    {
      std::lock_guard lock(mutex_);
      // The descriptor is published only after the websocket accept, so `close_connection` acts
      // only on an established connection.
      connection_fd_ = socket.native_handle();
    }
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) break;
      auto request = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // Requests that are not objects with an integer id get no answer and are not recorded.
      if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) continue;
      const auto id = request["id"].get<std::int64_t>();
      const auto method = request.value("method", std::string());
      {
        std::lock_guard lock(mutex_);
        methods_.push_back(method);
      }
      Answer answer;
      if (method == "JSONRPC.Hello") {
        answer.frames.push_back(reply(id, Json{{"server", "nymea"},
                                               {"name", "crafted"},
                                               {"version", "1.15.2"},
                                               {"protocol version", "9.0"},
                                               {"authenticationRequired", false}}));
      } else {
        answer = responder_(request);
      }
      ws.text(true);
      for (const auto& frame : answer.frames) {
        ws.write(asio::buffer(frame), ec);
        if (ec) break;
      }
      // Raw bytes bypass websocket framing, so they can form malformed or oversized frame headers.
      if (!ec && !answer.raw.empty()) asio::write(ws.next_layer(), asio::buffer(answer.raw), ec);
      if (!ec && answer.hold) {
        // Whatever comes is read past, unanswered, until the client closes.
        char scratch[4096];
        while (!ec) socket.read_some(asio::buffer(scratch), ec);
      }
      if (ec || answer.close || answer.hold) break;
    }
    std::lock_guard lock(mutex_);
    connection_fd_ = -1;
  }
  error_code ignored;
  // Runs on every path, including a failed websocket accept.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace sorvex::testing
