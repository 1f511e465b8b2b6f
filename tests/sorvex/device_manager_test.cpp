#include "sorvex/device_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/device_test_support.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "support/log_capture.h"
#include "support/standin_fixture.h"

namespace sorvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using devices::BaseDevice;
using testing::LogCapture;
using testing::RawState;
using testing::RecordingNymea;
using Json = nlohmann::ordered_json;

// What a change receiver saw of its sender while the announcement ran.
struct Seen {
  std::string signal;
  std::string thing_id;
  // Taken while the signal runs, so true means the announcement came before the manager filled the
  // device's interfaces.
  bool interfaces_empty;
  bool initialized;
};

// Records every delivery of the listed states' change signals, tying each connection to
// `lifetime_`.
class ChangeLog {
 public:
  explicit ChangeLog(const std::vector<std::string>& states) {
    for (const auto& s : states) {
      // A state name maps to its signal by the suffix, e.g. "power" is heard on "power_changed".
      const std::string name = s + "_changed";
      signals::signal(name).connect(
          {this, "seen"},
          [this, name](const std::any& sender, const std::any&) {
            // The sender arrives type-erased and must hold a const BaseDevice*, or any_cast throws
            // std::bad_any_cast.
            auto* d = std::any_cast<const BaseDevice*>(sender);
            seen.push_back({name, d->nymea_thing_id, d->interfaces.empty(), d->initialized});
          },
          lifetime_);
    }
  }
  // Joins signal and thing id with a space, e.g. "power_changed sw-2", so one ElementsAre checks
  // both order and sender.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.signal + " " + s.thing_id);
    return out;
  }
  std::vector<Seen> seen;

 private:
  signals::Lifetime lifetime_;
};

// ---------------------------------------------------------------------------------------
// Against the nymea stand-in with the demo household

class DeviceManagerDemo : public testing::StandinHousehold {};

// On the first run states are announced while the device still has no interfaces and is not
// initialized; both are set only after the announcements.
TEST_F(DeviceManagerDemo, FirstSynchronisationAnnouncesBeforeInterfacesAndInitialized) {
  DeviceManager manager(client());
  auto& hp = manager.add_device(std::make_unique<devices::HeatPump>(ids().heat_pump));
  auto& sw = manager.add_device(std::make_unique<devices::Switch>(ids().switch_));
  EXPECT_EQ(hp.device_manager, &manager);
  EXPECT_FALSE(hp.is_initialized());  // registration reads nothing

  ChangeLog changes({"sgReadyMode", "power"});
  manager.update_devices();

  // Announcements follow registration order: the heat pump was added before the switch.
  EXPECT_THAT(changes.names(), ElementsAre("sgReadyMode_changed " + ids().heat_pump, "power_changed " + ids().switch_));
  for (const auto& s : changes.seen) {
    EXPECT_TRUE(s.interfaces_empty);
    EXPECT_FALSE(s.initialized);
  }
  EXPECT_TRUE(hp.initialized);
  // Interfaces come from the thing class nymea reports for the thing.
  EXPECT_THAT(hp.interfaces, ElementsAre("smartgridheatpump", "heatpump", "smartmeterconsumer"));
  EXPECT_EQ(hp.nymea_thing_class_id, household().things(ids().heat_pump)[0]["thingClassId"]);
  EXPECT_EQ(hp.states().sgReadyMode()->value, "Low");
  EXPECT_FALSE(sw.states().power().value);
  // available_thing_ids covers every thing nymea lists, not only the two registered ones.
  EXPECT_EQ(manager.available_thing_ids().size(), household().things().size());
}

// The heat pump's sgReadyMode and the meter's connected state did not change in nymea, so only the
// meter's new power is announced.
TEST_F(DeviceManagerDemo, LaterSynchronisationsAnnounceOnlyWhatChangedInNymea) {
  DeviceManager manager(client());
  manager.add_device(std::make_unique<devices::HeatPump>(ids().heat_pump));
  manager.add_device(std::make_unique<devices::EnergyMeter>(ids().grid_meter));
  manager.update_devices();

  ChangeLog changes({"currentPower", "sgReadyMode", "connected"});
  household().set_state(ids().grid_meter, "currentPower", 250.0);
  manager.update_devices();
  EXPECT_THAT(changes.names(), ElementsAre("currentPower_changed " + ids().grid_meter));
  // Later announcements see a device that is already initialized and has its interfaces.
  EXPECT_FALSE(changes.seen[0].interfaces_empty);
  EXPECT_TRUE(changes.seen[0].initialized);
}

