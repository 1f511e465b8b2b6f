#pragma once
// A local stand-in for the cloud optimizer service, for tests and demos.
//
// An HTTPS server (certificate from a TestCa) on 127.0.0.1, on a port the system picks,
// serving the optimizer's five POST paths under a base path. It checks HTTP basic
// authentication when credentials are set (401 otherwise), records every request it gets
// (method, path, headers, body) and answers each path in a way the test chooses: a reply
// computed from the request (the default), a status, a body that is not JSON, `null`, a
// canned body, an answer held until released, or a connection dropped mid-reply; and the
// ways a service misbehaves on the wire: an answer that trickles in a byte at a time, a
// service that accepts and never answers, and an answer far too large to keep.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace sorvex::optimizer_standin {

// The served paths, relative to the base path.
inline constexpr std::string_view kSgPvOptimized = "api/hems-pv/v1/sg-pv-optimized/";
inline constexpr std::string_view kExpectedPvPeak = "api/forecast/v1/pv/expected-peak";
inline constexpr std::string_view kFloorHeating = "api/forecast/v1/heating/floor-heating";
inline constexpr std::string_view kStandardElectricLoadProfile = "api/forecast/v1/electric/standard-load-profile";
inline constexpr std::string_view kLegacyPvOptimized = "api/hems-pv/v1/pv-optimized/";
inline constexpr std::array<std::string_view, 5> kPaths = {kSgPvOptimized, kExpectedPvPeak, kFloorHeating,
                                                           kStandardElectricLoadProfile, kLegacyPvOptimized};

struct RecordedRequest {
  std::string method;
  std::string path;  // as requested, base path included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// How the stand-in answers one path.
struct Reply {
  enum class Kind { FromRequest, Status, NonJson, Null, Canned, Held, Dropped, Trickle, Silent, Huge, Redirect };
  Kind kind = Kind::FromRequest;
  int status = 200;
  std::string body;
  std::size_t size = 0;                       // Trickle, Huge: bytes of the body
  std::chrono::milliseconds interval{0};      // Trickle: pause before each byte

  // The service's own answer, computed from the request body (the default).
  static Reply from_request() { return {Kind::FromRequest, 200, {}, 0, {}}; }
  // That status with a short JSON error body.
  static Reply with_status(int status) { return {Kind::Status, status, {}, 0, {}}; }
  // 200 with a body that is not JSON.
  static Reply non_json() { return {Kind::NonJson, 200, "<html>Service temporarily unavailable</html>", 0, {}}; }
  // 200 with the JSON body `null`.
  static Reply null() { return {Kind::Null, 200, "null", 0, {}}; }
  // 200 with exactly this body.
  static Reply canned(std::string body) { return {Kind::Canned, 200, std::move(body), 0, {}}; }
  // Nothing is sent until `release_held()`; then the answer from the request.
  static Reply held() { return {Kind::Held, 200, {}, 0, {}}; }
  // The status line and headers of a 64-byte reply, then the connection closes.
  static Reply dropped() { return {Kind::Dropped, 200, {}, 0, {}}; }
  // 200 and a JSON body of `size` bytes that comes one byte per `interval`.
  static Reply trickle(std::chrono::milliseconds interval = std::chrono::milliseconds(500), std::size_t size = 4096) {
    return {Kind::Trickle, 200, {}, size, interval};
  }
  // The request is read and never answered (until the stand-in stops or
  // `release_held()`; then the connection closes without an answer).
  static Reply silent() { return {Kind::Silent, 200, {}, 0, {}}; }
  // 200 and a JSON body of `size` bytes (50 MB by default), made while it is sent.
  static Reply huge(std::size_t size = 50'000'000) { return {Kind::Huge, 200, {}, size, {}}; }
  // 302 Found to `location`, with a short HTML body.
  static Reply redirect(std::string location) { return {Kind::Redirect, 302, std::move(location), 0, {}}; }
  // The reply named on the command line: "trickle", "silent", "huge"; none for another.
  static std::optional<Reply> named(std::string_view name);
};

struct Options {
  std::string base_path = "/";  // the paths are served below it; starts and ends with "/"
  // Required basic-auth credentials (user, password); none: any request is let in.
  std::optional<std::pair<std::string, std::string>> credentials;
};

class OptimizerStandin {
 public:
  // Starts serving at once on 127.0.0.1 with `ca`'s server certificate; `ca` must outlive
  // the stand-in. std::runtime_error when no port can be bound.
  explicit OptimizerStandin(const test_ca::TestCa& ca, Options options = {});
  // Lets held answers go and stops the server.
  ~OptimizerStandin();
  OptimizerStandin(const OptimizerStandin&) = delete;
  OptimizerStandin& operator=(const OptimizerStandin&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><base path>", the base URL for the client.
  std::string base_url(std::string_view host = "localhost") const;

  // How to answer `path` (one of kPaths) from now on.
  void set_reply(std::string_view path, Reply reply);
  // Every held request is answered now (from its request); later ones are held again.
  void release_held();
  // Number of requests waiting in a held answer.
  std::size_t held_count() const;
  // Blocks until `count` requests are held or `timeout_ms` has passed; true when reached.
  bool wait_for_held(std::size_t count, int timeout_ms) const;

  // Every request so far, in the order they arrived.
  std::vector<RecordedRequest> requests() const;
  // Bytes of trickling and huge answers sent so far.
  std::size_t streamed_bytes() const { return streamed_bytes_; }

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void wait_for_release(std::unique_lock<std::mutex>& lock);
  // Waits `interval` or until the stand-in stops; false when it stops.
  bool pause(std::chrono::milliseconds interval);

  Options options_;
  std::string expected_authorization_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> listen_ended_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Reply, std::less<>> replies_;
  std::vector<RecordedRequest> requests_;
  std::size_t held_ = 0;
  std::size_t release_generation_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> streamed_bytes_ = 0;
};

// The service's answer to a request body on one of kPaths, as the stand-in computes it:
// (status, body). 422 with a "detail" text for a body it cannot read.
std::pair<int, std::string> answer(std::string_view path, const std::string& body);

}  // namespace sorvex::optimizer_standin
