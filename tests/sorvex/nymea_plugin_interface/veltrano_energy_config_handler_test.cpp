/*
 * Tests the handler that reads nymea's configuration sections into typed records. Building it runs
 * a first update. Each update_all then reads the sections of the active use cases together with
 * the battery, EMS and other shared sections, and compares each with what it holds. A changed
 * section is stamped with the fake clock's time, and device ids that appeared or vanished, along
 * with some changed records, are announced through process-wide signals that the fixture's
 * recorder collects. Bad values inside entries are logged once per value and run and never stop a
 * pass, while a missing or non-list section throws and ends the pass where it stands.
 */
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface/config_handlers.h"
#include "sorvex/py_format.h"
#include "sorvex/signals.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/standin_fixture.h"
#include "sorvex/nymea_plugin_interface/config_fixture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using configurations::BatteryConfiguration;
using configurations::DevConfigPvSurplus;
using configurations::HeatingConfiguration;
using configurations::PvSurplusPriolists;
using testing::FakeClock;
using testing::LogCapture;
using testing::SignalRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ids = std::vector<std::string>;

TEST_F(ConfigHandlerTest, FirstUpdateReadsTheDemoHousehold) {
  // requests counts the calls made to nymea so far, so the difference isolates the constructor's
  // first update.
  const auto before = requests();
  VeltranoEnergyConfigHandler handler(client(), clock);

  // Every use case is on: fourteen requests.
  EXPECT_EQ(requests() - before, 14u);
  // Both flags are set once the constructor's update has finished.
  EXPECT_TRUE(handler.first_update_done());
  EXPECT_TRUE(handler.system_initialized());

  // Each device section announces its ids in the order of the update; PV ids are not
  // announced during the first update.
  std::vector<std::pair<std::string, Ids>> added;
  // Only device_added events are collected. The charge point comes twice because the charging and
  // the charging-optimization sections both name it under evChargerThingId, and the ids follow the
  // order in which the sections are read.
  for (const auto& e : recorder.events) {
    if (e.signal == "device_added") added.emplace_back(e.signal, std::any_cast<Ids>(e.payload));
  }
  EXPECT_THAT(added, ElementsAre(std::pair{std::string("device_added"), Ids{ids().charge_point}},
                                 std::pair{std::string("device_added"), Ids{ids().charge_point}},
                                 std::pair{std::string("device_added"), Ids{ids().heat_pump}},
                                 std::pair{std::string("device_added"), Ids{ids().switch_}},
                                 std::pair{std::string("device_added"), Ids{ids().heating_rod}},
                                 std::pair{std::string("device_added"), Ids{ids().battery}}));
  // The demo's PV-surplus settings are the defaults, so only the battery and the
  // non-empty lists are announced as changed.
  EXPECT_THAT(recorder.names(), ElementsAre("device_added", "device_added", "device_added", "device_added",
                                            "device_added", "device_added", "battery_config_changed",
                                            "limit_priolist_changed", "pv_surplus_priolist_changed"));
  // The sender of each delivery is the handler's own address, cast back as a const pointer.
  EXPECT_EQ(std::any_cast<const VeltranoEnergyConfigHandler*>(recorder.events[0].sender), &handler);

  // Every section was new on the first update, so each stamp is the clock's start, T0.
  for (double stamp : {handler.use_cases_last_changed, handler.heating_last_changed, handler.switch_last_changed,
                       handler.heating_rod_last_changed, handler.charging_last_changed,
                       handler.charging_optimization_last_changed, handler.pv_last_changed,
                       handler.battery_last_changed, handler.dyn_e_pricing_last_changed}) {
    EXPECT_EQ(stamp, T0);
  }

  EXPECT_EQ(handler.use_cases().size(), 7u);
  EXPECT_EQ(handler.root_meter_id(), ids().grid_meter);
  EXPECT_EQ(handler.heating_configs().at(ids().heat_pump).maxElectricalPower, 3.5);
  EXPECT_EQ(handler.switch_configs().at(ids().switch_).optimizationMode, OptimizationMode::PV_SURPLUS);
  EXPECT_EQ(handler.heating_rod_config().heatingRodThingId, ids().heating_rod);
  EXPECT_EQ(handler.charging_config().optimizationMode, 2100);
  EXPECT_EQ(handler.charging_optimization_config().controllableLocalSystem, true);
  EXPECT_EQ(handler.battery_config().maxElectricalPower, 5000.0);
  // The payload announced for the battery equals the record the handler holds.
  EXPECT_EQ(recorder.only<BatteryConfiguration>("battery_config_changed"), handler.battery_config());
  EXPECT_EQ(handler.pv_configs().size(), 2u);
  EXPECT_EQ(handler.pv_configs()[1]["pvThingId"], ids().pv2);
  EXPECT_EQ(handler.dyn_e_pricing_config()["dynamicElectricPricingThingId"], ids().tariff);
  EXPECT_EQ(handler.phase_limit(), 35.0);
  // The grid support id is held wrapped in braces.
  EXPECT_EQ(handler.grid_support_thing_id(), "{" + ids().grid_support + "}");
  // The demo's custom PV-surplus list has five entries, and its limit list starts with the charge
  // point.
  EXPECT_EQ(handler.ems_config.pv_surplus_priolist->size(), 5u);
  EXPECT_EQ(handler.ems_config.limit_priolist->front(), ids().charge_point);
  EXPECT_EQ(handler.dev_config_pv_surplus(), DevConfigPvSurplus{});
  EXPECT_EQ(handler.charging_energy_needed, 0.0);
  EXPECT_EQ(handler.current_car, nullptr);
}

