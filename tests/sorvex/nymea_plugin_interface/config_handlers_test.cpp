/*
 * Tests the handlers that mirror one nymea configuration record. ChargingSessionConfigHandler and
 * BatteryConfigHandler read their record from the demo household through client() and send the
 * whole record back on writes. RecordHandlerTest takes its expectations straight from the
 * household's sections and compares the last entry of writes() by method, key and the text
 * py_json_dumps renders, so key order and number spelling both count. Each battery setter reads
 * nymea's current record before writing one key. A missing or unusable record ends in a logged
 * warning and no write, while a failed read throws before any write.
 */
#include "sorvex/nymea_plugin_interface/config_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"
#include "support/log_capture.h"
#include "support/standin_fixture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using sorvex::testing::LogCapture;
using ::testing::IsEmpty;

class RecordHandlerTest : public sorvex::testing::StandinHousehold {
 protected:
  // Dereferences without a check, so it is used only for sections the household holds.
  Json section(const std::string& key) { return *household().section(key); }
  // The value of the last write, as text, after checking its method and key.
  std::string last_write(const std::string& method, const std::string& key) {
    auto all = writes();
    // Returns an empty string when nothing was written, so the caller's comparison fails instead
    // of back() being called on an empty vector.
    if (all.empty()) return "";
    EXPECT_EQ(all.back().method, method);
    EXPECT_EQ(all.back().key, key);
    // Compared as text, so key order and 0.0 versus 0 both matter.
    return py_json_dumps(all.back().value);
  }
  std::string session_write() { return last_write("Hems.SetChargingSession", "chargingSessionConfiguration"); }
  std::string battery_write() { return last_write("Hems.SetBatteryConfig", "batteryConfiguration"); }
  // The demo battery record with one key replaced, as text.
  std::string battery_with(const std::string& key, const Json& value) {
    // Built from the household's record rather than a literal, so the expectations follow the demo
    // data.
    Json record = section("batteryConfigurations")[0];
    record[key] = value;
    return py_json_dumps(record);
  }
};

TEST_F(RecordHandlerTest, SessionWriteKeepsKeyOrderAndAppendsNewKeys) {
  ChargingSessionConfigHandler handler(client());
  // newKey is absent from nymea's record, while state and energyCharged already exist in it.
  handler.set_data(Json{{"newKey", "x"}, {"state", 2}, {"energyCharged", 1.5}});
  handler.write_charging_session();
  // Existing keys keep their places but take the merged values (state 2, energyCharged 1.5);
  // newKey goes to the end.
  EXPECT_EQ(session_write(), R"({"evChargerThingId": ")" + ids().charge_point + R"(", "carThingId": ")" + ids().car +
                                 R"(", "batteryLevel": 40, "duration": 0.0, "energyBattery": 0.0, )"
                                 R"("energyCharged": 1.5, "finishedAt": "00:00", "initialBatteryEnergy": 0.0, )"
                                 R"("state": 2, "startedAt": "", "newKey": "x"})");
}

TEST_F(RecordHandlerTest, SessionHandlerWritesItsRecordOfTheStartOfTheRun) {
  // A snapshot of the record as the handler reads it in its constructor.
  const std::string as_read = py_json_dumps(section("chargingSessionConfigurations")[0]);
  ChargingSessionConfigHandler handler(client());
  // Emptying the section after construction shows that writes come from the handler's own copy,
  // not from a fresh read.
  household().set_section("chargingSessionConfigurations", Json::array());
  handler.set_data(Json::object());  // an empty merge changes nothing, the write still goes out
  handler.write_charging_session();
  handler.write_charging_session();
  // Both calls reach nymea: an unchanged record is still written.
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(session_write(), as_read);

  handler.read_charging_session();  // an empty list leaves the record in force
  EXPECT_EQ(py_json_dumps(*handler.data_raw()), as_read);
  // set_data refuses anything that is not an object with ValueError.
  EXPECT_THROW(handler.set_data(Json::array({1})), ValueError);
}

TEST_F(RecordHandlerTest, SessionWithoutAnyRecord) {
  // Without the section, the handler starts with no record.
  household().set_section("chargingSessionConfigurations", std::nullopt);
  ChargingSessionConfigHandler handler(client());
  EXPECT_EQ(handler.data_raw(), std::nullopt);

  LogCapture logs;
  const auto before = client().request_count();
  handler.write_charging_session();
  // No request at all, not even a read, when there is nothing to write.
  EXPECT_EQ(client().request_count(), before);
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0015 No charging session record to write."));

  // The live session becomes the record.
  handler.set_data(Json{{"state", 1}, {"batteryLevel", 20}});
  // A record supplied through set_data is written as given, in the order given.
  handler.write_charging_session();
  EXPECT_EQ(session_write(), R"({"state": 1, "batteryLevel": 20})");
}

