// EMS: reacting to configuration changes and evaluating the charging configuration.

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/ems.h"
#include "sorvex/py_format.h"

namespace sorvex {

namespace {

using Json = nlohmann::ordered_json;

// A configured id equal to this value after trimming counts as naming no car.
constexpr const char* kNoCarId = "00000000-0000-0000-0000-000000000000";

// True when the configured car id names a car: not absent, and not empty, blank or all
// zeros once braces and then surrounding blanks are taken off.
bool names_a_car(const std::optional<std::string>& car_thing_id) {
  if (!car_thing_id) return false;
  std::string id = *car_thing_id;
  const auto first = id.find_first_not_of("{}");
  // Braces are taken off first and blanks only afterwards. For example "{ abc }" becomes " abc "
  // and then "abc", but " {abc} " keeps its braces, because its first character is a blank and not
  // a brace, and ends as "{abc}". An id made only of braces becomes empty.
  id = first == std::string::npos ? "" : id.substr(first, id.find_last_not_of("{}") - first + 1);
  const auto is_blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!id.empty() && is_blank(static_cast<unsigned char>(id.front()))) id.erase(id.begin());
  while (!id.empty() && is_blank(static_cast<unsigned char>(id.back()))) id.pop_back();
  return !id.empty() && id != kNoCarId;
}

// True when nymea listed the thing at the last device synchronisation.
bool nymea_lists(const DeviceManager& manager, const std::string& thing_id) {
  // Both sides go through normalize_id, so the same thing written in two spellings still matches.
  const std::string wanted = nymea_plugin_interface::normalize_id(thing_id);
  const auto& things = manager.available_thing_ids();
  return std::any_of(things.begin(), things.end(), [&](const auto& entry) {
    return nymea_plugin_interface::normalize_id(entry.first) == wanted;
  });
}

// The heat pump section as text for the log: its entries as nymea holds them.
std::string heating_configs_text(const VeltranoEnergyConfigHandler& handler) {
  Json list = Json::array();
  for (const auto& entry : handler.heating_configs()) list.push_back(configurations::to_nymea(entry.second));
  return py_json_dumps(list);
}

}  // namespace

// Each section whose last_changed is positive is logged, acted on and set back to 0, so the next
// call does not act on it again. Rescheduling is triggered only once the run is initialized.
void EMS::_check_configs_changed() {
  auto& handler = veltrano_config();
  if (handler.heating_last_changed > 0) {
    log_.info("Heating config changed.");
    log_.debug("New config:");
    log_.debug("{}", heating_configs_text(handler));
    if (initialized) _trigger_rescheduling();
    handler.heating_last_changed = 0;
  }
  if (handler.charging_last_changed > 0) {
    log_.info("Charging config changed.");
    log_.debug("New config:");
    log_.debug("{}", py_json_dumps(configurations::to_nymea(handler.charging_config())));
    // The evaluation runs before the controller takes the new configuration. It sets
    // charging_energy_needed and may write req_energy into the controller's current schedule.
    _eval_charging_config();
    auto* cp_controller = get_cp_controller();
    // With no CP controller the method returns here. charging_last_changed stays set, so the next
    // call evaluates the charging section again, and PV and battery changes are handled only on a
    // call that gets past this point.
    if (cp_controller == nullptr) {
      log_.warning(Code{92}, "No CP controller found.");
      return;
    }
    // The controller is disabled and its session dropped before it receives the new configuration,
    // so nothing from the old session carries over.
    cp_controller->disable();
    cp_controller->charging_session.reset();
    cp_controller->charging_config = handler.charging_config();
    if (initialized) _trigger_rescheduling();
    handler.charging_last_changed = 0;
  }
  if (handler.pv_last_changed > 0) {
    log_.info("PV config changed.");
    log_.debug("New config:");
    log_.debug("{}", py_json_dumps(handler.pv_configs()));
    // The cached forecast files are removed before any rescheduling is triggered.
    _delete_cached_pv_forecasts();
    if (initialized) _trigger_rescheduling();
    handler.pv_last_changed = 0;
  }
  if (handler.battery_last_changed > 0) {
    log_.info("Battery config changed.");
    log_.debug("New config:");
    log_.debug("{}", py_json_dumps(configurations::to_nymea(handler.battery_config())));
    if (initialized) _trigger_rescheduling();
    handler.battery_last_changed = 0;
  }
}

