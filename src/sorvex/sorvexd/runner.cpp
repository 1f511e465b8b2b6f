// The runner: builds one run after another, each from nymea's configuration.
#include <algorithm>
#include <set>

#include "sorvex/controllers/battery_controller.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/controllers/heat_pump_controller.h"
#include "sorvex/controllers/heating_rod_controller.h"
#include "sorvex/controllers/pv_controller.h"
#include "sorvex/controllers/switch_controller.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems/error_trace.h"
#include "sorvex/optimizer/https_client.h"
#include "sorvex/py_format.h"
#include "sorvex/sorvexd.h"

namespace sorvex::sorvexd {

// ---- runner ----------------------------------------------------------------------------

const std::vector<std::vector<HemsUseCase>>& minimal_combinations() {
  static const std::vector<std::vector<HemsUseCase>> combinations = {
      {HemsUseCase::Pv},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Heating},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Battery},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Charging},
  };
  return combinations;
}

namespace {

bool has(const std::vector<std::string>& use_cases, HemsUseCase use_case) { return is_active(use_case, use_cases); }

bool combination_met(const std::vector<std::string>& use_cases) {
  return std::any_of(minimal_combinations().begin(), minimal_combinations().end(), [&](const auto& combination) {
    return std::all_of(combination.begin(), combination.end(), [&](HemsUseCase member) { return has(use_cases, member); });
  });
}

// "['HemsUseCasePv', 'HemsUseCaseBattery']"
std::string use_case_list(const std::vector<std::string>& use_cases) {
  std::string text = "[";
  for (std::size_t i = 0; i < use_cases.size(); ++i) text += (i > 0 ? ", " : "") + py_repr(use_cases[i]);
  return text + "]";
}

std::string strip(std::string text, std::string_view chars) {
  text.erase(0, text.find_first_not_of(chars));
  const auto last = text.find_last_not_of(chars);
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

// nymea's things, compared as the device registry compares ids: braces and letter case
// do not matter.
class ListedThings {
 public:
  explicit ListedThings(const nlohmann::ordered_json& reply) {
    const nlohmann::ordered_json* things = &reply;
    if (reply.is_object() && reply.contains("params") && reply["params"].contains("things")) {
      things = &reply["params"]["things"];
    } else if (reply.is_object() && reply.contains("things")) {
      things = &reply["things"];
    }
    if (!things->is_array()) return;
    for (const auto& thing : *things) {
      if (thing.is_object() && thing.contains("id") && thing["id"].is_string()) {
        ids_.insert(nymea_plugin_interface::normalize_id(thing["id"].get<std::string>()));
      }
    }
  }
  bool contains(const std::string& thing_id) const {
    return ids_.count(nymea_plugin_interface::normalize_id(thing_id)) > 0;
  }

 private:
  std::set<std::string> ids_;
};

}  // namespace

void wait_for_use_cases(VeltranoEnergyConfigHandler& veltrano_config, Sleeper& sleeper) {
  while (!combination_met(veltrano_config.use_cases())) {
    log().debug("Waiting for available Use cases...");
    sleeper.sleep(0.5);
    veltrano_config.update_all();
  }
}

bool car_assigned(const std::optional<std::string>& car_thing_id) {
  if (!car_thing_id || car_thing_id->empty()) return false;
  const std::string stripped = strip(strip(*car_thing_id, "{}"), " \t\n\r\f\v");
  return !stripped.empty() && stripped != "00000000-0000-0000-0000-000000000000";
}

std::unique_ptr<EMS> new_ems(const Options& args, const EmsEnvironment& environment) {
  return std::make_unique<EMS>(args.host, args.port, args.user, args.password, args.opti_user, args.opti_password,
                               args.test_forecast, args.forecast_file, args.init_interpreter, environment);
}

namespace {

// The build of one run, one step per device kind. Devices are created first (the PVs,
// the meter, the heat pumps, the switches and the dynamic pricing interface registered at
// once), then registered with their controllers in the order the controllers act.
class RunBuild {
 public:
  explicit RunBuild(EMS& ems) : ems_(ems), config_(ems.veltrano_config()) {}

  void build() {
    settle_use_cases();
    read_nymea_things();
    create_pvs();
    create_root_meter();
    create_battery();
    create_heat_pumps();
    create_heating_rod();
    create_switches();
    create_charging();
    create_dynamic_pricing();
    add_heat_pump_controllers();
    add_heating_rod_controller();
    add_switch_controllers();
    add_charge_point_controller();
    add_battery_controller();
    add_pv_controllers();
    create_grid_support();
  }

