#pragma once
// The seam to the cloud over HTTPS: one request in, one reply (status and body) out.
//
// `HttpsClient` is the interface the optimizer client and the PV forecast code talk to;
// `CurlHttpsClient` is the real one, on libcurl; tests use a recording fake.
//
// The real client only speaks https: certificate and host-name verification are always
// on (the CA file is a setting), redirects are not followed, and credentials travel only
// as HTTP basic authentication through libcurl's own options, never in a URL. Without
// credentials no Authorization header is sent. A POST body goes out unchanged, with no
// content type and no "Expect: 100-continue".
//
// No request can hold its caller for long: each one ends at its overall deadline however
// slowly the server sends, and reading stops once the answer passes the size limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "sorvex/bounded_json.h"
#include "sorvex/errors.h"

namespace sorvex::optimizer {

// A request that could not be carried out: a refused URL, no connection, a failed TLS
// handshake or certificate check, a time-out, a connection dropped mid-reply. The text
// names the method, the URL and the cause; it never holds a password.
class HttpsError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The request did not end in time: no byte for the per-wait time-out, or the overall
// deadline passed while the server was still sending.
class HttpsTimeout : public HttpsError {
 public:
  using HttpsError::HttpsError;
};

// The answer grew past the client's size limit; reading stopped there.
class AnswerTooLarge : public HttpsError {
 public:
  using HttpsError::HttpsError;
};

// The server answered with a redirect (3xx), which is not followed.
class RedirectNotFollowed : public HttpsError {
 public:
  using HttpsError::HttpsError;
};

// A reply whose status lies in 400..599 (raised by `HttpsResponse::raise_for_status`).
class HttpStatusError : public HttpsError {
 public:
  HttpStatusError(long status, const std::string& message) : HttpsError(message), status(status) {}
  long status;
};

// HTTP basic authentication. Has no text form on purpose: the password must not reach a
// log line or an error text.
struct BasicCredentials {
  std::string user;
  std::string password;
};

enum class HttpMethod { GET, POST };

struct HttpsRequest {
  HttpMethod method = HttpMethod::GET;
  std::string url;                               // must start with "https://"
  std::string body;                              // POST only, sent byte for byte
  std::optional<BasicCredentials> credentials;   // none: no Authorization header
  // Replaces the client's limits for this request: at most this long to connect, and at
  // most this long without a byte moving. None: the client's settings.
  std::optional<std::chrono::milliseconds> timeout;
  // The whole request ends by then from its start; the client's own overall deadline
  // still applies when it is shorter. None: the client's.
  std::optional<std::chrono::milliseconds> deadline;
};

struct HttpsResponse {
  long status = 0;     // HTTP status code
  std::string reason;  // reason phrase of the status line ("Unauthorized"), may be empty
  std::string body;    // the reply body as received
  std::string url;     // the requested URL, for error texts

  // HttpStatusError for a status in 400..599, with a text such as
  // "500 Server Error: Internal Server Error for url: https://host/path"; nothing otherwise.
  void raise_for_status() const;

  // The body read as JSON within the limits of a service's answer (kServiceAnswerLimits).
  // ValueError "The answer of <url> cannot be used: <reason>" for a body that is not
  // JSON or beyond a limit; the text never quotes the body.
  Json json() const;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;

  // Carries out the request and returns the reply of any status. Raises HttpsError when
  // no reply arrives; `Interrupted` when the client's interrupt check asks to stop.
  virtual HttpsResponse send(const HttpsRequest& request) = 0;

  HttpsResponse get(const std::string& url, std::optional<BasicCredentials> credentials = std::nullopt) {
    return send({HttpMethod::GET, url, {}, std::move(credentials), std::nullopt, std::nullopt});
  }
  HttpsResponse post(const std::string& url, std::string body,
                     std::optional<BasicCredentials> credentials = std::nullopt) {
    return send({HttpMethod::POST, url, std::move(body), std::move(credentials), std::nullopt, std::nullopt});
  }
};

struct HttpsSettings {
  // PEM file of the certificate authorities to trust; none: the system's default store.
  std::optional<std::string> ca_file;
  // Longest time to set up the connection, TLS handshake included.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // The longest wait: a request during which nothing moves (no byte sent or received)
  // for this long ends as a time-out, the set-up of the connection included.
  std::chrono::seconds low_speed_time{20};
  // No request lasts longer than this from its start, however slowly the server sends:
  // twice the per-wait time-out.
  std::chrono::milliseconds deadline{std::chrono::seconds(40)};
  // Reading stops once the answer's body passes this many bytes (16 MiB).
  std::size_t max_answer_bytes = std::size_t{16} * 1024 * 1024;
  // Asked several times a second during a transfer; true stops it and `send` raises
  // `Interrupted`. None: never interrupted.
  std::function<bool()> interrupt_requested;
};

// The libcurl client. One request at a time per object; separate objects may run on
// separate threads.
class CurlHttpsClient : public HttpsClient {
 public:
  explicit CurlHttpsClient(HttpsSettings settings = {});

  // HttpsError for a URL that is not https or that carries user information, and for
  // every transport failure; of its kinds HttpsTimeout when the per-wait time-out or the
  // deadline ran out, AnswerTooLarge past `max_answer_bytes`, RedirectNotFollowed for a
  // 3xx reply (the text names the status and the target, without user information);
  // `Interrupted` as above.
  HttpsResponse send(const HttpsRequest& request) override;

 private:
  HttpsSettings settings_;
};

}  // namespace sorvex::optimizer
