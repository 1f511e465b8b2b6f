#pragma once
// EMS: the hub of one run of the daemon.
//
// The runner builds one EMS per run. The constructor connects to nymea (blocking,
// retried every 5 s without limit), builds the device registry and the energy
// configuration handler, the optimizer client, the first 24-hour period and the daily
// rescheduling time, and registers the EPEX data source that nymea names. The runner
// then registers devices (`add_device`) and controllers (`add_controller`); everybody
// finds the device of a role through the getters (`get_ntp`, `get_battery`, ...).
//
// Periods: 96 slots of 900 s of real time from the period's start (a daylight-saving day
// keeps 96 slots; their labels follow the local clock). The current slot is the one the
// wall clock is in; outside the period the index is clamped (warning 22, once per
// episode) until the next rescheduling renews the period.
//
// Ownership: the EMS owns the nymea client, the DeviceManager (which owns the devices),
// the configuration handler, the optimizer client, the state handler and the
// controllers. Controllers are destroyed first, the nymea client last. All members run
// on the one thread of the daemon; time is read from the injected Clock, waits go
// through the injected Sleeper.

#include <any>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/datetime.h"
#include "sorvex/device_manager.h"
#include "sorvex/devices/base_device.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/errors.h"
#include "sorvex/helpers.h"
#include "sorvex/hems_use_case.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/nymea_plugin_interface/config_handlers.h"
#include "sorvex/nymea_plugin_interface/sorvex_state.h"
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"
#include "sorvex/power_flow_manager/power_flow_constrains.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"
#include "sorvex/signals.h"

namespace sorvex::devices {
class Battery;
class Car;
class DynamicElectricityPricing;
class EnergyMeter;
class EPEXDataSource;
class GridSupport;
class HeatPump;
class PV;
class Switch;
}  // namespace sorvex::devices

namespace sorvex::optimizer {
class HttpsClient;
class Plenar;
}  // namespace sorvex::optimizer

namespace sorvex::controllers {
class CPController;
}  // namespace sorvex::controllers

namespace sorvex {

// Base URL of the maker's cloud optimizer service (HTTPS, trailing "/"); the endpoint
// paths are appended to it. A build setting: the CMake cache variable
// SORVEX_OPTI_BASE_URL, by default "https://optimizer.invalid/", which never resolves, so
// nothing leaves the machine until an installation sets the real address; tests hand
// their own to the EMS.
extern const std::string_view opti_base_url;

// A random integer from `lo` to `hi`, both included.
using RandInt = std::function<int(int lo, int hi)>;
// Uniform draws from a generator seeded once from the operating system.
RandInt default_randint();

// What the EMS takes from its surroundings: time, waiting, chance and the optimizer's
// address. The defaults are the real ones.
struct EmsEnvironment {
  Clock& clock = system_clock();
  Sleeper& sleeper = system_sleeper();
  RandInt randint = default_randint();
  std::string opti_base_url = std::string(sorvex::opti_base_url);
  // Base URL of the public PV forecast service; none: the built-in one.
  std::optional<std::string> pv_forecast_base_url = std::nullopt;
  // The optimizer client's seam to HTTPS; none: libcurl with the system's certificate
  // store. The daemon hands one with its CA file setting.
  std::shared_ptr<optimizer::HttpsClient> opti_https_client = nullptr;
  // Options of every nymea client the EMS builds (reply time-out, ...).
  nymea_plugin_interface::ClientOptions client_options = {};
};

// `start` plus i * `len_intervals` minutes of real time, for i from 0 to
// `duration` * (60 / `len_intervals`) - 1 (integer division): the start is included, the
// end is not. A negative count gives an empty list; `len_intervals` 0 raises
// ZeroDivisionError. Local start times give local results (labels follow the clock
// across a daylight-saving change).
std::vector<DateTime> gen_timestamps(const DateTime& start, int duration = 24, int len_intervals = 60);

// One slot's entry of the energy logs: the running mean of the PV excess, W.
struct EnergyLogEntry {
  helpers::MeanAggregator pv_excess;
  // "{'pv_excess': MeanAggregator(total=..., samples=...)}"
  std::string to_string() const;
};

class EMS {
  // Declared first so that they are destroyed last: the owned objects in the order they
  // must outlive each other (the client last), then the seams.
  Clock& clock_;
  Sleeper& sleeper_;
  RandInt randint_;
  nymea_plugin_interface::ClientOptions client_options_;
  Logger log_;
  signals::Lifetime lifetime_;
  std::unique_ptr<NymeaClient> nycli_;
  std::unique_ptr<DeviceManager> device_manager_;
  std::unique_ptr<VeltranoEnergyConfigHandler> veltrano_config_;
  std::unique_ptr<optimizer::Plenar> plenar_;