TEST_F(ConfigHandlerTest, SectionsOfInactiveUseCasesAreNeitherReadNorCleared) {
  // Only PV and battery are active, which costs eight requests instead of fourteen. Heating is
  // never read, so its map stays empty and its stamp stays 0.0.
  set_section("availableUseCases", Json::array({"HemsUseCasePv", "HemsUseCaseBattery"}));
  auto before = requests();
  VeltranoEnergyConfigHandler handler(client(), clock);
  EXPECT_EQ(requests() - before, 8u);
  EXPECT_TRUE(handler.heating_configs().empty());
  EXPECT_EQ(handler.charging_config(), configurations::ChargingConfiguration{});
  EXPECT_EQ(handler.heating_last_changed, 0.0);
  // PV ids are not announced in a first update, so the single device_added is the battery's.
  EXPECT_THAT(recorder.names(), ElementsAre("device_added", "battery_config_changed", "limit_priolist_changed",
                                            "pv_surplus_priolist_changed"));

  // Heating switched on: read; switched off again: kept as it was, unread.
  set_section("availableUseCases", Json::array({"HemsUseCasePv", "HemsUseCaseHeating"}));
  // The clock moves one second so the stamps can be told apart: the use cases get T0 + 1, and
  // heating, read now for the first time, gets the same stamp.
  clock.advance(1);
  handler.update_all();
  EXPECT_EQ(handler.use_cases_last_changed, T0 + 1);
  EXPECT_TRUE(handler.heating_configs().contains(ids().heat_pump));

  set_section("availableUseCases", Json::array({"HemsUseCasePv"}));
  set_section("heatingConfigurations", Json::array());
  clock.advance(1);
  handler.update_all();
  EXPECT_EQ(handler.use_cases_last_changed, T0 + 2);
  EXPECT_TRUE(handler.heating_configs().contains(ids().heat_pump));
  // With heating off again, its emptied section is not read, so the held map and its T0 + 1 stamp
  // survive.
  EXPECT_EQ(handler.heating_last_changed, T0 + 1);
}

TEST_F(ConfigHandlerTest, UnchangedSectionsSendNothingAndStampNothing) {
  auto handler = started_handler();
  // Key order inside an entry does not make a change.
  Json rod = section("heatingRodConfigurations")[0];
  Json reordered = Json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : rod.items()) keys.push_back(k);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reordered[*k] = rod[*k];
  set_section("heatingRodConfigurations", Json::array({reordered}));

  handler->update_all();
  // There is no signal and no stamp, because every section was found equal.
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(handler->heating_rod_last_changed, T0);
  EXPECT_EQ(handler->heating_last_changed, T0);
  EXPECT_EQ(handler->pv_last_changed, T0);
}

TEST_F(ConfigHandlerTest, ChangedHeatingEntryIsStampedWithoutAnnouncement) {
  // started_handler leaves the clock ten seconds past T0, so a section stamped by the next pass
  // shows T0 + 10, while T0 marks the first update.
  auto handler = started_handler();
  set_entry_key("heatingConfigurations", 0, "meanSgr2", 700);
  handler->update_all();
  // A changed heating value is stored and stamped but raises no signal; for this section only id
  // changes are announced.
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(handler->heating_last_changed, T0 + 10);
  EXPECT_EQ(handler->heating_configs().at(ids().heat_pump).meanSgr2, 700.0);
}

TEST_F(ConfigHandlerTest, ReplacedHeatPumpIsRemovedThenAddedThenStamped) {
  auto handler = started_handler();
  std::vector<double> stamps_seen;
  // The hook records the heating stamp at each delivery.
  recorder.on_event = [&](const SignalRecorder::Event&) { stamps_seen.push_back(handler->heating_last_changed); };
  set_entry_key("heatingConfigurations", 0, "heatPumpThingId", "hp-new");
  handler->update_all();

  EXPECT_THAT(recorder.names(), ElementsAre("device_removed", "device_added"));
  EXPECT_EQ(std::any_cast<Ids>(recorder.events[0].payload), Ids{ids().heat_pump});
  EXPECT_EQ(std::any_cast<Ids>(recorder.events[1].payload), Ids{"hp-new"});
  EXPECT_THAT(stamps_seen, ElementsAre(T0, T0));  // announced before the store
  EXPECT_EQ(handler->heating_last_changed, T0 + 10);
  EXPECT_THAT(handler->heating_configs().ids(), ElementsAre("hp-new"));
}

TEST_F(ConfigHandlerTest, SwitchSectionAnnouncesAndStampsLikeHeating) {
  auto handler = started_handler();
  Json list = section("switchConfigurations");
  Json second = list[0];
  second["switchThingId"] = "sw-2";
  second.erase("optimizationMode");  // absent: NO_CONTROL
  list.push_back(second);
  set_section("switchConfigurations", list);

  LogCapture logs;
  handler->update_all();
  // Only the new id sw-2 is announced; the existing switch is not.
  EXPECT_THAT(recorder.names(), ElementsAre("device_added"));
  EXPECT_EQ(std::any_cast<Ids>(recorder.events[0].payload), Ids{"sw-2"});
  EXPECT_EQ(handler->switch_last_changed, T0 + 10);
  // The entry without optimizationMode reads as NO_CONTROL.
  EXPECT_EQ(handler->switch_configs().at("sw-2").optimizationMode, OptimizationMode::NO_CONTROL);
  // Both counts are logged on a pass in which only the switch section changed.
  EXPECT_TRUE(logs.contains("sorvex.nymea_plugin_interface DEBUG - Found number of switch configs: 2"));
  EXPECT_TRUE(logs.contains("sorvex.nymea_plugin_interface DEBUG - Found number of heating configs: 1"));
}

TEST_F(ConfigHandlerTest, SecondHeatingRodEntryWarnsOnEveryUpdateAndCountsOnlyAsADevice) {
  auto handler = started_handler();
  Json list = section("heatingRodConfigurations");
  Json second = list[0];
  second["heatingRodThingId"] = "rod-2";
  second["maxElectricalPower"] = 6.0;
  list.push_back(second);
  set_section("heatingRodConfigurations", list);

  const std::string warning =
      "sorvex.nymea_plugin_interface WARNING WSORVEX0009 Multiple heating rod configurations setup in nymea. Using "
      "first configuration. This may not be the one you want. Please ensure there's only one heating configuration "
      "in nymea.";
  LogCapture logs;
  handler->update_all();
  EXPECT_THAT(recorder.names(), ElementsAre("device_added"));  // a new id is still announced
  EXPECT_EQ(handler->heating_rod_last_changed, T0);            // the entry in use did not change
  EXPECT_EQ(handler->heating_rod_config().maxElectricalPower, 3.0);

  // A change confined to the second entry replaces the map without a stamp.
  set_entry_key("heatingRodConfigurations", 1, "maxElectricalPower", 9.0);
  clock.advance(5);
  // Only the first entry is used, and only its change stamps, so a change in entry 1 gives neither
  // a stamp nor a new maxElectricalPower.
  handler->update_all();
  EXPECT_EQ(handler->heating_rod_last_changed, T0);
  EXPECT_EQ(handler->heating_rod_config().maxElectricalPower, 3.0);

  auto lines = logs.lines();
  // The warning appears once on each of the two passes.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 2);
}

