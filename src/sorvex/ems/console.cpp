// EMS: the read-only console of the first pass (`-i`), for looking into a fresh run.
//
// It reads commands line by line and only shows: the configuration sections as read
// from nymea, the registered devices, the controllers and the hub's state. Nothing can
// be changed through it, and it shows no password or token (the hub's credentials are
// not among what it prints). "continue" or the end of input resumes the pass.

#include <iostream>
#include <sstream>
#include <string>

#include "sorvex/ems.h"
#include "sorvex/py_format.h"
#include "sorvex/sorvexd.h"

namespace sorvex {

namespace {

using Json = nlohmann::ordered_json;

// print_veltrano_config sends its output to the log, not to the console stream; the console only
// confirms that.
constexpr const char* kHelp =
    "Commands (read-only):\n"
    "  sections     the configuration sections as last read from nymea\n"
    "  devices      the registered devices and their states\n"
    "  controllers  the registered controllers\n"
    "  state        the state of this run\n"
    "  print_veltrano_config\n"
    "               every configuration value, logged at DEBUG in alphabetical order\n"
    "  help         this text\n"
    "  continue     leave the console and go on (also: end of input)\n";

// Spaces, tabs and carriage returns are stripped, so CRLF input works. For example, "  devices\r"
// becomes "devices", and an all-blank line becomes "".
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Only the map's values are kept, converted to nymea form in the map's iteration order; the keys
// are dropped.
template <class Map>
Json records_of(const Map& map) {
  Json list = Json::array();
  for (const auto& entry : map) list.push_back(configurations::to_nymea(entry.second));
  return list;
}

// The values of a device's declared states that the thing reported.
Json states_of(const devices::BaseDevice& device) {
  Json out = Json::object();
  // A device that is not initialized shows as an empty object. States with no reported value are
  // left out, and std::visit takes the value of whichever record type the variant holds.
  if (!device.is_initialized()) return out;
  const auto& states = device.states();
  for (const auto& schema : states.schema()) {
    const auto* value = states.find(schema.name);
    if (value == nullptr) continue;
    std::visit([&](const auto& record) { out[std::string(schema.name)] = record.value; }, *value);
  }
  return out;
}

}  // namespace

// console_in and console_out replace std::cin and std::cout when set. Blank lines only prompt
// again, and "continue", "exit", "quit" or end of input end the loop.
void EMS::_run_console() {
  std::istream& in = console_in != nullptr ? *console_in : std::cin;
  std::ostream& out = console_out != nullptr ? *console_out : std::cout;
  const auto& handler = veltrano_config();
  out << "sorvex console (read-only). Type \"help\" for the commands, \"continue\" to go on.\n";
  std::string line;
  while (true) {
    out << "sorvex> " << std::flush;
    if (!std::getline(in, line)) break;
    const std::string command = trim(line);
    if (command.empty()) continue;
    if (command == "continue" || command == "exit" || command == "quit") break;
    if (command == "help") {
      out << kHelp;
    } else if (command == "sections") {
      Json sections = Json::object();
      sections["useCases"] = handler.use_cases();
      // Optional sections that are absent are written as JSON null rather than left out, so every
      // key always appears.
      sections["rootMeterThingId"] = handler.root_meter_id() ? Json(*handler.root_meter_id()) : Json(nullptr);
      sections["heatingConfigurations"] = records_of(handler.heating_configs());
      sections["switchConfigurations"] = records_of(handler.switch_configs());
      sections["heatingRodConfiguration"] = configurations::to_nymea(handler.heating_rod_config());
      sections["chargingConfiguration"] = configurations::to_nymea(handler.charging_config());
      sections["chargingOptimizationConfiguration"] = configurations::to_nymea(handler.charging_optimization_config());
      sections["pvConfigurations"] = handler.pv_configs();
      sections["batteryConfiguration"] = configurations::to_nymea(handler.battery_config());
      sections["dynamicElectricPricingConfiguration"] = handler.dyn_e_pricing_config();
      sections["gridSupportThingId"] =
          handler.grid_support_thing_id() ? Json(*handler.grid_support_thing_id()) : Json(nullptr);
      sections["housholdPhaseLimit"] = handler.phase_limit() ? Json(*handler.phase_limit()) : Json(nullptr);
      sections["emsConfiguration"] = handler.ems_config.to_nymea_dict();
      sections["devConfigPvSurplus"] = configurations::to_nymea(handler.dev_config_pv_surplus());
      out << py_json_dumps(sections, 2) << "\n";
    } else if (command == "devices") {
      // Each device shows on one line with its class, its thing id and its controller's class if
      // it has one, followed by its reported states on an indented line.
      for (const auto& device : device_manager().devices()) {
        out << device->class_name() << " " << device->nymea_thing_id
            << (device->controller != nullptr ? " controller " + device->controller->class_name() : std::string())
            << "\n  " << py_json_dumps(states_of(*device)) << "\n";
      }
    } else if (command == "controllers") {
      for (const auto& controller : controllers) {
        out << controller->class_name() << " " << controller->base_device().nymea_thing_id
            << " enabled=" << py_str(controller->enabled) << "\n";
      }
    } else if (command == "print_veltrano_config") {
      sorvexd::print_veltrano_config(handler);
      out << "Logged at DEBUG on \"sorvex\".\n";
    } else if (command == "state") {
      const auto slot = _get_current_slot();
      // Absent values are shown as "None".
      out << "initialized: " << py_str(initialized) << "\n"
          << "use cases: " << py_repr(Json(use_cases)) << "\n"
          << "operating state: "
          << (sorvex_state_handler ? py_name(sorvex_state_handler->state.get_operating_state()) : std::string("None"))
          << "\n"
          << "period: " << current_period_start.isoformat(' ') << " until " << current_period_end.isoformat(' ')
          << "\n"
          << "current slot: " << (slot ? slot->isoformat(' ') : std::string("None")) << "\n"
          << "next timestamp rescheduling: " << ts2string(next_schedule_update_ts) << "\n"
          << "last scheduling: " << ts2string(last_schedule_update) << "\n"
          << "mean loop duration: " << loop_duration_monitor.to_string() << "\n";
    } else {
      // An unknown command is echoed back and the console keeps reading.
      out << "Unknown command " << py_repr(command) << ". Type \"help\" for the commands.\n";
    }
  }
  out << "\nLeaving the console.\n";
}

}  // namespace sorvex
