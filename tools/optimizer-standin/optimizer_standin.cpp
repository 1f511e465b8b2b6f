/*
 * Serves the optimizer's endpoints over HTTPS on a loopback TLS server and answers each request
 * from a per-path Reply, by default computing a plausible result from the JSON body. handle()
 * records every request, checks basic auth, maps the path under the base path onto kPaths and then
 * acts on the Reply kind. Held and Silent replies park the server's handler thread on changed_
 * until release_held() or destruction. mutex_ guards the recorded requests, the replies, held_,
 * release_generation_ and stopping_. Trickle and Huge replies stream a padded JSON body through
 * httplib content providers.
 */
#include "optimizer_standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <strings.h>

#include "loopback_tls_server.h"

namespace sorvex::optimizer_standin {
namespace {

using Json = nlohmann::ordered_json;

std::string base64(const std::string& text) {
  // EVP_EncodeBlock writes 4 characters per started 3 input bytes plus a terminating NUL, hence
  // the +1; for "u:p" the buffer is 5 long, n is 4, and the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Error bodies take the shape {"detail": text}, the same for 401, 404, 405, 422 and 503.
std::string detail(const std::string& text) { return Json{{"detail", text}}.dump(); }

// A body the service cannot read: 422 with the reason, as a typical web API answers.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws Unreadable on a non-object or a missing key, which answer() turns into a 422 naming the
// field.
const Json& need(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw Unreadable(std::string("missing field: ") + key);
  return object.at(key);
}

double number(const Json& value, const char* what) {
  if (!value.is_number()) throw Unreadable(std::string("not a number: ") + what);
  return value.get<double>();
}

// Hour of day of a slot text "YYYY-mm-ddTHH:MM:SS..." (or with a blank for the T).
int hour_of(const std::string& time) {
  // At least 13 characters are needed so that positions 11 and 12, the hour digits, exist;
  // "2024-01-01T08:00" yields 8.
  if (time.size() < 13) throw Unreadable("not a time: " + time);
  return std::stoi(time.substr(11, 2));
}

// Seconds since the epoch of "YYYY-mm-ddTHH:MM:SS+00:00" (UTC) and back.
long long utc_seconds(const std::string& text) {
  int y, mo, d, h, mi, s;
  char sep;
  // The %c accepts any separator, 'T' or a blank. Anything after the seconds is not read, so an
  // offset in the text is not applied.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s) != 7) {
    throw Unreadable("not a time: " + text);
  }
  // Days since the epoch of the civil date; "1970-01-02T00:00:00" gives 1 day, then 86400 seconds.
  const auto days = std::chrono::sys_days(std::chrono::year(y) / mo / d).time_since_epoch().count();
  return days * 86400LL + h * 3600LL + mi * 60LL + s;
}
std::string utc_text(long long seconds) {
  // Splits the seconds into a day and the time within it; 90061 becomes
  // "1970-01-02T01:01:01+00:00", the inverse of utc_seconds.
  const std::chrono::sys_seconds t{std::chrono::seconds(seconds)};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

// The optimization: the charge point charges at full power from the first slot until the
// energy is in; the heat pump runs boosted (level 3) while the PV forecast is positive
// (on the legacy path: its full power then, else 0).
Json optimize(const Json& request, bool legacy) {
  // All four sections are looked up first, so a request missing any of them gets a 422 before any
  // schedule is built.
  const Json& cp = need(request, "chargepoint");
  const Json& hp = need(request, "heatpump");
  const Json& pv = need(request, "photovoltaic");
  const Json& forecast = need(pv, "forecast");

  Json cp_schedule = Json::array();
  double remaining = number(need(cp, "energy_needed"), "energy_needed");
  const double power_max = number(need(cp, "electric_power_max"), "electric_power_max");
  for (std::size_t i = 0; i < need(cp, "timestamps").size(); ++i) {
    // Slots are a quarter hour long, so a power delivers power * 0.25 kWh. With 10 kWh needed and
    // 11 kW maximum the schedule is 11, 11, 11, 7, then 0 for every later slot.
    const double power = remaining > 0 ? std::min(power_max, remaining / 0.25) : 0.0;
    remaining -= power * 0.25;
    cp_schedule.push_back(power);
  }
  Json hp_schedule = Json::array();
  const Json& hp_power = need(hp, "electric_power_max");
  for (std::size_t i = 0; i < need(hp, "timestamps").size(); ++i) {
    // A slot counts as sunny only when the forecast has an entry at that index and it is a number
    // above 0; shorter forecasts leave later slots unboosted.
    const bool sunny = i < forecast.size() && forecast[i].is_number() && forecast[i].get<double>() > 0;
    if (legacy) {
      // The legacy path copies the request's electric_power_max JSON value as given, whatever its
      // type.
      hp_schedule.push_back(sunny ? hp_power : Json(0));
    } else {
      hp_schedule.push_back(sunny ? 3 : 0);
    }
  }
  // Fields other than the schedules are echoed from the request, so a missing priority,
  // finished_until or electric_power_min also ends in a 422 here. The heat pump thresholds are
  // always 0.2 and 0.8.
  return Json{{"chargepoint",
               {{"uuid", need(cp, "uuid")},
                {"priority", need(cp, "priority")},
                {"timestamps", need(cp, "timestamps")},
                {"schedule", cp_schedule},
                {"electric_power_max", need(cp, "electric_power_max")},
                {"electric_power_min", need(cp, "electric_power_min")},
                {"energy_needed", need(cp, "energy_needed")},
                {"finished_until", need(cp, "finished_until")}}},
              {"heatpump",
               {{"uuid", need(hp, "uuid")},
                {"priority", need(hp, "priority")},
                {"timestamps", need(hp, "timestamps")},
                {"schedule", hp_schedule},
                {"electric_power_max", hp_power},
                {"lower_relative_threshold", 0.2},
                {"upper_relative_threshold", 0.8}}}};
}

// Expected PV power per kWp for each step from start to end (UTC): a bell from 05:00 to
// 19:00 with 0.8 at noon.
Json expected_peak(const Json& request) {
  const long long start = utc_seconds(need(request, "start").get<std::string>());
  const long long end = utc_seconds(need(request, "end").get<std::string>());
  int h = 0, m = 0, s = 0;
  const std::string freq = need(request, "freq").get<std::string>();
  // The frequency is read as hours:minutes:seconds; "00:15:00" gives a 900 s step, 96 entries for
  // a day.
  if (std::sscanf(freq.c_str(), "%d:%d:%d", &h, &m, &s) != 3) throw Unreadable("not a frequency: " + freq);
  const long long step = h * 3600LL + m * 60LL + s;
  // Caps the output at 10000 steps and rejects zero or negative steps and empty ranges, so the
  // loop below always ends.
  if (step <= 0 || end <= start || (end - start) / step > 10000) throw Unreadable("no range from start to end");
  Json out = Json::object();
  for (long long t = start; t < end; t += step) {
    const double hour = static_cast<double>(t % 86400) / 3600.0;
    // The sine bell peaks at noon: hour 12 gives 0.8 * sin(pi/2) = 0.8, and hours 5 and 19 and
    // outside give 0. Values are rounded to three decimals.
    const double factor = hour > 5 && hour < 19 ? 0.8 * std::sin(M_PI * (hour - 5) / 14) : 0.0;
    out[utc_text(t)] = std::round(factor * 1000) / 1000;
  }
  return out;
}

// Demand per slot in kW: the annual demand spread over the year, lower at night, higher
// in the evening.
Json load_profile(const Json& request) {
  // Spreads the annual demand over 8760 hours: 4380 kWh gives 0.5 kW, so 0.3 kW before 06:00 and
  // 0.8 kW from 17:00 to 21:59.
  const double mean_kw = number(need(request, "annual_demand"), "annual_demand") / 8760.0;
  Json out = Json::object();
  for (const auto& slot : need(request, "timestamps")) {
    const std::string time = slot.get<std::string>();
    const int hour = hour_of(time);
    const double shape = hour < 6 ? 0.6 : (hour >= 17 && hour < 22 ? 1.6 : 1.0);
    out[time] = std::round(mean_kw * shape * 1000) / 1000;
  }
  return out;
}

// Thermal demand per forecast temperature (heating to 20 °C over the area); 24 hourly
// values of a cold day when no forecast is given.
Json floor_heating(const Json& request) {
  const double area = number(need(request, "area"), "area");
  const Json& temperatures = need(request, "temperature_forecast");
  Json out = Json::object();
  // With an empty forecast the keys are "0" to "23", each area * 0.05; the loop below then adds
  // nothing.
  if (temperatures.empty()) {
    for (int hour = 0; hour < 24; ++hour) out[std::to_string(hour)] = std::round(area * 0.05 * 1000) / 1000;
  }
  for (const auto& [time, temperature] : temperatures.items()) {
    // Each degree below 20 °C costs area * 0.005; an area of 100 at 10 °C gives 5.0, and
    // temperatures of 20 °C or more give 0.
    out[time] = std::round(std::max(0.0, 20.0 - number(temperature, "temperature")) * area * 0.005 * 1000) / 1000;
  }
  return out;
}

// Byte `i` of a JSON body of `size` bytes: {"pad": "xxx...x"}.
char padded_body_byte(std::size_t size, std::size_t i) {
  // The head is 9 bytes and the tail 2, so a body of 11 bytes is {"pad": ""} and each extra byte
  // adds an 'x'; smaller sizes would let head and tail overlap.
  static constexpr std::string_view kHead = R"({"pad": ")";
  static constexpr std::string_view kTail = R"("})";
  if (i < kHead.size()) return kHead[i];
  if (i >= size - kTail.size()) return kTail[i - (size - kTail.size())];
  return 'x';
}
constexpr std::size_t kSmallestPaddedBody = 11;

}  // namespace