 private:
  bool active(HemsUseCase use_case) const { return has(use_cases_, use_case); }

  // One list for the whole build: the configuration is not read again until the run.
  void settle_use_cases() {
    log().info("Use cases: {}", use_case_list(config_.use_cases()));
    wait_for_use_cases(config_, ems_.sleeper());
    use_cases_ = config_.use_cases();
    log().debug("{}", use_case_list(use_cases_));
  }

  void read_nymea_things() { things_.emplace(ems_.nycli().get_things()); }

  // True when nymea lists the configured thing. Otherwise ERROR 140 naming the entry, and
  // the id is remembered so that the run is rebuilt once nymea lists it.
  bool listed(std::string_view section, std::string_view key, const std::optional<std::string>& thing_id) {
    if (thing_id && !thing_id->empty() && things_->contains(*thing_id)) return true;
    log().error(Code{140}, "{} {}: nymea lists no thing {}; the entry is left out of this run.", section, key,
                thing_id ? py_repr(*thing_id) : std::string("None"));
    if (thing_id && !thing_id->empty()) ems_.left_out_thing_ids.push_back(*thing_id);
    return false;
  }

  void create_pvs() {
    log().debug("Creating and registering solar inverter(s).");
    for (const auto& pv_config : config_.pv_configs()) {
      auto id = pv_config.is_object() ? pv_config.find("pvThingId") : pv_config.end();
      std::optional<std::string> thing_id;
      if (id != pv_config.end() && id->is_string()) thing_id = id->get<std::string>();
      if (!listed("pvConfigurations", "pvThingId", thing_id)) continue;
      pvs_.push_back(&ems_.add_device(std::make_unique<devices::PV>(*thing_id)));
    }
  }

  void create_root_meter() {
    log().debug("Creating and registering net transfer point meter.");
    const auto& meter_id = config_.root_meter_id();
    if (!meter_id) {
      log().info("No root meter configured; the run goes on without one.");
      return;
    }
    if (!listed("rootMeter", "rootMeterThingId", meter_id)) return;
    ems_.add_device(std::make_unique<devices::EnergyMeter>(*meter_id));
  }

  void create_battery() {
    const auto battery_id = config_.battery_config().batteryThingId;
    if (!battery_id) {
      log().info("No battery thing id found in config. Skipping battery creation.");
      return;
    }
    if (!active(HemsUseCase::Battery)) return;
    if (!listed("batteryConfigurations", "batteryThingId", battery_id)) return;
    battery_ = std::make_unique<devices::Battery>(*battery_id);
  }

  void create_heat_pumps() {
    if (!active(HemsUseCase::Heating)) return;
    log().debug("Creating and registering heat pumps.");
    for (const auto& id : config_.heating_configs().ids()) {
      if (listed("heatingConfigurations", "heatPumpThingId", id)) ems_.add_device(std::make_unique<devices::HeatPump>(id));
    }
  }

  void create_heating_rod() {
    if (!active(HemsUseCase::HeatingRod)) return;
    log().debug("Creating heating rod.");
    const auto& rod_id = config_.heating_rod_config().heatingRodThingId;
    if (!listed("heatingRodConfigurations", "heatingRodThingId", rod_id)) return;
    heating_rod_ = std::make_unique<devices::HeatingRod>(*rod_id);
  }

  void create_switches() {
    if (!active(HemsUseCase::Switch)) return;
    log().debug("Creating switch.");
    for (const auto& id : config_.switch_configs().ids()) {
      if (listed("switchConfigurations", "switchThingId", id)) ems_.add_device(std::make_unique<devices::Switch>(id));
    }
  }

  void create_charging() {
    if (!active(HemsUseCase::Charging)) return;
    log().debug("Creating charge point.");
    const auto charging_config = config_.charging_config();
    if (!listed("chargingConfigurations", "evChargerThingId", charging_config.evChargerThingId)) return;
    charge_point_ = std::make_unique<devices::ChargePoint>(*charging_config.evChargerThingId);
    const auto& car_thing_id = charging_config.carThingId;
    if (!car_assigned(car_thing_id)) {
      log().info("Charging config has no car assigned yet; charging optimization will start once a car is assigned.");
      return;
    }
    if (things_->contains(*car_thing_id)) {
      log().debug("Creating car.");
      car_ = std::make_unique<devices::Car>(*car_thing_id);
    } else {
      log().error(Code{65}, "The car {} of the charging configuration is not known to nymea; charging runs without a car.",
                  *car_thing_id);
      ems_.left_out_thing_ids.push_back(*car_thing_id);
    }
  }

