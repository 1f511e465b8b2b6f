#pragma once
// PrioPowerFlowManager: the PV-surplus control cycle, once per EMS pass.
//
// It keeps a smoothed (`surplus_mean`, an EWMA with one step per pass) and a present
// (`surplus_now`) figure of the power every device under PV-surplus control could hand
// back, plus the net surplus at the grid meter under `NET_ID`. A pass (`update`):
//  1. rebuilds the active list (the priority list's devices whose controller takes part);
//  2. refreshes the means; without a grid reading every listed device goes to its fault
//     state;
//  3. holds everything back for `_switching_dead_time` after a shiftable load switched
//     (measured on the monotonic clock);
//  4. offers the surplus to the on/off loads (heat pumps, switches, the charge point) in
//     priority order; the first one that switches ends the pass, and lower devices are
//     switched off to make room for one that switched on;
//  5. otherwise runs two PID controllers on the grid power and hands their outputs
//     (W per pass) to the ramped devices (charge point, heating rods, a fully managed
//     battery) along the priority list, lowest priority first when power must go down.
//
// The priority list comes from `pv_surplus_priolist_changed` (default list, user's list):
// the two are merged into `_priolist` and a changed result goes back on
// `pv_surplus_priolist_updated`, which the configuration handler writes to nymea. The
// PID settings, the smoothing and the dead time come from `dev_config_pv_surplus_changed`,
// the battery mode from `battery_config_changed`. All three are connected with replay, so
// an object built after the configuration was read starts with it.
//
// Errors of the registry, of a controller or of the measurement (RuntimeError
// "No NTP defined" without a grid meter) are not caught: they leave `update`.
// Everything runs on the EMS thread.

#include <any>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/devices/base_device.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/pid.h"
#include "sorvex/power_flow_manager/power_flow_manager.h"
#include "sorvex/signals.h"

namespace sorvex::controllers {
class BaseController;
}  // namespace sorvex::controllers

namespace sorvex::power_flow {

inline constexpr std::string_view prio_power_flow_manager_module = "sorvex.power_flow_manager.prio_power_flow_manager";

// Output limits of both PID controllers, W per pass: (−MAX_DOWN_LIMIT, MAX_UP_LIMIT).
inline constexpr double MAX_DOWN_LIMIT = 1000;
inline constexpr double MAX_UP_LIMIT = 1000;
// Nominal time between two passes, s; turns `filterTimeConstant` into `alpha`.
inline constexpr double SAMPLE_TIME_S = 0.5;
// Key of the net grid surplus in `surplus_mean` and `surplus_now`.
inline constexpr std::string_view NET_ID = "net_only";
// Default PV-surplus priority by device kind, highest first; the EMS builds the default
// priority list with it.
inline constexpr std::array<devices::DeviceKind, 5> DEFAULT_PV_SURPLUS_TYPE_ORDER = {
    devices::DeviceKind::ChargePoint, devices::DeviceKind::Switch, devices::DeviceKind::HeatPump,
    devices::DeviceKind::Battery, devices::DeviceKind::HeatingRod};

// "[PriolistEntry(thingId='A', locked=False), ...]"
std::string priolist_repr(const configurations::Priolist& priolist);

class PrioPowerFlowManager : public PowerFlowManager {
 public:
  // Borrows the registry and the clock (both outlive this object). In this order: the
  // priority-list receiver (a kept payload is merged at once), the two PID controllers
  // (Kp 0.05, Ki 0, Kd 0, set point 0 W, limits ±1000 W), the start values below, then
  // the receivers of the PV-surplus configuration and the battery configuration, each
  // applying a kept payload at once. Errors of a replayed payload leave the constructor.
  PrioPowerFlowManager(DeviceManager& device_manager, Clock& clock);
  ~PrioPowerFlowManager() override;

  // "sorvex.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager"
  Logger get_logger() const;

  Logger log;
  // Acts on the grid power less the battery's (charging counts as surplus); with a fully
  // managed battery on the grid power alone.
  PID pid_surplus;
  // Acts on the net grid power: battery discharge counts as import, charging does not.
  PID pid_surplus_net_only;
  // Pause of the distribution after a shiftable load switched, s.
  double _switching_dead_time = 60;
  // Monotonic s of the last switch of a shiftable load; none: none yet.
  std::optional<double> _last_switching_time;
  // Per thing id and NET_ID, W: smoothed power the device could hand back (the net
  // export under NET_ID), and the present one (0 for a device that may not be switched
  // down now). Entries are never removed one by one.
  std::map<std::string, double, std::less<>> surplus_mean;
  std::map<std::string, double, std::less<>> surplus_now;
  // Thing ids of `_priolist` under PV-surplus control, in priority order; rebuilt per pass.
  std::vector<std::string> _active_priolist;
  // EWMA weight of the newest sample.
  double alpha = 0.005;
  // Copy of the battery configuration's `fullymanagableBattery`.
  bool fully_managed_battery = false;