TEST_F(ConfigHandlerTest, SecondChargingEntryWarnsWithItsSectionsCode) {
  struct Case {
    const char* section;
    const char* warning;
  };
  const Case cases[] = {
      {"chargingConfigurations",
       "sorvex.nymea_plugin_interface WARNING WSORVEX0010 Multiple charging configurations setup in nymea. Using first "
       "configuration. This may not be the one you want. Please ensure there's only one charging configuration in "
       "nymea."},
      {"chargingOptimizationConfigurations",
       "sorvex.nymea_plugin_interface WARNING WSORVEX0011 Multiple charging_optimization configurations setup in "
       "nymea. Using first configuration. This may not be the one you want. Please ensure there's only one "
       "charging_optimization configuration in nymea."},
  };
  // Each case starts a fresh handler, adds cp-2 as a second entry of its section, and restores the
  // section at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto handler = started_handler();
    const Json original = section(c.section);
    Json list = original;
    Json second = list[0];
    second["evChargerThingId"] = "cp-2";
    list.push_back(second);
    set_section(c.section, list);

    // Both stamps are taken after start, and neither section's stamp may move.
    const double charging_stamp = handler->charging_last_changed;
    const double optimization_stamp = handler->charging_optimization_last_changed;
    LogCapture logs;
    handler->update_all();
    EXPECT_TRUE(logs.contains(c.warning));
    // The entry in use did not change.
    EXPECT_EQ(handler->charging_last_changed, charging_stamp);
    EXPECT_EQ(handler->charging_optimization_last_changed, optimization_stamp);
    // cp-2 is announced as a new device even though its entry is not used.
    EXPECT_THAT(recorder.names(), ElementsAre("device_added"));
    set_section(c.section, original);
  }
}

TEST_F(ConfigHandlerTest, EmptiedHeatingRodListRemovesTheRodWithoutStamp) {
  auto handler = started_handler();
  // Emptying the rod list announces the rod's removal and resets the record to its default, while
  // the stamp stays at T0.
  set_section("heatingRodConfigurations", Json::array());
  handler->update_all();
  EXPECT_THAT(recorder.names(), ElementsAre("device_removed"));
  EXPECT_EQ(std::any_cast<Ids>(recorder.events[0].payload), Ids{ids().heating_rod});
  EXPECT_EQ(handler->heating_rod_last_changed, T0);
  EXPECT_EQ(handler->heating_rod_config(), configurations::HeatingRodConfiguration{});
}

TEST_F(ConfigHandlerTest, ChangedChargingEntryIsStamped) {
  auto handler = started_handler();
  set_entry_key("chargingConfigurations", 0, "targetPercentage", 90);
  // Only the charging stamp moves; the charging-optimization section is untouched and keeps T0.
  handler->update_all();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(handler->charging_last_changed, T0 + 10);
  EXPECT_EQ(handler->charging_optimization_last_changed, T0);
  EXPECT_EQ(handler->charging_config().targetPercentage, 90);
}

TEST_F(ConfigHandlerTest, ChangedBatteryEntryIsStampedThenAnnounced) {
  auto handler = started_handler();
  double stamp_at_signal = 0;
  // The hook records the battery stamp as the announcement is delivered; T0 + 10 there means the
  // stamp is set before sending.
  recorder.on_event = [&](const SignalRecorder::Event&) { stamp_at_signal = handler->battery_last_changed; };
  set_entry_key("batteryConfigurations", 0, "chargeOnce", true);
  handler->update_all();

  EXPECT_THAT(recorder.names(), ElementsAre("battery_config_changed"));
  EXPECT_EQ(recorder.only<BatteryConfiguration>("battery_config_changed").chargeOnce, true);
  EXPECT_EQ(stamp_at_signal, T0 + 10);
  // The battery signal keeps the last payload it sent, as a BatteryConfiguration.
  EXPECT_EQ(signals::battery_config_changed.last_value().type(), typeid(BatteryConfiguration));
}

TEST_F(ConfigHandlerTest, BatteryEntryWithoutThingIdIsIgnored) {
  auto handler = started_handler();
  Json entry = section("batteryConfigurations")[0];
  entry.erase("batteryThingId");
  set_section("batteryConfigurations", Json::array({entry}));

  LogCapture logs;
  handler->update_all();
  EXPECT_TRUE(logs.contains("sorvex.nymea_plugin_interface DEBUG - Battery configuration is missing "
                            "'batteryThingId'. This configuration will be ignored."));
  // The entry without a thing id is dropped, which reads as the battery vanishing: a removal, then
  // an announcement of the default record.
  EXPECT_THAT(recorder.names(), ElementsAre("device_removed", "battery_config_changed"));
  EXPECT_EQ(handler->battery_config(), BatteryConfiguration{});
  EXPECT_EQ(handler->battery_last_changed, T0);  // nothing takes effect in its place
}

TEST_F(ConfigHandlerTest, TwoBatteryEntriesWarnWhateverTheUseCases) {
  // Only PV is active, yet the battery section is read and warned about. Capture starts before the
  // handler is built, so the constructor's update and the later update_all give two warnings.
  set_section("availableUseCases", Json::array({"HemsUseCasePv"}));
  Json list = section("batteryConfigurations");
  Json second = list[0];
  second["batteryThingId"] = "bat-2";
  list.push_back(second);
  set_section("batteryConfigurations", list);

  LogCapture logs;
  auto handler = started_handler();
  handler->update_all();
  const std::string warning =
      "sorvex.nymea_plugin_interface WARNING WSORVEX0012 Multiple battery configurations setup in nymea. Using first "
      "configuration. This may not be the one you want. Please ensure there's only one battery configuration in "
      "nymea.";
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 2);
  // The first entry stays in use.
  EXPECT_EQ(handler->battery_config().batteryThingId, ids().battery);
}

