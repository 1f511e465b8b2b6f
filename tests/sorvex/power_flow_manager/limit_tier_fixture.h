#pragma once
// Test support of the grid limits: the demo household on its own EMS (rebuilt when a test
// adds things before the hub is built), a LimitTier on it, and one EMS pass as far as the
// grid limits go: configuration re-read, device refresh, `update_limits`, then each PV
// controller's update.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/controllers/base_controller.h"
#include "sorvex/controllers/pv_controller.h"
#include "sorvex/power_flow_manager/power_flow_constrains.h"
#include "support/ems_fixture.h"

namespace sorvex::power_flow::testing {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTierLogger = "sorvex.power_flow_manager.power_flow_constrains.LimitTier";

// A captured log line of the limit tier: "<logger> <level> <codemsg> <message>".
inline std::string tier_line(const char* level, const char* codemsg, const std::string& message) {
  return std::string(kTierLogger) + " " + level + " " + codemsg + " " + message;
}

// A controller that is switched off: it must not keep the grid limits off its device.
class DisabledTestController : public controllers::BaseController {
  SORVEX_CONTROLLER_CLASS(DisabledTestController)
 public:
  DisabledTestController(devices::BaseDevice& device, EMS& ems) : BaseController(device, ems, controller_class_name) {
    enabled = false;
  }
  bool is_pv_optimization_enabled() const override { return false; }
};

class LimitTierHousehold : public sorvex::testing::EmsHousehold {
 protected:
  // Thing id of the second, unmetered SG-Ready heat pump (`add_unmetered_heat_pump`).
  static constexpr const char* kHeatPump2 = "5e2b7a11-0000-4000-8000-000000000002";
  // Thing id of the third inverter (`add_plain_inverter`): neither limit interface.
  static constexpr const char* kPv3 = "5e2b7a11-0000-4000-8000-000000000003";

  void SetUp() override {
    EmsHousehold::SetUp();
    reset_ems();
    rebuild();
  }
  void TearDown() override {
    tier_.reset();
    hub_.reset();
    EmsHousehold::TearDown();
  }

  // A fresh EMS on the stand-in as it is now, with the demo's devices registered (also
  // the things a test added to the configuration) and synchronised. Drops the tier.
  void rebuild() {
    tier_.reset();
    hub_.reset();
    hub_ = make_ems();
    register_demo_devices(*hub_);
    hub_->device_manager().update_devices();
  }
  EMS& hub() { return *hub_; }

  LimitTier& make_tier() {
    tier_ = std::make_unique<LimitTier>(hub().device_manager(), *hub().get_grid_support(), *hub().get_ntp(),
                                        hub().get_pvs(), hub().veltrano_config());
    return *tier_;
  }
  LimitTier& tier() { return *tier_; }

  // PV controllers for every inverter, as the runner registers them.
  void add_pv_controllers() {
    for (auto* pv : hub().get_pvs()) hub().add_controller<controllers::PVController>(*pv);
  }

  // One pass as far as the grid limits go.
  void pass() {
    hub().veltrano_config().update_all();
    hub().device_manager().update_devices();
    tier().update_limits();
    for (auto& controller : hub().controllers) {
      if (dynamic_cast<controllers::PVController*>(controller.get()) != nullptr) controller->update();
    }
  }
  void refresh() {
    hub().veltrano_config().update_all();
    hub().device_manager().update_devices();
  }

  void set(const std::string& thing_id, const std::string& state, const Json& value) {
    household().set_state(thing_id, state, value);
  }
  // Changes keys of entry `index` of a configuration list section.
  void set_entry(const std::string& section, std::size_t index, const Json& changes) {
    Json list = *household().section(section);
    for (const auto& item : changes.items()) list[index][item.key()] = item.value();
    household().set_section(section, list);
  }
  void set_lpc(bool active, double value = 4200.0) {
    set(ids().grid_support, "isLpcActive", active);
    set(ids().grid_support, "lpcValue", value);
  }
  void set_lpp(bool active, double value = 7800.0) {
    set(ids().grid_support, "isLppActive", active);
    set(ids().grid_support, "lppValue", value);
  }