  // One control pass (see the header comment).
  void update();

  // ---- means ----
  // Samples every active device (error 91 for an id without a known consumer device with
  // a controller; that id is skipped) and then the net surplus under NET_ID; without a
  // grid reading the fault state instead, NET_ID kept.
  void update_mean();
  // One EWMA step for `device_id` (a new key starts from 0.0); `surplus_now` takes the
  // value only when `can_be_switched`, else 0.0.
  void update_pv_power_measurement(const std::string& device_id, double current_value, bool can_be_switched);
  // (1 − alpha) × previous_mean + alpha × current_value.
  double _get_mean(double current_value, double previous_mean) const;
  // Every device of `_priolist` with a controller goes to its PV-surplus fault state, then
  // error 95 once.
  void _set_prio_power_flow_manager_fault_state();

  // ---- receivers ----
  // DevConfigPvSurplus: new PID settings (compared on `pid_surplus`) set and reset both
  // controllers; a new `alpha` from `filterTimeConstant` empties `surplus_mean` (a value
  // ≤ 0 is refused with an ERROR, `alpha` kept); a new `postSwitchTimeout` becomes the
  // dead time. TypeError naming the signal for another payload.
  void on_dev_config_pv_surplus_changed(const std::any& sender, const std::any& data);
  // BatteryConfiguration: copies `fullymanagableBattery`. TypeError for another payload.
  void on_battery_config_changed(const std::any& sender, const std::any& data);
  // PvSurplusPriolists (default, user's): merges them into `_priolist` and sends a changed
  // result on `pv_surplus_priolist_updated`. TypeError for another payload.
  void on_priolist_changed(const std::any& sender, const std::any& data) override;
  // Disconnects the three receivers; means, controllers and devices stay as they are.
  void cleanup();

  // ---- priority lists ----
  // `_active_priolist` anew: the ids of `_priolist` whose device exists, has a controller
  // and whose controller says PV optimisation is enabled.
  void update_active_priolist();
  // Thing ids of the registry's controllable consumers in the default type order.
  std::vector<std::string> get_default_priolist() const;
  // The devices stably sorted by the place of their kind in DEFAULT_PV_SURPLUS_TYPE_ORDER;
  // other kinds last.
  static std::vector<devices::BaseDevice*> sort_device_list_by_prio(const std::vector<devices::BaseDevice*>& devices);

  // ---- distribution ----
  // The shiftable step: true when a device switched (and `_last_switching_time` set).
  bool _prio_distribute_shiftable_power();
  // Frees `changed_power_impact` W (less the smoothed net export) for the device at
  // `device_prio` by switching off lower devices, lowest first.
  void _switch_off_lower_priority_devices(double changed_power_impact, std::size_t device_prio);
  // The walking order of the controllable step: the active list, with batteries moved to
  // the top or the bottom while the battery is fully managed. `net_power`: the surplus
  // `pid_surplus` acts on, W.
  std::vector<std::string> _get_battery_checked_priolist(double net_power) const;
  // Hands `control_power` (W) to the ramped devices in the order of `priolist` and returns
  // what is left; a self-controlled battery below its priority state of charge keeps its
  // margin out of `control_power_net_only`.
  double _prio_distribute_controllable_power(const std::vector<std::string>& priolist, double control_power,
                                             double control_power_net_only);
  // The offer (mean, now) to the device at `device_prio`, corrected for the batteries of
  // higher priority.
  std::pair<double, double> _check_battery_prio_and_adjust_surplus(std::size_t device_prio,
                                                                    double power_mean_for_device,
                                                                    double power_now_for_device,
                                                                    const devices::BaseDevice& device) const;

 private:
  // The registered device of `thing_id` when it is one of the five consumer kinds, else nullptr.
  devices::BaseDevice* known_device(const std::string& thing_id) const;

  // The value of a field of a received record, or its declared default when nymea sent
  // null or a value of the wrong kind (one ERROR per key and run).
  template <class R, class T>
  T setting(const R& record, const std::optional<T> R::*field) const;

  Clock& clock_;
  signals::Lifetime lifetime_;
  mutable std::set<std::string> reported_no_value_;
};

}  // namespace sorvex::power_flow