TEST_F(ConfigHandlerTest, PvSection) {
  auto handler = started_handler();

  // A new order of the same entries: stamped, not announced.
  Json list = section("pvConfigurations");
  // Swapping the two PV entries counts as a change, since pv_configs keeps nymea's order, but no
  // id is new, so nothing is announced.
  set_section("pvConfigurations", Json::array({list[1], list[0]}));
  handler->update_all();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(handler->pv_last_changed, T0 + 10);
  EXPECT_EQ(handler->pv_configs()[0]["pvThingId"], ids().pv2);

  // A new id after the first complete update: announced.
  Json third = list[0];
  third["pvThingId"] = "pv-3";
  set_section("pvConfigurations", Json::array({list[1], list[0], third}));
  clock.advance(1);
  handler->update_all();
  // After the first update has finished, a new PV id is announced. Its stamp is T0 + 11 after the
  // one-second advance.
  EXPECT_THAT(recorder.names(), ElementsAre("device_added"));
  EXPECT_EQ(std::any_cast<Ids>(recorder.events[0].payload), Ids{"pv-3"});
  EXPECT_EQ(handler->pv_last_changed, T0 + 11);
}

TEST_F(ConfigHandlerTest, DynamicPricingSection) {
  auto handler = started_handler();
  Json list = section("dynamicElectricPricingConfigurations");
  list.push_back(Json{{"dynamicElectricPricingThingId", "tariff-2"}});
  set_section("dynamicElectricPricingConfigurations", list);
  LogCapture logs;
  handler->update_all();
  // A second pricing entry warns, but the first entry is unchanged, so there is no stamp.
  EXPECT_TRUE(logs.contains("WARNING WSORVEX0013 Multiple dynamic energy pricing configurations setup in nymea. "
                            "Using first configuration."));
  EXPECT_EQ(handler->dyn_e_pricing_last_changed, T0);

  set_section("dynamicElectricPricingConfigurations", Json::array());
  clock.advance(1);
  handler->update_all();
  // An emptied section leaves an empty object and no stamp.
  EXPECT_EQ(handler->dyn_e_pricing_config(), Json::object());
  EXPECT_EQ(handler->dyn_e_pricing_last_changed, T0);

  // A first entry that differs from the stored one is taken and stamped.
  set_section("dynamicElectricPricingConfigurations", Json::array({list[1]}));
  clock.advance(1);
  handler->update_all();
  EXPECT_EQ(handler->dyn_e_pricing_config()["dynamicElectricPricingThingId"], "tariff-2");
  // T0 + 12 is ten seconds from the start plus two one-second advances; no signal is sent for this
  // section.
  EXPECT_EQ(handler->dyn_e_pricing_last_changed, T0 + 12);
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ConfigHandlerTest, RootMeterPhaseLimitAndGridSupportFollowNymea) {
  auto handler = started_handler();
  // A section set to std::nullopt is left out of the reply. For these three values an absent or
  // empty reply is held as it is instead of failing the pass.
  set_section("rootMeterThingId", std::nullopt);
  set_section("housholdPhaseLimit", std::nullopt);
  set_section("gridSupportThingId", "");
  handler->update_all();
  EXPECT_EQ(handler->root_meter_id(), std::nullopt);
  EXPECT_EQ(handler->phase_limit(), std::nullopt);
  EXPECT_EQ(handler->grid_support_thing_id(), "");
}

TEST_F(ConfigHandlerTest, ChangedPvSurplusSettingsAreSentOnce) {
  auto handler = started_handler();
  Json settings = section("devConfigPvSurplus");
  settings["pidKi"] = 0.0005;
  set_section("devConfigPvSurplus", settings);
  handler->update_all();
  // The second pass sees no change, so only one announcement is recorded and only does not throw.
  handler->update_all();
  EXPECT_EQ(recorder.only<DevConfigPvSurplus>("dev_config_pv_surplus_changed").pidKi, 0.0005);
  EXPECT_EQ(handler->dev_config_pv_surplus().pidKi, 0.0005);
}

TEST_F(ConfigHandlerTest, RaisingAnnouncementReceiverLeavesTheSectionForTheNextUpdate) {
  auto handler = started_handler();
  recorder.on_event = [](const SignalRecorder::Event& e) {
    // The hook throws at device_added, which comes after device_removed.
    if (e.signal == "device_added") throw DeviceAddedRemovedError("restart");
  };
  set_entry_key("heatingConfigurations", 0, "heatPumpThingId", "hp-new");
  // DeviceAddedRemovedError leaves update_all as it is thrown.
  EXPECT_THROW(handler->update_all(), DeviceAddedRemovedError);
  // The throw leaves the held map and the heating stamp as they were before the pass.
  EXPECT_THAT(handler->heating_configs().ids(), ElementsAre(ids().heat_pump));
  EXPECT_EQ(handler->heating_last_changed, T0);

  recorder.clear();
  // Because nothing was stored, the next pass finds the same difference, announces removal and
  // addition again, and throws once more.
  EXPECT_THROW(handler->update_all(), DeviceAddedRemovedError);
  EXPECT_THAT(recorder.names(), ElementsAre("device_removed", "device_added"));
}

