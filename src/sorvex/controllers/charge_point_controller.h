#pragma once
// CPController: the controller of the installation's one EV charge point.
//
// Once per pass it decides whether the car may charge and at which current, keeps the
// charging session of the plugged car and writes the charging current. The charging mode
// and its options come from the charging configuration's `optimizationMode` digit code,
// decoded by `evaluate_opti_mode` (at construction, at every schedule hand-over and when
// the EMS hub evaluates the charging configuration).
//
// Bad codes: a code that is not one of the valid forms (see `decode_opti_mode`) is
// refused before anything of it is stored; the controller logs an ERROR naming it,
// disables itself (finishing the session and switching the charger off), forgets the
// session and reports mode UNSET with `opti_mode_refused()` true until a valid code is
// evaluated.
//
// Grid limits come first: the current cap divides the grid operator's limit by the phase
// count in effect (the larger of the reported count and one commanded but not yet
// reported), and a cap below the minimum current pauses the charge by switching the
// charger off instead of writing an out-of-range current.
//
// Time: session stamps and weekly windows use the hub clock's local wall-clock time; the
// car-full timer runs on its monotonic reading.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sorvex/charging.h"
#include "sorvex/configurations.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/schedule.h"

namespace sorvex::controllers {

// Different charging modes for the charge point.
enum class EvChargingMode : int {
  UNSET = 9,             // the present set-point stays
  NO_OPTIMIZATION = 0,   // the maximum current
  PV_OPTIMIZED = 1,      // the cloud optimizer's plan
  PV_EXCESS = 2,         // PV surplus
  SIMPLE_PV_EXCESS = 3,  // PV surplus
  DYN_PRICING = 4,       // maximum current while the price is low, else PV surplus
  SCHEDULED = 5,         // maximum current inside the weekly window, else 0 A
};
constexpr int value(EvChargingMode mode) { return static_cast<int>(mode); }
// The member's name ("PV_EXCESS").
const char* name(EvChargingMode mode);
// The member's qualified name ("EvChargingMode.PV_EXCESS").
std::string qualified_name(EvChargingMode mode);

// Enum for the desired phase count of the charge point: 0 lets the surplus choose between
// 0, 1 and 3 phases; 1 and 3 fix the count.
enum class DesiredPhaseCount : int { AUTO = 0, ONE = 1, THREE = 3 };
constexpr int value(DesiredPhaseCount count) { return static_cast<int>(count); }
static_assert(value(DesiredPhaseCount::AUTO) == configurations::value(PhaseMode::AutomaticPhaseSwitching));
static_assert(value(DesiredPhaseCount::ONE) == configurations::value(PhaseMode::StayIn1Phase));
static_assert(value(DesiredPhaseCount::THREE) == configurations::value(PhaseMode::StayIn3Phases));

// Hysteresis of the surplus phase choice: +-10 % around a phase count's minimum power.
inline constexpr double POWER_BUFFER_FACTOR = 0.1;

// Nominal voltage per phase, V: power (W) = current (A) x 230 x phases.
inline constexpr int NOMINAL_VOLTAGE = 230;

// A decoded `optimizationMode`.
struct OptiModeCode {
  EvChargingMode mode = EvChargingMode::NO_OPTIMIZATION;
  // Options 0, 1 and 2 of a four-digit code; none for a one-digit code, whose options
  // stay as they were.
  std::optional<std::array<int, 3>> options;
};

// Decodes the digit code: one digit is the mode (0 to 5 or 9); four digits are the mode
// and options 0, 1 and 2, where option 0 (what happens when the surplus does not reach
// the minimum current) is 0, 1 or 2. Any other code (negative, two, three or five and
// more digits, a first digit 6 to 8, an option 0 of 3 to 9) raises ValueError
// "Invalid optimizationMode <code>: <reason>.".
OptiModeCode decode_opti_mode(std::int64_t code);

class CPController : public ControllerOf<devices::ChargePoint> {
  SORVEX_CONTROLLER_CLASS(CPController)

 public:
  // Builds the controller for `device` with the charging configuration in force:
  // TypeError "Charge point device is not of class ChargePoint." for another kind of
  // device (raised before the device is linked); otherwise the controller starts
  // disabled and evaluates the mode (a first mode UNSET, or a refused code, switches the
  // charger off).
  CPController(devices::BaseDevice& device, EMS& ems, configurations::ChargingConfiguration charging_config);