void EMS::_delete_cached_pv_forecasts() {
  // The matching names, sorted; a folder that cannot be read holds none.
  std::vector<std::filesystem::path> matches;
  std::error_code error;
  // An error while opening or stepping through the folder ends the listing quietly. Names matched
  // up to that point are still processed, and an unreadable folder still reaches the final
  // "Deleted" log.
  for (std::filesystem::directory_iterator it(pv_forecast_cache_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // FNM_PERIOD means a leading dot must be matched literally; since the pattern starts with
    // "pv", hidden files never match.
    if (fnmatch("pv_forecast_cached_*.json", name.c_str(), FNM_PERIOD) == 0) matches.push_back(it->path());
  }
  // Sorting gives a fixed deletion order, independent of the order the folder listing returns.
  std::sort(matches.begin(), matches.end());

  const uid_t own_user = geteuid();
  for (const auto& path : matches) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) continue;  // gone meanwhile
    // lstat examines a link itself rather than its target, so a link is removed and its target is
    // left alone. Anything that is neither a regular file nor a link, or that is owned by another
    // user, is skipped.
    const bool removable = (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) && status.st_uid == own_user;
    if (!removable) {
      log_.debug("Skipped {}: not a file or link of this user", path.string());
      continue;
    }
    // ENOENT means the file vanished between lstat and unlink and counts as done. The first other
    // failure stops the loop, leaves the remaining files in place and skips the final "Deleted"
    // log.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      log_.debug("Could not delete {}: {}", path.string(), std::strerror(errno));
      log_.warning(Code{18}, "Failed to delete cached PV forecasts");
      return;
    }
  }
  log_.debug("Deleted cached pv forecasts");
}