TEST_F(ConfigHandlerTest, CleanupInsideItsOwnAnnouncementIsSafe) {
  auto handler = started_handler();
  // The EMS hub's receiver: clean the handler up from inside the delivery.
  recorder.on_event = [&](const SignalRecorder::Event& e) {
    // The hook cleans the handler up from within the removal announcement of the emptied switch
    // section.
    if (e.signal == "device_removed") handler->cleanup();
  };
  set_section("switchConfigurations", Json::array());
  // The limit list is changed too, so a read of the EMS configuration would have announced it.
  set_entry_key("emsConfigurations", 0, "limitPriolist", Json::array());
  const auto before = requests();
  handler->update_all();

  EXPECT_FALSE(handler->system_initialized());
  EXPECT_THAT(recorder.names(), ElementsAre("device_removed"));  // the EMS configuration was not read again
  // Thirteen requests against fourteen for the first update: the other sections are still read
  // after the cleanup.
  EXPECT_EQ(requests() - before, 13u);
  // Cleanup disconnects the handler's receiver of merged PV-surplus lists.
  EXPECT_FALSE(signals::pv_surplus_priolist_updated.is_connected({handler.get(), "_on_pv_surplus_priolist_updated"}));
  EXPECT_TRUE(handler->switch_configs().empty());
  handler->cleanup();  // again: harmless
}

// What the handler holds of every section, in nymea form, to see which sections a bad
// value touched.
std::map<std::string, Json> held_sections(const VeltranoEnergyConfigHandler& h) {
  // Turns each typed record of a map back into nymea form, keyed by thing id, so whole sections
  // compare as JSON.
  auto map_form = [](const auto& map) {
    Json out = Json::object();
    for (const auto& [id, record] : map) out[id] = configurations::to_nymea(record);
    return out;
  };
  return {
      {"heatingConfigurations", map_form(h.heating_configs())},
      {"switchConfigurations", map_form(h.switch_configs())},
      {"heatingRodConfigurations", configurations::to_nymea(h.heating_rod_config())},
      {"chargingConfigurations", configurations::to_nymea(h.charging_config())},
      {"chargingOptimizationConfigurations", configurations::to_nymea(h.charging_optimization_config())},
      {"batteryConfigurations", configurations::to_nymea(h.battery_config())},
      {"pvConfigurations", h.pv_configs()},
      {"devConfigPvSurplus", configurations::to_nymea(h.dev_config_pv_surplus())},
      {"emsConfigurations", h.ems_config.to_nymea_dict()},
  };
}

// Every key of an entry but its thing id set to null.
Json nulled(Json entry, const char* id_key) {
  // Every key but id_key is set to null, so the entry keeps only its thing id.
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.key() != id_key) it.value() = nullptr;
  }
  return entry;
}