  // ---- state ----
  configurations::ChargingConfiguration charging_config;  // replaced by the hub on a change
  // Smallest difference to the present set-point, A, for which a new current is written.
  const double current_precision = 0.99;
  // The session of the plugged car, or none.
  std::unique_ptr<ChargingSession> charging_session;
  int opti_mode = 0;                         // value of the active EvChargingMode
  std::array<int, 3> opti_options{0, 0, 0};  // the option digits of the mode
  bool started_phase_switching_hysteresis = false;  // a hardware phase switch is under way
  double phase_switching_hysteresis_start = 0;      // monotonic s: when it began
  // The session is PENDING because the computed current fell below the minimum.
  bool pending_max_current_lower_min = false;
  // Monotonic s: when the plugged, running car was first seen not charging (car-full timer).
  std::optional<double> _start_time_stop_charging;

  // ---- current limits (A) and power figures (W) ----
  // The larger of the car's `minChargingCurrent` and the charge point's minimum set-point;
  // without an assigned car warning 79 "Wallbox has no car assigned." (on every read) and
  // the charge point's minimum.
  std::int64_t min_cp_curr() const;
  // The charge point's maximum set-point, lowered to the grid operator's limit divided by
  // 230 V and by the phase count in effect (truncated toward zero) while a limit is set
  // (debug line "Limiting max charge point current to <A> A due to local power limit.").
  std::int64_t max_cp_curr() const;
  // The larger of the reported `phaseCount` (at least 1) and a phase count commanded by
  // this controller that the charger does not report yet.
  int phase_count_in_effect() const;
  // The cap of `max_cp_curr` at `phases` phases (the limit in force, or the maximum set-point).
  std::int64_t max_cp_curr_at(int phases) const;
  // The charge point's `currentPower`, W; 0.0 without the state.
  double current_power() const override;
  // max_cp_curr x 230 x the reported phase count (at least 1), W.
  double max_power() const override;
  // min_cp_curr x 230 x the reported phase count (at least 1), W.
  double min_power() const override;

  // ---- the charge point in the PV-surplus distribution ----
  // The grid meter gives no power: the power target becomes 0 W (ERROR 97); the surplus
  // phase count stays.
  void set_device_pv_surplus_fault_state() override;
  // True in PV_OPTIMIZED, PV_EXCESS, SIMPLE_PV_EXCESS and DYN_PRICING.
  std::optional<bool> is_optimization_enabled() const override;
  // True in PV_EXCESS, SIMPLE_PV_EXCESS and DYN_PRICING: the charge point is offered surplus.
  bool is_pv_optimization_enabled() const override;
  // The present draw, W; in minimum-current mode less the minimum power on the reported
  // phases, never below 0 (the minimum draw cannot be given back).
  double available_power_for_system() const override;
  // No surplus phases: the target becomes 0 and the whole delta is passed on. A target of
  // 0 starts at the minimum power of the surplus phase count and takes the whole delta
  // (returns 0). Both also while disabled. Otherwise the base rule.
  double accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) override;
  // Once the minimum on time since the last phase change is over: surplus phase count 0
  // and true; before: nothing and false.
  bool request_switch_off() override;
  // The phase decision on the power offered (W): an unplugged car drops the surplus phase
  // count and the target to 0 (no log, the switch time kept); within the minimum on time
  // a count other than 0 stays; else the fixed or the automatic decision. Returns the
  // change of the minimum draw a new phase count causes, W, or 0.0.
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;

  // ---- phase choice and hardware phase switch ----
  // Sets the surplus phase count, stamps `last_switch_time` (monotonic), sets the power
  // target to the new count's minimum power and returns that minus the present draw, W.
  double _switch_phase(int new_phase, schedule::Number surplus_mean);
  // Fixed 1 or 3 phases: toggles between 0 and `desired_phase_count` with +-10 % around
  // its minimum power (in minimum-current mode it goes to the count at once, never to 0).
  double _evaluate_fixed_phase_switch(double power_mean_for_device, double power_now_for_device,
                                      int desired_phase_count);
  // Automatic: chooses among 0, 1 and 3 phases with +-10 % bands; from 3 down only via 1;
  // in minimum-current mode never below 1.
  double _evaluate_auto_phase_switch(double power_mean_for_device, double power_now_for_device);
  // The hardware switch of an automatic, phase-switching charger whose reported count
  // differs from the surplus count: the session PENDING and 0 A for `switchDelayPhase`
  // seconds (monotonic), the command from three quarters of the delay on (on the starting
  // pass with a delay of 0); then the current passes again and the session it paused is
  // RUNNING again. A command raising the count first lowers a set-point above the new
  // count's cap, or pauses the charge when that cap is below the minimum.
  schedule::Number _handle_phase_switching(schedule::Number curr_val);