// The method derives charging_energy_needed from the car, the mode and the target. It then
// refreshes the charge point figures and lets the CP controller re-evaluate its mode. A fault
// found along the way switches demand off; only a missing charge point skips the figures.
void EMS::_eval_charging_config() {
  const configurations::ChargingConfiguration config = veltrano_config().charging_config();
  auto& handler = veltrano_config();

  // Each bad value is reported once per configuration: a repeated evaluation of the same
  // configuration (every rescheduling) stays quiet, a changed configuration reports anew.
  const std::string config_text = configurations::to_nymea(config).dump();
  std::vector<std::string> already_reported;
  // Earlier reports count only when the configuration text is identical. Example: configuration A
  // with an unknown car logs error 131; the next evaluation of A is quiet; B logs its faults;
  // going back to A logs 131 again, because the list was rebuilt for B.
  if (config_text == charging_faults_config_) already_reported = std::move(charging_faults_reported_);
  charging_faults_reported_.clear();
  charging_faults_config_ = config_text;
  const auto report_fault = [&](int code, const std::string& text) {
    if (std::find(already_reported.begin(), already_reported.end(), text) == already_reported.end()) {
      log_.error(Code{code}, "{}", text);
    }
    // The text is recorded even when it was not logged, so it stays quiet on the next identical
    // evaluation.
    charging_faults_reported_.push_back(text);
  };
  // A bad value switches charging demand off: no energy needed, also in the schedule.
  const auto no_energy_needed = [&]() {
    handler.charging_energy_needed = 0;
    // The schedule's req_energy is set too, unlike branches that only set the handler's value.
    _set_req_energy(0);
  };

  // Car look-up.
  devices::Car* car = nullptr;
  bool car_fault = false;
  // There are three outcomes for a configured car. If it is unregistered and unknown to nymea,
  // error 131 is reported. If it is unregistered but listed by nymea, a new Car is registered and
  // devices are updated. If the id names a registered device that is not a Car, error 130 is
  // reported.
  if (names_a_car(config.carThingId)) {
    const std::string& car_id = *config.carThingId;
    devices::BaseDevice* found = device_manager().get_device_by_id(car_id);
    if (found == nullptr) {
      if (!nymea_lists(device_manager(), car_id)) {
        report_fault(131, "Charging configuration: carThingId " + py_repr(car_id) +
                              " is not a thing of nymea; the car is not registered and no energy will be needed for "
                              "charging.");
        car_fault = true;
      } else {
        log_.info("Registering new car with thing ID {}.", car_id);
        found = &device_manager().add_device(std::make_unique<devices::Car>(car_id));
        device_manager().update_devices();
      }
    }
    if (found != nullptr) {
      car = dynamic_cast<devices::Car*>(found);
      if (car == nullptr) {
        report_fault(130, "Charging configuration: carThingId " + py_repr(car_id) + " names a " + found->class_name() +
                              ", not a car; no energy will be needed for charging.");
        car_fault = true;
      }
    }
  }

  devices::ChargePoint* cp = get_cp();
  const auto report_no_charge_point = [&]() {
    report_fault(133, "Charging configuration: evChargerThingId " + py_repr(config.evChargerThingId) +
                          " names no registered charge point; the charge point figures are kept.");
  };

  if (car != nullptr) {
    // current_car is set before the charge point is checked, so it holds even when the method
    // returns for lack of a charge point.
    handler.current_car = car;
    if (cp == nullptr) {
      report_no_charge_point();
      no_energy_needed();
      return;
    }
    cp->assigned_car = car;
    const int mode_code = handler.value_or_default(config, &configurations::ChargingConfiguration::optimizationMode);
    std::optional<controllers::OptiModeCode> mode;
    try {
      // An unknown mode code makes decode_opti_mode throw ValueError. mode then stays empty and
      // the branch below switches demand off.
      mode = controllers::decode_opti_mode(mode_code);
    } catch (const ValueError& e) {
      report_fault(132, std::string("Charging configuration: ") + e.what() + " No energy will be needed for charging.");
    }
    const int target = handler.value_or_default(config, &configurations::ChargingConfiguration::targetPercentage);
    const auto level = car->states().batteryLevel().value;
    if (!mode) {
      no_energy_needed();
    } else if (level > target) {
      log_.warning(Code{19}, "Target charging level ({}%) is smaller than current battery level ({}%) of car.", target,
                   level);
      handler.charging_energy_needed = 0;
    } else if (!handler.value_or_default(config, &configurations::ChargingConfiguration::optimizationEnabled)) {
      log_.info("EV optimization disabled. No energy will be needed for charging.");
      handler.charging_energy_needed = 0;
      _set_req_energy(0);
    } else {
      log_.debug("Charging mode: {}", controllers::qualified_name(mode->mode));
      switch (mode->mode) {
        case EvChargingMode::PV_OPTIMIZED:
          // For example, with target 80 %, level 30 % and capacity 60, this gives (80 − 30) × 0.01
          // × 60 = 30, divided by Car::charging_efficiency.
          handler.charging_energy_needed = static_cast<double>(target - level) * 0.01 *
                                           car->states().capacity().value / devices::Car::charging_efficiency;
          log_.info("Energy needed for EV charging: {} kWh", py_str(handler.charging_energy_needed));
          break;
        case EvChargingMode::SCHEDULED:
          log_.debug("Scheduled charging mode. Energy needed for charging will be set to 1 kWh.");
          // Scheduled and the remaining modes use a fixed 1, independent of the car's battery
          // level and capacity.
          handler.charging_energy_needed = 1;
          break;
        default:
          log_.debug("Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to 1 kWh.");
          handler.charging_energy_needed = 1;
          break;
      }
    }
  } else if (car_fault) {
    no_energy_needed();
  } else {
    log_.info("No car defined. EV optimization disabled. No energy will be needed for charging.");
    handler.charging_energy_needed = 0;
    // Without a car, the schedule's req_energy is zeroed only while the Charging use case is
    // active.
    if (is_active(HemsUseCase::Charging, handler.use_cases())) _set_req_energy(0);
  }

  // Charge point figures.
  if (cp == nullptr) {
    // This is reached only without a car, because the car branch returned earlier when no charge
    // point existed. It reports 133 and leaves the previous figures in place.
    report_no_charge_point();
    return;
  }
  const auto& states = cp->states();
  const auto phases = states.phaseCount().value;
  const auto& max_current = states.maxChargingCurrent();
  // The product is taken in the state types and only then converted. For example, 3 phases with
  // currents from 6 to 16 give 3 × 6 × 0.23 = 4.14 and 3 × 16 × 0.23 = 11.04.
  handler.cp_min_power = static_cast<double>(phases * max_current.minValue) * 0.23;
  handler.cp_max_power = static_cast<double>(phases * max_current.maxValue) * 0.23;
  handler.cp_phase_count = static_cast<int>(phases);

  auto* cp_controller = get_cp_controller();
  if (cp_controller == nullptr) {
    log_.warning(Code{90}, "No CP controller found.");
    return;
  }
  // The controller re-evaluates only after the handler holds the new charge point figures.
  cp_controller->evaluate_opti_mode();
  log_.debug("Cp min power: {:.2f} kW", handler.cp_min_power);
  log_.debug("Cp max power: {:.2f} kW", handler.cp_max_power);
  log_.debug("Cp number of phases: {}", handler.cp_phase_count);
}

// A missing controller gives a warning and a missing schedule only a debug line, and both leave
// the value unset. A schedule without a context throws AssertionError.
void EMS::_set_req_energy(double value) {
  auto* cp_controller = get_cp_controller();
  if (cp_controller == nullptr) {
    log_.warning(Code{91}, "No CP controller found.");
    return;
  }
  if (!cp_controller->schedule) {
    log_.debug("Cannot set req_energy without a schedule");
    return;
  }
  if (!cp_controller->schedule->context) throw AssertionError("The charge point's schedule has no context");
  cp_controller->schedule->context->req_energy = value;
}

// The controller's session is copied into the charging-session record and written out. Without a
// session nothing happens; a missing record throws AssertionError.
void EMS::_update_charging_session() {
  auto* cp_controller = get_cp_controller();
  if (cp_controller == nullptr) {
    log_.warning(Code{86}, "No CP controller found.");
    return;
  }
  if (!cp_controller->charging_session) return;
  if (!charging_session_config) throw AssertionError("The charging-session record is read in the first pass");
  charging_session_config->set_data(cp_controller->charging_session->sync_dict());
  charging_session_config->write_charging_session();
}

}  // namespace sorvex
