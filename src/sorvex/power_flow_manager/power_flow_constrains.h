#pragma once
// LimitTier: turns the grid operator's limits, relayed by the grid-support device, into
// limit attributes on single devices, once per EMS pass (`update_limits`):
//  - the consumption limit (LPC) on the controllable local systems (CLS: batteries,
//    heating rods, heat pumps, the charge point): a PID keeps their summed consumption at
//    99 % of the LPC value plus what the PV and the non-CLS batteries produce; a deficit
//    lowers limits from the lowest priority up (`_enforce_lpc_limits`), a surplus raises
//    them from the highest priority down (`_relax_lpc_limits`). SG-Ready heat pumps are
//    capped in levels (`lpc_sg_ready_limit`), the others in W.
//  - the production limit (LPP) on the CLS PV inverters: a PID keeps the feed-in at the
//    grid meter at 99 % of the LPP value plus the peak power of the non-CLS inverters.
// Its only output is the limit attributes (`ChargePoint::lpc_charging_power_limit`,
// `HeatPump::lpc_heating_power_limit` / `lpc_sg_ready_limit`,
// `HeatingRod::lpc_heating_power_limit`, `Battery::lpc_battery_power_limit`,
// `PV::lpp_pv_limit`); no value means no limit. The device controllers read them later in
// the same pass. LimitTier never looks at controllers: a device is limited whether its
// controller is enabled, disabled or absent.
//
// A limit returns to no value only while its limit is inactive, for a non-CLS device, or
// when a raising pass finds it at the device's maximum (a charge point: the maximum with
// all the phases the charger offers).
//
// Failures: a device that cannot be measured or limited for a reason of its own (no
// heating configuration, an unknown `sgReadyMode`, an inverter without
// `powerLimitProducer`, a missing optional state) is logged with an ERROR naming the
// thing and skipped with its limits kept; the rest of the pass goes on. A missing
// required state (the grid meter's power, a metered device's power) or a device whose
// states are not loaded yet raises and ends `update_limits`.
// Everything runs on the EMS thread.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/device_manager.h"
#include "sorvex/devices/base_device.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"
#include "sorvex/pid.h"

namespace sorvex::devices {
class EnergyMeter;
class GridSupport;
class PV;
}  // namespace sorvex::devices

namespace sorvex::power_flow {

inline constexpr std::string_view power_flow_constrains_module = "sorvex.power_flow_manager.power_flow_constrains";

// The grid limits' own constants; unrelated to the surplus distribution's limits of the
// same names.
namespace power_flow_constrains {
// W counted for an unmetered CLS heat pump whose SG-Ready level is Off.
inline constexpr int VIRTUAL_HEATPUMP_CONSUMPTION = 4200;
// W: floor of an enforced power limit.
inline constexpr int MIN_LIMIT = 0;
// W: output limits of both limit controllers, (−MAX_DOWN_LIMIT, MAX_UP_LIMIT).
inline constexpr int MAX_DOWN_LIMIT = 2000;
inline constexpr int MAX_UP_LIMIT = 2000;
// Share of the grid operator's LPC and LPP values that the controllers aim at.
inline constexpr double SAFETY_MARGIN = 0.99;
// W: controller outputs up to this magnitude leave the production limits alone while an
// export-limiting CLS inverter is producing.
inline constexpr double LPP_DEAD_BAND = 250;
// V: phase voltage of the charge point's power figures.
inline constexpr double PHASE_VOLTAGE = 230;
}  // namespace power_flow_constrains

class LimitTier {
 public:
  using Json = nlohmann::ordered_json;
  // CLS devices by thing id, in the order of the registry's walk.
  using ClsDevices = std::vector<std::pair<std::string, devices::BaseDevice*>>;

  // Borrows everything (the EMS owns it and outlives this object); `pv_devices` empty: no
  // PV. Reads no device state; computes `prio_list` last and logs it at debug level.
  LimitTier(DeviceManager& device_manager, devices::GridSupport& grid_device, devices::EnergyMeter& ntp_device,
            std::vector<devices::PV*> pv_devices, const VeltranoEnergyConfigHandler& configurations);
  LimitTier(const LimitTier&) = delete;
  LimitTier& operator=(const LimitTier&) = delete;

