// Filling the optimization request from the client's state and the configuration.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sorvex/ems.h"
#include "sorvex/helpers.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

// Empty pieces are kept and a text without the separator gives one piece: "18::00" -> ["18", "",
// "00"], "" -> [""].
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A decimal integer as int() reads it: blanks around it and one sign allowed.
int end_time_field(const std::string& end_time, const char* field, const std::string& text) {
  // The field is trimmed of blanks, then at most one sign and 1 to 9 digits are accepted. Nine
  // digits cannot overflow stoi. " 07 " -> 7 and "+5" -> 5, but "-", "" and "7.5" raise
  // ValueError.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t digits = begin;
  if (digits < end && (text[digits] == '+' || text[digits] == '-')) ++digits;
  const bool all_digits = digits < end && end - digits <= 9 &&
                          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                                      text.begin() + static_cast<std::ptrdiff_t>(end),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  if (!all_digits) {
    throw ValueError("Charging end time " + py_format::str_repr(end_time) + ": the " + field + " " + py_format::str_repr(text) +
                     " is not an integer");
  }
  return std::stoi(text.substr(begin, end - begin));
}

// The handler's charge point values are numbers it computed (floats), or the integer 0
// it starts with and writes when there is nothing to charge; 0 goes out as that integer.
Number hub_number(double value) { return value == 0.0 ? Number(0) : Number(value); }

}  // namespace

void Plenar::prepare_confs() {
  // The slot texts are built once and shared by every sub-configuration, so all of them use the
  // same timestamps.
  const std::vector<std::string> slots = slots_forecast();
  ntp_conf.timestamps = slots;
  pv_conf.timestamps = slots;
  // p_max is the sum of every PV configuration's kwPeak plus 0.1, e.g. 5 and 3.5 give 8.6; with no
  // PV configurations it is 0.1.
  Number peak(0);
  for (const auto& conf : photovoltaic_confs) peak = peak + photovoltaic_number(conf, "kwPeak");
  pv_conf.p_max = peak + Number(0.1);
  e_demand_conf.timestamps = slots;
  hp_conf.timestamps = slots;
  cp_conf.timestamps = slots;

  const std::size_t n = slots.size();
  // The grid gets fixed values for every slot: 40 for power in and out and 20 for the price.
  ntp_conf.electric_power_in.assign(n, Number(40));
  ntp_conf.electric_power_out.assign(n, Number(40));
  ntp_conf.price.assign(n, Number(20));
  e_demand_conf.forecast = e_demand;

  // The heat pump counts as on only while a heating configuration is set.
  hp_conf.is_on = false;
  if (heating_conf) {
    using configurations::HeatingConfiguration;
    const auto& config = ems_instance.veltrano_config();
    const double max_electrical_power = config.value_or_default(*heating_conf, &HeatingConfiguration::maxElectricalPower);
    const double max_thermal_energy = config.value_or_default(*heating_conf, &HeatingConfiguration::maxThermalEnergy);
    hp_conf.is_on = true;
    // A value of 0 or below keeps the electric_power_max already held, and the warning names that
    // value.
    if (max_electrical_power > 0) {
      hp_conf.electric_power_max = Number(max_electrical_power);
    } else {
      log_.warning(Code{30}, "Max electrical power retrieved from nymea is 0 kW. Using default value {} kW instead.",
                   hp_conf.electric_power_max.repr());
    }
    hp_conf.soc = Number(0.5);
    if (max_thermal_energy > 0) {
      hp_conf.thermal_energy_max = Number(max_thermal_energy);
    } else {
      log_.warning(Code{31}, "Max thermal energy retrieved from nymea is 0 kW. Using default value {} kW instead.",
                   hp_conf.thermal_energy_max.repr());
    }
  }
  hp_conf.thermal_demand_forecast = thermal_demand;
  // A constant COP of 3 is used for every slot.
  hp_conf.cop_forecast.assign(n, Number(3));

  if (ems_instance.use_case_charging()) {
    // The charging use case requires veltrano_config; without it this raises AssertionError.
    if (veltrano_config == nullptr) throw AssertionError();
    cp_conf.electric_power_max = hub_number(veltrano_config->cp_max_power);
    cp_conf.electric_power_min = hub_number(veltrano_config->cp_min_power);
    cp_conf.energy_needed = hub_number(veltrano_config->charging_energy_needed);
    // A positive energy need gets 0.5 added, e.g. 10.0 -> 10.5. A zero need stays the integer 0.
    if (cp_conf.energy_needed > Number(0)) cp_conf.energy_needed = cp_conf.energy_needed + Number(0.5);

    const auto charging_config = veltrano_config->charging_config();
    const std::string end_time =
        veltrano_config->value_or_default(charging_config, &configurations::ChargingConfiguration::endTime);
    const std::vector<std::string> parts = split(end_time, ':');
    // Exactly three ':'-separated parts are required, but only the hour and minute are read; the
    // seconds part is never parsed.
    if (parts.size() != 3) {
      throw ValueError("Charging end time " + py_format::str_repr(end_time) + " is not hour, minute and second separated by ':'");
    }
    const int hour = end_time_field(end_time, "hour", parts[0]);
    const int minute = end_time_field(end_time, "minute", parts[1]);
    const DateTime now = ems_instance.clock().local_now();
    DateTime until;
    try {
      // A ValueError from next_datetime is re-raised with the configured end time prefixed to its
      // text.
      until = helpers::next_datetime(now, hour, {.minute = minute});
    } catch (const ValueError& e) {
      throw ValueError("Charging end time " + py_format::str_repr(end_time) + ": " + e.what());
    }
    cp_conf.finished_until = wire_time(until);
    // slots[1] is read below, so at least two slots are required.
    if (n < 2) throw RuntimeError("The period has no second slot to finish charging by");
    // Both texts have the same fixed width, so comparing them compares the times.
    if (cp_conf.finished_until < slots[1]) {
      log_.warning(Code{32},
                   "Chargepoint finished until time is before the second forecast slot. Using the second forecast "
                   "slot instead - so a schedule can be generated.");
      // An end time earlier than the second slot is raised to it, e.g. slots 10:00 and 10:15 with
      // an end at 09:00 give 10:15.
      cp_conf.finished_until = slots[1];
    }
  }

  // This is what update_optimization serialises and sends; it is rebuilt from the current
  // sub-configurations on every call.
  opti_conf.emplace(ntp_conf, pv_conf, e_demand_conf, hp_conf, cp_conf);
}

}  // namespace sorvex::optimizer
