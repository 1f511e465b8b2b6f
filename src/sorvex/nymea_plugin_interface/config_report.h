#pragma once
// Once-per-run reporting of configuration values that the daemon cannot use as nymea
// sent them. One report lives as long as the run's configuration handler.
//
// A place names where a value sits ("'switchConfigurations' entry 'sw-1': key
// 'durationMaxTotal'"). A place logs when it first reports a value and again only when it
// reports another value, or after it read well in between; repeated passes over the same
// bad value log nothing new.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "sorvex/logging_helpers.h"

namespace sorvex::nymea_plugin_interface {

class ConfigReport {
 public:
  using Json = nlohmann::ordered_json;

  explicit ConfigReport(Logger logger) : logger_(std::move(logger)) {}

  // Logs `message` at `level` unless `place` reported the same `value` before and was
  // not forgotten since. The place counts as seen for the next `settle`.
  void report(logging_helpers::Level level, const std::string& place, const Json& value, const std::string& message);
  // Ends one reading of a section: places that start with `prefix` and were not reported
  // since the previous settle of that prefix read well now and are forgotten.
  void settle(std::string_view prefix);
  // `place` reads well now.
  void forget(const std::string& place);
  bool empty() const { return seen_.empty(); }

 private:
  struct Seen {
    Json value;
    bool reported_since_settle;
  };
  Logger logger_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace sorvex::nymea_plugin_interface
