#pragma once
// A local stand-in for the public PV forecast service, for tests and demos.
//
// An HTTPS server (certificate from a TestCa) on 127.0.0.1, on a port the system picks,
// answering GET <base path>estimate/<lat>/<long>/<tilt>/<azimuth>/<kWp> with
//   {"result": {"watts": {"YYYY-mm-dd HH:MM:SS": <W>, ...}, "watt_hours": {...}},
//    "message": {"code": 0, "type": "success", "text": ""}}
// whose times run hourly in the host's local time from the start of today to the last
// hour of tomorrow (today as the injected Clock tells it), integer W of a clear-sky day
// for that peak power. It records every request (method, path, headers) and can answer
// with a status, a body that is not JSON, an empty "watts", a canned body, or hold its
// answer until released.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sorvex/clock.h"
#include "test_ca.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace sorvex::pv_forecast_standin {

struct RecordedRequest {
  std::string method;
  std::string path;  // as requested, base path included
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (any case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// How the stand-in answers.
struct Reply {
  enum class Kind { Forecast, Status, NonJson, EmptyWatts, Canned, Held };
  Kind kind = Kind::Forecast;
  int status = 200;
  std::string body;

  // The forecast computed from the request (the default).
  static Reply forecast() { return {}; }
  // That status with a short JSON error body.
  static Reply with_status(int status) { return {Kind::Status, status, {}}; }
  // 200 with a body that is not JSON.
  static Reply non_json() { return {Kind::NonJson, 200, "<html>Rate limit exceeded</html>"}; }
  // 200 with the usual document but no times in "watts".
  static Reply empty_watts() { return {Kind::EmptyWatts, 200, {}}; }
  // 200 with exactly this body.
  static Reply canned(std::string body) { return {Kind::Canned, 200, std::move(body)}; }
  // Nothing is sent until `release_held()`; then the forecast.
  static Reply held() { return {Kind::Held, 200, {}}; }
};

// The service's answer to a request path relative to the base path, as the stand-in
// computes it for the local day of `now` (POSIX s): (status, body). 404 for a path that is
// not "estimate/" and five numbers, 422 for numbers it cannot read.
std::pair<int, std::string> forecast_answer(std::string_view relative_path, double now);

class PvForecastStandin {
 public:
  // Starts serving at once on 127.0.0.1 with `ca`'s server certificate; `ca` and `clock`
  // must outlive the stand-in. std::runtime_error when no port can be bound. `base_path`
  // starts and ends with "/".
  PvForecastStandin(const test_ca::TestCa& ca, const Clock& clock, std::string base_path = "/");
  // Lets held answers go and stops the server.
  ~PvForecastStandin();
  PvForecastStandin(const PvForecastStandin&) = delete;
  PvForecastStandin& operator=(const PvForecastStandin&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><base path>", the base URL for the client.
  std::string base_url(std::string_view host = "localhost") const;

  // How to answer from now on.
  void set_reply(Reply reply);
  // Every held request is answered now; later ones are held again.
  void release_held();
  // Blocks until `count` requests are held or `timeout_ms` has passed; true when reached.
  bool wait_for_held(std::size_t count, int timeout_ms) const;

  // Every request so far, in the order they arrived.
  std::vector<RecordedRequest> requests() const;
  // The paths of those requests, relative to the base path.
  std::vector<std::string> paths() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  const Clock& clock_;
  std::string base_path_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> listen_ended_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Reply reply_;
  std::vector<RecordedRequest> requests_;
  std::size_t held_ = 0;
  std::size_t release_generation_ = 0;
  bool stopping_ = false;
};

}  // namespace sorvex::pv_forecast_standin
