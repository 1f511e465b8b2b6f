/*
 * Tests the heat pump in four areas: the two-way mapping between SG-Ready mode texts and SGReady
 * levels, its set-point methods through the shared case runner, the predicates for an active
 * assignable consumer and an available power value, and the empty start of its limit attributes.
 * Some setters send on every call, while others first compare with the current state. The log
 * order shows which check runs when.
 */
#include "sorvex/devices/heat_pump.h"

#include <gtest/gtest.h>

#include "sorvex/devices/device_test_support.h"

namespace sorvex::devices {
namespace {

using sorvex::testing::Act;
using sorvex::testing::load;
using sorvex::testing::LogCapture;
using sorvex::testing::RawState;
using sorvex::testing::run_set_point_cases;
using Case = sorvex::testing::SetPointCase<HeatPump>;

// Base states: powerLimitConsumer starts at 3000 with a maximum of 4000, and activateLpc and
// controllableLocalSystem start at false. These values decide which setter cases send nothing.
const std::vector<RawState> kHeatPump{{"currentPower", 0.0},
                                      {"sgReadyMode", "Low"},
                                      {"actualPvSurplus", 0.0},
                                      {"activateLpc", false},
                                      {"powerLimitConsumer", 3000.0, 0.0, 4000.0},
                                      {"controllableLocalSystem", false}};

const std::string kLog = "sorvex.devices.heat_pump ";

// Mode texts and levels are offset: the text "Low" is level Standard and "Standard" is Increased.
// sg_ready2nymeaval also accepts a plain integer, with 3 giving "Standard".
TEST(HeatPump, SgReadyMapping) {
  EXPECT_EQ(HeatPump::nymeaval2sg_ready("Low"), SGReady::Standard);
  EXPECT_EQ(HeatPump::nymeaval2sg_ready("Standard"), SGReady::Increased);
  EXPECT_EQ(HeatPump::sg_ready2nymeaval(3), "Standard");
  EXPECT_EQ(HeatPump::sg_ready2nymeaval(SGReady::Standard), "Low");
  // Every pair in the table must round-trip in both directions.
  for (const auto& [level, text] : HeatPump::SG_READY_TABLE) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(HeatPump::nymeaval2sg_ready(text), level);
    EXPECT_EQ(HeatPump::sg_ready2nymeaval(level), text);
  }
  // A level name that is not a mode text, and a level outside the table, both throw KeyError.
  EXPECT_THROW(HeatPump::nymeaval2sg_ready("Increased"), KeyError);
  EXPECT_THROW(HeatPump::sg_ready2nymeaval(5), KeyError);
}

TEST(HeatPump, SetPoints) {
  const std::string one_of = "ValueError: Value must be one of Off, Standard, Low, High";
  // SG-Ready modes take the mode texts, case-sensitively, and are sent even when unchanged. PV
  // surplus logs only after sending, so the missing-state case logs nothing. The power limit is
  // first capped to maxValue with warning 0006, then compared with the current value. A capped
  // 5000 equal to the held 4000, or 3000 equal to the start value, sends nothing and logs no debug
  // line. A missing limit state gives an INFO line and no error, and the registry is checked only
  // after the debug line. activateLpc logs nothing when unchanged or absent, while
  // controllableLocalSystem logs its debug line before comparing.
  const std::vector<Case> cases{
      {"nymea \"Standard\" (level Increased) is sent",
       {},
       {},
       [](HeatPump& hp) { hp.set_sg_ready_state("Standard"); },
       {Act("dev-1", "sgReadyMode", "Standard")},
       "",
       {kLog + "DEBUG - Setting SG ready state to Standard."}},
      {"the mode already shown is sent again",
       {},
       {},
       [](HeatPump& hp) { hp.set_sg_ready_state("Low"); },
       {Act("dev-1", "sgReadyMode", "Low")},
       "",
       {kLog + "DEBUG - Setting SG ready state to Low."}},
      {"a level name is no nymea mode",
       {},
       {},
       [](HeatPump& hp) { hp.set_sg_ready_state("Increased"); },
       {},
       one_of,
       {kLog + "DEBUG - Setting SG ready state to Increased."}},
      {"modes are case-sensitive",
       {},
       {},
       [](HeatPump& hp) { hp.set_sg_ready_state("high"); },
       {},
       one_of,
       {kLog + "DEBUG - Setting SG ready state to high."}},
      {"SG-Ready mode without the state",
       {},
       {"sgReadyMode"},
       [](HeatPump& hp) { hp.set_sg_ready_state("Off"); },
       {},
       "AssertionError: ",
       {kLog + "DEBUG - Setting SG ready state to Off."}},
      {"PV surplus is sent, also unchanged, and logged after the send",
       {},
       {},
       [](HeatPump& hp) { hp.set_actual_pv_surplus(0.0); },
       {Act("dev-1", "actualPvSurplus", 0.0)},
       "",
       {kLog + "DEBUG - Actual PV surplus set successfully to 0.0."}},
      {"PV surplus without the state",
       {},
       {"actualPvSurplus"},
       [](HeatPump& hp) { hp.set_actual_pv_surplus(100.0); },
       {},
       "AssertionError: "},
      {"limit above the maximum, capped value already held",
       {{"powerLimitConsumer", 4000.0, 0.0, 4000.0}},
       {},
       [](HeatPump& hp) { hp.set_power_limit_consumer(5000.0); },
       {},
       "",
       {kLog + "WARNING WSORVEX0006 Requested power limit 5000.0 exceeds maxValue 4000.0. Capping to maxValue."}},
      {"limit above the maximum is capped and sent",
       {},
       {},
       [](HeatPump& hp) { hp.set_power_limit_consumer(5000.0); },
       {Act("dev-1", "powerLimitConsumer", 4000.0)},
       "",
       {kLog + "WARNING WSORVEX0006 Requested power limit 5000.0 exceeds maxValue 4000.0. Capping to maxValue.",
        kLog + "DEBUG - Setting power limit consumer to 4000.0."}},
      {"negative limit has no lower bound",
       {},
       {},
       [](HeatPump& hp) { hp.set_power_limit_consumer(-10.0); },
       {Act("dev-1", "powerLimitConsumer", -10.0)},
       "",
       {kLog + "DEBUG - Setting power limit consumer to -10.0."}},
      {"limit equal to the current value is not sent",
       {},
       {},
       [](HeatPump& hp) { hp.set_power_limit_consumer(3000); },
       {},
       ""},
      {"limit without the state",
       {},
       {"powerLimitConsumer"},
       [](HeatPump& hp) { hp.set_power_limit_consumer(1000.0); },
       {},
       "",
       {kLog + "INFO - this heatpump (dev-1) has no powerLimitConsumer state (optional)"}},
      {"limit without registry",
       {},
       {},
       [](HeatPump& hp) { hp.set_power_limit_consumer(1000.0); },
       {},
       "AssertionError: ",
       {kLog + "DEBUG - Setting power limit consumer to 1000.0."},
       false},
      {"activate LPC",
       {},
       {},
       [](HeatPump& hp) { hp.set_activate_lpc(true); },
       {Act("dev-1", "activateLpc", true)},
       "",
       {kLog + "DEBUG - Setting activateLPC to True."}},
      {"activate LPC already on",
       {{"activateLpc", true}},
       {},
       [](HeatPump& hp) { hp.set_activate_lpc(true); },
       {},
       ""},
      {"activate LPC without the state",
       {},
       {"activateLpc"},
       [](HeatPump& hp) { hp.set_activate_lpc(true); },
       {},
       ""},
      {"controllable local system",
       {},
       {},
       [](HeatPump& hp) { hp.set_controllable_local_system(true); },
       {Act("dev-1", "controllableLocalSystem", true)},
       "",
       {kLog + "DEBUG - Setting controllableLocalSystem to True."}},
      {"controllable local system already off",
       {},
       {},
       [](HeatPump& hp) { hp.set_controllable_local_system(false); },
       {},
       "",
       {kLog + "DEBUG - Setting controllableLocalSystem to False."}},
      {"controllable local system without the state",
       {},
       {"controllableLocalSystem"},
       [](HeatPump& hp) { hp.set_controllable_local_system(false); },
       {},
       "",
       {kLog + "DEBUG - Setting controllableLocalSystem to False.",
        kLog + "INFO - this heatpump (dev-1) has no cotrollableLocalSystem state (optional)"}},
  };
  // Runs the table over kHeatPump on fresh devices.
  run_set_point_cases(cases, kHeatPump);
}

// Each case sets the interfaces and the assigned and synchronized states, then reads both
// predicates under one log capture.
TEST(HeatPump, AssignableConsumerAndPowerValuePredicates) {
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    std::vector<RawState> states;
    bool active;
    bool power_available;
    std::vector<std::string> logs;
  };
  const std::string not_assigned = kLog +
                                   "DEBUG - Device hp is not assigned or not synchronized. Assigned: True, "
                                   "Synchronized: False";
  // Without smartmeterconsumerassignable, the consumer counts as active and no power value is
  // available. With it, active needs both assigned and synchronized to be true. A power value
  // needs assigned true for smartgridheatpump, but neither state for pvsurplusheatpump. If the
  // states are missing, both predicates are false and nothing is logged; otherwise an inactive
  // consumer logs one debug line showing both flags.
  const std::vector<Case> cases{
      {"interfaces not yet filled", {}, {}, true, false, {}},
      {"SG-Ready alone", {"smartgridheatpump"}, {{"assigned", true}, {"synchronized", true}}, true, false, {}},
      {"assignable, assigned and synchronised",
       {"smartgridheatpump", "smartmeterconsumerassignable"},
       {{"assigned", true}, {"synchronized", true}},
       true,
       true,
       {}},
      {"assignable, assigned but not synchronised",
       {"smartgridheatpump", "smartmeterconsumerassignable"},
       {{"assigned", true}, {"synchronized", false}},
       false,
       true,
       {not_assigned}},
      {"assignable, not assigned",
       {"smartgridheatpump", "smartmeterconsumerassignable"},
       {{"assigned", false}, {"synchronized", true}},
       false,
       false,
       {kLog + "DEBUG - Device hp is not assigned or not synchronized. Assigned: False, Synchronized: True"}},
      {"assignable without the states",
       {"smartgridheatpump", "smartmeterconsumerassignable"},
       {},
       false,
       false,
       {}},
      {"PV surplus heat pump",
       {"pvsurplusheatpump", "smartmeterconsumerassignable"},
       {{"assigned", false}, {"synchronized", false}},
       false,
       true,
       {kLog + "DEBUG - Device hp is not assigned or not synchronized. Assigned: False, Synchronized: False"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeatPump hp("hp");
    auto states = c.states;
    // Every case gets a currentPower reading of 100, so only the interfaces and flags differ.
    states.push_back({"currentPower", 100.0});
    load(hp, states);
    // Interfaces are set directly after loading, so each case's list is the one the predicates
    // see.
    hp.interfaces = c.interfaces;
    LogCapture logs;
    EXPECT_EQ(hp.is_assignable_consumer_active(), c.active);
    EXPECT_EQ(hp.is_actual_power_value_available(), c.power_available);
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

// A fresh heat pump has no heating or SG-Ready LPC limit and no surplus power.
TEST(HeatPump, LimitAttributesStartEmpty) {
  HeatPump hp("hp");
  EXPECT_FALSE(hp.lpc_heating_power_limit.has_value());
  EXPECT_FALSE(hp.lpc_sg_ready_limit.has_value());
  EXPECT_FALSE(hp.surplus_power.has_value());
}

}  // namespace
}  // namespace sorvex::devices
