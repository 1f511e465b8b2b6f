/*
 * Serves forecast estimates over HTTPS and computes them with plain helpers that need no server.
 * `forecast_answer` splits the relative path, reads its five numbers and builds two days of hourly
 * clear-sky watts and running watt-hours. `PvForecastStandin` records each request under `mutex_`,
 * then answers from a copy of `reply_`. Held answers wait on `changed_` until `release_held` bumps
 * `release_generation_` or the destructor sets `stopping_`. `wait_for_held` watches `held_`
 * through the same condition variable.
 */
#include "pv_forecast_standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "loopback_tls_server.h"
#include "sorvex/datetime.h"

namespace sorvex::pv_forecast_standin {
namespace {

using Json = nlohmann::ordered_json;

// Error document in the service's shape: "result" is null and "message" carries the code, type and
// text.
std::string message(int code, const std::string& type, const std::string& text) {
  return Json{{"result", nullptr}, {"message", {{"code", code}, {"type", type}, {"text", text}}}}.dump();
}

struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed and the value finite, so "5kW", "" and "inf" throw.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
    throw Unreadable("not a number: " + text);
  }
  return value;
}

// Keeps empty parts: "a//b/" gives {"a", "", "b", ""}. When no separator is left, `end - start` is
// huge and substr takes the rest.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Clear-sky production in W of `kwp` at a local hour: a half sine from 06:00 to 20:00.
long clear_sky_watts(double kwp, int hour) {
  // Worked value: 5 kWp at 10:00 gives 5000 × 0.8 × sin(4π/14) ≈ 3127 W. The peak is at 13:00, at
  // 4000 W.
  if (hour <= 6 || hour >= 20) return 0;
  return std::lround(kwp * 1000.0 * 0.8 * std::sin(std::numbers::pi * (hour - 6) / 14.0));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Sizes are compared first, so strncasecmp over `name.size()` covers both names whole.
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::pair<int, std::string> forecast_answer(std::string_view relative_path, double now) {
  const auto parts = split(relative_path, '/');
  // "estimate" plus five numbers makes exactly six parts. A trailing "/" adds an empty seventh
  // part and gives 404.
  if (parts.size() != 6 || parts[0] != "estimate") return {404, message(404, "error", "Not found")};
  double kwp = 0;
  try {
    // Every number is checked, so a bad latitude gives 422 even though only the peak power is
    // used.
    for (std::size_t i = 1; i < parts.size(); ++i) number(parts[i]);
    kwp = number(parts[5]);
  } catch (const Unreadable& e) {
    return {422, message(422, "error", e.what())};
  }
  const DateTime today = DateTime::from_timestamp(now);
  // Midnight of the day of `now`; the 48 keys run from it through 23:00 of the next day.
  const DateTime start = DateTime::make(today.year, today.month, today.day);
  Json watts = Json::object();
  Json watt_hours = Json::object();
  long total = 0;
  for (int day = 0; day < 2; ++day) {
    const DateTime date = start.add_days(day);
    for (int hour = 0; hour < 24; ++hour) {
      const std::string time = fmt::format("{:04}-{:02}-{:02} {:02}:00:00", date.year, date.month, date.day, hour);
      const long w = clear_sky_watts(kwp, hour);
      total += w;
      watts[time] = w;
      // `total` is a running sum from the first hour of today onward.
      watt_hours[time] = total;
    }
  }
  Json body = {{"result", {{"watts", watts}, {"watt_hours", watt_hours}}},
               {"message", {{"code", 0}, {"type", "success"}, {"text", ""}}}};
  return {200, body.dump()};
}

PvForecastStandin::PvForecastStandin(const test_ca::TestCa& ca, const Clock& clock, std::string base_path)
    : clock_(clock),
      base_path_(std::move(base_path)),
      server_(std::make_unique<httplib::SSLServer>(ca.server_certificate(), ca.server_key())) {
  if (base_path_.empty() || base_path_.front() != '/' || base_path_.back() != '/') {
    throw std::invalid_argument("PV forecast stand-in: the base path must start and end with /");
  }
  if (!server_->is_valid()) throw std::runtime_error("PV forecast stand-in: the TLS server could not be set up");
  // Handlers are registered before the listening thread starts, so no request arrives without one.
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = test_ca::listen_on_loopback(*server_, thread_, listen_ended_, "PV forecast stand-in");
}

PvForecastStandin::~PvForecastStandin() {
  {
    // Sets `stopping_` and wakes held handlers before stopping the server, so they answer 503
    // rather than blocking the shutdown.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PvForecastStandin::base_url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + base_path_;
}

void PvForecastStandin::set_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void PvForecastStandin::release_held() {
  {
    std::lock_guard lock(mutex_);
    // A held handler waits for the generation to differ from the one it saw. Requests arriving
    // after this bump see the new value and are held again.
    ++release_generation_;
  }
  changed_.notify_all();
}

bool PvForecastStandin::wait_for_held(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // `handle` notifies after each increment of `held_`, which wakes this predicate.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_ >= count; });
}

std::vector<RecordedRequest> PvForecastStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> PvForecastStandin::paths() const {
  std::vector<std::string> out;
  for (const auto& request : requests()) {
    out.push_back(request.path.starts_with(base_path_) ? request.path.substr(base_path_.size()) : request.path);
  }
  return out;
}

void PvForecastStandin::handle(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(mutex_);
  // Requests are recorded before any check, so rejected methods and paths appear in `requests()`
  // too.
  requests_.push_back({request.method, request.path, {request.headers.begin(), request.headers.end()}});
  if (request.method != "GET") {
    response.status = 405;
    response.set_content(message(405, "error", "Method Not Allowed"), "application/json");
    return;
  }
  const std::string_view path = request.path;
  if (!path.starts_with(base_path_)) {
    response.status = 404;
    response.set_content(message(404, "error", "Not found"), "application/json");
    return;
  }
  const std::string relative(path.substr(base_path_.size()));
  // Copied under the lock, so a `set_reply` during this request does not change its answer.
  const Reply reply = reply_;
  switch (reply.kind) {
    case Reply::Kind::Held: {
      const std::size_t generation = release_generation_;
      ++held_;
      changed_.notify_all();
      // `wait` releases `mutex_` while blocked, so other requests and `release_held` can proceed.
      changed_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
      --held_;
      if (stopping_) {
        response.status = 503;
        response.set_content(message(503, "error", "stopping"), "application/json");
        return;
      }
    }
      [[fallthrough]];
    case Reply::Kind::Forecast: {
      // The forecast is built without the lock, so slow answers don't block recording.
      lock.unlock();
      auto [status, body] = forecast_answer(relative, clock_.time());
      response.status = status;
      response.set_content(body, "application/json");
      return;
    }
    case Reply::Kind::EmptyWatts: {
      lock.unlock();
      auto [status, body] = forecast_answer(relative, clock_.time());
      if (status == 200) {
        Json document = Json::parse(body);
        // Only "watts" is emptied; "watt_hours" keeps its times. A 404 or 422 passes through
        // unchanged.
        document["result"]["watts"] = Json::object();
        body = document.dump();
      }
      response.status = status;
      response.set_content(body, "application/json");
      return;
    }
    case Reply::Kind::Status:
      response.status = reply.status;
      // For example, 500 gives the text "status 500 as asked".
      response.set_content(message(reply.status, "error", "status " + std::to_string(reply.status) + " as asked"),
                           "application/json");
      return;
    case Reply::Kind::NonJson:
      response.status = 200;
      response.set_content(reply.body, "text/html");
      return;
    case Reply::Kind::Canned:
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
      return;
  }
}

}  // namespace sorvex::pv_forecast_standin