// Each accepted set point becomes one nymea action, in call order, and a refused or invalid one
// sends nothing.
TEST_F(DeviceManagerDemo, SetPointsReachNymeaAsOneActionEachInOrder) {
  DeviceManager manager(client());
  auto& battery = manager.add_device(std::make_unique<devices::Battery>(ids().battery));
  auto& hp = manager.add_device(std::make_unique<devices::HeatPump>(ids().heat_pump));
  auto& cp = manager.add_device(std::make_unique<devices::ChargePoint>(ids().charge_point));
  auto& pv1 = manager.add_device(std::make_unique<devices::PV>(ids().pv1));
  auto& car = manager.add_device(std::make_unique<devices::Car>(ids().car));
  manager.update_devices();

  battery.set_force_power(6000.0);  // capped to the thing's maximum, 5000
  hp.set_sg_ready_state("High");
  cp.set_max_curr(10);
  cp.set_desired_phase_count(2);  // refused: no action
  pv1.set_max_production_power(3000);  // switches LPP on first
  // A negative battery level is rejected with ValueError before any action, so the car has no
  // entry below.
  EXPECT_THROW(car.set_battery_level(-5), ValueError);

  struct Expected {
    std::string thing;
    std::string state;
    Json value;
  };
  // The PV call contributes two actions, enabling LPP before the limit; the refused phase count
  // and the car add none.
  const std::vector<Expected> expected{{ids().battery, "forcePower", 5000.0},
                                       {ids().heat_pump, "sgReadyMode", "High"},
                                       {ids().charge_point, "maxChargingCurrent", 10},
                                       {ids().pv1, "activateLpp", true},
                                       {ids().pv1, "powerLimitProducer", 3000}};
  const auto actions = this->actions();
  ASSERT_EQ(actions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].state);
    EXPECT_EQ(actions[i].thing_id, expected[i].thing);
    EXPECT_EQ(actions[i].state_name, expected[i].state);
    // The action must carry the state type id that the household defines for that thing and state
    // name.
    EXPECT_EQ(actions[i].state_type_id, state_type_id(expected[i].thing, expected[i].state));
    EXPECT_EQ(actions[i].value, expected[i].value);
    EXPECT_EQ(actions[i].thing_error, "ThingErrorNoError");
  }

  // nymea took the values; the next synchronisation mirrors and announces them.
  ChangeLog changes({"sgReadyMode", "maxChargingCurrent"});
  // Local states change only when nymea's values are read back here, not when the actions are
  // sent.
  manager.update_devices();
  EXPECT_EQ(hp.states().sgReadyMode()->value, "High");
  EXPECT_EQ(cp.states().maxChargingCurrent().value, 10);
  EXPECT_THAT(changes.names(), UnorderedElementsAre("sgReadyMode_changed " + ids().heat_pump,
                                                    "maxChargingCurrent_changed " + ids().charge_point));
}

// A registered thing missing from nymea's list fails the whole run with ThingNotFoundError.
TEST_F(DeviceManagerDemo, ThingRemovedFromNymeaRaisesAndReadsNoStates) {
  DeviceManager manager(client());
  auto& meter = manager.add_device(std::make_unique<devices::EnergyMeter>(ids().grid_meter));
  auto& hp = manager.add_device(std::make_unique<devices::HeatPump>(ids().heat_pump));
  ASSERT_TRUE(household().remove_thing(ids().heat_pump));

  LogCapture logs;
  // The class id reads None because the heat pump was never synchronised; the type is the device
  // kind.
  const std::string metadata =
      "{'nymea_thing_class_id': None, 'nymea_thing_id': '" + ids().heat_pump + "', 'type': 'HeatPump'}";
  try {
    manager.update_devices();
    FAIL() << "no ThingNotFoundError";
  } catch (const ThingNotFoundError& e) {
    EXPECT_EQ(e.what(), metadata);
  }
  // The missing device is logged at debug level with the same metadata as the error.
  EXPECT_TRUE(logs.contains("sorvex.device_manager DEBUG - Configured device not available in Nymea " + metadata));
  EXPECT_FALSE(meter.is_initialized());  // met before the missing thing, but no states were read
  EXPECT_TRUE(meter.nymea_thing_class_id.has_value());
  EXPECT_FALSE(hp.is_initialized());
}