  // ---- charging current by mode (A) ----
  // The current the active mode wants now. KeyError "Unknown opti_mode <mode>" for a mode
  // outside the table.
  schedule::Number get_curr_schedule_vals();
  // From the power target and the surplus phase count (the reported phase count, at least
  // 1, divides); without surplus phases by option 0: the minimum (0), 0 A (1, 2), 0 A with
  // warning 96 (others).
  schedule::Number _handle_pv_excess_mode_vals();
  // The schedule's "max_curr" at the local time now.
  schedule::Number _handle_pv_optimized_mode_vals();
  // The maximum current at or below the threshold price, else the PV-excess current.
  // Without a pricing device warning 98, without `priceThreshold` error 8: PV-excess.
  schedule::Number _handle_dyn_pricing_mode_vals();
  // The threshold price for a deviation in percent from the average toward the lowest
  // (negative) or the highest (positive) price, rounded to 2 decimals (half to even).
  // None when the device lacks `lowestPrice` or `highestPrice`.
  std::optional<double> _rel_price_to_abs_price(const devices::DynamicElectricityPricing& dynamic_price,
                                                double threshold_deviation) const;
  // `current_price` at or below the threshold; no threshold: warning 99 and false.
  bool is_under_dyn_pricing_threshold(std::optional<double> threshold_price, double current_price) const;
  // The maximum current under the threshold, else the PV-excess current.
  schedule::Number dynamic_pricing2grid_consumption(std::optional<double> threshold_price, double current_price);
  // The low-current rule: minimum-current mode holds the minimum (only in PV_EXCESS,
  // SIMPLE_PV_EXCESS and DYN_PRICING); without surplus phases the session goes PENDING at
  // 0 A; with surplus phases the minimum keeps the phase count; a current back at the
  // minimum resumes a session this rule paused.
  schedule::Number _handle_low_computed_current(schedule::Number curr_val);

  // ---- plug-in handling of the modes ----
  void _handle_optimization_modes();
  void _log_mode(EvChargingMode chargingmode) const;
  // A car plugged into a disabled controller asks for energy (`req_energy` 1); a session
  // that is not PENDING is forgotten.
  void _handle_simple_pv_excess_mode();
  // As the simple PV-excess handler.
  void _handle_dyn_pricing_mode();
  // A car plugged into a disabled controller without a SUCCESS session asks for energy;
  // any session is forgotten.
  void _handle_no_optimization_mode();
  // Debug line only.
  void _handle_no_scheduled_energy_demand();

  // ---- the update pass ----
  // One pass (see the class comment above the steps in the source): grid limit first,
  // then the early returns (100, 43, 92, 93, a SUCCESS session), the session steps, the
  // current for the mode, and the write while enabled.
  void update() override;
  // Last step: the disable edge resets to the schedule's default current; an enabled
  // controller updates the session, finishes PV_OPTIMIZED at its target, follows the
  // SCHEDULED window and writes the current (reporting the session after an enable).
  void _handle_controller_enabled(schedule::Number curr_val);
  // The schedule's default maximum current written, the session reported, the edge
  // consumed.
  void _reset_odefault();
  // A limit in force, whatever the controller's state: a set-point above the cap is
  // lowered to it, a cap below the minimum switches the charger off; else nothing.
  void apply_grid_limit();

  // ---- life cycle ----
  // Copies `durationMinAfterTurnOn` (s) into the minimum on time.
  void _update_config() override;
  // Stores the schedule; a context whose `req_energy` is 0 disables the controller (the
  // session finished, the charger off); then evaluates the mode.
  void set_schedule(Schedule new_schedule) override;
  // Decodes `charging_config.optimizationMode` into `opti_mode` and `opti_options`. On a
  // change of mode: a SUCCESS session is forgotten, UNSET disables the controller and
  // forgets the session, and the surplus phase count returns to 0. A refused code: see
  // the header comment.
  void evaluate_opti_mode();
  // The base clean-up, then disable().
  void cleanup() override;
  // disable(true).
  void disable() override;
  // The base disable; finishes the session when asked and there is one; switches the
  // charger off. A charge point without a device registry logs warning 110 "Failed to set
  // charge point power to False while disabling controller" instead; other failures pass.
  void disable(bool finish_session);
  // The active mode; UNSET while a refused code is in force.
  EvChargingMode get_opti_mode() const { return static_cast<EvChargingMode>(opti_mode); }
  // Option 0 of the mode.
  int get_opti_mode_opts() const { return opti_options[0]; }
  // True while the last evaluated `optimizationMode` was refused.
  bool opti_mode_refused() const { return opti_mode_refused_; }