  // Adds an SG-Ready heat pump without its own meter (no "smartmeterconsumer", no
  // `currentPower`) and, unless `configured` is false, its heating configuration (CLS,
  // 2 kW). Call `rebuild()` after.
  void add_unmetered_heat_pump(const std::string& sg_ready_mode, bool configured = true) {
    Json thing = household().things(ids().heat_pump).at(0);
    Json cls = household().thing_classes(std::vector<std::string>{thing.at("thingClassId").get<std::string>()}).at(0);
    cls["id"] = "5e2b7a11-0000-4000-8000-0000000000c2";
    cls["name"] = "sgReadyHeatPumpUnmetered";
    cls["interfaces"] = Json::array({"smartgridheatpump", "heatpump"});
    Json state_types = Json::array();
    std::string dropped;
    for (const auto& st : cls["stateTypes"]) {
      if (st.at("name") == "currentPower") {
        dropped = st.at("id").get<std::string>();
      } else {
        state_types.push_back(st);
      }
    }
    cls["stateTypes"] = state_types;
    Json states = Json::array();
    for (const auto& st : thing["states"]) {
      if (st.at("stateTypeId") != dropped) states.push_back(st);
    }
    household().add_thing(Json{{"id", kHeatPump2}, {"thingClassId", cls["id"]}, {"name", "Heat pump 2"}, {"states", states}},
                          cls);
    set(kHeatPump2, "sgReadyMode", sg_ready_mode);
    if (!configured) return;
    Json list = *household().section("heatingConfigurations");
    Json entry = list.at(0);
    entry["heatPumpThingId"] = kHeatPump2;
    entry["maxElectricalPower"] = 2.0;
    entry["controllableLocalSystem"] = true;
    list.push_back(entry);
    household().set_section("heatingConfigurations", list);
  }

  // Adds an inverter that offers neither "limitgridexport" nor "limitableproducer" and has
  // no `powerLimitProducer`, configured first and as CLS. Call `rebuild()` after.
  void add_plain_inverter() {
    Json thing = household().things(ids().pv2).at(0);
    Json cls = household().thing_classes(std::vector<std::string>{thing.at("thingClassId").get<std::string>()}).at(0);
    cls["id"] = "5e2b7a11-0000-4000-8000-0000000000c3";
    cls["name"] = "pvInverterPlain";
    cls["interfaces"] = Json::array({"solarinverter", "smartmeterproducer"});
    household().add_thing(Json{{"id", kPv3}, {"thingClassId", cls["id"]}, {"name", "PV 3"}, {"states", thing["states"]}},
                          cls);
    Json list = *household().section("pvConfigurations");
    Json entry = list.at(0);
    entry["pvThingId"] = kPv3;
    entry["controllableLocalSystem"] = true;
    list.insert(list.begin(), entry);
    household().set_section("pvConfigurations", list);
  }

  template <class D>
  D& device(const std::string& thing_id) {
    auto* found = dynamic_cast<D*>(hub().device_manager().get_device_by_id(thing_id));
    if (found == nullptr) throw std::runtime_error("no such device " + thing_id);
    return *found;
  }
  devices::Battery& battery() { return device<devices::Battery>(ids().battery); }
  devices::HeatPump& heat_pump() { return device<devices::HeatPump>(ids().heat_pump); }
  devices::HeatingRod& rod() { return device<devices::HeatingRod>(ids().heating_rod); }
  devices::ChargePoint& cp() { return device<devices::ChargePoint>(ids().charge_point); }
  devices::PV& pv1() { return device<devices::PV>(ids().pv1); }
  devices::PV& pv2() { return device<devices::PV>(ids().pv2); }

  // The actions nymea received for one thing since the last `household().clear_logs()`,
  // as (state name, value).
  std::vector<std::pair<std::string, Json>> actions_of(const std::string& thing_id) const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& action : actions()) {
      if (action.thing_id == thing_id) out.emplace_back(action.state_name, action.value);
    }
    return out;
  }

 private:
  std::unique_ptr<EMS> hub_;
  std::unique_ptr<LimitTier> tier_;
};

}  // namespace sorvex::power_flow::testing
