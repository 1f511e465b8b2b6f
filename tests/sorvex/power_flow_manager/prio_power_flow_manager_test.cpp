// The PV-surplus distribution: measurement, construction and receivers, means, merge of
// the priority lists, the shiftable and the controllable step, and the pass.

#include "sorvex/power_flow_manager/prio_power_flow_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "power_flow_fixture.h"
#include "sorvex/errors.h"
#include "sorvex/py_format.h"
#include "support/log_capture.h"

namespace sorvex::power_flow::testing {
namespace {

using configurations::BatteryConfiguration;
using configurations::DevConfigPvSurplus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using sorvex::testing::LogCapture;

// Renders each entry as its thingId, with a trailing "*" when locked is true. An unset locked flag
// counts as unlocked, so a list compares as plain strings such as {"C*", "B", "A"}.
std::vector<std::string> ids_of(const Priolist& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.thingId + (e.locked.value_or(false) ? "*" : ""));
  return out;
}

// ---------------------------------------------------------------------------------------
// Measurement

class SolarExcess : public PowerFlowHousehold {};

// Each form starts from battery minus meter: 1000 − 300 = 700 with everything. Without charging,
// the positive (charging) 1000 W is dropped, leaving −300. Net only is just the negated meter,
// −300 or 200. With the battery at −500 the first two forms agree at −300, because only charging
// is left out.
TEST_F(SolarExcess, ThreeFormsFromMeterAndBattery) {
  struct Case {
    double meter, battery;
    double all, without_charging, net_only;
  };
  // The base manager on the EMS's device manager is enough for measurement; the prio manager is
  // not needed here.
  PowerFlowManager manager(ems().device_manager());
  for (const Case c : {Case{300, 1000, 700, -300, -300}, Case{-200, -500, -300, -300, 200}, Case{0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.meter << " " << c.battery);
    household().set_state(ids().battery, "currentPower", c.battery);
    meter(c.meter);
    EXPECT_DOUBLE_EQ(*manager.get_solar_excess(), c.all);
    EXPECT_DOUBLE_EQ(*manager.get_solar_excess(false), c.without_charging);
    EXPECT_DOUBLE_EQ(*manager.get_solar_excess(false, true), c.net_only);
  }
}

// A meter that reports itself disconnected yields no value in either form, however large its
// reading.
TEST_F(SolarExcess, NoValueWhileTheMeterIsNotConnected) {
  PowerFlowManager manager(ems().device_manager());
  household().set_state(ids().grid_meter, "connected", false);
  meter(-3000);
  EXPECT_FALSE(manager.get_solar_excess().has_value());
  EXPECT_FALSE(manager.get_solar_excess(false, true).has_value());
}

// A device manager with no devices has no grid meter. The inner try checks the message and
// rethrows, so EXPECT_THROW still sees the RuntimeError.
TEST_F(SolarExcess, RaisesWithoutAGridMeter) {
  DeviceManager empty(client());
  PowerFlowManager manager(empty);
  EXPECT_THROW(
      {
        try {
          manager.get_solar_excess();
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "No NTP defined");
          throw;
        }
      },
      RuntimeError);
}

// The base receiver keeps only the custom list of the pair and ignores the default, so an empty
// custom list leaves it empty. A payload of another type raises TypeError.
TEST_F(SolarExcess, BaseReceiverKeepsTheCustomList) {
  PowerFlowManager manager(ems().device_manager());
  manager.on_priolist_changed({}, PvSurplusPriolists{entries({"A", "B"}), entries({"B"})});
  EXPECT_THAT(ids_of(manager._priolist), ElementsAre("B"));
  manager.on_priolist_changed({}, PvSurplusPriolists{entries({"A", "B"}), {}});
  EXPECT_THAT(manager._priolist, IsEmpty());
  EXPECT_THROW(manager.on_priolist_changed({}, std::string("x")), TypeError);
}

// ---------------------------------------------------------------------------------------
// Construction and receivers

class Receivers : public PowerFlowHousehold {};

// The fixture cleared the stateful signals, so the manager finds nothing kept and starts from its
// built-in gains, limits, alpha and dead time.
TEST_F(Receivers, StartValuesWithoutKeptPayloads) {
  auto& m = make_manager();
  EXPECT_DOUBLE_EQ(m.pid_surplus.Kp, 0.05);
  EXPECT_DOUBLE_EQ(m.pid_surplus_net_only.Kp, 0.05);
  EXPECT_EQ(m.pid_surplus.output_limits(), (PID::Limits{-1000.0, 1000.0}));
  EXPECT_DOUBLE_EQ(m.alpha, 0.005);
  EXPECT_DOUBLE_EQ(m._switching_dead_time, 60);
  EXPECT_FALSE(m.fully_managed_battery);
  EXPECT_THAT(m._priolist, IsEmpty());
}

// Payloads sent before construction stay on the stateful signals and are applied by the
// constructor. Alpha 0.0024969 matches 1 − e^(−3/1200), the step that closes 95 % of a jump within
// the 1200 passes of 600 s.
TEST_F(Receivers, KeptPayloadsAreAppliedDuringConstructionListFirst) {
  LogCapture logs;
  signals::pv_surplus_priolist_changed.send({}, PvSurplusPriolists{entries({"A", "B"}), {}});
  signals::dev_config_pv_surplus_changed.send(
      {}, DevConfigPvSurplus{.filterTimeConstant = 600, .postSwitchTimeout = 30, .pidKp = 0.2, .pidKi = 0.01});
  signals::battery_config_changed.send({}, BatteryConfiguration{.fullymanagableBattery = true});
  auto& m = make_manager();
  EXPECT_THAT(ids_of(m._priolist), ElementsAre("A", "B"));
  for (const PID* pid : {&m.pid_surplus, &m.pid_surplus_net_only}) {
    EXPECT_DOUBLE_EQ(pid->Kp, 0.2);
    EXPECT_DOUBLE_EQ(pid->Ki, 0.01);
  }
  EXPECT_NEAR(m.alpha, 0.0024969, 1e-7);
  EXPECT_DOUBLE_EQ(m._switching_dead_time, 30);
  EXPECT_TRUE(m.fully_managed_battery);
  // The merged list is announced before the controllers are built.
  const auto lines = logs.lines();
  // Returns an iterator to the first captured line containing the text, or end when none does, so
  // comparing two results orders the lines.
  auto find = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_LT(find("Priolist changed. New priolist:"), find("Starting PrioPowerFlowManager net+battery Controller"));
  EXPECT_TRUE(logs.contains(line("DEBUG", "-", "Updated switching dead time to 30 seconds")));
}

// The change check looks only at the surplus controller's gains. While they match, neither
// controller is reset, so the net-only controller's hand-set Ki survives.
TEST_F(Receivers, PidSettingsComparedOnTheSurplusControllerAndBothReset) {
  auto& m = make_manager();
  DevConfigPvSurplus config{.filterTimeConstant = 600, .postSwitchTimeout = 60, .pidKp = 0.05};
  // Same gains as built: neither controller is touched.
  m.pid_surplus(-400.0);
  m.pid_surplus_net_only.Ki = 1.0;
  signals::dev_config_pv_surplus_changed.send({}, config);
  EXPECT_DOUBLE_EQ(m.pid_surplus.proportional(), 20.0);
  EXPECT_DOUBLE_EQ(m.pid_surplus_net_only.Ki, 1.0);
  // pidKi alone differs: both take all four settings and are reset.
  config.pidKi = 0.5;
  signals::dev_config_pv_surplus_changed.send({}, config);
  // A reset clears the proportional term, so 0.0 here proves that both controllers were reset and
  // not merely given new gains.
  for (const PID* pid : {&m.pid_surplus, &m.pid_surplus_net_only}) {
    EXPECT_DOUBLE_EQ(pid->Ki, 0.5);
    EXPECT_DOUBLE_EQ(pid->proportional(), 0.0);
  }
}

// A default payload carries a filter constant whose alpha differs from the start value 0.005, so
// the means are emptied while the instantaneous values stay.
TEST_F(Receivers, NewAlphaEmptiesTheMeansButNotThePresentValues) {
  LogCapture logs;
  auto& m = make_manager();
  m.update_pv_power_measurement("A", 1000, true);
  signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{});
  EXPECT_THAT(m.surplus_mean, IsEmpty());
  EXPECT_DOUBLE_EQ(m.surplus_now.at("A"), 1000);
  EXPECT_TRUE(logs.contains(line("DEBUG", "-",
                                 "Updated new alpha " + py_str(m.alpha) + " for EWMA: 0.005, filterTimeConstant: 600")));
  // postSwitchTimeout 60 against the 1-minute start value: no line.
  EXPECT_FALSE(logs.contains("Updated switching dead time"));
}

