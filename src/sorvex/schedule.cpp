/*
 * Stores named series of samples and answers lookups with step functions. Schedule keeps one
 * Series per name holding its default, its samples and a step function built from them.
 * add_schedule builds that function at once, while add_default_schedule leaves it to the first
 * get_schedule_val, which builds it through the mutable member. gen_fit pads the samples by an
 * hour on each side before handing them to StepFunction. Its range error, like a series without
 * samples, turns into warning 53 and the default value.
 */
#include "sorvex/schedule.h"

#include <algorithm>

#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/py_format.h"

namespace sorvex::schedule {
namespace {

const Logger& log() {
  // The logger is built on first use and shared by every later call.
  static const Logger logger("sorvex.schedule");
  return logger;
}

// Samples are padded by this much before the first and after the last one.
constexpr double kPaddingSeconds = 3600.0;

void warn_default(const std::string& error) {
  // Wraps the message in a dict so the log text shows {'error': '...'}.
  py_format::Json detail = py_format::Json::object();
  detail["error"] = error;
  log().warning(Code{53}, "Failed to interpolate schedule {}. Using default value.", py_format::py_repr(detail));
}

}  // namespace

std::string py_repr(const Number& n) {
  // The integer kind prints without a fraction: 6 gives "6", while 16.0 goes through float_repr
  // and keeps ".0".
  if (n.is_integer) return std::to_string(static_cast<std::int64_t>(n.value));
  return py_format::float_repr(n.value);
}

StepFunction::StepFunction(std::vector<std::pair<double, double>> points) : points_(std::move(points)) {
  if (points_.empty()) throw ValueError("a step function needs at least one point");
  // stable_sort keeps equal times in list order, so the lookup's prev(upper_bound) lands on the
  // later one: for (0, a), (0, b), t = 0 yields b.
  std::stable_sort(points_.begin(), points_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

double StepFunction::operator()(double t) const {
  // Written negated so that a NaN t, for which every comparison is false, is refused too.
  if (!(t >= first_time() && t <= last_time())) {
    throw ValueError("timestamp " + py_format::float_repr(t) + " is outside the interpolation range [" +
                     py_format::float_repr(first_time()) + ", " + py_format::float_repr(last_time()) + "]");
  }
  // upper_bound finds the first point later than t, and the one before it is never begin() since t
  // ≥ first_time. Points 0, 10, 20 with values 1, 2, 3 give 2 at t = 15 and 3 at t = 20.
  auto after = std::upper_bound(points_.begin(), points_.end(), t,
                                [](double value, const auto& point) { return value < point.first; });
  return std::prev(after)->second;
}

void Schedule::add_default_schedule(const std::string& name, Number default_value) {
  // operator[] adds the name when it is new, so has_series holds afterwards.
  Series& s = series_[name];
  s.default_value = default_value;
  s.raw = ScheduledValues{{start, default_value}, {end, default_value}};
  s.fit.reset();  // the first lookup builds it from the new samples
}

void Schedule::add_schedule(const std::string& name, const ScheduledValues& values, Number default_value) {
  // operator[] registers the name before the emptiness check, which is why the default survives
  // the ValueError below.
  Series& s = series_[name];
  s.default_value = default_value;
  if (values.empty()) {
    throw ValueError("Schedule '" + name + "' got no samples; only its default value was stored");
  }
  // Only the endpoints are compared, which bounds every sample only when they are in ascending
  // order.
  if (values.front().first >= start && values.back().first <= end) {
    s.raw = values;
    s.fit.reset();
    gen_fit(s);
  } else {
    log().error(Code{16}, "Start and end values not within start and end of Schedule instance");
  }
}

Number Schedule::get_schedule_val(const std::string& name, const DateTime& ts) const {
  const Series& s = series(name);
  // A const lookup may still build the step function, since fit is mutable; later lookups reuse
  // it.
  if (!s.fit && s.raw) gen_fit(s);
  if (!s.fit) {
    warn_default("schedule " + name + " has no samples");
    return s.default_value;
  }
  try {
    // The step function yields a double, so a found value is a floating-point Number even when the
    // sample was an integer.
    return (*s.fit)(ts.timestamp());
  } catch (const ValueError& e) {
    warn_default(e.what());
    return s.default_value;
  }
}

Number Schedule::default_value(const std::string& name) const { return series(name).default_value; }

const ScheduledValues& Schedule::raw(const std::string& name) const {
  const ScheduledValues* values = find_raw(name);
  if (!values) throw KeyError("Schedule has no samples for '" + name + "'");
  return *values;
}

const ScheduledValues* Schedule::find_raw(const std::string& name) const {
  auto it = series_.find(name);
  if (it == series_.end() || !it->second.raw) return nullptr;
  return &*it->second.raw;
}

const StepFunction* Schedule::fit(const std::string& name) const {
  auto it = series_.find(name);
  // The raw pointer borrows from the shared step function held by the series.
  return it == series_.end() ? nullptr : it->second.fit.get();
}

const Schedule::Series& Schedule::series(const std::string& name) const {
  auto it = series_.find(name);
  if (it == series_.end()) throw KeyError("Schedule has no series '" + name + "'");
  return it->second;
}

void Schedule::gen_fit(const Series& s) {
  const ScheduledValues& raw = *s.raw;
  std::vector<std::pair<double, double>> points;
  points.reserve(raw.size() + 2);
  const double first = raw.front().first.timestamp();
  const double last = raw.back().first.timestamp();
  // Samples at 1000 s and 2000 s give points -2600, 1000, 2000 and 5600, so the first value holds
  // from an hour early and the last until an hour late; 5601 falls outside and yields the default.
  points.emplace_back(first - kPaddingSeconds, raw.front().second.value);
  for (const auto& [dt, value] : raw) points.emplace_back(dt.timestamp(), value.value);
  points.emplace_back(last + kPaddingSeconds, raw.back().second.value);
  // Held as shared_ptr to const, so copies of the schedule share one built function.
  s.fit = std::make_shared<const StepFunction>(std::move(points));
}

}  // namespace sorvex::schedule