 public:
  // The daily rescheduling time of day (local).
  struct RescheduleAt {
    int hour = 0;
    int minute = 0;
  };

  // Builds the hub of a run (see the header comment), in this order: the arguments,
  // `_connect`, DeviceManager, configuration handler (reads the whole configuration),
  // bookkeeping, optimizer client, first period from the current full hour, daily
  // rescheduling time (hour drawn first from 2..4, then the minute from 0..59), EPEX data
  // source. Returns only once nymea answered the handshake. ValueError before any attempt
  // when only one of user and password is given. Errors of the registry's or the
  // handler's first reads and of the data-source query leave the constructor.
  EMS(std::string host, std::optional<int> port, std::optional<std::string> nymea_user,
      std::optional<std::string> nymea_pass, std::optional<std::string> opti_user,
      std::optional<std::string> opti_pass, bool test_forecast, std::string test_forecast_file,
      bool init_interpreter = false, EmsEnvironment environment = {});
  ~EMS();
  EMS(const EMS&) = delete;
  EMS& operator=(const EMS&) = delete;

  // ---- owned objects ----
  NymeaClient& nycli() const { return *nycli_; }
  DeviceManager& device_manager() const { return *device_manager_; }
  VeltranoEnergyConfigHandler& veltrano_config() const { return *veltrano_config_; }
  // The cloud optimizer client, built with (opti_base_url, opti_user, opti_pass,
  // slot_length, this EMS, test_forecast, test_forecast_file); it sends nothing when built.
  optimizer::Plenar& plenar() const { return *plenar_; }
  Clock& clock() const { return clock_; }
  Sleeper& sleeper() const { return sleeper_; }

  // ---- arguments ----
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;  // never logged
  std::optional<int> port;
  bool init_interpreter = false;
  std::optional<std::string> opti_user;
  std::optional<std::string> opti_pass;  // never logged
  bool test_forecast = false;
  std::string test_forecast_file;
  std::string opti_base_url;

  // ---- bookkeeping ----
  int slot_length = 900;         // s
  double update_interval = 0.5;  // s: sleep at the end of every pass
  bool _should_trigger_rescheduling = false;
  double last_schedule_update = 0;  // POSIX s of the last successful scheduling
  bool use_cases_changed = false;
  std::vector<std::string> use_cases;  // HemsUseCase values in effect for this run
  double next_schedule_update_ts = 0;  // POSIX s
  double next_health_report_time = 0;  // monotonic s
  int health_report_interval = 300;    // s
  RescheduleAt reschedule_at;
  double next_regular_schedule_update_time = 0;  // POSIX s
  bool regular_rescheduling_enabled = false;
  bool initialized = false;
  std::optional<std::string> _epex_datasource_thing_id;
  helpers::MeanAggregator loop_duration_monitor;  // s per pass

  // ---- period and slots (local date-times) ----
  DateTime current_period_start;
  DateTime current_period_end;
  std::vector<DateTime> slots;
  std::map<DateTime, EnergyLogEntry> energy_logs;
  std::optional<DateTime> _current_slot;

  // Built in the first pass, released by the clean-up; none until then.
  std::unique_ptr<SorvexStateHandler> sorvex_state_handler;

  // Registered controllers, in the order they were added. Declared after everything
  // they use, so they are destroyed first.
  std::vector<std::unique_ptr<controllers::BaseController>> controllers;