  // The registry's own device list (shared, not copied).
  const std::vector<std::unique_ptr<devices::BaseDevice>>& devices;
  DeviceManager& device_manager;
  // Source of isLpcActive, lpcValue, isLppActive, lppValue.
  devices::GridSupport& grid_device;
  // The meter at the grid connection point: W, positive while drawing from the grid.
  devices::EnergyMeter& ntp_device;
  std::vector<devices::PV*> pv_devices;
  // Read anew at every call, so the configuration re-read at the start of a pass applies.
  const VeltranoEnergyConfigHandler& configurations;
  Logger log;
  // W: the feed-in target `pid_lpp` was made for; 22000 until the first pass.
  devices::Number current_lpp = 22000;
  // W: the LPC value `pid_lpc` was made for; 22000 until the first active pass.
  devices::Number current_lpc = 22000;
  std::optional<PID> pid_lpp;
  std::optional<PID> pid_lpc;
  // Thing ids of the limitable devices, lowest priority first (batteries, heating rods,
  // heat pumps, charge points; registry order within a kind). Fixed at construction.
  std::vector<std::string> prio_list;

  // "sorvex.power_flow_manager.power_flow_constrains.LimitTier"
  Logger get_logger() const;

  // One pass: `update_lpc_limits`, then `update_lpp_limits`. Catches nothing.
  void update_limits();

  // ---- consumption limit (LPC) ----
  // Inactive: clears every consumption limit (controller and `current_lpc` kept).
  // Active: a new controller when there is none or `lpcValue` changed; the set point
  // anew; the CLS consumption fed to the controller; a positive output raises limits,
  // zero or a negative one lowers them. No output: warning 3, no limit changes.
  void update_lpc_limits();
  // W: `current_lpc` × SAFETY_MARGIN − (PV power + discharge of the non-CLS batteries).
  double _get_lpc_setpoint() const;
  // Clears every consumption limit of every device; a heat pump only the attribute that
  // matches its interface (`lpc_sg_ready_limit` for an SG-Ready one).
  void _reset_limits();
  // Lowers limits by up to `lpc_deficit_power` W (≤ 0), lowest priority first, until the
  // remaining deficit is −1 W or above; an SG-Ready heat pump steps its cap none → 2 → 1,
  // one step per pass ending the walk (at 1 the walk goes on).
  void _enforce_lpc_limits(double lpc_deficit_power);
  // Raises limits by up to `lpc_surplus_power` W (> 0), highest priority first, until it
  // is used up. The charge point and an SG-Ready heat pump are raised only while the
  // headroom below the set point plus the power of the lower-priority devices exceeds
  // their step (see the source). Error 63 without a controller.
  void _relax_lpc_limits(double lpc_surplus_power);
  // One device lowered: (new limit, remaining deficit), W. The limit moves down from the
  // present limit (the maximum when none) by the deficit, within [min(MIN_LIMIT, max),
  // max]; then to the present draw when that is lower, but never below MIN_LIMIT.
  static std::pair<double, double> _enforce_limit(double max_device_power, std::optional<double> lpc_power_limit,
                                                  double lpc_deficit_power,
                                                  std::optional<double> current_device_power = std::nullopt);
  // One device raised: (new limit or none for released, remaining surplus), W. No limit,
  // or one at or above the maximum: (none, surplus). Else the limit rises by the surplus
  // up to the maximum and the rest is handed on.
  static std::pair<std::optional<double>, double> _relax_limit(std::optional<double> lpc_power_limit,
                                                               double max_device_power, double lpc_surplus_power);
  // W, never negative (warning 56 clamps): what the CLS devices before
  // `current_device_id` in `prio_list` draw now.
  double _get_power_potential_lower_prio_devices(const std::string& current_device_id);