// Maps the --misbehave names to their replies; any other name gives no reply.
std::optional<Reply> Reply::named(std::string_view name) {
  if (name == "trickle") return trickle();
  if (name == "silent") return silent();
  if (name == "huge") return huge();
  return std::nullopt;
}

// Header names compare case-insensitively; the first match in the recorded headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

// Dispatches on the path relative to the base path. JSON parse and type errors and Unreadable both
// become 422, and a path with no computation becomes 404.
std::pair<int, std::string> answer(std::string_view path, const std::string& body) {
  try {
    const Json request = Json::parse(body);
    if (path == kSgPvOptimized) return {200, optimize(request, false).dump()};
    if (path == kLegacyPvOptimized) return {200, optimize(request, true).dump()};
    if (path == kExpectedPvPeak) return {200, expected_peak(request).dump()};
    if (path == kStandardElectricLoadProfile) return {200, load_profile(request).dump()};
    if (path == kFloorHeating) return {200, floor_heating(request).dump()};
    return {404, detail("Not Found")};
  } catch (const Json::exception& e) {
    return {422, detail(std::string("unreadable body: ") + e.what())};
  } catch (const Unreadable& e) {
    return {422, detail(e.what())};
  }
}

// Handlers go on for every method and any path so handle() itself decides on 404 and 405.
// Listening starts last, once the handlers are in place, and yields the chosen port.
OptimizerStandin::OptimizerStandin(const test_ca::TestCa& ca, Options options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::SSLServer>(ca.server_certificate(), ca.server_key())) {
  if (options_.credentials) {
    expected_authorization_ = "Basic " + base64(options_.credentials->first + ":" + options_.credentials->second);
  }
  if (!server_->is_valid()) throw std::runtime_error("optimizer stand-in: the TLS server could not be set up");
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = test_ca::listen_on_loopback(*server_, thread_, listen_ended_, "optimizer stand-in");
}