  // ---- main loop, clean-up, priority lists, configuration changes ----
  // Built in the first pass (none before): the charging-session record in nymea, the
  // grid-limit manager (only with a grid-support device and a root meter), the PV-surplus
  // distribution.
  std::unique_ptr<ChargingSessionConfigHandler> charging_session_config;
  std::unique_ptr<power_flow::LimitTier> limit_tier;
  std::unique_ptr<power_flow::PrioPowerFlowManager> prio_power_flow_manager;
  // Wall-clock POSIX s of the start of the present pass and of the end of the last one.
  double loop_start_time = 0;
  double loop_end_time = 0;
  // Folder of the cached PV forecasts ("pv_forecast_cached_*.json") that a changed PV
  // configuration deletes.
  std::filesystem::path pv_forecast_cache_dir = "/tmp";
  // Where the first pass's console (`init_interpreter`) reads and writes; none: the
  // process's standard input and output.
  std::istream* console_in = nullptr;
  std::ostream* console_out = nullptr;

  // The control loop of the run; returns to the runner when the run ends:
  //  - the refresh (`_update`) fails: ThingNotFoundError -> ERROR "<text>: Error updating
  //    devices. Exiting." at once; any other error -> 1 s pause, then ERROR "<text>:
  //    Trying to reconnect to nymea..." (both with the error's kind on a second line);
  //  - a lost nymea link (NymeaLinkError) in any other step of a pass or of the first
  //    pass, or DeviceAddedRemovedError in the first pass: like a failed refresh;
  //  - `_check_configs_changed` raises ThingNotFoundError: as above;
  //  - the configured use cases changed ("Use cases changed. Reinitializing...").
  //  - nymea lists a thing the run left out (`_left_out_thing_listed`).
  // Any other error leaves `run` (and ends the process); ExitRequest and Interrupted pass.
  // Each pass ends with a 0.5 s sleep; its duration, sleep included and measured on the
  // monotonic clock, goes into `loop_duration_monitor`.
  void run();
  // The loop condition; always true.
  bool _should_run() const { return true; }
  // The first pass's set-up (charging-session record, optimizer configuration, device and
  // configuration refresh, state handler, configuration changes, first rescheduling, the
  // console, LimitTier (else ERROR 4 "Grid_support or NTP cant be found"), the PV-surplus
  // distribution, the default priority list, the heat pumps' assignment hooks).
  void _initialize();
  // The refresh of a pass: configuration, devices, grid limits (when built), PV surplus.
  void _update();
  // Every controller's `update`, in registration order; a charge point controller whose
  // session was INTERRUPTED first asks for a rescheduling and forgets the session.
  void _apply_controllers();
  // Sets `use_cases_changed` (INFO "Use cases changed: [...]") when the configured use
  // cases differ from the run's, order included; never clears it.
  void _check_use_cases_changed();
  // The read-only console of the first pass on `console_in`/`console_out`: "sections",
  // "devices", "controllers", "state", "help"; "continue" or the end of input resumes.
  // Shows no password or token.
  void _run_console();

  // Ends the run's part in the process-wide signals and its objects: disconnects the
  // device-change receiver, the charge point forwarders and the heat pump assignment
  // receiver, drops the state handler, cleans up the configuration handler, the PV-surplus
  // distribution and every controller not released yet (`_release`), then waits until no
  // receiver is left on any of `signals::all_signals()`: 0.1 s, count, 1 s, at most 11
  // counts, then ERROR 5 and ExitRequest{1}. Repeatable.
  void cleanup();
  // Receiver of `device_added` and `device_removed` (connected by the constructor):
  // INFO line, `cleanup()`, then DeviceAddedRemovedError "Device added or removed. Sorvex
  // will shut down and restart to reinitialize EMS.", which leaves through the sender.
  void on_device_added__or_removed(const std::any& sender, const std::any& data);
  // The signal wait of `cleanup`.
  void _wait_for_signals_removed();

  // Configured thing ids that nymea did not list when the runner built this run (their
  // entries are left out of it). Once nymea lists one of them, the run ends so that the
  // next one includes it.
  std::vector<std::string> left_out_thing_ids;
  // True, with an INFO line naming it, when the last device refresh found one of
  // `left_out_thing_ids` among nymea's things (ids compared without braces and case).
  bool _left_out_thing_listed() const;