  void create_dynamic_pricing() {
    if (!active(HemsUseCase::DynamicEPricing)) return;
    log().debug("Creating dynamic electricity pricing interface.");
    const auto& config = config_.dyn_e_pricing_config();
    auto it = config.is_object() ? config.find("dynamicElectricPricingThingId") : config.end();
    if (it == config.end() || !it->is_string()) {
      log().error(Code{63},
                  "The dynamic pricing configuration has no dynamicElectricPricingThingId; dynamic pricing is off "
                  "for this run.");
      return;
    }
    const std::string thing_id = it->get<std::string>();
    if (!listed("dynamicElectricPricingConfigurations", "dynamicElectricPricingThingId", thing_id)) return;
    ems_.add_device(std::make_unique<devices::DynamicElectricityPricing>(thing_id));
  }

  void add_heat_pump_controllers() {
    if (!active(HemsUseCase::Heating)) return;
    log().debug("Registering heat pumps.");
    log().debug("Adding heat pump controller.");
    ems_.device_manager().update_devices();
    const auto heatpumps = ems_.get_hps();
    if (heatpumps.empty()) {
      log().error(Code{61}, "No heat pumps found for the given heating configurations; the run goes on without heating.");
      return;
    }
    for (auto* heatpump : heatpumps) {
      ems_.add_controller(*heatpump, controllers::HPController::hp_controller_class_factory(*heatpump));
    }
  }

  void add_heating_rod_controller() {
    if (!active(HemsUseCase::HeatingRod) || !heating_rod_) return;
    log().debug("Registering heating rod.");
    auto& rod = ems_.add_device(std::move(heating_rod_));
    log().debug("Adding heating rod controller.");
    ems_.add_controller<controllers::HeatingRodController>(rod);
  }

  void add_switch_controllers() {
    if (!active(HemsUseCase::Switch)) return;
    log().debug("Registering switch.");
    log().debug("Adding switch controller.");
    const auto switches = ems_.get_switches();
    if (switches.empty()) {
      log().error(Code{94},
                  "No switches found for the given switchable configurations; the run goes on without switches.");
      return;
    }
    for (auto* device : switches) ems_.add_controller<controllers::SwitchController>(*device);
  }

  void add_charge_point_controller() {
    if (!active(HemsUseCase::Charging) || !charge_point_) return;
    log().debug("Registering charge point.");
    auto& cp = ems_.add_device(std::move(charge_point_));
    if (car_) {
      log().debug("Registering car.");
      ems_.add_device(std::move(car_));
    }
    log().debug("Adding charge point controller.");
    ems_.add_controller<controllers::CPController>(cp, config_.charging_config());
  }

  void add_battery_controller() {
    if (!battery_) return;
    log().debug("Registering battery.");
    auto& registered = ems_.add_device(std::move(battery_));
    ems_.device_manager().update_devices();
    if (ems_.get_epex_datasource() == nullptr) {
      log().error(Code{64},
                  "No EPEX data source found in nymea; the battery is not controlled in this run (its price "
                  "planning needs one).");
      return;
    }
    log().debug("Found battery. Adding controller.");
    ems_.add_controller<controllers::BatteryController>(registered);
  }

  void add_pv_controllers() {
    if (!active(HemsUseCase::Pv)) return;
    log().debug("Adding PV controller.");
    if (pvs_.empty()) {
      log().error(Code{62}, "No PVs found for the given PV configurations; the run goes on without PV control.");
      return;
    }
    for (auto* pv : pvs_) ems_.add_controller<controllers::PVController>(*pv);
  }

  void create_grid_support() {
    const auto& configured = config_.grid_support_thing_id();
    if (!configured || configured->empty()) {
      log().warning(Code{5}, "No grid support thing id found.");
      return;
    }
    if (!listed("gridSupport", "gridSupportThingId", configured)) return;
    log().info("Creating grid_support.");
    const std::string grid_support_thing_id = strip(*configured, "{}");
    auto grid_support = std::make_unique<devices::GridSupport>(grid_support_thing_id);
    log().debug("Grid support thing id: {}", *configured);
    log().debug("Grid support thing id: {}", grid_support_thing_id);
    log().debug("Registering grid_support.");
    ems_.add_device(std::move(grid_support));
  }