// Zero and negative constants are refused: alpha stays 0.005 and the mean of 5.0 (0.005 × 1000) is
// not emptied. Each round builds a fresh manager and a fresh log capture.
TEST_F(Receivers, FilterTimeConstantNotAboveZeroIsRefusedAndAlphaKept) {
  for (int value : {0, -600}) {
    SCOPED_TRACE(value);
    LogCapture logs;
    auto& m = make_manager();
    m.update_pv_power_measurement("A", 1000, true);
    signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.filterTimeConstant = value});
    EXPECT_DOUBLE_EQ(m.alpha, 0.005);
    EXPECT_DOUBLE_EQ(m.surplus_mean.at("A"), 5.0);
    EXPECT_TRUE(logs.contains(line("ERROR", "-", "Invalid filterTimeConstant " + std::to_string(value) +
                                                     ": it must be greater than 0. Keeping alpha 0.005 for EWMA.")));
  }
}

// Each receiver names its own signal in the TypeError when the payload is not its expected type;
// an int matches none of them.
TEST_F(Receivers, PayloadOfAnotherTypeRaisesNamingTheSignal) {
  auto& m = make_manager();
  struct Case {
    signals::StatefulSignal* signal;
    const char* name;
  };
  for (const Case c : {Case{&signals::pv_surplus_priolist_changed, "pv_surplus_priolist_changed"},
                       Case{&signals::dev_config_pv_surplus_changed, "dev_config_pv_surplus_changed"},
                       Case{&signals::battery_config_changed, "battery_config_changed"}}) {
    SCOPED_TRACE(c.name);
    try {
      // The error surfaces from send itself, so reaching ADD_FAILURE means the receiver accepted
      // the int.
      c.signal->send({}, 42);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(std::string(c.name) + ": payload is not"));
    }
  }
  (void)m;
}

