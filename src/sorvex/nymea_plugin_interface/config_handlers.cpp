/*
 * Keeps two of nymea's energy-plugin records as untyped JSON and writes each back whole through
 * the borrowed NymeaClient. Each handler reads its record in its constructor. `set_data` merges a
 * mapping into the held record, and the write methods send that record wrapped under one parameter
 * key. The battery handler's single-key setters run read, change and write in turn, so each change
 * lands on nymea's current record rather than on the copy held since the last read.
 */
#include "sorvex/nymea_plugin_interface/config_handlers.h"

#include <optional>
#include <utility>

#include "sorvex/configurations.h"
#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface/section_reading.h"
#include "sorvex/py_format.h"

namespace sorvex::nymea_plugin_interface {
namespace {

// A function-local static is built on first use, so a handler can log whatever the order of static
// initialization.
const Logger& log() {
  static const Logger logger("sorvex.nymea_plugin_interface");
  return logger;
}

// Writes every key of `data` into `record`: existing keys keep their place, new ones are
// appended.
void merge(Json& record, const Json& data) {
  // The check runs before any key is written, so a non-mapping such as an array leaves `record`
  // exactly as it was.
  if (!data.is_object()) {
    throw ValueError("set_data: expected a mapping, got " + configurations::detail::describe(data));
  }
  // The merge is shallow: record {"a":1,"b":{"x":1}} with data {"b":{"y":2},"c":3} becomes
  // {"a":1,"b":{"y":2},"c":3}, so a nested object in `data` replaces the whole nested value.
  for (const auto& [key, value] : data.items()) record[key] = value;
}

// True when `record` is a JSON object whose "batteryThingId" is a text.
bool has_battery_thing_id(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("batteryThingId");
  // An id that is a number or null counts as missing, the same as an absent key.
  return it != record.end() && it->is_string();
}

}  // namespace

// ---- ChargingSessionConfigHandler ----

ChargingSessionConfigHandler::ChargingSessionConfigHandler(NymeaClient& nycli) : nycli_(nycli) {
  // A failure of the client here leaves the constructor by exception, so no handler exists without
  // a first read attempt.
  read_charging_session();
}

void ChargingSessionConfigHandler::read_charging_session() {
  const char* key = "chargingSessionConfigurations";
  const Json reply = nycli_.get_charging_sessions();
  const Json* list = section_reading::optional_list(reply, "get_charging_sessions", key);
  // Without a list, the record read earlier, or started by `set_data`, is kept.
  if (list == nullptr) return;
  // The first record; elements that are no JSON object are passed over.
  for (const Json& record : *list) {
    if (record.is_object()) {
      data_raw_ = record;
      return;
    }
  }
}

void ChargingSessionConfigHandler::set_data(const Json& data) {
  // The merge goes into a fresh object first, so a non-mapping throws before `data_raw_` is set
  // and the handler stays without a record.
  if (!data_raw_) {
    Json record = Json::object();
    merge(record, data);
    data_raw_ = std::move(record);
    return;
  }
  // `merge` throws before it writes, so a bad `data` leaves the held record unchanged.
  merge(*data_raw_, data);
}

void ChargingSessionConfigHandler::write_charging_session() {
  if (!data_raw_) {
    log().warning(Code{15}, "No charging session record to write. nymea holds none and no session was set.");
    return;
  }
  Json params = Json::object();
  // The reply lists records under the plural key, but the write sends one record under the
  // singular key.
  params["chargingSessionConfiguration"] = *data_raw_;
  nycli_.set_charging_session(params);
}

// ---- BatteryConfigHandler ----

BatteryConfigHandler::BatteryConfigHandler(NymeaClient& nycli) : nycli_(nycli) { read_battery_config(); }

void BatteryConfigHandler::read_battery_config() {
  const char* key = "batteryConfigurations";
  const Json reply = nycli_.get_battery_configs();
  const Json* list = section_reading::optional_list(reply, "get_battery_configs", key);
  // The count includes entries without a usable id, so the warning can appear even when only one
  // entry qualifies.
  if (list != nullptr && list->size() > 1) {
    log().warning(Code{14},
                  "Multiple battery configurations setup in nymea. Using first configuration. Multiple batteries are "
                  "not supported.");
  }
  // Chosen first and kept only once the whole reply was read: a malformed reply leaves
  // the record held before.
  std::optional<Json> chosen;
  if (list != nullptr) {
    // `!chosen` stops the scan at the first match; later qualifying entries are ignored.
    for (std::size_t i = 0; i < list->size() && !chosen; ++i) {
      if (has_battery_thing_id((*list)[i])) chosen = (*list)[i];
    }
  }
  // When no list or no matching entry came, this clears any earlier record, and later setters and
  // writes then only warn.
  data_raw_ = std::move(chosen);
}

void BatteryConfigHandler::set_data(const Json& data) {
  if (!data_raw_) {
    // Unlike the session handler, no record is started from `data`, because a record built here
    // would carry no battery id.
    log().warning(Code{16}, "No battery configuration with 'batteryThingId' in nymea. Nothing to change.");
    return;
  }
  merge(*data_raw_, data);
}

void BatteryConfigHandler::write_battery_config() {
  if (!data_raw_) {
    log().warning(Code{16}, "No battery configuration with 'batteryThingId' in nymea. Battery configuration not written.");
    return;
  }
  Json params = Json::object();
  params["batteryConfiguration"] = *data_raw_;
  nycli_.set_battery_config(params);
}

void BatteryConfigHandler::set_key(const char* key, const Json& value) {
  // The re-read first picks up keys changed in nymea since the last read, so the write-back does
  // not undo them.
  read_battery_config();
  // When the re-read finds no record, the value is dropped and the write below only logs its
  // warning.
  if (data_raw_) (*data_raw_)[key] = value;
  write_battery_config();
}

// The bool or double converts to Json at the call, so all five setters share one path.
void BatteryConfigHandler::set_charge_once(bool value) { set_key("chargeOnce", value); }
void BatteryConfigHandler::set_avoid_zero_feed_in_active(bool value) { set_key("avoidZeroFeedInActive", value); }
void BatteryConfigHandler::set_avoid_zero_feed_in_enabled(bool value) { set_key("avoidZeroFeedInEnabled", value); }
void BatteryConfigHandler::set_optimization_enabled(bool value) { set_key("optimizationEnabled", value); }
void BatteryConfigHandler::set_price_threshold(double value) { set_key("priceThreshold", value); }

}  // namespace sorvex::nymea_plugin_interface
