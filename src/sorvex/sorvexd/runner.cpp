// The runner: builds one run after another, each from nymea's configuration.
#include <algorithm>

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

// True when nymea lists a thing with exactly this id.
bool nymea_lists(NymeaClient& client, const std::string& thing_id) {
  const auto reply = client.get_things();
  const auto* things = &reply;
  if (reply.contains("params") && reply["params"].contains("things")) things = &reply["params"]["things"];
  if (!things->is_array()) return false;
  return std::any_of(things->begin(), things->end(), [&](const auto& thing) {
    return thing.is_object() && thing.contains("id") && thing["id"].is_string() && thing["id"] == thing_id;
  });
}

void update_devices_or_exit(EMS& ems) {
  try {
    ems.device_manager().update_devices();
  } catch (const ThingNotFoundError& e) {
    log().error("{}", ems_detail::with_trace(std::string(e.what()) + ": Error updating devices. Exiting.", e));
    throw;
  }
}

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

void prepare_run(EMS& run_ems) {
  EMS* ems = &run_ems;
  auto& veltrano_config = ems->veltrano_config();
  log().info("Use cases: {}", use_case_list(veltrano_config.use_cases()));
  wait_for_use_cases(veltrano_config, ems->sleeper());
  // One list for the whole build: the configuration is not read again until the run.
  const std::vector<std::string> use_cases = veltrano_config.use_cases();
  log().debug("{}", use_case_list(use_cases));

  log().debug("Creating and registering solar inverter(s).");
  std::size_t pv_index = 0;
  for (const auto& pv_config : veltrano_config.pv_configs()) {
    auto id = pv_config.is_object() ? pv_config.find("pvThingId") : pv_config.end();
    if (id == pv_config.end() || !id->is_string()) {
      throw KeyError("PV configuration " + std::to_string(pv_index) + " has no pvThingId: " + pv_config.dump());
    }
    ems->add_device(std::make_unique<devices::PV>(id->get<std::string>()));
    ++pv_index;
  }

  log().debug("Creating and registering net transfer point meter.");
  ems->add_device(std::make_unique<devices::EnergyMeter>(veltrano_config.root_meter_id().value_or("")));

  std::unique_ptr<devices::Battery> battery;
  if (auto battery_id = veltrano_config.battery_config().batteryThingId) {
    battery = std::make_unique<devices::Battery>(*battery_id);
  } else {
    log().info("No battery thing id found in config. Skipping battery creation.");
  }

  if (has(use_cases, HemsUseCase::Heating)) {
    log().debug("Creating and registering heat pumps.");
    for (const auto& id : veltrano_config.heating_configs().ids()) ems->add_device(std::make_unique<devices::HeatPump>(id));
  }

  std::unique_ptr<devices::HeatingRod> heating_rod;
  if (has(use_cases, HemsUseCase::HeatingRod)) {
    log().debug("Creating heating rod.");
    heating_rod =
        std::make_unique<devices::HeatingRod>(veltrano_config.heating_rod_config().heatingRodThingId.value_or(""));
  }

  if (has(use_cases, HemsUseCase::Switch)) {
    log().debug("Creating switch.");
    for (const auto& id : veltrano_config.switch_configs().ids()) ems->add_device(std::make_unique<devices::Switch>(id));
  }

  std::unique_ptr<devices::ChargePoint> charge_point;
  std::unique_ptr<devices::Car> car;
  if (has(use_cases, HemsUseCase::Charging)) {
    log().debug("Creating charge point.");
    const auto charging_config = veltrano_config.charging_config();
    charge_point = std::make_unique<devices::ChargePoint>(charging_config.evChargerThingId.value_or(""));
    const auto& car_thing_id = charging_config.carThingId;
    if (car_assigned(car_thing_id)) {
      if (nymea_lists(ems->nycli(), *car_thing_id)) {
        log().debug("Creating car.");
        car = std::make_unique<devices::Car>(*car_thing_id);
      } else {
        log().error(Code{65}, "The car {} of the charging configuration is not known to nymea; charging runs without a car.",
                    *car_thing_id);
      }
    } else {
      log().info("Charging config has no car assigned yet; charging optimization will start once a car is assigned.");
    }
  }

  if (has(use_cases, HemsUseCase::DynamicEPricing)) {
    log().debug("Creating dynamic electricity pricing interface.");
    const auto& config = veltrano_config.dyn_e_pricing_config();
    auto it = config.is_object() ? config.find("dynamicElectricPricingThingId") : config.end();
    if (it != config.end() && it->is_string()) {
      ems->add_device(std::make_unique<devices::DynamicElectricityPricing>(it->get<std::string>()));
    } else {
      log().error(Code{63},
                  "The dynamic pricing configuration has no dynamicElectricPricingThingId; dynamic pricing is off "
                  "for this run.");
    }
  }

  if (has(use_cases, HemsUseCase::Heating)) {
    log().debug("Registering heat pumps.");
    log().debug("Adding heat pump controller.");
    update_devices_or_exit(*ems);
    const auto heatpumps = ems->get_hps();
    if (heatpumps.empty()) {
      log().error(Code{61}, "No heat pumps found for the given heating configurations. Exiting.");
      throw ThingNotFoundError("No heat pumps found for the given heating configurations.");
    }
    for (auto* heatpump : heatpumps) {
      ems->add_controller(*heatpump, controllers::HPController::hp_controller_class_factory(*heatpump));
    }
  }

  if (has(use_cases, HemsUseCase::HeatingRod)) {
    log().debug("Registering heating rod.");
    auto& rod = ems->add_device(std::move(heating_rod));
    log().debug("Adding heating rod controller.");
    ems->add_controller<controllers::HeatingRodController>(rod);
  }

  if (has(use_cases, HemsUseCase::Switch)) {
    log().debug("Registering switch.");
    log().debug("Adding switch controller.");
    const auto switches = ems->get_switches();
    if (switches.empty()) {
      log().error(Code{94}, "No switches found for the given switchable configurations. Exiting.");
      throw ThingNotFoundError("No switches found for the given switchable configurations.");
    }
    for (auto* device : switches) ems->add_controller<controllers::SwitchController>(*device);
  }

  if (has(use_cases, HemsUseCase::Charging)) {
    log().debug("Registering charge point.");
    auto& cp = ems->add_device(std::move(charge_point));
    if (car) {
      log().debug("Registering car.");
      ems->add_device(std::move(car));
    }
    log().debug("Adding charge point controller.");
    ems->add_controller<controllers::CPController>(cp, veltrano_config.charging_config());
  }

  if (has(use_cases, HemsUseCase::Battery) && battery) {
    log().debug("Registering battery.");
    auto& registered = ems->add_device(std::move(battery));
    update_devices_or_exit(*ems);
    if (ems->get_epex_datasource() == nullptr) {
      log().error(Code{64},
                  "No EPEX data source found in nymea; the battery is not controlled in this run (its price "
                  "planning needs one).");
    } else {
      log().debug("Found battery. Adding controller.");
      ems->add_controller<controllers::BatteryController>(registered);
    }
  }

  if (has(use_cases, HemsUseCase::Pv)) {
    log().debug("Adding PV controller.");
    const auto pvs = ems->get_pvs();
    if (pvs.empty()) {
      log().error(Code{62}, "No PVs found for the given PV configurations. Exiting.");
      throw ThingNotFoundError("No PVs found for the given PV configurations.");
    }
    for (auto* pv : pvs) ems->add_controller<controllers::PVController>(*pv);
  }

  const auto& configured_grid_support = veltrano_config.grid_support_thing_id();
  if (configured_grid_support && !configured_grid_support->empty()) {
    log().info("Creating grid_support.");
    const std::string grid_support_thing_id = strip(*configured_grid_support, "{}");
    auto grid_support = std::make_unique<devices::GridSupport>(grid_support_thing_id);
    log().debug("Grid support thing id: {}", *configured_grid_support);
    log().debug("Grid support thing id: {}", grid_support_thing_id);
    log().debug("Registering grid_support.");
    ems->add_device(std::move(grid_support));
  } else {
    log().warning(Code{5}, "No grid support thing id found.");
  }
}