// cleanup disconnects all three receivers: later payloads leave the start values untouched and
// each signal reports zero receivers.
TEST_F(Receivers, NothingArrivesAfterCleanup) {
  auto& m = make_manager();
  m.cleanup();
  signals::pv_surplus_priolist_changed.send({}, PvSurplusPriolists{entries({"A"}), {}});
  signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.postSwitchTimeout = 5, .pidKp = 1.0});
  signals::battery_config_changed.send({}, BatteryConfiguration{.fullymanagableBattery = true});
  EXPECT_THAT(m._priolist, IsEmpty());
  EXPECT_DOUBLE_EQ(m.pid_surplus.Kp, 0.05);
  EXPECT_DOUBLE_EQ(m._switching_dead_time, 60);
  EXPECT_FALSE(m.fully_managed_battery);
  EXPECT_EQ(signals::pv_surplus_priolist_changed.receivers(), 0u);
  EXPECT_EQ(signals::dev_config_pv_surplus_changed.receivers(), 0u);
  EXPECT_EQ(signals::battery_config_changed.receivers(), 0u);
}

// The order is charge point, switch, heat pump, heating rod, then kinds outside the order such as
// the meter. The default list takes only controllable consumers, leaves the meter out and places
// the battery after the heat pump.
TEST_F(Receivers, DefaultTypeOrderSortsStablyWithOtherKindsLast) {
  auto& dm = ems().device_manager();
  auto* rod = dm.get_device_by_id(ids().heating_rod);
  auto* sw = dm.get_device_by_id(ids().switch_);
  auto* cp = dm.get_device_by_id(ids().charge_point);
  auto* meter_device = dm.get_device_by_id(ids().grid_meter);
  auto* hp = dm.get_device_by_id(ids().heat_pump);
  EXPECT_THAT(PrioPowerFlowManager::sort_device_list_by_prio({rod, meter_device, sw, cp, hp}),
              ElementsAre(cp, sw, hp, rod, meter_device));
  // The registry's controllable consumers, in the default type order.
  EXPECT_THAT(make_manager().get_default_priolist(),
              ElementsAre(ids().charge_point, ids().switch_, ids().heat_pump, ids().battery, ids().heating_rod));
}

