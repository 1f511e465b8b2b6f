/*
 * Remembers, for each place, the last value it logged, so `report` logs only a new or changed
 * value. `settle` drops the places under one prefix that were not reported since the previous
 * settle, and `forget` drops one place at once.
 */
#include "sorvex/nymea_plugin_interface/config_report.h"

namespace sorvex::nymea_plugin_interface {

void ConfigReport::report(logging_helpers::Level level, const std::string& place, const Json& value,
                          const std::string& message) {
  auto it = seen_.find(place);
  // Values compare as JSON: reporting 5 twice logs once, while a later "5" (text) logs again.
  if (it != seen_.end() && it->second.value == value) {
    it->second.reported_since_settle = true;
    return;
  }
  seen_.insert_or_assign(place, Seen{value, true});
  logger_.emit(level, std::nullopt, message);
}

void ConfigReport::settle(std::string_view prefix) {
  // The map is sorted and `std::less<>` allows lookup by string_view, so all places with the
  // prefix form one run that starts at `lower_bound`; the loop ends at the first key outside it.
  for (auto it = seen_.lower_bound(prefix); it != seen_.end() && it->first.starts_with(prefix);) {
    if (!it->second.reported_since_settle) {
      it = seen_.erase(it);
    } else {
      it->second.reported_since_settle = false;
      ++it;
    }
  }
}

void ConfigReport::forget(const std::string& place) { seen_.erase(place); }

}  // namespace sorvex::nymea_plugin_interface