OptimizerStandin::~OptimizerStandin() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string OptimizerStandin::base_url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + options_.base_path;
}

void OptimizerStandin::set_reply(std::string_view path, Reply reply) {
  // The path is relative to the base path and must be one of kPaths; unknown paths throw before
  // any state changes.
  if (std::find(kPaths.begin(), kPaths.end(), path) == kPaths.end()) {
    throw std::invalid_argument("optimizer stand-in: no such path: " + std::string(path));
  }
  std::lock_guard lock(mutex_);
  replies_[std::string(path)] = std::move(reply);
}

void OptimizerStandin::release_held() {
  {
    std::lock_guard lock(mutex_);
    // Bumping the generation wakes every handler parked at this moment; handlers that arrive later
    // wait for the next release.
    ++release_generation_;
  }
  changed_.notify_all();
}

std::size_t OptimizerStandin::held_count() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool OptimizerStandin::wait_for_held(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // Returns false when fewer than `count` handlers are parked after the timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_ >= count; });
}

bool OptimizerStandin::pause(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  // True after waiting the full interval, false as soon as the server is stopping.
  return !changed_.wait_for(lock, interval, [&] { return stopping_; });
}

std::vector<RecordedRequest> OptimizerStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Must be called with `lock` holding mutex_. held_ rises and waiters are notified before parking
// so wait_for_held() sees it; held_ falls after waking, whether by release or stop.
void OptimizerStandin::wait_for_release(std::unique_lock<std::mutex>& lock) {
  const std::size_t generation = release_generation_;
  ++held_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
  --held_;
}