  // The daemon stops: hands the household back. Every controller that this hub has not
  // released yet (a stop during or after its clean-up finds some or all released) is
  // released as before a rebuild (`_release`: each releases its device once; an active
  // grid limit stays written), then the state record is written with operating state
  // SHUTDOWN. A controller whose clean-up fails, or that is not reached because the
  // caller's time is up (`Interrupted` out of a nymea call or a sleep), is named in ERROR
  // 142; a state record that could not be written in ERROR 143. Never raises.
  void hand_back();
  // The daemon stops while no hub exists (a rebuild connects to nymea anew): writes the
  // state record with operating state SHUTDOWN through a connection of its own, made
  // with a hub's arguments and `environment`'s client options and clock. ERROR 143 names
  // why it was not written (nymea unreachable, a refused login, no answer in the caller's
  // time). Never raises.
  static void hand_back_without_hub(const std::string& host, std::optional<int> port,
                                    const std::optional<std::string>& nymea_user,
                                    const std::optional<std::string>& nymea_pass, const EmsEnvironment& environment);

  // The default PV-surplus priority list: the registered charge points, switches, heat
  // pumps and heating rods in that order (registry order within a kind), unlocked.
  configurations::Priolist generate_default_priolist() const;
  // Receiver of a heat pump's `assigned_changed`: writes a fresh default list (an
  // unassigned heat pump pinned first, locked) and, when the heat pump is in the stored
  // PV-surplus list, changes that list in place (unassigned: moved first and locked;
  // assigned: unlocked) and writes it. Only a bool false unassigns. Warning 109 and no
  // write for a device that is not in the default list. nymea errors pass on.
  void _on_hp_assigned_changed(const devices::BaseDevice& sender, const std::any& value);
  // Pins `hp` first and locked in `default_priolist` when `value` is false; `thing_ids`
  // are the list's ids as generated (not updated).
  void handle_heat_pump_assignment(const std::any& value, const devices::BaseDevice& hp,
                                   configurations::Priolist& default_priolist, const std::vector<std::string>& thing_ids);

  // Asks for a rescheduling on the next pass: operating state BUSY, on-demand flag set.
  // A configuration change or a user asks through here, so the retry gate's doubling
  // starts afresh: a shut gate opens 10 s after the last failure at the latest.
  // AssertionError without the state handler.
  void _trigger_rescheduling();
  // Handles the changed sections in the order heating, charging, PV, battery (each
  // stamp > 0; handled stamps set back to 0). Charging evaluates the charging figures and
  // resets the charge point controller with the new configuration; without that
  // controller warning 92 and return, the charging stamp kept. PV deletes the cached PV
  // forecasts (`_delete_cached_pv_forecasts`). Once `initialized`, each handled section
  // asks for a rescheduling.
  void _check_configs_changed();
  // Deletes "pv_forecast_cached_*.json" in `pv_forecast_cache_dir`, looking at each entry
  // without following links: only regular files and symbolic links of this process's user
  // are removed, other entries are skipped. A failed removal stops with warning 18
  // "Failed to delete cached PV forecasts"; otherwise DEBUG "Deleted cached pv forecasts".
  void _delete_cached_pv_forecasts();

  // Derives the charging figures of `veltrano_config()` (current car, energy needed in
  // kWh, the charge point's minimum and maximum power in kW and its phase count) from the
  // charging configuration and the device states, registers a configured car that is not
  // registered yet (and synchronises the devices), assigns it to the charge point and lets
  // the charge point controller re-read its mode. An empty, blank or all-zero car id,
  // braced or not, is no car. Bad configuration values (a car id that names no car or a
  // thing nymea does not list, a mode code the charge point controller refuses, a
  // charger id that names no registered charge point) log one coded ERROR per
  // configuration change (130 to 133), make the energy needed 0 (also in the charge point
  // schedule's context) and keep the figures that cannot be computed; they never raise.
  // Errors of nymea, of the device synchronisation and of the controller pass on.
  void _eval_charging_config();
  // Writes `value` (kWh) as "req_energy" into the context of the charge point controller's
  // schedule. Without a controller warning 91, without a schedule a debug line; a schedule
  // without a context raises AssertionError.
  void _set_req_energy(double value);
  // Merges the charge point controller's charging session into the charging-session
  // record and writes the whole record to nymea; nothing without a session, warning 86
  // without a controller. AssertionError before the first pass built the record's handler;
  // nymea errors pass on.
  void _update_charging_session();