// Once a device has been synchronised, its class id appears in the error when its thing
// disappears.
TEST_F(DeviceManagerDemo, ThingRemovedAfterSynchronisationIsReportedWithItsClass) {
  DeviceManager manager(client());
  auto& sw = manager.add_device(std::make_unique<devices::Switch>(ids().switch_));
  manager.update_devices();
  const std::string class_id = *sw.nymea_thing_class_id;
  household().remove_thing(ids().switch_);
  // raised_by returns the thrown exception as "<type>: <message>".
  EXPECT_EQ(testing::raised_by([&] { manager.update_devices(); }),
            "ThingNotFoundError: {'nymea_thing_class_id': '" + class_id + "', 'nymea_thing_id': '" + ids().switch_ +
                "', 'type': 'Switch'}");
}

// Ids are matched without surrounding braces and without regard to case, so "{ID}" finds the thing
// "id".
TEST_F(DeviceManagerDemo, ThingIdsMatchWithBracesAndInAnyCase) {
  DeviceManager manager(client());
  std::string upper = ids().battery;
  // Cast to unsigned char first, because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto& battery = manager.add_device(std::make_unique<devices::Battery>("{" + upper + "}"));
  manager.update_devices();
  EXPECT_TRUE(battery.initialized);
  // The battery's states were read from the demo household after matching.
  EXPECT_EQ(battery.states().batteryLevel().value, 55);
}

// ---------------------------------------------------------------------------------------
// Registry behaviour against a recording client

const std::vector<RawState> kSwitch{{"totalEnergyConsumed", 1.0}, {"currentPower", 0.0}, {"power", false}};

// Thing classes are requested once by the constructor, and each update requests only the thing
// list.
TEST(DeviceManager, ReadsTheThingClassesOnceAtConstruction) {
  RecordingNymea nymea;
  DeviceManager manager(nymea);
  manager.update_devices();
  manager.update_devices();
  EXPECT_THAT(nymea.calls, ElementsAre("get_thing_classes", "get_things", "get_things"));
  // The recording client starts with no things.
  EXPECT_TRUE(manager.available_thing_ids().empty());
}

// Two devices count as equal when kind and thing id match, so a second Switch on "thing-1" is
// refused.
TEST(DeviceManager, RegistrationRefusesAnEqualDevice) {
  RecordingNymea nymea;
  DeviceManager manager(nymea);
  manager.add_device(std::make_unique<devices::Switch>("thing-1"));
  EXPECT_EQ(testing::raised_by([&] { manager.add_device(std::make_unique<devices::Switch>("thing-1")); }),
            "Error: Device is already registered");
  EXPECT_EQ(manager.devices().size(), 1u);

  // Another kind for the same thing is another device.
  auto& rod = manager.add_device(std::make_unique<devices::HeatingRod>("thing-1"));
  EXPECT_EQ(manager.devices().size(), 2u);
  // With two devices on "thing-1", the lookup returns the HeatingRod, the later one; an unknown id
  // gives nullptr.
  EXPECT_EQ(manager.get_device_by_id("thing-1"), &rod);
  EXPECT_EQ(manager.get_device_by_id("thing-2"), nullptr);
}