// ---------------------------------------------------------------------------------------
// Means

class Means : public PowerFlowHousehold {};

// Each pass moves the mean by alpha toward the sample: 0 + 0.005 × 1000 = 5, then 0.995 × 5 + 5.
// The false flag still feeds the mean but zeroes the present value.
TEST_F(Means, OneStepPerPassFromZero) {
  auto& m = make_manager();
  m.update_pv_power_measurement("A", 1000, true);
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("A"), 5.0);
  m.update_pv_power_measurement("A", 1000, false);
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("A"), 0.995 * 5.0 + 5.0);
  EXPECT_DOUBLE_EQ(m.surplus_now.at("A"), 0.0);  // may not be switched down now
  // With alpha 0.005 half the height is reached after about 138 passes.
  for (int pass = 2; pass < 138; ++pass) m.update_pv_power_measurement("A", 1000, true);
  // Passes 2 to 137 make 138 updates in all; 1 − 0.995^138 ≈ 0.50, so the mean sits near 499 W.
  EXPECT_NEAR(m.surplus_mean.at("A"), 500.0, 3.0);
}

TEST_F(Means, StepReaches95PercentAfterTheFilterTimeConstant) {
  auto& m = make_manager();
  signals::dev_config_pv_surplus_changed.send({}, DevConfigPvSurplus{.filterTimeConstant = 600});
  // After n passes the mean is 1000 × (1 − e^(−3n/1200)): about 949.6 at n = 1198 and 950.2 at n =
  // 1200.
  EXPECT_NEAR(m.alpha, 0.0024969, 5e-8);
  // 600 s are 1200 passes; 95 % is crossed in the last two of them.
  for (int pass = 0; pass < 1198; ++pass) m.update_pv_power_measurement("A", 1000, true);
  EXPECT_LT(m.surplus_mean.at("A"), 950.0);
  for (int pass = 1198; pass < 1200; ++pass) m.update_pv_power_measurement("A", 1000, true);
  EXPECT_GE(m.surplus_mean.at("A"), 950.0);
  EXPECT_NEAR(m.surplus_mean.at("A"), 950.0, 0.5);
}

TEST_F(Means, SamplesActiveDevicesAndTheNetSurplus) {
  LogCapture logs;
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  sw.available_power = 1200;
  sw.can_be_switched_down = false;
  household().set_state(ids().battery, "currentPower", 800.0);
  meter(-500);
  // Set by hand so that the unknown id, the meter and the controller-less heat pump all reach
  // update_mean.
  m._active_priolist = {ids().switch_, "unknown", ids().grid_meter, ids().heat_pump};
  // The switch adds 0.005 × 1200 = 6 to its mean but counts 0 now, because it cannot be switched
  // down. The net-only sample is the negated meter, 500 W, giving 2.5; the 800 W of charging is
  // left out.
  m.update_mean();
  EXPECT_DOUBLE_EQ(m.surplus_mean.at(ids().switch_), 6.0);
  EXPECT_DOUBLE_EQ(m.surplus_now.at(ids().switch_), 0.0);
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("net_only"), 2.5);  // battery charging not counted
  EXPECT_DOUBLE_EQ(m.surplus_now.at("net_only"), 500.0);
  // An unknown id, a device of another kind and one without controller: error 91 each.
  for (const auto& id : {std::string("unknown"), ids().grid_meter, ids().heat_pump}) {
    EXPECT_TRUE(logs.contains(line("ERROR", "ESORVEX0091", "Device with ID " + id + " not found in device manager.")))
        << id;
  }
  // An id that fails gets no mean entry at all.
  EXPECT_FALSE(m.surplus_mean.contains(ids().heat_pump));
}