  // ---- current set-point ----
  // Clamps `value` (A) to [min_cp_curr, max_cp_curr] (warnings 46 and 47), and writes its
  // rounded value (half to even) when it differs from the reported set-point by at least
  // `current_precision`. With a cap below the minimum it writes no current and switches
  // the charger off (warning 112, once per pause); when the cap allows the minimum again,
  // an enabled controller writes the current first and then switches the charger on.
  void exec_set_curr_action(schedule::Number value);
  // True while the charge is paused because the grid operator's cap is below the minimum.
  bool paused_for_grid_limit() const { return paused_for_grid_limit_; }
  // Commands a phase count to the charger (`set_desired_phase_count`) and remembers it as
  // the count in effect until the charger reports it.
  void command_phase_count(int count);

  // ---- weekly charging windows (`chargingSchedule`) ----
  // The 7 window objects, or an empty array when the text is empty (warning 80), no JSON
  // (warning 82) or not an array of 7 (warning 81). Parsed anew on every call.
  nlohmann::ordered_json _parse_charging_schedule() const;
  // True when the hub clock's local time lies inside a valid window of today (start
  // inclusive, end exclusive). Today's faulty windows are skipped with warnings 83 and 84;
  // an element that is no object or has no text "day" with warning 85.
  bool _is_in_schedule_window() const;
  // max_cp_curr inside a window, else 0.
  schedule::Number _handle_scheduled_mode_vals() const;
  // Plug-in handling of SCHEDULED: a disabled controller without a SUCCESS session that
  // finds the car plugged in asks for energy (`req_energy` 1) and forgets a session that
  // is not PENDING.
  void _handle_scheduled_mode();

  // ---- steps of the session lifecycle, in the order the update pass runs them ----
  // Creates the session when there is none: unlimited energy in every mode but
  // PV_OPTIMIZED, which takes the context's `req_energy`. Needs the assigned car, the
  // schedule and its context (AssertionError otherwise).
  void _create_charging_session();
  // Car unplugged: an enabled controller is disabled (finishing the session), a SUCCESS
  // session forgotten, and in SIMPLE_PV_EXCESS, DYN_PRICING, NO_OPTIMIZATION and SCHEDULED
  // a charger left off is re-enabled at max_cp_curr for the next plug-in, unless the
  // grid operator's cap is below the minimum.
  void _handle_car_unplugged();
  // Starts charging on a disabled controller with the car plugged in, energy requested
  // and the session INITIALIZED or PENDING: a current within 1e-6 A of 0 makes the
  // session PENDING and switches a charger that reads on off; a current above that
  // commands the start phase count (chargers with "phaseswitching"), starts the session,
  // lowers a set-point above the cap, switches the charger on (unless the cap is below
  // the minimum) and enables the controller.
  void _handle_start_of_charging_session(double curr_val);
  // A current of exactly 0 on an enabled controller ends the charge: SUCCESS when the
  // target is reached, else warning 44 and a result by mode and option 0.
  void _handle_end_of_charging_session(double curr_val);
  // In SCHEDULED, NO_OPTIMIZATION and DYN_PRICING: a running, plugged-in car that has not
  // drawn current for 2 minutes (monotonic) is declared full; the session ends SUCCESS.
  // The timer does not run while the charge is paused for the grid limit.
  void _handle_car_full();

 private:
  // The phase count a starting session commands.
  int start_phase_count() const;
  // Commands `count` during a hardware switch, the grid limit first (see _handle_phase_switching).
  void command_switch_phase_count(int count);
  // Ends a hardware switch: an enabled controller's session that the switch paused runs again.
  void end_phase_switch();
  // Switches the charger off for a cap below the minimum (warning 112 once per pause).
  void pause_for_grid_limit(std::int64_t cap, std::int64_t minimum);
  // The schedule's context, or nullptr.
  Context* context() const;

  bool opti_mode_refused_ = false;
  // The refused code last reported (ERROR 111), so that one bad value is reported once
  // per run however often it is evaluated; cleared by a valid code.
  std::optional<std::optional<int>> reported_refused_code_;
  bool phase_switch_paused_session_ = false;  // the running switch set the session PENDING
  bool paused_for_grid_limit_ = false;
  mutable std::optional<int> commanded_phase_count_;
};

}  // namespace sorvex::controllers

namespace sorvex {
using controllers::CPController;
using controllers::EvChargingMode;
}  // namespace sorvex
