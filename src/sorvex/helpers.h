#pragma once
// Small time and bookkeeping functions shared across the daemon: rounding a date-time to
// whole seconds, the next occurrence of a wall-clock time, a running mean, and a stable
// sort of objects by a preferred order of kinds. Nothing here logs or keeps state, apart
// from the MeanAggregator objects.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/datetime.h"

namespace sorvex::helpers {

// Rounds `dt` to a multiple of `round_to` seconds counted from the POSIX epoch: down
// when `to` is exactly "down", up for any other text. Returns the date-time at that
// POSIX time in the offset kind of `dt` (fixed offset, or local time without one);
// microseconds are dropped. With 3600 the result lies on a full UTC hour, which is a
// full local hour only where the UTC offset is a whole number of hours.
// ZeroDivisionError for `round_to` 0, ValueError for a negative `round_to`.
DateTime round_time(const DateTime& dt, int round_to = 60, std::string_view to = "down");
// The same for the clock's current local time (no offset).
DateTime round_time(const Clock& clock, int round_to = 60, std::string_view to = "down");

// Further fields that next_datetime sets besides the hour; unset fields keep the value
// they have in `current`. Written as designated initializers: {.minute = 17}.
struct DateTimeFields {
  std::optional<int> year = std::nullopt;
  std::optional<int> month = std::nullopt;
  std::optional<int> day = std::nullopt;
  std::optional<int> minute = std::nullopt;
  std::optional<int> second = std::nullopt;
  std::optional<int> microsecond = std::nullopt;
};

// The first date-time strictly later than `current` that has `current`'s fields with the
// hour set to `hour` and `fields` applied, moving one calendar day at a time (same
// wall-clock time on the next date). The offset kind stays that of `current`.
// ValueError when `hour` (0..23) or a field is out of range (minute 60, a day the month
// does not have, ...).
DateTime next_datetime(const DateTime& current, int hour, const DateTimeFields& fields = {});
// next_datetime(...) as POSIX seconds.
double next_timestamp(const DateTime& current, int hour, const DateTimeFields& fields = {});

// Running mean of the values added since creation or the last clear_values().
class MeanAggregator {
 public:
  double total = 0.0;      // sum of the values
  std::int64_t count = 0;  // number of values

  void add(double value) {
    total += value;
    ++count;
  }
  // total / count, and 0 while no value was added.
  double calculate_mean() const { return count > 0 ? total / static_cast<double>(count) : 0.0; }
  double mean() const { return calculate_mean(); }
  void clear_values() {
    total = 0.0;
    count = 0;
  }
  // "MeanAggregator(total=6.0, samples=2)": the running total and the count.
  std::string to_string() const;
};

// A test of an item's kind, e.g. whether a device is a charge point.
template <class T>
using TypeTest = std::function<bool(const T&)>;

// A TypeTest for pointer-like items (raw, unique or shared pointers): true when the item
// points to a `Kind` or to a class derived from it.
template <class Kind>
struct instance_of {
  template <class P>
  bool operator()(const P& item) const {
    const auto* p = std::to_address(item);
    return p != nullptr && dynamic_cast<const Kind*>(p) != nullptr;
  }
};

// A new list of `items` ordered by the position of the first test in `type_order` that
// the item passes; items that pass none come last. Stable: items of equal rank keep their
// order. `items` is not changed.
template <class T>
std::vector<T> sort_by_type_order(const std::vector<T>& items, const std::vector<TypeTest<T>>& type_order) {
  std::vector<std::size_t> rank(items.size(), type_order.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t k = 0; k < type_order.size(); ++k) {
      if (type_order[k](items[i])) {
        rank[i] = k;
        break;
      }
    }
  }
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(items[i]);
  return out;
}

}  // namespace sorvex::helpers

template <>
struct fmt::formatter<sorvex::helpers::MeanAggregator> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const sorvex::helpers::MeanAggregator& m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(m.to_string(), ctx);
  }
};