// With the meter lost, every controller in the full list goes into fault state once per
// update_mean call, including the rod that is not active. Ids without a controller are skipped
// without further lines, and the net-only mean keeps its last value.
TEST_F(Means, LostMeterPutsTheWholeListIntoFaultStateOncePerCall) {
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  rod.pv_optimization_enabled = false;  // not active, still in the list
  meter(-500);
  m._priolist = entries({ids().switch_, ids().heating_rod, "unknown", ids().heat_pump});
  // Only the switch is active after this, since the rod's optimisation is off.
  m.update_active_priolist();
  m.update_mean();
  const double net_mean = m.surplus_mean.at("net_only");
  household().set_state(ids().grid_meter, "connected", false);
  meter(-500);
  // Capture starts here, so the single ESORVEX0095 line is the whole log.
  LogCapture logs;
  m.update_mean();
  EXPECT_EQ(sw.fault_states, 1);
  EXPECT_EQ(rod.fault_states, 1);
  EXPECT_DOUBLE_EQ(m.surplus_mean.at("net_only"), net_mean);
  EXPECT_THAT(logs.lines(), ElementsAre(line("ERROR", "ESORVEX0095",
                                             "PrioPowerFlowManager: NTP is not connected. Cannot calculate solar "
                                             "excess.")));
}

// ---------------------------------------------------------------------------------------
// Merge of the priority lists

class Merge : public PowerFlowHousehold {};

// Each case sets _priolist, sends a default and a custom list, and checks the merged result and
// whether pv_surplus_priolist_updated fired once. A new locked default entry goes on top and a new
// unlocked one at the end. Ids missing from the default are dropped, and an empty custom list
// falls back to the default.
TEST_F(Merge, Table) {
  auto locked = [](std::string id) { return PriolistEntry{.thingId = std::move(id), .locked = true}; };
  struct Case {
    const char* name;
    Priolist before;  // `_priolist` before the payload
    Priolist default_list;
    Priolist custom;
    std::vector<std::string> want;
    bool sent;
  };
  Priolist default_abc = entries({"A", "B"});
  default_abc.push_back(locked("C"));
  Priolist default_abde = entries({"A", "B"});
  default_abde.push_back(locked("D"));
  default_abde.push_back(locked("E"));
  Priolist custom_b_locked = entries({"B", "A"});
  custom_b_locked[0].locked = true;
  // The merged list is sent only when it differs from the list before, locked flags included.
  // Dropping X leaves B, A unchanged, so nothing goes out. D and E each go on top in turn, so E
  // ends first.
  const Case cases[] = {
      {"first, empty custom list: the default", {}, entries({"A", "B"}), {}, {"A", "B"}, true},
      {"first, custom list with the same ids", {}, entries({"A", "B"}), entries({"B", "A"}), {"B", "A"}, true},
      {"new locked entry goes on top", entries({"B", "A"}), default_abc, entries({"B", "A"}), {"C*", "B", "A"}, true},
      {"new unlocked entry goes last", entries({"B", "A"}), entries({"A", "B", "C"}), entries({"B", "A"}),
       {"B", "A", "C"}, true},
      {"an id gone from the default list", entries({"B", "A"}), entries({"A", "B"}), entries({"B", "A", "X"}),
       {"B", "A"}, false},
      {"two new locked entries end reversed", entries({"A", "B"}), default_abde, entries({"A", "B"}),
       {"E*", "D*", "A", "B"}, true},
      {"duplicates are kept", entries({"A", "B"}), entries({"A", "B"}), entries({"A", "A", "B"}), {"A", "A", "B"},
       true},
      {"empty custom list brings the default back", entries({"B", "A"}), entries({"A", "B"}), {}, {"A", "B"}, true},
      {"same lists again: nothing sent", entries({"B", "A"}), entries({"A", "B"}), entries({"B", "A"}), {"B", "A"},
       false},
      {"only a locked flag changed", entries({"B", "A"}), entries({"A", "B"}), custom_b_locked, {"B*", "A"}, true},
  };
  auto& m = make_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared with this list to decide whether to send.
    m._priolist = c.before;
    // Counted per case; the connection below is tied to a lifetime object local to the loop body.
    int sent = 0;
    Priolist sent_list;
    signals::Lifetime lifetime;
    signals::pv_surplus_priolist_updated.connect(
        {&sent, "count"},
        [&](const std::any& sender, const std::any& data) {
          ++sent;
          // The manager sends a const pointer to itself as sender.
          EXPECT_EQ(std::any_cast<const PrioPowerFlowManager*>(sender), &m);
          sent_list = std::any_cast<Priolist>(data);
        },
        lifetime, false);
    signals::pv_surplus_priolist_changed.send({}, PvSurplusPriolists{c.default_list, c.custom});
    EXPECT_THAT(ids_of(m._priolist), ::testing::ElementsAreArray(c.want));
    EXPECT_EQ(sent, c.sent ? 1 : 0);
    if (c.sent) {
      // The payload sent equals the stored merged list.
      EXPECT_EQ(sent_list, m._priolist);
    }
  }
}

