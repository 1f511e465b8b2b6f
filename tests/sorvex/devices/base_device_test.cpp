/*
 * Tests BaseDevice, the base of each device kind, mainly through set_states. That method takes the
 * state types and state values nymea reports for a thing, builds a typed state set, and sends
 * "<state>_changed" for each declared state whose value differs from the previous set, with the
 * device as sender and the new value as payload. The `load` helper feeds RawState lists through
 * that path. Listener records every delivery and can throw from one chosen signal to show how a
 * receiver's failure propagates. Further tests cover validation failures that keep the old set,
 * the precondition on states(), per-device signal lookup, equality, hashing and Number.
 */
#include "sorvex/devices/base_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/switch.h"
#include "sorvex/errors.h"
#include "support/log_capture.h"
#include "sorvex/devices/device_test_support.h"

namespace sorvex::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sorvex::testing::load;
using sorvex::testing::LogCapture;
using sorvex::testing::RawState;

// One delivered announcement.
struct Heard {
  std::string signal;
  const BaseDevice* sender;
  // Holds the new value with the type of its state kind, e.g. bool for power, double for
  // currentPower, std::int64_t for currentSlot.
  std::any payload;
};

// Listens to the change signals of the given state names while it lives.
class Listener {
 public:
  explicit Listener(std::vector<std::string> states) {
    for (const auto& s : states) {
      const std::string name = s + "_changed";
      signals::signal(name).connect(
          {this, "heard"},
          [this, name](const std::any& sender, const std::any& payload) {
            heard.push_back({name, std::any_cast<const BaseDevice*>(sender), payload});
            // Throws after recording, so the failing delivery still shows up in `heard`.
            if (throw_on == name) throw RuntimeError("receiver failed");
          },
          lifetime_);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : heard) out.push_back(h.signal);
    return out;
  }
  std::vector<Heard> heard;
  std::string throw_on;

 private:
  signals::Lifetime lifetime_;
};

// undeclaredState is not among Switch's states, and totalEnergyConsumed arrives as an integer.
const std::vector<RawState> kSwitchOn{
    {"power", true}, {"currentPower", 50.0}, {"totalEnergyConsumed", 12}, {"undeclaredState", "x"}};

// On the first load each declared state counts as changed, because there is no previous set to
// compare with.
TEST(BaseDevice, FirstSynchronisationAnnouncesEveryDeclaredStateInArrivalOrder) {
  Switch sw("sw-1");
  Listener listener({"power", "currentPower", "totalEnergyConsumed", "undeclaredState"});
  LogCapture logs;

  load(sw, kSwitchOn);

  // The undeclared state is neither kept nor announced.
  EXPECT_THAT(listener.names(), ElementsAre("power_changed", "currentPower_changed", "totalEnergyConsumed_changed"));
  // Each announcement carries the device itself as sender.
  for (const auto& h : listener.heard) EXPECT_EQ(h.sender, &sw);
  EXPECT_EQ(std::any_cast<bool>(listener.heard[0].payload), true);
  EXPECT_EQ(std::any_cast<double>(listener.heard[1].payload), 50.0);
  EXPECT_EQ(std::any_cast<double>(listener.heard[2].payload), 12.0);  // an integer from nymea in a float state
  EXPECT_FALSE(sw.states().has_state("undeclaredState"));
  EXPECT_TRUE(sw.is_initialized());
  EXPECT_FALSE(sw.initialized);  // the registry's flag, not set by set_states

  // The logger name ends in the device kind, and each announced change is logged at debug level.
  EXPECT_TRUE(logs.contains(
      "sorvex.devices.base_device.Switch INFO - Constructing states for \"<class 'sorvex.devices.switch.Switch'>\""));
  EXPECT_TRUE(logs.contains("sorvex.devices.base_device.Switch DEBUG - FloatStateVal(value=50.0, "
                            "filter='StateValueFilterNone', stateTypeId='st-currentPower') changed. Sending signal "
                            "currentPower_changed."));
}