  // ---- clock and use cases ----
  // Wall-clock POSIX seconds, read anew.
  double now() const { return clock_.time(); }
  bool use_case_heating() const { return is_active(HemsUseCase::Heating, use_cases); }
  bool use_case_heating_rod() const { return is_active(HemsUseCase::HeatingRod, use_cases); }
  bool use_case_charging() const { return is_active(HemsUseCase::Charging, use_cases); }
  bool use_case_battery() const { return is_active(HemsUseCase::Battery, use_cases); }
  bool use_case_pv() const { return is_active(HemsUseCase::Pv, use_cases); }
  bool use_case_dyn_pricing() const { return is_active(HemsUseCase::DynamicEPricing, use_cases); }
  bool use_case_avoid_zero_compensation() const { return is_active(HemsUseCase::AvoidZeroCompensation, use_cases); }

  // ---- connection and data source ----
  // Connects to nymea: a new client and handshake per attempt; refused: error 6; a failed
  // TLS handshake (a certificate that is not the trusted one, no TLS listener): error 144
  // saying what did not match; other failures: error 7 with their text; then "Trying to reconnect in 5s." and a 5 s
  // sleep, without limit. Sets `initialized` false first. Called by the constructor only
  // (the registry and the handler keep the client it builds).
  void _connect();
  // Connects (`_connect`) and reads what the hub needs from nymea at once: the thing
  // classes, the configuration, the EPEX data source. A lost link or a reply that cannot
  // be used there is a failed connection: error 7 naming it, 5 s, and a new connection.
  void _connect_and_read_first();
  void _report_failed_connection(const std::exception& error);
  // Registers the EPEX data source that nymea's data-source plugins name, unless it is
  // registered already. No plugins: warning 20; an empty id: warning 21. A plugin map
  // without an EPEX entry while none is stored counts as "already registered". An entry
  // that is neither a text nor null raises NymeaReplyError.
  void _set_epex_datasource();

  // ---- registry ----
  // Registers a device with the DeviceManager and returns it. For a ChargePoint, first
  // connects the two forwarders "charging_changed" -> `evcharging_state_changed` and
  // "pluggedIn_changed" -> `evpluggedin_state_changed` (the new value is sent as the
  // sender, without payload), one pair per charge point, ended by
  // `_disconnect_cp_forwarders` or with this EMS. Error "Device is already registered"
  // for an equal device (the forwarders are connected already then).
  template <class D>
    requires std::derived_from<D, devices::BaseDevice>
  D& add_device(std::unique_ptr<D> device) {
    if (auto* cp = dynamic_cast<devices::ChargePoint*>(device.get())) _connect_cp_forwarders(*cp);
    return device_manager().add_device(std::move(device));
  }
  // Ends the charge point forwarders of this EMS; harmless when repeated.
  void _disconnect_cp_forwarders();

  // Builds a controller for a registered device with `make(device, *this)` and keeps it.
  // Returns none without building for a device that is not registered (ERROR "Error:
  // Cannot add controller. Please register device first."), and none for a controller
  // equal to a kept one (WARNING 28; the new one is dropped). A dropped controller, or a
  // constructor that raises (the error passes on), leaves the device's `controller` link
  // as it was.
  using ControllerFactory =
      std::function<std::unique_ptr<controllers::BaseController>(devices::BaseDevice&, EMS&)>;
  controllers::BaseController* add_controller(devices::BaseDevice& device, const ControllerFactory& make);
  // The same with the controller built as C(device, *this, extra...).
  template <class C, class... Extra>
    requires std::derived_from<C, controllers::BaseController>
  C* add_controller(devices::BaseDevice& device, Extra&&... extra) {
    auto* added = add_controller(device, [&](devices::BaseDevice& d, EMS& ems) -> std::unique_ptr<controllers::BaseController> {
      return std::make_unique<C>(d, ems, std::forward<Extra>(extra)...);
    });
    return static_cast<C*>(added);
  }

