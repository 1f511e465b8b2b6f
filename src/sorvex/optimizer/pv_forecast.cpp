// The PV forecast of the period: which source fills it, its publication, and the public
// PV forecast service with its file cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/nymea_plugin_interface/sorvex_state.h"
#include "sorvex/optimizer.h"
#include "sorvex/optimizer/forecast_values.h"
#include "sorvex/optimizer/safe_file.h"
#include "sorvex/py_format.h"
#include "sorvex/url_text.h"
#include "sorvex/signals.h"

#ifndef SORVEX_PV_FORECAST_BASE_URL
#error "SORVEX_PV_FORECAST_BASE_URL comes from the build (CMake cache variable of that name)"
#endif

namespace sorvex::optimizer {

const std::string_view default_pv_forecast_base_url = SORVEX_PV_FORECAST_BASE_URL;

namespace {

constexpr const char* kForecastTimeFormat = "%Y-%m-%d %H:%M:%S";
// The reply's curve is held at its first and last value this long beyond its ends (s).
constexpr double kEdgeExtension = 14400;
// The public service gets this long to connect and at most this long per wait, and the
// whole request ends by twice that from its start.
constexpr std::chrono::seconds kFetchTimeout{4};
constexpr std::chrono::seconds kFetchDeadline{8};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A time of the public service's reply, "%Y-%m-%d %H:%M:%S", as a local date-time.
// ValueError for any other form.
DateTime parse_forecast_time(const std::string& text) {
  const auto fail = [&] {
    return ValueError(fmt::format("time data {} does not match format '{}'", py_format::str_repr(text),
                                  kForecastTimeFormat));
  };
  const std::string_view t(text);
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':' ||
      !all_digits(t.substr(0, 4)) || !all_digits(t.substr(5, 2)) || !all_digits(t.substr(8, 2)) ||
      !all_digits(t.substr(11, 2)) || !all_digits(t.substr(14, 2)) || !all_digits(t.substr(17, 2))) {
    throw fail();
  }
  try {
    return DateTime::make(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)), std::stoi(text.substr(8, 2)),
                          std::stoi(text.substr(11, 2)), std::stoi(text.substr(14, 2)), std::stoi(text.substr(17, 2)));
  } catch (const ValueError&) {
    throw fail();
  }
}

// The request path of one array, from its raw configuration entry.
std::string array_path(const PhotovoltaicConf& conf) {
  return Plenar::foresol_path(detail::round_one_decimal(photovoltaic_number(conf, "latitude")),
                              detail::round_one_decimal(photovoltaic_number(conf, "longitude")),
                              photovoltaic_number(conf, "roofPitch"), photovoltaic_number(conf, "alignment"),
                              photovoltaic_number(conf, "kwPeak"));
}

// Reads a cache file, never through a symbolic link, and only when it is a regular file
// of this process's user: the folder is shared with everybody. RuntimeError naming the
// cause otherwise; ValueError for a text that is not JSON or beyond an answer's limits.
Json read_cache_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw RuntimeError(fmt::format("{} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid()) throw RuntimeError(fmt::format("{} belongs to another user", path.string()));
  const std::string text = read_to_end(fd, path);
  try {
    // What the service answered, as it was written: the same limits as its answer.
    return parse_bounded(text, kServiceAnswerLimits);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} cannot be used: {}", path.string(), e.what()));
  }
}

// The instant of a time of the reply. The reply follows the local clock, so on the day it
// falls back a time of the repeated hour comes twice: when its first instant would not lie
// after the previous point, it means the later one.
double support_time(DateTime time, const std::vector<double>& so_far) {
  double x = time.timestamp();
  if (!so_far.empty() && !(x > so_far.back())) {
    time.fold = 1;
    if (const double later = time.timestamp(); later > so_far.back()) x = later;
  }
  return x;
}

// The value at each query point on the straight lines between the support points, which
// may come in any order; of support points with equal x the first counts. ValueError for
// a query point outside the support points' range.
std::vector<double> interpolate(const std::vector<double>& xs, const std::vector<double>& ys,
                                const std::vector<double>& queries) {
  std::vector<std::size_t> order(xs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return xs[a] < xs[b]; });
  std::vector<double> x;
  std::vector<double> y;
  for (const std::size_t i : order) {
    if (!x.empty() && x.back() == xs[i]) continue;
    x.push_back(xs[i]);
    y.push_back(ys[i]);
  }
  if (x.empty()) throw ValueError("There are no support points to interpolate from");
  std::vector<double> out;
  out.reserve(queries.size());
  for (const double q : queries) {
    if (q < x.front()) {
      throw ValueError(fmt::format("A value ({}) in x_new is below the interpolation range's minimum value ({}).",
                                   py_format::float_repr(q), py_format::float_repr(x.front())));
    }
    if (q > x.back()) {
      throw ValueError(fmt::format("A value ({}) in x_new is above the interpolation range's maximum value ({}).",
                                   py_format::float_repr(q), py_format::float_repr(x.back())));
    }
    const auto hi = static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), q) - x.begin());
    if (x[hi] == q) {
      out.push_back(y[hi]);
      continue;
    }
    const std::size_t lo = hi - 1;
    out.push_back(y[lo] + (y[hi] - y[lo]) / (x[hi] - x[lo]) * (q - x[lo]));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Selection and publication