// A device added after a run is matched and announced on the next run, and only its new class's
// state types are fetched.
TEST(DeviceManager, DeviceRegisteredBetweenCallsIsSynchronisedOnTheNextCall) {
  RecordingNymea nymea;
  nymea.add_thing("sw-1", {"power"}, kSwitch);
  nymea.add_thing("sw-2", {"power", "smartmeterconsumer"}, kSwitch);
  DeviceManager manager(nymea);
  auto& first = manager.add_device(std::make_unique<devices::Switch>("sw-1"));
  manager.update_devices();

  auto& second = manager.add_device(std::make_unique<devices::Switch>("sw-2"));
  ChangeLog changes({"power", "currentPower", "totalEnergyConsumed"});
  // Cleared so that only the second run's requests are compared.
  nymea.calls.clear();
  manager.update_devices();
  // sw-1's values are unchanged and stay silent, while sw-2's are announced in the order nymea
  // sent them.
  EXPECT_THAT(changes.names(), ElementsAre("totalEnergyConsumed_changed sw-2", "currentPower_changed sw-2",
                                           "power_changed sw-2"));
  // sw-1's class was read on the first call and is not read again.
  EXPECT_THAT(nymea.calls, ElementsAre("get_things", "get_state_vals sw-1", "get_state_types sw-2-class",
                                       "get_state_vals sw-2"));
  EXPECT_THAT(second.interfaces, ElementsAre("power", "smartmeterconsumer"));
  EXPECT_TRUE(first.initialized && second.initialized);
}

// Interfaces are filled on the run that first initializes a device, and later runs leave them as
// they are.
TEST(DeviceManager, InterfacesAreFilledOncePerRun) {
  RecordingNymea nymea;
  nymea.add_thing("sw-1", {"power"}, kSwitch);
  DeviceManager manager(nymea);
  auto& sw = manager.add_device(std::make_unique<devices::Switch>("sw-1"));
  manager.update_devices();
  sw.interfaces = {"changed by someone"};
  manager.update_devices();
  EXPECT_THAT(sw.interfaces, ElementsAre("changed by someone"));
}

TEST(DeviceManager, UnknownThingClassLeavesTheDeviceUninitialisedUntilTheNextCall) {
  RecordingNymea nymea;
  nymea.add_thing("sw-1", {"power"}, kSwitch);
  // The thing now names a class that has state types but is missing from the class list read at
  // construction.
  nymea.things_reply["params"]["things"][0]["thingClassId"] = "late-class";
  nymea.state_types["late-class"] = testing::state_types_of(kSwitch);
  DeviceManager manager(nymea);
  auto& sw = manager.add_device(std::make_unique<devices::Switch>("sw-1"));

  EXPECT_EQ(testing::raised_by([&] { manager.update_devices(); }),
            "NymeaReplyError: Thing class 'late-class' is not among the thing classes nymea listed");
  EXPECT_TRUE(sw.is_initialized());  // the new states stay
  // Without the class's interfaces the registry's flag stays unset, so the next run tries again.
  EXPECT_FALSE(sw.initialized);
  // The lookup by class fails the same way the run did.
  EXPECT_THROW(manager.get_interfaces_for_thingclass("late-class"), NymeaReplyError);
}

// A class whose state types could not be used is not kept, so the next run fetches them again.
TEST(DeviceManager, StateTypesThatCouldNotBeUsedAreReadAgainOnTheNextCall) {
  RecordingNymea nymea;
  nymea.add_thing("sw-1", {"power"}, kSwitch);
  nymea.state_types["sw-1-class"] = testing::state_types_of({kSwitch[0], kSwitch[1]});  // "power" missing
  DeviceManager manager(nymea);
  auto& sw = manager.add_device(std::make_unique<devices::Switch>("sw-1"));
  EXPECT_EQ(testing::raised_by([&] { manager.update_devices(); }),
            "KeyError: stateTypeId 'st-power' of Switch 'sw-1' is not among the state types of its class");

  nymea.state_types["sw-1-class"] = testing::state_types_of(kSwitch);
  nymea.calls.clear();
  manager.update_devices();
  EXPECT_TRUE(sw.initialized);
  manager.update_devices();  // now kept: read once
  // The class's state types appear once in the two runs after the repair: kept once they have been
  // used.
  EXPECT_THAT(nymea.calls, ElementsAre("get_things", "get_state_types sw-1-class", "get_state_vals sw-1",
                                       "get_things", "get_state_vals sw-1"));
}