// Only the manager's own logger lines are kept, in order: the drop of X, the locked C placed
// first, its addition, then the new list in Python repr.
TEST_F(Merge, DebugLinesOfALockedNewEntry) {
  auto& m = make_manager();
  m._priolist = entries({"B", "A", "X"});
  Priolist default_list = entries({"A", "B"});
  default_list.push_back(PriolistEntry{.thingId = "C", .locked = true});
  LogCapture logs;
  signals::pv_surplus_priolist_changed.send({}, PvSurplusPriolists{default_list, entries({"B", "A", "X"})});
  std::vector<std::string> own;
  for (const auto& l : logs.lines()) {
    if (l.starts_with(kLogger)) own.push_back(l);
  }
  EXPECT_THAT(own,
              ElementsAre(line("DEBUG", "-", "Removed device from priolist: X"),
                          line("DEBUG", "-", "Locked device in default priolist, adding to priolist: C in first place"),
                          line("DEBUG", "-", "Added device to priolist: C"),
                          line("DEBUG", "-",
                               "Priolist changed. New priolist: [PriolistEntry(thingId='C', locked=True), "
                               "PriolistEntry(thingId='B', locked=False), PriolistEntry(thingId='A', locked=False)]")));
}

TEST_F(Merge, WithTheConfigurationHandlerTheMergedListIsWrittenOnce) {
  Priolist default_list = entries({"A", "B"});
  default_list.push_back(PriolistEntry{.thingId = "C", .locked = true});
  auto& m = make_manager();
  auto& handler = ems().veltrano_config();
  configurations::EmsConfiguration config = handler.ems_config;
  config.default_pv_surplus_priolist = default_list;
  config.pv_surplus_priolist = entries({"B", "A"});
  household().set_section("emsConfigurations", nlohmann::ordered_json::array({config.to_nymea_dict()}));
  household().clear_logs();
  // The update reaches the manager, whose merge puts the locked C in first place.
  handler.update_ems_config();
  EXPECT_THAT(ids_of(m._priolist), ElementsAre("C*", "B", "A"));
  // Collects the values of the recorded Hems.SetEmsConfig writes. It is called afresh each time,
  // so later writes are seen.
  auto ems_writes = [&] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& w : writes()) {
      if (w.method == "Hems.SetEmsConfig") out.push_back(w.value);
    }
    return out;
  };
  ASSERT_EQ(ems_writes().size(), 1u);
  EXPECT_EQ(ems_writes()[0]["pvSurplusPriolist"],
            nlohmann::ordered_json::parse(R"([{"thingId":"C","locked":true},{"thingId":"B","locked":false},{"thingId":"A","locked":false}])"));
  for (int pass = 0; pass < 3; ++pass) handler.update_ems_config();
  EXPECT_EQ(ems_writes().size(), 1u);
  EXPECT_THAT(ids_of(m._priolist), ElementsAre("C*", "B", "A"));
}

// The active list keeps the order of _priolist but drops disabled controllers, unknown ids and
// devices without a controller. The rod drops out once the list is recomputed after its flag
// changes.
TEST_F(Merge, ActiveListKeepsOnlyDevicesUnderPvSurplusControl) {
  auto& m = make_manager();
  auto& sw = controller_for<ShiftableTestController>(ids().switch_);
  controller_for<ShiftableTestController>(ids().charge_point);
  auto& rod = controller_for<RampedTestController>(ids().heating_rod);
  sw.pv_optimization_enabled = false;
  m._priolist = entries({ids().heating_rod, ids().switch_, "unknown", ids().heat_pump, ids().charge_point});
  m.update_active_priolist();
  EXPECT_THAT(m._active_priolist, ElementsAre(ids().heating_rod, ids().charge_point));
  rod.pv_optimization_enabled = false;
  m.update_active_priolist();
  EXPECT_THAT(m._active_priolist, ElementsAre(ids().charge_point));
}

}  // namespace
}  // namespace sorvex::power_flow::testing