void Plenar::update_pv_forecast() {
  const auto publish = [this](std::string source) {
    const std::vector<double> times = slots_forecast_ts();
    nymea_plugin_interface::Forecast forecast{std::move(source), {}};
    const std::size_t n = std::min(times.size(), pv_conf.forecast.size());
    forecast.data.reserve(n);
    for (std::size_t i = 0; i < n; ++i) forecast.data.push_back({times[i], pv_conf.forecast[i].to_double()});
    signals::forecast_changed.send(std::any(std::move(forecast)));
  };

  if (!_needs_pv_forecast()) {
    pv_conf.forecast.assign(slots_forecast_dt.size(), Number(0.0));
    return;
  }
  try {
    if (test_forecast) {
      _load_test_forecast_from_file();
    } else {
      update_pv_forecast_foresol();
    }
    publish(std::string(kPvForecastServiceLabel));
  } catch (const std::exception& e) {
    log_.warning(Code{34}, "Fetching PV forecast from {} failed: {}: {}", kPvForecastServiceLabel,
                 controllers::detail::unqualified_type_name(typeid(e)), e.what());
    log_.warning(Code{35}, "Using Veltrano fallback for PV forecast");
    update_pv_forecast_veltra();
    publish("Veltrano");
  }
}

// ---------------------------------------------------------------------------------------
// The public PV forecast service

std::string Plenar::foresol_path(const Number& lat, const Number& lon, const Number& tilt, const Number& azimuth,
                                 const Number& kwp) {
  std::int64_t azimuth_segment = 0;
  if (azimuth.is_integer()) {
    azimuth_segment = azimuth.integer() - 180;
  } else {
    const double value = azimuth.to_double();
    if (!std::isfinite(value) || std::fabs(value) > 1e15) {
      throw ValueError(fmt::format("cannot convert float {} to integer", azimuth.repr()));
    }
    azimuth_segment = static_cast<std::int64_t>(std::trunc(value)) - 180;
  }
  return fmt::format("estimate/{}/{}/{}/{}/{}", lat.repr(), lon.repr(), tilt.repr(), azimuth_segment, kwp.repr());
}

HttpsResponse Plenar::fetch_foresol(const Number& lat, const Number& lon, const Number& tilt, const Number& azimuth,
                                    const Number& kwp) const {
  log_.debug("Fetching new forecast...");
  const std::string url = endpoint_url(pv_forecast_base_url, foresol_path(lat, lon, tilt, azimuth, kwp));
  log_.debug("URL: {}", url_text::without_user_info(url));
  HttpsRequest request{HttpMethod::GET, url, {}, std::nullopt, kFetchTimeout, kFetchDeadline};
  HttpsResponse reply = https_client->send(request);
  reply.raise_for_status();
  return reply;
}

Json Plenar::merge_pv_forecasts(const std::vector<Json>& forecasts) const {
  if (forecasts.empty()) throw ValueError("There are no PV forecasts to merge");
  std::vector<PvForecast> parsed;
  parsed.reserve(forecasts.size());
  for (const auto& forecast : forecasts) parsed.push_back(PvForecast::from_json(forecast));
  std::vector<std::map<std::string, Number, std::less<>>> by_time(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    for (const auto& [time, power] : parsed[i].result.watts) by_time[i].insert_or_assign(time, power);
  }

  Json watts = Json::object();
  std::string table;
  for (const auto& entry : parsed.front().result.watts) {
    const std::string& time = entry.first;
    Number sum = by_time.front().at(time);
    std::string row = time + "  " + sum.repr();
    for (std::size_t i = 1; i < parsed.size(); ++i) {
      const auto found = by_time[i].find(time);
      if (found == by_time[i].end()) {
        row += "  NaN";
        continue;
      }
      sum = sum + found->second;
      row += "  " + found->second.repr();
    }
    watts[time] = sum;
    table += (table.empty() ? "" : "\n") + row;
  }
  log_.debug("Merging the following PV forecasts:");
  log_.debug("{}", excerpt(table));

  Json merged = forecasts.front();
  merged["result"]["watts"] = std::move(watts);
  return merged;
}