// Hostile values in one section: the pass completes, the other sections stay as they
// were, each reported line appears once across five passes, and a write-back keeps what
// nymea stores.
TEST_F(ConfigHandlerTest, HostileEntriesNeverStopAPass) {
  struct Case {
    const char* name;
    const char* section;
    std::function<Json(Json)> change;
    std::vector<std::string> lines;  // each logged exactly once
    std::function<void(const VeltranoEnergyConfigHandler&)> check;
  };
  // These prefixes of the expected log lines name the section and the entry's thing id.
  const std::string hp = "'heatingConfigurations' entry '" + ids().heat_pump + "'";
  const std::string sw = "'switchConfigurations' entry '" + ids().switch_ + "'";
  const std::string bat = "'batteryConfigurations' entry '" + ids().battery + "'";
  const std::string cp = "'chargingConfigurations' entry '" + ids().charge_point + "'";
  const std::string rod = "'heatingRodConfigurations' entry '" + ids().heating_rod + "'";
  const std::string err = "sorvex.nymea_plugin_interface ERROR - ";
  const std::string warn = "sorvex.nymea_plugin_interface WARNING - ";
  const Case cases[] = {
      {"null in every heat pump field", "heatingConfigurations",
       [](Json s) {
         // Nulls in the heat-pump fields are accepted quietly as values not held, so no line is
         // expected.
         s[0] = nulled(s[0], "heatPumpThingId");
         return s;
       },
       {},
       [&](const VeltranoEnergyConfigHandler& h) {
         const auto& config = h.heating_configs().at(ids().heat_pump);
         EXPECT_EQ(config.optimizationMode, std::nullopt);
         EXPECT_EQ(config.meanSgr2, std::nullopt);
         EXPECT_EQ(config.priceThreshold, std::nullopt);
         EXPECT_EQ(config.durationMaxTotal, std::nullopt);
       }},
      {"null in every switch field", "switchConfigurations",
       [](Json s) {
         // For the switch, a null mode is reported as not a valid OptimizationMode, while its
         // other nulled fields pass quietly.
         s[0] = nulled(s[0], "switchThingId");
         return s;
       },
       {err + sw + ": key 'optimizationMode': null is not a valid OptimizationMode; it holds no value"},
       [&](const VeltranoEnergyConfigHandler& h) {
         const auto& config = h.switch_configs().at(ids().switch_);
         EXPECT_EQ(config.optimizationMode, std::nullopt);
         EXPECT_EQ(config.durationMaxTotal, std::nullopt);
       }},
      {"null in every battery field", "batteryConfigurations",
       [](Json s) {
         s[0] = nulled(s[0], "batteryThingId");
         return s;
       },
       {},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.battery_config().batteryThingId, ids().battery);
         EXPECT_EQ(h.battery_config().optimizationEnabled, std::nullopt);
         EXPECT_EQ(h.battery_config().dischargePriceThreshold, std::nullopt);
       }},
      {"null in every charging field", "chargingConfigurations",
       [](Json s) {
         s[0] = nulled(s[0], "evChargerThingId");
         return s;
       },
       {},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.charging_config().evChargerThingId, ids().charge_point);
         EXPECT_EQ(h.charging_config().optimizationMode, std::nullopt);
       }},
      {"string for a number", "heatingConfigurations",
       [](Json s) {
         // A string where a number belongs leaves only that field without a value; the
         // neighbouring meanSgr3 keeps 1800.
         s[0]["meanSgr2"] = "much";
         return s;
       },
       {err + hp + ": key 'meanSgr2': expected a number, got a string \"much\"; it holds no value"},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.heating_configs().at(ids().heat_pump).meanSgr2, std::nullopt);
         EXPECT_EQ(h.heating_configs().at(ids().heat_pump).meanSgr3, 1800.0);
       }},
      {"list for a bool", "batteryConfigurations",
       [](Json s) {
         s[0]["chargeOnce"] = Json::array({true});
         return s;
       },
       {err + bat + ": key 'chargeOnce': expected a boolean, got a list [true]; it holds no value"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.battery_config().chargeOnce, std::nullopt); }},
      {"object for a text", "chargingConfigurations",
       [](Json s) {
         s[0]["endTime"] = Json{{"h", 7}};
         return s;
       },
       {err + cp + ": key 'endTime': expected a string, got an object {\"h\": 7}; it holds no value"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.charging_config().endTime, std::nullopt); }},
      {"unknown key", "heatingRodConfigurations",
       [](Json s) {
         // An unknown key is only a warning, and the rod record keeps its values.
         s[0]["colour"] = "red";
         return s;
       },
       {warn + rod + ": key 'colour': not a field of HeatingRodConfiguration; ignored"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.heating_rod_config().maxElectricalPower, 3.0); }},
      {"null thing id", "heatingConfigurations",
       [](Json s) {
         // Without a readable thing id the whole entry is left out, and the log names it by its
         // index, here 0.
         s[0]["heatPumpThingId"] = nullptr;
         return s;
       },
       {err + "'heatingConfigurations' entry 0: key 'heatPumpThingId': expected a thing id, got null; the entry is "
              "left out"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_TRUE(h.heating_configs().empty()); }},
      {"thing id that is no text", "chargingConfigurations",
       [](Json s) {
         s[0]["evChargerThingId"] = 12;
         return s;
       },
       {err + "'chargingConfigurations' entry 0: key 'evChargerThingId': expected a thing id, got an integer 12; the "
              "entry is left out"},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.charging_config(), configurations::ChargingConfiguration{});
       }},
      {"missing thing id", "chargingOptimizationConfigurations",
       [](Json s) {
         s[0].erase("evChargerThingId");
         return s;
       },
       {err + "'chargingOptimizationConfigurations' entry 0: key 'evChargerThingId': expected a thing id, got none; "
              "the entry is left out"},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.charging_optimization_config(), configurations::ChargingOptimizationConfiguration{});
       }},
      {"use case that is no text", "availableUseCases",
       [](Json s) {
         // The demo lists seven use cases at indices 0 to 6, so the added integer is entry 7 and
         // the count stays seven.
         s.push_back(5);
         return s;
       },
       {err + "'availableUseCases' entry 7: expected a use-case text, got an integer 5; ignored"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.use_cases().size(), 7u); }},
      {"entry that is no object", "pvConfigurations",
       [](Json s) {
         s.push_back("pv");
         return s;
       },
       {err + "'pvConfigurations' entry 2: expected a JSON object, got a string \"pv\"; the entry is left out"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.pv_configs().size(), 3u); }},
      {"non-member mode", "switchConfigurations",
       [](Json s) {
         s[0]["optimizationMode"] = "OptimizationModeSometimes";
         return s;
       },
       {err + sw +
        ": key 'optimizationMode': 'OptimizationModeSometimes' is not a valid OptimizationMode; it holds no value"},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.switch_configs().at(ids().switch_).optimizationMode, std::nullopt);
         EXPECT_EQ(h.switch_configs().at(ids().switch_).switchThingId, ids().switch_);
       }},
      {"PV-surplus setting", "devConfigPvSurplus",
       [](Json s) {
         s["pidKp"] = "fast";
         return s;
       },
       {err + "'devConfigPvSurplus': key 'pidKp': expected a number, got a string \"fast\"; it holds no value"},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.dev_config_pv_surplus().pidKp, std::nullopt); }},
      {"priority entries", "emsConfigurations",
       [](Json s) {
         // Dropping entry 1's thingId removes that entry, taking the list from five to four. A
         // null limitPriolist is held as no value, while the log names the default [] its readers
         // get.
         s[0]["pvSurplusPriolist"][1].erase("thingId");
         s[0]["limitPriolist"] = nullptr;
         return s;
       },
       {err + "'emsConfigurations' entry 0: key 'pvSurplusPriolist' entry 1: key 'thingId': missing; the entry is "
              "left out",
        err + "'emsConfigurations' entry 0: key 'limitPriolist' holds no value; using its default []"},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.ems_config.pv_surplus_priolist->size(), 4u);
         EXPECT_EQ(h.ems_config.limit_priolist, std::nullopt);
       }},
      {"bad elements of the limit lists", "emsConfigurations",
       [](Json s) {
         // A null put at the front of the limit list is left out, so the four original ids remain;
         // the integer in the default limit list is left out, and "a" stays.
         s[0]["limitPriolist"].insert(s[0]["limitPriolist"].begin(), nullptr);
         s[0]["defaultLimitPriolist"] = Json::array({"a", 7});
         return s;
       },
       {err + "'emsConfigurations' entry 0: key 'limitPriolist' entry 0: expected a string, got null; the entry is "
              "left out",
        err + "'emsConfigurations' entry 0: key 'defaultLimitPriolist' entry 1: expected a string, got an integer 7; "
              "the entry is left out"},
       [&](const VeltranoEnergyConfigHandler& h) {
         EXPECT_EQ(h.ems_config.limit_priolist,
                   (std::vector<std::string>{"27730a14-c0dc-51ca-94e2-fd13998748af", "21ee870f-494a-5769-98f2-50f2990a537b",
                                             "1f6c4c37-55b3-588d-bf7a-b9c9ff264e46",
                                             "58a26315-b330-55bc-b88c-92ce8f3fbc37"}));
         EXPECT_EQ(h.ems_config.default_limit_priolist, (std::vector<std::string>{"a"}));
       }},
      {"a device listed twice", "emsConfigurations",
       [](Json s) {
         // Again in another spelling, and again as it was: one warning per device.
         Json again = s[0]["pvSurplusPriolist"][0];
         // The first entry's id is copied in upper case and braces, and marked locked. Because it
         // is reported as a duplicate, ids must be compared without regard to case or braces.
         const std::string id = again["thingId"];
         std::string upper;
         for (char ch : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         again["thingId"] = "{" + upper + "}";
         again["locked"] = true;
         s[0]["pvSurplusPriolist"].push_back(again);
         // The first entry is also appended unchanged, and the limit list's entry 1 is repeated;
         // each duplicate warns once.
         s[0]["pvSurplusPriolist"].push_back(s[0]["pvSurplusPriolist"][0]);
         s[0]["limitPriolist"].push_back(s[0]["limitPriolist"][1]);
         return s;
       },
       {warn + "'emsConfigurations' entry 0: key 'pvSurplusPriolist': thing '{58A26315-B330-55BC-B88C-92CE8F3FBC37}' "
               "is listed more than once; only its first place counts",
        warn + "'emsConfigurations' entry 0: key 'pvSurplusPriolist': thing '58a26315-b330-55bc-b88c-92ce8f3fbc37' "
               "is listed more than once; only its first place counts",
        warn + "'emsConfigurations' entry 0: key 'limitPriolist': thing '21ee870f-494a-5769-98f2-50f2990a537b' is "
               "listed more than once; only its first place counts"},
       [&](const VeltranoEnergyConfigHandler& h) {
         // Both added copies are dropped, so five entries remain.
         ASSERT_EQ(h.ems_config.pv_surplus_priolist->size(), 5u);
         EXPECT_EQ(h.ems_config.pv_surplus_priolist->front().thingId, "58a26315-b330-55bc-b88c-92ce8f3fbc37");
         EXPECT_EQ(h.ems_config.pv_surplus_priolist->front().locked, false);  // its first place, as it stands there
         // The repeated limit id is dropped, so four remain.
         EXPECT_EQ(h.ems_config.limit_priolist->size(), 4u);
       }},
      {"no EMS configuration", "emsConfigurations", [](Json) { return Json::array(); },
       {err + "get_ems_config: 'emsConfigurations' is empty; nymea holds no EMS configuration. Using empty priority "
              "lists."},
       [&](const VeltranoEnergyConfigHandler& h) { EXPECT_EQ(h.ems_config, configurations::EmsConfiguration{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh handler and snapshot. The battery and EMS sections are saved too,
    // because the write-backs below change them.
    auto handler = started_handler();
    const auto before = held_sections(*handler);
    const Json original = section(c.section);
    const Json original_battery = section("batteryConfigurations");
    const Json original_ems = section("emsConfigurations");
    set_section(c.section, c.change(original));

    LogCapture logs;
    // There are five passes, with the clock moving between them. Each expected line must still
    // appear only once, so a bad value is logged once per run, not once per pass.
    for (int pass = 0; pass < 5; ++pass) {
      ASSERT_NO_THROW(handler->update_all());
      clock.advance(1);
    }
    EXPECT_TRUE(handler->first_update_done());
    for (const auto& line : c.lines) {
      auto all = logs.lines();
      EXPECT_EQ(std::count(all.begin(), all.end(), line), 1) << line;
    }
    // No other ERROR or WARNING.
    for (const auto& line : logs.lines()) {
      // Any other ERROR or WARNING line fails the case.
      if (line.find(" ERROR ") != std::string::npos || line.find(" WARNING ") != std::string::npos) {
        EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), line), c.lines.end()) << line;
      }
    }
    const auto after = held_sections(*handler);
    for (const auto& [name, held] : before) {
      // Every section but the changed one must hold what it held before.
      if (name != c.section) {
        EXPECT_EQ(after.at(name), held) << name;
      }
    }
    c.check(*handler);

    // Write-backs send what nymea stores with only the daemon's keys replaced.
    Json battery_entry = section("batteryConfigurations")[0];
    // A separate battery handler on the same client writes chargeOnce. The write must equal
    // nymea's stored entry with only that key replaced, hostile values included.
    BatteryConfigHandler battery(client());
    battery.set_charge_once(true);
    battery_entry["chargeOnce"] = true;
    EXPECT_EQ(py_json_dumps(writes().back().value), py_json_dumps(battery_entry));

    const Json ems_list = section("emsConfigurations");
    // With the EMS section emptied, the expected write is the default entry in nymea form.
    Json ems_entry = ems_list.empty() ? configurations::EmsConfiguration{}.to_nymea_dict() : ems_list[0];
    const configurations::Priolist mine{{"x", true}};
    // The PV-surplus write likewise keeps every other key of the stored entry.
    handler->write_pv_surplus_priolist(mine);
    ems_entry["pvSurplusPriolist"] = Json::array({Json{{"thingId", "x"}, {"locked", true}}});
    EXPECT_EQ(py_json_dumps(writes().back().value), py_json_dumps(ems_entry));

    // The three sections are put back so the next case starts from the original data.
    set_section("batteryConfigurations", original_battery);
    set_section("emsConfigurations", original_ems);
    set_section(c.section, original);
  }
}

