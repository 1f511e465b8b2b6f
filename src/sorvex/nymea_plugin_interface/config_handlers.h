#pragma once
// Write paths for two records of nymea's energy plugin, held untyped as nymea delivered
// them (`data_raw`, key order kept) and always written back whole: keys a handler does
// not know pass through unchanged, changed keys keep their place, new keys are appended.
//
// Failures of the nymea client reach the caller; nothing is caught here.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "sorvex/nymea_plugin_interface.h"

namespace sorvex::nymea_plugin_interface {

// The charging-session record: the EMS hub merges the live session into it and writes it.
class ChargingSessionConfigHandler {
 public:
  // Keeps the client (borrowed) and reads the record once.
  explicit ChargingSessionConfigHandler(NymeaClient& nycli);

  // Takes the first record of "chargingSessionConfigurations" that is a JSON object; a
  // reply without such a record leaves `data_raw` as it was.
  void read_charging_session();
  // Writes every key of the mapping `data` into the record (existing keys in place, new
  // ones appended). Without a record yet, the merged keys become the record.
  // `data` that is not a mapping raises ValueError.
  void set_data(const Json& data);
  // set_charging_session({"chargingSessionConfiguration": record}). Without any record
  // there is nothing to send: a warning, no request.
  void write_charging_session();

  NymeaClient& nycli() const { return nycli_; }
  // The record, once a read found one (or `set_data` started one).
  const std::optional<Json>& data_raw() const { return data_raw_; }

 private:
  NymeaClient& nycli_;
  std::optional<Json> data_raw_;
};

// The battery configuration record, for the battery controller's single-key changes.
//
// The record is the first entry of "batteryConfigurations" that is an object carrying a
// text "batteryThingId", the same entry the energy configuration handler uses. When nymea
// holds none, the handler holds no record: the setters and `write_battery_config` then
// warn and write nothing, so that no stale or id-less record is written into nymea.
class BatteryConfigHandler {
 public:
  // Keeps the client (borrowed) and reads the record once.
  explicit BatteryConfigHandler(NymeaClient& nycli);

  // Re-reads the record; warning 14 when nymea holds several battery records.
  void read_battery_config();
  // The same merge as the session handler's, into the held record; without one: a
  // warning, nothing changes.
  void set_data(const Json& data);
  // set_battery_config({"batteryConfiguration": record}); without a record: a warning,
  // no request.
  void write_battery_config();

  // Each: re-read the record from nymea, set its one key, write the record back. One
  // read and one write per call, also when the value is already set.
  void set_charge_once(bool value);                 // "chargeOnce"
  void set_avoid_zero_feed_in_active(bool value);   // "avoidZeroFeedInActive"
  void set_avoid_zero_feed_in_enabled(bool value);  // "avoidZeroFeedInEnabled"
  void set_optimization_enabled(bool value);        // "optimizationEnabled"
  void set_price_threshold(double value);           // "priceThreshold"

  NymeaClient& nycli() const { return nycli_; }
  const std::optional<Json>& data_raw() const { return data_raw_; }

 private:
  void set_key(const char* key, const Json& value);

  NymeaClient& nycli_;
  std::optional<Json> data_raw_;
};

}  // namespace sorvex::nymea_plugin_interface

namespace sorvex {
using nymea_plugin_interface::BatteryConfigHandler;
using nymea_plugin_interface::ChargingSessionConfigHandler;
}  // namespace sorvex