EmsEnvironment daemon_ems_environment(const Options& options) {
  EmsEnvironment environment{.clock = system_clock(), .sleeper = interruptible_sleeper()};
  if (options.opti_base_url) environment.opti_base_url = *options.opti_base_url;
  environment.pv_forecast_base_url = options.pv_forecast_base_url;
  optimizer::HttpsSettings https;
  https.ca_file = options.ca_file;
  https.interrupt_requested = [] { return stop_requested(); };
  environment.opti_https_client = std::make_shared<optimizer::CurlHttpsClient>(std::move(https));
  environment.client_options.interrupt_requested = [] { return stop_requested(); };
  return environment;
}

void runner(const Options& args, const RunnerEnvironment& environment) {
  for (;;) {
    std::unique_ptr<EMS> ems = new_ems(args, environment.ems);
    try {
      prepare_run(*ems);
    } catch (const DeviceAddedRemovedError&) {
      // The configuration read of the use-case wait found another device set (a use case
      // switched on adds its devices): the EMS has cleaned itself up; build the run anew.
      log().info("Devices were added or removed while the run was prepared. Starting a new run.");
      ems->cleanup();
      continue;
    } catch (const NymeaLinkError& e) {
      // nymea went away while the run was prepared: like a failed refresh of a pass.
      environment.ems.sleeper.sleep(1);
      log().error(Code{66}, "{}: Trying to reconnect to nymea...", e.what());
      ems->cleanup();
      continue;
    }
    ems->run();
    ems->cleanup();
  }
}

}  // namespace sorvex::sorvexd