TEST_F(ConfigHandlerTest, BadValueLogsOncePerValueAndRun) {
  auto handler = started_handler();
  const std::string line_start = "sorvex.nymea_plugin_interface ERROR - 'heatingConfigurations' entry '" +
                                 ids().heat_pump + "': key 'meanSgr2': expected a number, got a string ";
  auto count = [&](const LogCapture& logs, const std::string& value) {
    auto all = logs.lines();
    return std::count(all.begin(), all.end(), line_start + "\"" + value + "\"; it holds no value");
  };
  LogCapture logs;
  set_entry_key("heatingConfigurations", 0, "meanSgr2", "much");
  // The first pass turns meanSgr2 from 600 into no value, a real change of the record, and logs
  // once; the second pass logs nothing more.
  handler->update_all();
  const double stamp = handler->heating_last_changed;
  EXPECT_EQ(stamp, T0 + 10);  // a real change of the entry
  handler->update_all();
  EXPECT_EQ(count(logs, "much"), 1);

  // Another bad value logs again; the record does not change, so nothing is stamped.
  set_entry_key("heatingConfigurations", 0, "meanSgr2", "lots");
  clock.advance(1);
  handler->update_all();
  EXPECT_EQ(count(logs, "lots"), 1);
  // Heating compares parsed records. "much" and "lots" both give no value, so the record is equal
  // and the stamp stays, though the raw text changed.
  EXPECT_EQ(handler->heating_last_changed, stamp);

  // Read well in between: the same bad value logs again.
  set_entry_key("heatingConfigurations", 0, "meanSgr2", 600);
  handler->update_all();
  set_entry_key("heatingConfigurations", 0, "meanSgr2", "much");
  handler->update_all();
  // The good value in between clears the memory of "much", so it logs again: two lines in all.
  EXPECT_EQ(count(logs, "much"), 2);

  // A new run logs again.
  handler = started_handler();
  handler->update_all();
  EXPECT_EQ(count(logs, "much"), 3);
}