TEST_F(RecordHandlerTest, EachBatterySetterReadsOnceAndWritesItsKeyOnce) {
  struct Case {
    const char* key;
    std::function<void(BatteryConfigHandler&)> set;
    Json value;
  };
  // chargeOnce false matches the demo value but still counts as a write: the setter does not
  // compare before writing.
  const Case cases[] = {
      {"chargeOnce", [](BatteryConfigHandler& h) { h.set_charge_once(false); }, false},  // already false
      {"avoidZeroFeedInActive", [](BatteryConfigHandler& h) { h.set_avoid_zero_feed_in_active(true); }, true},
      {"avoidZeroFeedInEnabled", [](BatteryConfigHandler& h) { h.set_avoid_zero_feed_in_enabled(true); }, true},
      {"optimizationEnabled", [](BatteryConfigHandler& h) { h.set_optimization_enabled(false); }, false},
      {"priceThreshold", [](BatteryConfigHandler& h) { h.set_price_threshold(12.5); }, 12.5},
  };
  BatteryConfigHandler handler(client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string expected = battery_with(c.key, c.value);
    const auto requests = client().request_count();
    const auto written = writes().size();
    c.set(handler);
    // Two requests per setter: one read of the current record and one write.
    EXPECT_EQ(client().request_count() - requests, 2u);
    EXPECT_EQ(writes().size() - written, 1u);
    // The written record is the freshly read one with only this key changed.
    EXPECT_EQ(battery_write(), expected);
  }
}

TEST_F(RecordHandlerTest, BatterySetterStartsFromNymeasCurrentRecord) {
  BatteryConfigHandler handler(client());
  Json record = section("batteryConfigurations")[0];
  record["priceThreshold"] = 3;
  record.erase("chargeOnce");
  // The change is made in nymea after the handler was built, so priceThreshold 3 can reach the
  // write only through the setter's own read.
  household().set_section("batteryConfigurations", Json::array({record}));

  handler.set_charge_once(true);
  record["chargeOnce"] = true;  // a missing key is appended
  EXPECT_EQ(battery_write(), py_json_dumps(record));
}

TEST_F(RecordHandlerTest, SeveralBatteryRecordsWarnAndTheFirstWithAThingIdIsUsed) {
  Json first = section("batteryConfigurations")[0];
  Json without_id = first;
  without_id.erase("batteryThingId");
  Json other = first;
  other["batteryThingId"] = "bat-2";
  // The entry without batteryThingId comes first, so the handler must skip it and take first, not
  // other.
  household().set_section("batteryConfigurations", Json::array({without_id, first, other}));

  LogCapture logs;
  BatteryConfigHandler handler(client());
  EXPECT_EQ(py_json_dumps(*handler.data_raw()), py_json_dumps(first));
  auto lines = logs.lines();
  // One warning in all, not one per extra record.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "sorvex.nymea_plugin_interface WARNING WSORVEX0014 Multiple battery configurations setup in "
                       "nymea. Using first configuration. Multiple batteries are not supported."),
            1);
}

TEST_F(RecordHandlerTest, WithoutABatteryRecordNothingIsWritten) {
  struct Case {
    const char* name;
    std::optional<Json> section;
  };
  // Kept to restore the section after each case, since every case builds its handler from it.
  const Json original = section("batteryConfigurations");
  Json without_id = original[0];
  without_id.erase("batteryThingId");
  const Case cases[] = {
      {"no list", std::nullopt},
      {"empty list", Json::array()},
      {"no record with a thing id", Json::array({without_id})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryConfigHandler handler(client());  // read while nymea still holds the record
    // Replaced only after construction, so the setter's own read is what finds no usable record.
    household().set_section("batteryConfigurations", c.section);
    LogCapture logs;
    handler.set_charge_once(true);
    EXPECT_THAT(writes(), IsEmpty());
    // The failed lookup also clears the record the handler held.
    EXPECT_EQ(handler.data_raw(), std::nullopt);
    EXPECT_TRUE(logs.contains("WARNING WSORVEX0016 No battery configuration with 'batteryThingId' in nymea. Battery "
                              "configuration not written."));
    // The several-records warning must stay silent when no record is usable.
    EXPECT_FALSE(logs.contains("WSORVEX0014"));
    household().set_section("batteryConfigurations", original);
  }
}

TEST_F(RecordHandlerTest, FailedReadLeavesTheSetterWithoutWrite) {
  BatteryConfigHandler handler(client());
  // Every read of the battery configurations now fails, so the setter's first request throws.
  household().inject_fault("Hems.GetBatteryConfigs", nymea_standin::Fault{nymea_standin::FaultKind::Error});
  // RuntimeError propagates from the setter, and the write is never reached.
  EXPECT_THROW(handler.set_avoid_zero_feed_in_enabled(false), RuntimeError);
  EXPECT_THAT(writes(), IsEmpty());
}

// Entries that are no object, or whose thing id is no text, are passed over; the record
// goes back with nymea's values, null included, in nymea's key order.
TEST_F(RecordHandlerTest, UnusableBatteryEntriesArePassedOver) {
  Json record = section("batteryConfigurations")[0];
  // A null value must come back as null in the written record.
  record["priceThreshold"] = nullptr;
  Json numbered = record;
  // A numeric thing id makes this entry unusable even though it is an object.
  numbered["batteryThingId"] = 5;
  // A plain string, then the numbered entry, with the usable record last.
  household().set_section("batteryConfigurations", Json::array({"battery", numbered, record}));
  BatteryConfigHandler handler(client());
  handler.set_charge_once(true);
  record["chargeOnce"] = true;
  // Only chargeOnce differs from what nymea holds; priceThreshold stays null.
  EXPECT_EQ(battery_write(), py_json_dumps(record));
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