  // ---- measurements ----
  // A PID with Kp 0.05, Ki 0, Kd 0.005, the set point (W) and outputs within ±2000 W.
  static PID _init_pid(double setpoint);
  // The limitable devices' thing ids by kind priority; logs "Priority list for LPC limits: [...]".
  std::vector<std::string> _get_priolist() const;
  // CLS status from a raw configuration record (only JSON true counts) or a typed one
  // (only true counts). A missing key, a field that holds no value or no record at all:
  // warning 2 naming the thing, false.
  bool _get_device_cls_status(const devices::BaseDevice& device, const Json& config) const;
  template <class R>
  bool _get_device_cls_status(const devices::BaseDevice& device, const R* config) const {
    if (config != nullptr && config->controllableLocalSystem) return *config->controllableLocalSystem;
    log_cls_missing(device);
    return false;
  }
  // The CLS devices (heat pumps by their own heating configuration, the charge point by
  // the charging optimisation configuration, the heating rod and the battery by theirs);
  // clears the consumption limits of the limitable devices that are not CLS. A heat pump
  // without heating configuration: ERROR 150, left out, limits kept.
  ClsDevices _get_cls_devices();
  // W: summed `currentPower` of the metered devices ("smartmeterconsumer" or
  // "smartmeterproducer"), without inactive assignable heat pumps. KeyError for a metered
  // device without a power value.
  double _sum_all_hems_devices() const;
  // W: grid meter power − `_sum_all_hems_devices()`; may be negative.
  double _estimated_heatpump_power() const;
  // W, negative while producing: summed PV power; 0.0 without PV (error 66 skips a PV
  // without a power value).
  double _get_pv_power() const;
  // W: summed consumption of the CLS devices. An unmetered heat pump with `sgReadyMode`
  // counts the estimate above Off and 4200 W at Off; an unknown mode: ERROR 151, nothing.
  double _calculate_cls_consumption();

  // ---- production limit (LPP) ----
  // The controller is fed on every pass, active or not; inactive, or for a non-CLS
  // inverter, `lpp_pv_limit` is cleared. An export-limiting CLS inverter gets the target
  // itself; every other CLS inverter is raised or lowered by the whole controller output
  // (dead band 250 W unless `_hybrid_inverter_not_in_controll()`). No output: warning
  // 57 ends the pass.
  void update_lpp_limits();
  // W: SAFETY_MARGIN × lppValue + 1000 × kwPeak of every non-CLS inverter.
  double _get_lpp_limit() const;
  // False while some CLS inverter with "limitgridexport" produces.
  bool _hybrid_inverter_not_in_controll() const;
  // W: the smaller of `powerLimitProducer.maxValue` and 1000 × kwPeak (error 79 without a
  // numeric kwPeak: maxValue alone). No value, with ERROR 152, without `powerLimitProducer`.
  std::optional<double> _max_pv_power(const devices::PV& pv_device, const Json& pv_config) const;
  // Raises the inverter's limit by `lpp_controll_power` W (> 0); released at the maximum.
  void _relax_lpp_limits(double lpp_controll_power, devices::PV& pv_device, const Json& pv_config) const;
  // Lowers the inverter's limit by `lpp_controll_power` W (≤ 0) from the present limit
  // (the maximum when none), within [MIN_LIMIT, maximum].
  void _enforce_lpp_limits(double lpp_controll_power, devices::PV& pv_device, const Json& pv_config) const;

 private:
  void log_cls_missing(const devices::BaseDevice& device) const;
  // The heat pump's heating configuration, or nullptr with ERROR 150.
  const configurations::HeatingConfiguration* heating_config_of(const devices::BaseDevice& heat_pump) const;
  // W: the heat pump's rated power from its configuration; none (ERROR 150) without one.
  std::optional<double> heat_pump_max_power(const devices::BaseDevice& heat_pump) const;
  // W: the heating rod's rated power from its configuration.
  double heating_rod_max_power() const;
  // `pid_lpc`'s set point − `_calculate_cls_consumption()` + the lower-priority power, W.
  double device_power_gap(const std::string& device_id);
  // The raising step of one charge point; false when it was skipped.
  bool relax_charge_point(devices::BaseDevice& device, const std::string& device_id, double& lpc_surplus_power);
};

}  // namespace sorvex::power_flow