  EMS& ems_;
  VeltranoEnergyConfigHandler& config_;
  std::vector<std::string> use_cases_;
  std::optional<ListedThings> things_;
  std::vector<devices::PV*> pvs_;
  std::unique_ptr<devices::Battery> battery_;
  std::unique_ptr<devices::HeatingRod> heating_rod_;
  std::unique_ptr<devices::ChargePoint> charge_point_;
  std::unique_ptr<devices::Car> car_;
};

}  // namespace

void prepare_run(EMS& ems) { RunBuild(ems).build(); }

EmsEnvironment daemon_ems_environment(const Options& options) {
  EmsEnvironment environment{.clock = system_clock(), .sleeper = interruptible_sleeper()};
  if (options.opti_base_url) environment.opti_base_url = *options.opti_base_url;
  environment.pv_forecast_base_url = options.pv_forecast_base_url;
  optimizer::HttpsSettings https;
  https.ca_file = options.ca_file;
  https.interrupt_requested = [] { return stop_due(); };
  environment.opti_https_client = std::make_shared<optimizer::CurlHttpsClient>(std::move(https));
  environment.client_options.interrupt_requested = [] { return stop_due(); };
  if (options.nymea_tls) {
    environment.client_options.tls =
        nymea_plugin_interface::detail::TlsSettings{options.nymea_ca_file, options.nymea_fingerprint};
  }
  return environment;
}

namespace {

// A build that nymea's answers ended: the same pause and message as a lost link.
void end_build_after(const std::exception& error, EMS* ems, Sleeper& sleeper) {
  sleeper.sleep(1);
  log().error(Code{66}, "{}",
              ems_detail::with_trace(std::string(error.what()) + ": Trying to reconnect to nymea...", error));
  if (ems != nullptr) ems->cleanup();
}

// Builds the next run into `ems` (which holds the new hub as soon as it is connected).
// False when nymea's answers ended the build; the next one is due then.
bool build_run(std::unique_ptr<EMS>& ems, const Options& args, const EmsEnvironment& environment) {
  try {
    ems = new_ems(args, environment);
    prepare_run(*ems);
    return true;
  } catch (const DeviceAddedRemovedError&) {
    // The configuration read of the use-case wait found another device set (a use case
    // switched on adds its devices): the EMS has cleaned itself up; build the run anew.
    log().info("Devices were added or removed while the run was prepared. Starting a new run.");
    if (ems) ems->cleanup();
  } catch (const ThingNotFoundError& e) {
    // A thing went away between nymea's list and its registration.
    end_build_after(e, ems.get(), environment.sleeper);
  } catch (const NymeaLinkError& e) {
    // A lost link, or a reply nymea sent that cannot be used (an error status, a
    // malformed reply, one without its key, data the registry cannot read). Errors of
    // our own logic still end the process.
    end_build_after(e, ems.get(), environment.sleeper);
  }
  return false;
}

// A stop signal once nymea was reached, wherever it finds the runner: the hub of the moment
// hands back what it holds and writes the state record; while there is none (a rebuild
// connects anew), the record is written through a connection of its own. Both get the
// hand-back time.
void hand_back(EMS* ems, const Options& args, const EmsEnvironment& environment) {
  allow_hand_back(kHandBackSeconds);
  if (ems != nullptr) {
    ems->hand_back();
  } else {
    EMS::hand_back_without_hub(args.host, args.port, args.user, args.password, environment);
  }
}

}  // namespace

void runner(const Options& args, const RunnerEnvironment& environment) {
  // Until a hub first connected to nymea, a stop ends at once: nothing is held yet, and
  // there is no nymea to write the state record to.
  bool connected = false;
  for (;;) {
    std::unique_ptr<EMS> ems;
    try {
      const bool built = build_run(ems, args, environment.ems);
      connected = connected || ems != nullptr;
      if (!built) continue;
      ems->run();
      ems->cleanup();
    } catch (const Interrupted&) {
      connected = connected || ems != nullptr;
      // Another end than a stop signal (a test's fake time running out) hands nothing back.
      if (connected && stop_requested()) hand_back(ems.get(), args, environment.ems);
      throw;
    }
  }
}

}  // namespace sorvex::sorvexd