void Plenar::update_pv_forecast_foresol() {
  log_.debug("Fetching PV forecast from {}...", kPvForecastServiceLabel);
  std::vector<Json> forecasts;
  const auto cache_path = [this](std::size_t index) {
    return files_dir / ("pv_forecast_cached_" + std::to_string(index) + ".json");
  };

  if (use_cached_pv_forecast) {
    for (std::size_t index = 0; index < photovoltaic_confs.size(); ++index) {
      log_.debug("Loading cached PV forecast...");
      try {
        Json cached = read_cache_file(cache_path(index));
        const PvForecast forecast = PvForecast::from_json(cached);
        if (forecast.result.watts.empty()) throw ValueError("The cached PV forecast holds no values");
        const DateTime first_time = parse_forecast_time(forecast.result.watts.front().first);
        const DateTime last_time = parse_forecast_time(forecast.result.watts.back().first);
        const std::vector<std::string> slots = slots_forecast();
        if (slots.empty()) throw ValueError("There are no slots to forecast");
        const DateTime first_slot = parse_wire_time(slots.front());
        const DateTime last_slot = parse_wire_time(slots.back());
        // A file answers only the request it was made for: after a change of the array
        // (position, tilt, orientation, size) it is out of date.
        const auto request = cached.find("request");
        const bool same_request =
            request != cached.end() && request->is_string() && *request == array_path(photovoltaic_confs[index]);
        if (same_request && first_time < first_slot && last_time > last_slot) {
          forecasts.push_back(std::move(cached));
        } else {
          log_.debug("Forecast out of date.");
          use_cached_pv_forecast = false;
        }
      } catch (const std::exception& e) {
        log_.warning(Code{33}, "Failed to load cached PV forecast: {}", e.what());
        use_cached_pv_forecast = false;
      }
    }
  }

  if (!use_cached_pv_forecast) {
    forecasts.clear();
    for (std::size_t index = 0; index < photovoltaic_confs.size(); ++index) {
      const PhotovoltaicConf& conf = photovoltaic_confs[index];
      const Number lat = detail::round_one_decimal(photovoltaic_number(conf, "latitude"));
      const Number lon = detail::round_one_decimal(photovoltaic_number(conf, "longitude"));
      const Number tilt = photovoltaic_number(conf, "roofPitch");
      const Number azimuth = photovoltaic_number(conf, "alignment");
      const Number kwp = photovoltaic_number(conf, "kwPeak");
      Json answer;
      {
        const HttpsResponse reply = fetch_foresol(lat, lon, tilt, azimuth, kwp);
        answer = reply.json();
        log_.debug("Foresol response: {}", excerpt(reply.body));
      }  // the body may be large: gone before the answer is worked on
      // The file is written only once the answer has been read, so a broken answer leaves
      // the previous file whole. It records the request it answers, and the answer is
      // used as a cached one is, with that record.
      if (answer.is_object()) {
        answer.erase("request");
        answer["request"] = foresol_path(lat, lon, tilt, azimuth, kwp);
      }
      write_file_or_warn(log_, cache_path(index), py_json_dumps(answer));
      forecasts.push_back(std::move(answer));
    }
  }

  try {
    const Json merged = merge_pv_forecasts(forecasts);
    const PvForecast forecast = PvForecast::from_json(merged);
    if (forecast.result.watts.empty()) throw ValueError("The PV forecast holds no values");
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(forecast.result.watts.size() + 2);
    ys.reserve(forecast.result.watts.size() + 2);
    for (const auto& [time, power] : forecast.result.watts) {
      xs.push_back(support_time(parse_forecast_time(time), xs));
      ys.push_back(power.to_double() * 0.001);
    }
    // The curve held at its first and last value for a while beyond its ends, so that
    // slots just before sunrise or after sunset of the reply still get a value.
    const double first_x = xs.front();
    const double first_y = ys.front();
    const double last_x = xs.back();
    const double last_y = ys.back();
    xs.push_back(first_x - kEdgeExtension);
    ys.push_back(first_y);
    xs.push_back(last_x + kEdgeExtension);
    ys.push_back(last_y);
    timestamps_solar_forecast = xs;
    values_solar_forecast = ys;

    // Each slot at its own instant: on the day the clock falls back the repeated quarter
    // hours are distinct slots although their labels are the same.
    const std::vector<double> values = interpolate(xs, ys, slots_forecast_ts());
    pv_conf.forecast.assign(values.begin(), values.end());
    use_cached_pv_forecast = true;
  } catch (const std::exception& e) {
    log_.error("{}: Failed to fetch pv forecast from {}.", e.what(), kPvForecastServiceLabel);
    throw;
  }
}

}  // namespace sorvex::optimizer