void OptimizerStandin::handle(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(mutex_);
  // Every request is recorded before any check, so refused, unknown and wrongly-methoded requests
  // still show in requests().
  RecordedRequest recorded{request.method, request.path, {request.headers.begin(), request.headers.end()}, request.body};
  requests_.push_back(recorded);

  // A missing Authorization header is an empty optional, which never equals the expected value, so
  // it gets the 401.
  if (!expected_authorization_.empty() && recorded.header("Authorization") != expected_authorization_) {
    response.status = 401;
    response.set_header("WWW-Authenticate", "Basic realm=\"optimizer\"");
    response.set_content(detail("Not authenticated"), "application/json");
    return;
  }
  const std::string_view path = request.path;
  const auto& base = options_.base_path;
  // A path outside the base maps to a text that is not in kPaths, so it falls into the 404 below.
  const std::string_view relative =
      path.starts_with(base) ? path.substr(base.size()) : std::string_view("(outside the base path)");
  if (std::find(kPaths.begin(), kPaths.end(), relative) == kPaths.end()) {
    response.status = 404;
    response.set_content(detail("Not Found"), "application/json");
    return;
  }
  if (request.method != "POST") {
    response.status = 405;
    response.set_content(detail("Method Not Allowed"), "application/json");
    return;
  }

  const auto it = replies_.find(relative);
  // Paths with no reply set get the computed answer.
  const Reply reply = it == replies_.end() ? Reply::from_request() : it->second;
  switch (reply.kind) {
    case Reply::Kind::Held:
      wait_for_release(lock);
      // A held request released normally falls through to the computed answer; one woken by
      // shutdown gets 503.
      if (stopping_) {
        response.status = 503;
        response.set_content(detail("stopping"), "application/json");
        return;
      }
      [[fallthrough]];
    case Reply::Kind::FromRequest: {
      // The lock is dropped before computing so other requests and control calls are not blocked
      // by the work.
      lock.unlock();
      auto [status, body] = answer(relative, request.body);
      response.status = status;
      response.set_content(body, "application/json");
      return;
    }
    case Reply::Kind::Status:
      response.status = reply.status;
      response.set_content(detail("status " + std::to_string(reply.status) + " as asked"), "application/json");
      return;
    case Reply::Kind::NonJson:
      response.status = 200;
      response.set_content(reply.body, "text/html");
      return;
    case Reply::Kind::Null:
    case Reply::Kind::Canned:
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
      return;
    case Reply::Kind::Silent:
      // Unlike Held, a silent request never gets an answer body: after release or shutdown it
      // always ends with 503.
      wait_for_release(lock);
      response.status = 503;
      response.set_content(detail("stopping"), "application/json");
      return;
    case Reply::Kind::Redirect:
      response.status = reply.status;
      response.set_header("Location", reply.body);
      response.set_content("<html>Moved</html>", "text/html");
      return;
    case Reply::Kind::Trickle: {
      // At least 11 bytes so the streamed body is always the complete padded JSON object.
      const std::size_t size = std::max(reply.size, kSmallestPaddedBody);
      const auto interval = reply.interval;
      response.status = 200;
      response.set_content_provider(size, "application/json",
                                    [this, size, interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // One byte per provider call, each after a pause; returning
                                      // false on stop or a failed write ends the response.
                                      if (!pause(interval)) return false;
                                      const char byte = padded_body_byte(size, offset);
                                      if (!sink.write(&byte, 1)) return false;
                                      ++streamed_bytes_;
                                      return true;
                                    });
      return;
    }
    case Reply::Kind::Huge: {
      const std::size_t size = std::max(reply.size, kSmallestPaddedBody);
      response.status = 200;
      response.set_content_provider(
          size, "application/json", [this, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // httplib may ask for more than is left, so chunks are capped at 64 KiB and each byte
            // is computed from its absolute offset.
            std::string chunk(std::min<std::size_t>(length, 64 * 1024), '\0');
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = padded_body_byte(size, offset + i);
            if (!sink.write(chunk.data(), chunk.size())) return false;
            streamed_bytes_ += chunk.size();
            return true;
          });
      return;
    }
    case Reply::Kind::Dropped:
      response.status = 200;
      // The status line and headers go out, then the provider fails and the connection
      // closes before any of the announced 64 bytes.
      response.set_content_provider(
          64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
  }
}

}  // namespace sorvex::optimizer_standin