  // ---- getters: the configured device of a role, or nullptr (no id, not registered, or
  // another kind registered under the id). Read the configuration anew on every call. ----
  devices::GridSupport* get_grid_support() const;  // id without surrounding braces
  devices::ChargePoint* get_cp() const;
  // The charge point's controller, or nullptr: without a charge point INFO "No ChargePoint
  // device found. ...", without its controller INFO "No CPController found for the charge
  // point. Returning None." (on every such call).
  controllers::CPController* get_cp_controller() const;
  devices::Car* get_car() const;
  devices::Battery* get_battery() const;
  devices::EnergyMeter* get_ntp() const;
  devices::DynamicElectricityPricing* get_dyn_e_pricing() const;
  // The registered EPEX data source; while none is stored, first `_set_epex_datasource`
  // and a synchronisation of all devices (their errors pass on).
  devices::EPEXDataSource* get_epex_datasource();
  // Registered devices of the role in the configuration's order; empty when there is none.
  std::vector<devices::HeatPump*> get_hps() const;
  std::vector<devices::Switch*> get_switches() const;
  // KeyError naming the entry for a PV configuration without a "pvThingId" text.
  std::vector<devices::PV*> get_pvs() const;

  // PV surplus at the grid connection point, W, positive when exported: −(meter power
  // − battery power), where a charging battery counts only when
  // `battery_charge_is_surplus`. RuntimeError "No NTP defined" without a registered root
  // meter; a power not loaded yet raises an error naming the device.
  double get_solar_excess(bool battery_charge_is_surplus = true) const;
  // Total PV production, W, positive while producing; 0.0 without PV devices.
  double get_pv_power() const;
  // Sum of "kwPeak" over the PV configurations, kWp (an entry without it counts 0);
  // TypeError naming the entry for a value that is not a number.
  double get_pv_kwp() const;

  // ---- periods and slots ----
  // The period from `start` to `start` + 86400 s.
  void _set_new_period(const DateTime& start);
  // gen_timestamps with this EMS's arguments.
  std::vector<DateTime> _gen_timestamps(const DateTime& start, int duration = 24, int len_intervals = 60) const {
    return gen_timestamps(start, duration, len_intervals);
  }
  // The period's slot starts from `start_time`: 24 h in steps of slot_length / 60 minutes.
  std::vector<DateTime> _gen_slots(const DateTime& start_time) const;
  // Stores the new slots; with PV a use case, a new empty energy-log entry per slot;
  // then `_current_slot` = the current slot (no slot_changed of its own).
  void _set_slots(std::vector<DateTime> new_slots);
  // Index of the slot the wall clock is in: (now − period start) / 900 s, truncated
  // toward zero, clamped to the slots (warning 22 naming the index, once per episode).
  // 0 while there are no slots.
  int _get_current_slot_idx();
  // The start of the current slot; none while there are no slots.
  std::optional<DateTime> _get_current_slot();
  // The slot before the current one; none in the first slot.
  std::optional<DateTime> _get_previous_slot();
  // The slot after the current one; none (warning 22 "End of period reached") in the last.
  std::optional<DateTime> _get_next_slot();
  // Sends `slot_changed` (no sender, no payload) when the current slot differs from the
  // one seen last.
  void _check_slot_changed();
  // Adds one PV-excess sample to the current slot's entry. Nothing while the energy logs
  // are empty or there is no current slot; without a root meter, one ERROR (23) per run
  // and no sample.
  void _write_energy_logs();
  // Local date and time of `ts` (POSIX s): "YYYY-MM-DD HH:MM:SS[.ffffff]".
  static std::string ts2string(double ts);