// What nymea sent that cannot be used ends at most the run, in the runner's set-up too.
TEST(DeviceManager, MalformedRepliesAreReplyErrors) {
  struct Case {
    const char* what;
    Json things_reply;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"no params", Json{{"things", Json::array()}}, "Reply of get_things without \"params\""},
      {"no things", Json{{"params", Json::object()}}, "without a \"things\" list"},
      {"thing without class", Json{{"params", {{"things", Json::array({Json{{"id", "x"}}})}}}},
       "Thing from nymea without a text \"id\" and \"thingClassId\""},
  };
  // A fresh client and manager for each case, so no case sees another's state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingNymea nymea;
    nymea.things_reply = c.things_reply;
    DeviceManager manager(nymea);
    try {
      manager.update_devices();
      FAIL() << "no NymeaReplyError";
    } catch (const NymeaReplyError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
  }
  {
    SCOPED_TRACE("a state value without its state type");
    RecordingNymea nymea;
    nymea.add_thing("sw-1", {"power"}, kSwitch);
    // The thing's state values are replaced by one entry with no stateTypeId.
    nymea.state_vals["sw-1"] = Json::array({Json{{"value", true}}});
    DeviceManager manager(nymea);
    manager.add_device(std::make_unique<devices::Switch>("sw-1"));
    EXPECT_THAT(testing::raised_by([&] { manager.update_devices(); }),
                HasSubstr("NymeaReplyError: State value of Switch 'sw-1' without a text \"stateTypeId\""));
  }

  RecordingNymea nymea;
  // The constructor reads the classes, so an empty array there makes construction itself throw.
  nymea.thing_classes = Json::array();
  EXPECT_THROW(DeviceManager{nymea}, NymeaReplyError);
}

// Kind lookups return nullptr or an empty list until a device of that kind is registered.
TEST(DeviceManager, LookUpsByKind) {
  RecordingNymea nymea;
  DeviceManager manager(nymea);
  EXPECT_EQ(manager.get_ntp(), nullptr);
  EXPECT_EQ(manager.get_battery(), nullptr);
  EXPECT_TRUE(manager.get_all_controllable_consumers().empty());

  manager.add_device(std::make_unique<devices::PV>("pv"));
  manager.add_device(std::make_unique<devices::Car>("car"));
  auto& meter = manager.add_device(std::make_unique<devices::EnergyMeter>("meter"));
  manager.add_device(std::make_unique<devices::GridSupport>("grid"));
  auto& hp = manager.add_device(std::make_unique<devices::HeatPump>("hp"));
  auto& sw = manager.add_device(std::make_unique<devices::Switch>("sw"));
  // The grid-point lookup returns the energy meter; PV, Car and GridSupport do not qualify.
  EXPECT_EQ(manager.get_ntp(), &meter);
  EXPECT_EQ(manager.get_battery(), nullptr);
  // Controllable consumers appear in registration order.
  EXPECT_THAT(manager.get_all_controllable_consumers(), ElementsAre(&hp, &sw));

  auto& battery = manager.add_device(std::make_unique<devices::Battery>("bat"));
  auto& cp = manager.add_device(std::make_unique<devices::ChargePoint>("cp"));
  auto& rod = manager.add_device(std::make_unique<devices::HeatingRod>("rod"));
  EXPECT_EQ(manager.get_battery(), &battery);
  auto consumers = manager.get_all_controllable_consumers();
  // Battery, charge point and heating rod join the list after the heat pump and switch.
  EXPECT_THAT(consumers, ElementsAre(&hp, &sw, &battery, &cp, &rod));
  consumers.clear();  // a new list: the registry keeps its devices
  EXPECT_EQ(manager.get_all_controllable_consumers().size(), 5u);
  EXPECT_EQ(manager.devices().size(), 9u);
}

// The handshake is forwarded to the client and reported once at info level.
TEST(DeviceManager, HandshakeIsLogged) {
  RecordingNymea nymea;
  DeviceManager manager(nymea);
  LogCapture logs;
  manager.nymea_handshake();
  EXPECT_EQ(nymea.calls.back(), "handshake");
  EXPECT_THAT(logs.lines(), ElementsAre("sorvex.device_manager INFO - Nymea handshake sucessful."));
}

}  // namespace
}  // namespace sorvex
