#pragma once
// Named time series over one period, read back as step functions.
//
// Each series has samples (date-time, value) and a default. A lookup at time t yields
// the value of the latest sample at or before t, for t from one hour before the first
// sample to one hour after the last one; outside that span (or for a series without
// samples) it logs warning 53 "Failed to interpolate schedule {'error': '...'}. Using
// default value." under "sorvex.schedule" and yields the default.
//
// The EMS builds one Schedule per controller at every rescheduling: heat pumps get the
// constant series "sg_ready", the charge point the series "max_curr" (A) and a Context.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/datetime.h"

namespace sorvex::schedule {

// A sample value or a default: an integer or a floating-point number. The kind is kept
// for text forms (6 stays "6", 16.0 stays "16.0"); arithmetic reads it as a double.
struct Number {
  double value = 0.0;
  bool is_integer = false;

  Number() = default;
  Number(double v) : value(v) {}  // NOLINT: implicit on purpose, samples are written as {dt, 16.0}
  Number(int v) : value(v), is_integer(true) {}
  Number(std::int64_t v) : value(static_cast<double>(v)), is_integer(true) {}
  operator double() const { return value; }  // NOLINT
};

// Python text form: "6" for an integer, "16.0" for a floating-point number.
std::string py_repr(const Number& n);

// Samples in ascending time order.
using ScheduledValues = std::vector<std::pair<DateTime, Number>>;

// What a charge point schedule was made for. Shared by every holder of the schedule, so
// that a write through one holder (the EMS updating `req_energy`) is seen by all.
struct Context {
  std::string uuid{};         // uniqueIdentifier of the charging configuration
  double req_energy = 0.0;    // energy still required by the car, kWh
  std::string target_time{};  // the configuration's end time as it states it, "HH:MM"
};

// A previous-value step function over points (POSIX seconds, value).
class StepFunction {
 public:
  // `points` need not be sorted; of points with equal times the later one in the list
  // wins. ValueError for an empty list.
  explicit StepFunction(std::vector<std::pair<double, double>> points);

  // The value of the point with the greatest time at or before `t`. Defined from the
  // earliest to the latest point, both included; any other `t` raises ValueError whose
  // text names `t` and the range.
  double operator()(double t) const;

  double first_time() const { return points_.front().first; }
  double last_time() const { return points_.back().first; }

 private:
  std::vector<std::pair<double, double>> points_;
};

class Schedule {
 public:
  // Stores the three fields unchanged, without any test.
  Schedule(DateTime start, DateTime end, std::shared_ptr<Context> context = nullptr)
      : start(start), end(end), context(std::move(context)) {}

  DateTime start;                    // start of the period
  DateTime end;                      // end of the period
  std::shared_ptr<Context> context;  // none for schedules without a context

  // `<name>` held at `default_value` over the period: the samples (start, default_value)
  // and (end, default_value). The step function is built at the first lookup.
  void add_default_schedule(const std::string& name, Number default_value);

  // Sets the default of `<name>`; stores `values` as its samples and builds the step
  // function when the first sample is not before `start` and the last not after `end`
  // (the samples between them are not compared). Otherwise logs error 16 "Start and end
  // values not within start and end of Schedule instance" and keeps the samples it had
  // (none for a new name). Empty `values`: the default is set, no samples are stored and
  // ValueError is raised.
  void add_schedule(const std::string& name, const ScheduledValues& values, Number default_value);

  // The value of `<name>` at `ts`, as a floating-point number; its default, of the kind
  // it was given, (with warning 53) outside the span of the samples padded by one hour on
  // each side, or when the series has no samples. KeyError for a name never added.
  Number get_schedule_val(const std::string& name, const DateTime& ts) const;

  // `<name>_default`; KeyError when the series was never added.
  Number default_value(const std::string& name) const;
  // `<name>_raw`; KeyError when the series has no samples (never added, or refused).
  const ScheduledValues& raw(const std::string& name) const;
  // `<name>_raw`, or nullptr when the series has no samples.
  const ScheduledValues* find_raw(const std::string& name) const;
  bool has_series(const std::string& name) const { return series_.count(name) != 0; }

  // `fit_<name>`, or nullptr while it is not built. The same object serves every lookup
  // until the series' samples are replaced. A copy of the schedule shares the built
  // step functions and the context.
  const StepFunction* fit(const std::string& name) const;

 private:
  struct Series {
    Number default_value;
    std::optional<ScheduledValues> raw;
    mutable std::shared_ptr<const StepFunction> fit;  // built on demand; shared by copies
  };
  const Series& series(const std::string& name) const;
  static void gen_fit(const Series& s);

  std::map<std::string, Series, std::less<>> series_;
};

}  // namespace sorvex::schedule

namespace sorvex {
using schedule::Context;
using schedule::Schedule;
using schedule::ScheduledValues;
}  // namespace sorvex

template <>
struct fmt::formatter<sorvex::schedule::Number> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const sorvex::schedule::Number& n, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(sorvex::schedule::py_repr(n), ctx);
  }
};