  // ---- rescheduling, health report and battery discharge check ----
  // Start of the period of the last rescheduling (local); set by every rescheduling that
  // reaches its period step.
  DateTime start_time;
  // Monotonic s of the last failed rescheduling; none before the first failure and after
  // a success.
  std::optional<double> _reschedule_failed_at;
  // Failed reschedulings since the last success, configuration change or user's request,
  // and how long the retry gate stays shut after the last of them: 10 s, doubled with
  // each further failure up to 15 min.
  static constexpr double kRescheduleRetryDelay = 10;  // s, the gate after a first failure
  int _reschedule_failures = 0;
  double _reschedule_retry_delay = kRescheduleRetryDelay;
  // Whether to reschedule in this pass; called once per pass. While the retry gate is
  // shut (`_reschedule_retry_delay` monotonic s after a failed rescheduling): false,
  // nothing changed (an on-demand request stays pending).
  // Then, the first that holds: no slots yet or the wall clock outside the period (INFO,
  // at once); now > `next_schedule_update_ts` (which moves on by 90000 s); the daily time
  // (only with `regular_rescheduling_enabled`); now > `last_schedule_update` + 23 h 45 min;
  // the on-demand flag (cleared).
  bool _is_time_to_reschedule();
  // Replans: INFO "Rescheduling"; with charging a use case `_eval_charging_config` (its
  // errors pass on); then guarded: operating state BUSY, a new period and slots from now
  // floored to 900 s (they stay, also when a later step fails), the optimizer run when
  // needed, the schedules, `last_schedule_update` = now. An error of the guarded part:
  // ERROR "<text>:" with a line "<ErrorKind>: <text>", WARNING 15 "Updating schedules
  // failed. Retrying in <n>s..." (n the gate's length, 10 after the first failure, then
  // doubled up to 900), `next_schedule_update_ts` = now + n and the gate shut; nothing
  // is undone. A success opens the gate and starts the doubling afresh.
  void _reschedule();
  // True with a charge point controller and either PV-optimised charging (charging a use
  // case) or avoid zero feed-in switched on (its use case configured).
  bool _needs_cloud_optimizer() const;
  // Hands the optimizer client the configuration, the period's start and the heating,
  // charging and PV configurations, then runs its refresh; its errors pass on.
  void _run_optimizer();
  // A schedule of its own for every heat pump controller ("sg_ready" 2 over the period)
  // and for the charge point controller ("max_curr" from the optimizer, default 6 A,
  // when it is needed, else 32 A; with the charging context).
  void _update_schedules();

  // Magnitude of the discharge threshold of `check_battery_grid_discharge`, W.
  static constexpr double W_LIMIT_2MIN = 300;
  // Reports on the first pass and then on the first pass more than
  // `health_report_interval` (300 s) after the previous report, on the monotonic clock
  // (`next_health_report_time` holds monotonic seconds); the due time moves before
  // anything is logged. With charging a use case: warning 16 without a charge point,
  // warning 85 without its controller (either ends the report), the report of a started,
  // unfinished charging session. Then "Mean Loop Duration: ..." (warning 17 above 1 s)
  // and the discharge check.
  void _health_report();
  // Without a battery id: nothing. Otherwise asks nymea for the power logs of the battery
  // and the root meter over the last 150 s and logs ERROR 17 when both means are below
  // -W_LIMIT_2MIN; warning 54/55 when the battery's/the meter's entries are missing. A
  // failing query logs ERROR 56 and ends only the check.
  void check_battery_grid_discharge();

 private:
  void _connect_cp_forwarders(devices::ChargePoint& cp);
  bool is_registered(const devices::BaseDevice& device) const;

  std::vector<std::pair<signals::NamedSignal*, signals::ReceiverKey>> cp_forwarders_;
  // Controllers whose clean-up has released their device (`_release`).
  std::set<const controllers::BaseController*> released_controllers_;
  // Runs the controller's clean-up, which releases its device, unless this hub released
  // it before; true once it is released. A failing clean-up logs 'While cleanup controller
  // "<controller>", <error>' and gives false (a later call tries again); `Interrupted`
  // passes and leaves it not released.
  bool _release(controllers::BaseController& controller);
  bool _released(const controllers::BaseController& controller) const;
  bool slot_index_outside_ = false;  // warning 22 given for the present episode
  bool energy_logs_off_ = false;     // no root meter: error 23 given, no samples this run

  // Charging-configuration faults reported (one ERROR each per configuration change), and
  // the configuration they were found in.
  std::vector<std::string> charging_faults_reported_;
  std::string charging_faults_config_;
  // The heat pump assignment receiver and the device-change receiver of this hub.
  void _connect_hp_assignment(devices::HeatPump& hp);
  void _disconnect_hp_assignment();
  void _connect_device_change_receiver();
  // Ends the run after a failed refresh or a lost link: 1 s pause, ERROR with the text.
  void _end_run_after(const std::exception& error);
  // ERROR "<text>: Error updating devices. Exiting." with the error's kind: a configured
  // thing is gone from nymea and the run ends.
  void _report_missing_thing(const ThingNotFoundError& error);
};

}  // namespace sorvex
