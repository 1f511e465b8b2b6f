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
  // The charge point's `currentPower`, W; 0.0 without the state.
  double current_power() const override;
  // max_cp_curr x 230 x the reported phase count (at least 1), W.
  double max_power() const override;
  // min_cp_curr x 230 x the reported phase count (at least 1), W.
  double min_power() const override;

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
  // Switches the charger off for a cap below the minimum (warning 112 once per pause).
  void pause_for_grid_limit(std::int64_t cap, std::int64_t minimum);
  // The schedule's context, or nullptr.
  Context* context() const;

  bool opti_mode_refused_ = false;
  bool paused_for_grid_limit_ = false;
  mutable std::optional<int> commanded_phase_count_;
};

}  // namespace sorvex::controllers

namespace sorvex {
using controllers::CPController;
using controllers::EvChargingMode;
}  // namespace sorvex