// Signals compare the new set with the held one, value by value.
TEST(BaseDevice, LaterSynchronisationsAnnounceOnlyChangedValues) {
  Switch sw("sw-1");
  load(sw, kSwitchOn);
  Listener listener({"power", "currentPower", "totalEnergyConsumed"});

  load(sw, kSwitchOn);  // identical values
  EXPECT_TRUE(listener.heard.empty());

  // 50.0 -> 50 is the same value; power flips; the energy counter rises.
  load(sw, {{"power", false}, {"currentPower", 50}, {"totalEnergyConsumed", 12.5}});
  // 50.0 and 50 compare equal, so currentPower stays silent.
  EXPECT_THAT(listener.names(), ElementsAre("power_changed", "totalEnergyConsumed_changed"));
  EXPECT_EQ(std::any_cast<bool>(listener.heard[0].payload), false);
  EXPECT_FALSE(sw.states().power().value);
}

// The order of announcements is the order of the values in nymea's reply, not the order in which
// the states are declared.
TEST(BaseDevice, AnnouncementsFollowTheOrderNymeaSendsTheStates) {
  Switch sw("sw-1");
  Listener listener({"power", "currentPower", "totalEnergyConsumed"});
  load(sw, {{"totalEnergyConsumed", 1.0}, {"power", true}, {"currentPower", 5.0}});
  EXPECT_THAT(listener.names(), ElementsAre("totalEnergyConsumed_changed", "power_changed", "currentPower_changed"));
}

// An optional state reads as none when absent, is announced when it appears, and is not announced
// when it goes away.
TEST(BaseDevice, OptionalStateAppearingIsAnnouncedAndDisappearingReadsAsNone) {
  const std::vector<RawState> required{{"totalEnergyConsumed", 1.0}, {"totalEnergyProduced", 2.0},
                                       {"currentPower", 300.0},      {"currentPhaseA", 1.3},
                                       {"voltagePhaseA", 230.0}};
  EnergyMeter meter("meter-1");
  load(meter, required);
  EXPECT_FALSE(meter.states().connected().has_value());
  EXPECT_FALSE(meter.states().voltagePhaseB().has_value());

  Listener listener({"connected", "currentPower"});
  auto with_connected = required;
  with_connected.push_back({"connected", false});
  load(meter, with_connected);
  // currentPower is unchanged at 300.0, so connected is the only announcement.
  EXPECT_THAT(listener.names(), ElementsAre("connected_changed"));
  ASSERT_TRUE(meter.states().connected().has_value());
  EXPECT_FALSE(meter.states().connected()->value);

  listener.heard.clear();
  load(meter, required);
  EXPECT_TRUE(listener.heard.empty());
  // Back to none, and no signal for the disappearance.
  EXPECT_FALSE(meter.states().connected().has_value());
}

