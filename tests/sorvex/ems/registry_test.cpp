/*
 * Checks the EMS's registry: forwarding of charge-point state signals, refusal of duplicate
 * devices and controllers, the role getters that find devices through configured ids, the sums of
 * solar excess and PV power, and the repeated search for the epex data source. set_section
 * replaces a configuration section and reads it again only after unhooking the hub's receivers for
 * device changes, so the getters can be checked without a rebuild. SignalRecorder and LogCapture
 * collect what is sent and logged while they live.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>

#include "sorvex/controllers/pv_controller.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

// A controller of any device whose constructor can be made to fail.
class PickyController : public controllers::ControllerOf<devices::BaseDevice> {
  SORVEX_CONTROLLER_CLASS(PickyController)

 public:
  // The throw comes after the ControllerOf base has been constructed. add_controller must
  // therefore deal with a failure that happens after the base has run.
  PickyController(devices::BaseDevice& device, EMS& ems, bool fail) : ControllerOf(device, ems, controller_class_name) {
    if (fail) throw ValueError("refused by the test");
  }
};

class EmsRegistryTest : public sorvex::testing::EmsHousehold {
 protected:
  devices::BaseDevice& device(const std::string& id) { return *ems().device_manager().get_device_by_id(id); }
  // Replaces a section in the stand-in and re-reads the configuration. The hub's receiver
  // of device changes is taken off first: these tests look at the getters, not at the
  // rebuild that a changed device set causes.
  void set_section(const std::string& key, std::optional<Json> value) {
    signals::device_added.disconnect({&ems(), "on_device_added__or_removed"});
    signals::device_removed.disconnect({&ems(), "on_device_added__or_removed"});
    household().set_section(key, std::move(value));
    ems().veltrano_config().update_all();
  }
  // optional::value() throws std::bad_optional_access when the section is absent, so this is only
  // used on sections the household has.
  Json section(const std::string& key) { return household().section(key).value(); }
};

// Collects what arrives on a process-wide signal while it lives.
class SignalRecorder {
 public:
  // Only a reference to the signal is kept, so the signal must outlive the recorder. Senders and
  // payloads are appended together, so their indices match.
  explicit SignalRecorder(signals::NamedSignal& signal) : signal_(signal) {
    signal_.connect({this, "record"}, [this](const std::any& sender, const std::any& payload) {
      senders.push_back(sender);
      payloads.push_back(payload);
    }, lifetime_);
  }
  std::vector<std::any> senders;
  std::vector<std::any> payloads;

 private:
  signals::NamedSignal& signal_;
  signals::Lifetime lifetime_;
};

TEST_F(EmsRegistryTest, AChargePointsStateChangesAreForwarded) {
  SignalRecorder charging(signals::evcharging_state_changed);
  SignalRecorder plugged(signals::evpluggedin_state_changed);
  update_devices();  // first synchronisation: every state is announced
  household().set_state(ids().charge_point, "charging", true);
  update_devices();  // charging false -> true
  ASSERT_EQ(charging.senders.size(), 2u);
  // The new state comes in the sender slot: false on the first synchronisation, then true after
  // the change.
  EXPECT_EQ(std::any_cast<bool>(charging.senders[0]), false);
  EXPECT_EQ(std::any_cast<bool>(charging.senders[1]), true);
  EXPECT_FALSE(charging.payloads[1].has_value());
  // The forwarder does not look at the sender: the car's own pluggedIn state is the same
  // process-wide signal and is forwarded as well (one announcement each on the first sync).
  ASSERT_EQ(plugged.senders.size(), 2u);
  EXPECT_EQ(std::any_cast<bool>(plugged.senders[0]), household().state_value(ids().charge_point, "pluggedIn").get<bool>());

  // After the forwarders are disconnected, the change back to false is no longer recorded.
  ems()._disconnect_cp_forwarders();
  household().set_state(ids().charge_point, "charging", false);
  update_devices();
  EXPECT_EQ(charging.senders.size(), 2u);
}

TEST_F(EmsRegistryTest, OnlyChargePointsGetForwardersAndTheyEndWithTheEms) {
  EXPECT_EQ(signals::signal("charging_changed").receivers(), 1u);
  EXPECT_EQ(signals::signal("pluggedIn_changed").receivers(), 1u);
  reset_ems();
  // No receivers are left once the EMS is reset, so the forwarders do not outlive the EMS that
  // connected them.
  EXPECT_EQ(signals::signal("charging_changed").receivers(), 0u);
  EXPECT_EQ(signals::signal("pluggedIn_changed").receivers(), 0u);
}

TEST_F(EmsRegistryTest, AnEqualDeviceCannotBeRegisteredTwice) {
  // A new PV object with an id that is already registered is refused, even though it is a
  // different object.
  EXPECT_EQ(error_text([&] { ems().add_device(std::make_unique<devices::PV>(ids().pv1)); }),
            "Device is already registered");
}

TEST_F(EmsRegistryTest, AddsAControllerOncePerDeviceAndClassFamily) {
  LogCapture logs;
  auto& pv = device(ids().pv1);
  auto* first = ems().add_controller<controllers::PVController>(pv);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pv.controller, first);
  EXPECT_EQ(&first->device, &pv);

  // A second controller of the same class for the device gives nullptr and a warning, and the set
  // keeps one entry.
  EXPECT_EQ(ems().add_controller<controllers::PVController>(pv), nullptr);
  EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0028 Warning: You already added this controller for the device"));
  EXPECT_EQ(ems().controllers.size(), 1u);
  EXPECT_EQ(pv.controller, first);  // the dropped duplicate left the link alone

  // A controller of an unrelated class for the same device is kept too; it links itself.
  auto* other = ems().add_controller<PickyController>(pv, false);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ems().controllers.size(), 2u);
  EXPECT_EQ(pv.controller, other);
  EXPECT_EQ(ems().controllers[0].get(), first);  // insertion order
}

TEST_F(EmsRegistryTest, AFailingConstructorLeavesTheLinkAndTheSetAsTheyWere) {
  auto& battery = device(ids().battery);
  auto* kept = ems().add_controller<PickyController>(battery, false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(error_text([&] { ems().add_controller<PickyController>(battery, true); }), "refused by the test");
  EXPECT_EQ(battery.controller, kept);
  // A controller class that does not fit the device throws before anything is stored.
  EXPECT_EQ(error_text([&] { ems().add_controller<controllers::PVController>(battery); }), "Device is not of class PV.");
  EXPECT_EQ(battery.controller, kept);
  EXPECT_EQ(ems().controllers.size(), 1u);
}

TEST_F(EmsRegistryTest, AControllerForAnUnregisteredDeviceIsNotBuilt) {
  LogCapture logs;
  devices::PV stranger("00000000-1111-2222-3333-444444444444");
  EXPECT_EQ(ems().add_controller<controllers::PVController>(stranger), nullptr);
  EXPECT_EQ(stranger.controller, nullptr);
  EXPECT_TRUE(ems().controllers.empty());
  // The device is not registered, so no controller is built, the device gets no link and an error
  // is logged.
  EXPECT_TRUE(logs.contains("sorvex.ems ERROR - Error: Cannot add controller. Please register device first."));
}

TEST_F(EmsRegistryTest, GettersFindTheDeviceOfEachRole) {
  EXPECT_EQ(ems().get_ntp(), &device(ids().grid_meter));
  EXPECT_EQ(ems().get_battery(), &device(ids().battery));
  EXPECT_EQ(ems().get_cp(), &device(ids().charge_point));
  EXPECT_EQ(ems().get_car(), &device(ids().car));
  EXPECT_EQ(ems().get_grid_support(), &device(ids().grid_support));  // configured with braces
  EXPECT_EQ(ems().get_dyn_e_pricing(), &device(ids().tariff));
  // The cast lets the data source's pointer be compared with the registry's device reference.
  EXPECT_EQ(static_cast<devices::BaseDevice*>(ems().get_epex_datasource()), &device(ids().epex));
  ASSERT_EQ(ems().get_hps().size(), 1u);
  EXPECT_EQ(ems().get_hps()[0], &device(ids().heat_pump));
  ASSERT_EQ(ems().get_switches().size(), 1u);
  EXPECT_EQ(ems().get_switches()[0], &device(ids().switch_));
  // The PVs come back in the order of their configuration.
  auto pvs = ems().get_pvs();
  ASSERT_EQ(pvs.size(), 2u);
  EXPECT_EQ(pvs[0]->nymea_thing_id, ids().pv1);
  EXPECT_EQ(pvs[1]->nymea_thing_id, ids().pv2);
}

TEST_F(EmsRegistryTest, GridSupportIdLosesItsBracesOnly) {
  const std::string id = ids().grid_support;
  struct Case {
    std::optional<Json> configured;
    bool found;
  };
  const Case cases[] = {
      {Json("{" + id + "}"), true}, {Json("{{" + id + "}}"), true}, {Json(id), true},
      {Json("{}"), false},          {Json(""), false},              {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured ? c.configured->dump() : "absent");
    set_section("gridSupportThingId", c.configured);
    EXPECT_EQ(ems().get_grid_support() != nullptr, c.found);
  }
}

TEST_F(EmsRegistryTest, AChargePointIdWithBracesIsLookedUpUnchanged) {
  Json charging = section("chargingConfigurations");
  charging[0]["evChargerThingId"] = "{" + ids().charge_point + "}";
  set_section("chargingConfigurations", charging);
  // The charge point's id keeps its braces, so the braced id matches no device, unlike the grid
  // support id.
  EXPECT_EQ(ems().get_cp(), nullptr);
}

TEST_F(EmsRegistryTest, ADeviceOfAnotherKindUnderTheIdCountsAsNone) {
  set_section("rootMeterThingId", Json(ids().battery));
  // The id belongs to a battery, so no root meter of the right kind is found, and solar excess
  // cannot be computed.
  EXPECT_EQ(ems().get_ntp(), nullptr);
  EXPECT_THROW(ems().get_solar_excess(), RuntimeError);

  Json heating = section("heatingConfigurations");
  Json battery_entry = heating[0];
  battery_entry["heatPumpThingId"] = ids().battery;
  heating.push_back(battery_entry);
  set_section("heatingConfigurations", heating);
  ASSERT_EQ(ems().get_hps().size(), 1u);
  // The entry that points at the battery is skipped and only the real heat pump is returned.
  EXPECT_EQ(ems().get_hps()[0]->nymea_thing_id, ids().heat_pump);

  heating.erase(0);
  set_section("heatingConfigurations", heating);
  // With the real heat pump's entry removed, no heat pump is left.
  EXPECT_TRUE(ems().get_hps().empty());
}

TEST_F(EmsRegistryTest, SolarExcessCountsABatteryByItsDirection) {
  struct Case {
    const char* name;
    double meter;
    std::optional<double> battery;  // none: no battery configured
    double with_default;
    double without_battery_charge;
  };
  // By default, the excess is the negated meter power plus a battery's charging power. For
  // example, -1000 W export with 3000 W charging gives 1000 + 3000 = 4000 W, and 1000 W without
  // the charge. A discharging battery adds nothing, so -2000 W leaves 1000 W. An import of 500 W
  // with no battery gives -500 W.
  const Case cases[] = {
      {"export while charging", -1000, 3000, 4000, 1000},
      {"export while discharging", -1000, -2000, -1000, -1000},
      {"import, no battery", 500, std::nullopt, -500, -500},
  };
  const Json batteries = section("batteryConfigurations");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    household().set_state(ids().grid_meter, "currentPower", c.meter);
    if (c.battery) household().set_state(ids().battery, "currentPower", *c.battery);
    set_section("batteryConfigurations", c.battery ? batteries : Json::array());
    update_devices();
    EXPECT_DOUBLE_EQ(ems().get_solar_excess(), c.with_default);
    EXPECT_DOUBLE_EQ(ems().get_solar_excess(false), c.without_battery_charge);
  }
}

TEST_F(EmsRegistryTest, SolarExcessNeedsARootMeterAndLoadedStates) {
  // Before update_devices the meter has no loaded states, so the error names the meter's id.
  // Without a root meter, the error is the plain one.
  EXPECT_THAT(error_text([&] { ems().get_solar_excess(); }), ::testing::HasSubstr(ids().grid_meter));
  set_section("rootMeterThingId", std::nullopt);
  EXPECT_EQ(error_text([&] { ems().get_solar_excess(); }), "No NTP defined");
}

TEST_F(EmsRegistryTest, PvPowerAndPeakPower) {
  update_devices();
  EXPECT_DOUBLE_EQ(ems().get_pv_power(), 6300.0);  // -4200 W and -2100 W
  EXPECT_DOUBLE_EQ(ems().get_pv_kwp(), 13.0);

  Json pv = section("pvConfigurations");
  pv[0]["kwPeak"] = 5.2;
  pv[1]["kwPeak"] = 3;
  Json third = pv[1];
  third.erase("kwPeak");
  third["pvThingId"] = "5a4b3c2d-0000-0000-0000-000000000001";
  pv.push_back(third);
  set_section("pvConfigurations", pv);
  // 5.2 + 3 = 8.2, so a configuration without kwPeak adds nothing, even though its PV is not
  // registered.
  EXPECT_DOUBLE_EQ(ems().get_pv_kwp(), 8.2);
  EXPECT_EQ(ems().get_pvs().size(), 2u);  // the third is not registered

  pv[2]["kwPeak"] = "7";
  set_section("pvConfigurations", pv);
  // A kwPeak given as a string is rejected, and the error names the configuration's index.
  EXPECT_THAT(error_text([&] { ems().get_pv_kwp(); }), ::testing::HasSubstr("PV configuration 2: kwPeak"));

  set_section("pvConfigurations", Json::array());
  EXPECT_EQ(ems().get_pv_power(), 0.0);
  // With no PV configured, both the power and the peak power sum to zero.
  EXPECT_EQ(ems().get_pv_kwp(), 0.0);
}

TEST_F(EmsRegistryTest, EpexDataSourceIsLookedForAgainWhileNoneIsKnown) {
  household().set_section("datasourcePlugins", std::nullopt);
  // The EMS is built after the section is removed, so it starts without a known data source id.
  auto fresh = make_ems();
  ASSERT_FALSE(fresh->_epex_datasource_thing_id.has_value());
  LogCapture logs;
  EXPECT_EQ(fresh->get_epex_datasource(), nullptr);
  EXPECT_TRUE(logs.contains("WSORVEX0020 No datasource plugins found."));

  household().set_section("datasourcePlugins", Json{{"epexdatasource", ids().epex}});
  auto* epex = fresh->get_epex_datasource();
  ASSERT_NE(epex, nullptr);
  // The data source found on the later call is registered and synchronised at once, and later
  // calls return the same object.
  EXPECT_TRUE(epex->is_initialized());  // synchronised right after registering
  EXPECT_EQ(fresh->get_epex_datasource(), epex);
}

}  // namespace
}  // namespace sorvex