TEST_F(ConfigHandlerTest, ValueOrDefaultFallsBackWithOneErrorPerRun) {
  auto handler = started_handler();
  const std::string line = "sorvex.nymea_plugin_interface ERROR - 'batteryConfigurations' entry '" + ids().battery +
                           "': key 'maxSoC' holds no value; using its default 95";
  auto count = [&](const LogCapture& logs) {
    auto all = logs.lines();
    return std::count(all.begin(), all.end(), line);
  };
  LogCapture logs;
  set_entry_key("batteryConfigurations", 0, "maxSoC", nullptr);
  handler->update_all();
  for (int read = 0; read < 5; ++read) {
    // Five reads of the missing maxSoC all fall back to the default 95, with one error logged.
    EXPECT_EQ(handler->value_or_default(handler->battery_config(), &BatteryConfiguration::maxSoC), 95);
  }
  EXPECT_EQ(count(logs), 1);

  set_entry_key("batteryConfigurations", 0, "maxSoC", 90);
  handler->update_all();
  EXPECT_EQ(handler->value_or_default(handler->battery_config(), &BatteryConfiguration::maxSoC), 90);
  set_entry_key("batteryConfigurations", 0, "maxSoC", nullptr);
  handler->update_all();
  EXPECT_EQ(handler->value_or_default(handler->battery_config(), &BatteryConfiguration::maxSoC), 95);
  // The valid 90 read in between makes the later null log again: two lines in all.
  EXPECT_EQ(count(logs), 2);

  // A field without a default has nothing to fall back on.
  EXPECT_THROW(handler->value_or_default(BatteryConfiguration{}, &BatteryConfiguration::batteryThingId), TypeError);
}

TEST_F(ConfigHandlerTest, FailedSectionKeepsItsContentAndStopsThePass) {
  auto handler = started_handler();
  set_section("availableUseCases", Json::array({"HemsUseCasePv", "HemsUseCaseHeating"}));
  // heatingConfigurations is given as an object, not a list, which fails that section.
  set_section("heatingConfigurations", Json{{"heatPumpThingId", "hp"}});  // no list
  set_entry_key("batteryConfigurations", 0, "chargeOnce", true);
  EXPECT_THROW(handler->update_all(), Error);
  EXPECT_EQ(handler->use_cases_last_changed, T0 + 10);  // read before: kept
  EXPECT_EQ(handler->heating_configs().at(ids().heat_pump).meanSgr2, 600.0);
  EXPECT_EQ(handler->heating_last_changed, T0);
  EXPECT_EQ(handler->battery_config().chargeOnce, false);  // later steps did not run
  // No signal was sent before the throw.
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ConfigHandlerTest, MissingOrMalformedSectionFailsThePass) {
  auto handler = started_handler();
  // A section left out of the reply throws an Error whose text names it.
  set_section("heatingConfigurations", std::nullopt);
  try {
    handler->update_all();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("heatingConfigurations"));
  }
  set_section("heatingConfigurations", Json::array());
  set_section("batteryConfigurations", std::nullopt);  // optional for the client, required here
  try {
    handler->update_all();
    ADD_FAILURE() << "no error";
  } catch (const NymeaReplyError& e) {  // ends the run like a lost link
    // The missing battery section fails with a NymeaReplyError whose text names the reader and the
    // key.
    EXPECT_EQ(std::string(e.what()), "get_battery_configs: reply lacks 'batteryConfigurations'");
  }
}

TEST_F(ConfigHandlerTest, SectionThatIsNoListFailsThePass) {
  auto handler = started_handler();
  // A switch section that is an object throws, and the error names the section.
  set_section("switchConfigurations", Json{{"switchThingId", "sw"}});
  try {
    handler->update_all();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("switchConfigurations"));
  }
}

// Single-entry sections keep raw entries; their readers get a record in which what could
// not be read holds no value.
TEST_F(ConfigHandlerTest, UnreadableSingleEntryValueReachesItsReadersAsNoValue) {
  auto handler = started_handler();
  set_entry_key("chargingConfigurations", 0, "targetPercentage", "high");
  handler->update_all();  // stored and stamped: a raw change
  EXPECT_EQ(handler->charging_last_changed, T0 + 10);
  // The typed record offers targetPercentage as no value, while the thing id still reads.
  EXPECT_EQ(handler->charging_config().targetPercentage, std::nullopt);
  EXPECT_EQ(handler->charging_config().evChargerThingId, ids().charge_point);

  // The battery record is announced with the field holding no value.
  set_entry_key("batteryConfigurations", 0, "maxSoC", nullptr);
  handler->update_all();
  EXPECT_THAT(recorder.names(), ElementsAre("battery_config_changed"));
  // The announced record carries maxSoC as no value, not the default 95.
  EXPECT_EQ(recorder.only<BatteryConfiguration>("battery_config_changed").maxSoC, std::nullopt);
}

TEST(CompareConfigElements, IgnoresLastChanged) {
  Json a = Json::parse(R"({"x": 1, "lastChanged": 5})");
  // lastChanged is left out of the comparison, and 1 equals 1.0.
  EXPECT_TRUE(compare_config_elements(a, Json::parse(R"({"lastChanged": 9, "x": 1.0})")));
  EXPECT_FALSE(compare_config_elements(a, Json::parse(R"({"x": 2})")));
  // raw_entries_equal ignores key order at every depth, but list order still counts.
  EXPECT_TRUE(raw_entries_equal(Json::parse(R"({"a": {"b": 1, "c": [1, 2]}, "d": 2})"),
                                Json::parse(R"({"d": 2, "a": {"c": [1, 2], "b": 1}})")));
  EXPECT_FALSE(raw_entries_equal(Json::parse(R"({"a": [1, 2]})"), Json::parse(R"({"a": [2, 1]})")));
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