// A refresh that cannot be validated throws before any announcement and leaves the held set as it
// was.
TEST(BaseDevice, BadRefreshKeepsThePreviousStatesAndAnnouncesNothing) {
  struct Case {
    const char* what;
    std::vector<RawState> states;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"required state missing",
       {{"power", false}, {"totalEnergyConsumed", 1.0}},
       "currentPower: required state missing"},
      {"text in a float state",
       {{"power", false}, {"currentPower", "lots"}, {"totalEnergyConsumed", 1.0}},
       "currentPower: 1 validation error for FloatStateVal"},
      {"null value",
       {{"power", nullptr}, {"currentPower", 1.0}, {"totalEnergyConsumed", 1.0}},
       "power: 1 validation error for BoolStateVal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Switch sw("sw-1");
    load(sw, kSwitchOn);
    Listener listener({"power", "currentPower", "totalEnergyConsumed"});
    try {
      load(sw, c.states);
      FAIL() << "no ValidationError";
    } catch (const ValidationError& e) {
      // The message names the device, the state set class and the failing state.
      EXPECT_THAT(e.what(), HasSubstr("States of Switch 'sw-1' cannot be built"));
      EXPECT_THAT(e.what(), HasSubstr("for SwitchStates"));
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
    EXPECT_TRUE(listener.heard.empty());
    // Still the values from the first load of kSwitchOn.
    EXPECT_TRUE(sw.states().power().value);
    EXPECT_EQ(sw.states().currentPower().value, 50.0);
  }
}

// A value whose stateTypeId is absent from the types is a KeyError naming that id, and nothing is
// stored.
TEST(BaseDevice, StateValueOfAnUnknownStateTypeIsAKeyError) {
  Switch sw("sw-1");
  Json types = sorvex::testing::state_types_of({{"power", true}});
  Json vals = sorvex::testing::state_vals_of({{"power", true}, {"currentPower", 1.0}});
  try {
    sw.set_states(types, vals);
    FAIL() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'st-currentPower'"));
  }
  EXPECT_FALSE(sw.is_initialized());
}

// Shape checks on nymea's lists come before any state is built, each with its own message.
TEST(BaseDevice, MalformedInputFromNymeaIsAValidationError) {
  struct Case {
    const char* what;
    Json types;
    Json vals;
    std::string message_part;
  };
  const Json good_types = sorvex::testing::state_types_of(kSwitchOn);
  const std::vector<Case> cases{
      {"state types not a list", Json::object(), Json::array(), "State types of Switch 'sw-1' are not a list"},
      {"state values not a list", good_types, Json("x"), "State values of Switch 'sw-1' are not a list"},
      {"state type without name", Json::array({Json{{"id", "st-power"}}}), Json::array(),
       "State type of Switch 'sw-1' without a text \"id\" and \"name\""},
      {"state value without stateTypeId", good_types, Json::array({Json{{"value", 1}}}),
       "State value of Switch 'sw-1' without a text \"stateTypeId\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Switch sw("sw-1");
    try {
      sw.set_states(c.types, c.vals);
      FAIL() << "no ValidationError";
    } catch (const ValidationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
  }
}

TEST(BaseDevice, IntegerStatesTakeWholeNumbersAndRefuseFractions) {
  const std::vector<RawState> tariff{{"priceSeries", Json::object()}, {"currentSlot", 5.0},
                                     {"currentSlotISO", "2024-01-01T10:00:00Z"},
                                     {"currentTotalCost", 30},      {"averageDeviation", -3},
                                     {"averageTotalCost", 28.5}};
  DynamicElectricityPricing pricing("tariff-1");
  load(pricing, tariff);
  // 5.0 is a whole number and is stored as the integer 5.
  EXPECT_EQ(pricing.states().currentSlot().value, 5);
  // lowestPrice is optional and absent from the reply.
  EXPECT_FALSE(pricing.states().lowestPrice().has_value());

  auto fractional = tariff;
  fractional[1].value = 5.5;
  // 5.5 is refused, and the held slot stays 5.
  EXPECT_THROW(load(pricing, fractional), ValidationError);
  EXPECT_EQ(pricing.states().currentSlot().value, 5);
}

// The slot change from 5 to 6 is announced once with an int64 payload; the repeated load changes
// nothing, so it adds no signal.
TEST(BaseDevice, NewPriceSlotIsAnnouncedOnceWithTheTariffAndTheSlotNumber) {
  std::vector<RawState> tariff{{"priceSeries", Json::object()}, {"currentSlot", 5},
                               {"currentSlotISO", "2024-01-01T10:00:00Z"},
                               {"currentTotalCost", 30.0},   {"averageDeviation", -3},
                               {"averageTotalCost", 28.5}};
  DynamicElectricityPricing pricing("tariff-1");
  load(pricing, tariff);
  Listener listener({"currentSlot"});
  tariff[1].value = 6;
  load(pricing, tariff);
  load(pricing, tariff);
  ASSERT_THAT(listener.names(), ElementsAre("currentSlot_changed"));
  EXPECT_EQ(listener.heard[0].sender, &pricing);
  EXPECT_EQ(std::any_cast<std::int64_t>(listener.heard[0].payload), 6);
}

// Reading states before any set_states throws AssertionError instead of returning an empty set.
TEST(BaseDevice, StatesBeforeTheFirstSynchronisationAreAPreconditionError) {
  Switch sw("sw-1");
  EXPECT_FALSE(sw.is_initialized());
  try {
    (void)sw.states();
    FAIL() << "no AssertionError";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "set_states not yet called");
  }
}

// A refresh swaps in a new set rather than editing the held one, so an earlier snapshot keeps its
// old values.
TEST(BaseDevice, AHeldStateSetKeepsItsValuesAfterARefresh) {
  Switch sw("sw-1");
  load(sw, kSwitchOn);
  auto before = sw.states_snapshot();
  load(sw, {{"power", false}, {"currentPower", 0.0}, {"totalEnergyConsumed", 13.0}});
  EXPECT_TRUE(before->power().value);
  EXPECT_FALSE(sw.states().power().value);
}

// A device resolves a signal only after it has announced on it or when asked with the second
// argument true. After that the plain lookup succeeds for that device and returns the process-wide
// signal object.
TEST(BaseDevice, GetSignalIsCachedPerDevice) {
  Switch sw("sw-1");
  try {
    sw.get_signal("power_changed");
    FAIL() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Signal power_changed not found.");
  }
  load(sw, kSwitchOn);
  EXPECT_EQ(&sw.get_signal("power_changed"), &signals::signal("power_changed"));

  Switch other("sw-2");
  EXPECT_THROW(other.get_signal("power_changed"), KeyError);
  EXPECT_EQ(&other.get_signal("power_changed", true), &signals::signal("power_changed"));
  EXPECT_EQ(&other.get_signal("power_changed"), &signals::signal("power_changed"));
}

// Devices of different kinds share one signal per state name; the sender tells them apart.
TEST(BaseDevice, TwoKindsAnnounceOnTheSameSignalEachAsSender) {
  Switch sw("thing-1");
  HeatingRod rod("thing-2");
  Listener listener({"currentPower"});
  load(sw, kSwitchOn);
  load(rod, {{"totalEnergyConsumed", 0.0},
             {"currentPower", 1000.0},
             {"activateControlConsumer", true},
             {"powerSetpointConsumer", 1000, 0, 3000}});
  ASSERT_EQ(listener.heard.size(), 2u);
  EXPECT_EQ(listener.heard[0].sender, &sw);
  EXPECT_EQ(listener.heard[1].sender, &rod);
}

TEST(BaseDevice, FailingReceiverEndsTheRefreshWithTheNewStatesCurrent) {
  Switch sw("sw-1");
  load(sw, kSwitchOn);
  Listener listener({"power", "currentPower"});
  listener.throw_on = "power_changed";

  const std::vector<RawState> next{{"power", false}, {"currentPower", 70.0}, {"totalEnergyConsumed", 12.0}};
  // The receiver's exception leaves load, ending the round after the first announcement.
  EXPECT_THROW(load(sw, next), RuntimeError);
  EXPECT_THAT(listener.names(), ElementsAre("power_changed"));
  // The new set was already in place when the receiver failed.
  EXPECT_EQ(sw.states().currentPower().value, 70.0);

  // The next refresh compares against the new set: the missed change stays unannounced.
  listener.heard.clear();
  listener.throw_on.clear();
  load(sw, next);
  EXPECT_TRUE(listener.heard.empty());
}

// Equality needs the same kind and the same thing id, while the hash uses the thing id alone.
TEST(BaseDevice, EqualityIsSameKindAndSameThingId) {
  Switch a("thing-1");
  Switch same("thing-1");
  Switch other_id("thing-2");
  HeatingRod other_kind("thing-1");
  EXPECT_TRUE(a == same);
  EXPECT_EQ(a.hash(), same.hash());
  EXPECT_FALSE(a == other_id);
  EXPECT_FALSE(a == other_kind);
  EXPECT_EQ(a.hash(), other_kind.hash());
  // std::hash of a device equals the string hash of its thing id.
  EXPECT_EQ(std::hash<BaseDevice>{}(a), std::hash<std::string>{}("thing-1"));
}

// A new device has no class, interfaces, manager or controller until a registry fills them.
TEST(BaseDevice, FreshDeviceIsUnregisteredAndEmpty) {
  Switch sw("thing-1");
  EXPECT_EQ(sw.nymea_thing_id, "thing-1");
  EXPECT_FALSE(sw.nymea_thing_class_id.has_value());
  EXPECT_FALSE(sw.initialized);
  EXPECT_TRUE(sw.interfaces.empty());
  EXPECT_EQ(sw.device_manager, nullptr);
  EXPECT_EQ(sw.controller, nullptr);
  EXPECT_EQ(sw.log.name(), "sorvex.devices.base_device.Switch");
  // No power values are available before states are loaded.
  EXPECT_FALSE(sw.current_power().has_value());
  EXPECT_FALSE(sw.max_power().has_value());
  sw.interfaces = {"smartmeterconsumer"};
  EXPECT_TRUE(sw.has_interface("smartmeterconsumer"));
  EXPECT_FALSE(sw.has_interface("evcharger"));
}

// Number keeps integer and float apart, in JSON and in text, e.g. 3000 versus 3000.0.
TEST(Number, KeepsIntegerAndFloatApart) {
  EXPECT_TRUE(Number(3000).json().is_number_integer());
  EXPECT_TRUE(Number(3000.0).json().is_number_float());
  EXPECT_EQ(Number(3000).text(), "3000");
  EXPECT_EQ(Number(3000.0).text(), "3000.0");
  EXPECT_EQ(Number(-0.5).as_double(), -0.5);
}

}  // namespace
}  // namespace sorvex::devices
