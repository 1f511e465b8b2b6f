// EMS rescheduling: the triggers, the rescheduling with its retry, the optimizer run and
// the schedules handed to the controllers.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/controllers/heat_pump_controller.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/ems.h"
#include "sorvex/ems/error_trace.h"
#include "sorvex/optimizer.h"
#include "sorvex/schedule.h"

namespace sorvex {

namespace {

constexpr double kTimestampTriggerStep = 90000;     // s: 25 h
constexpr double kAutomaticTriggerAge = 82800 + 2700;  // s: 23 h 45 min
// The retry gate after consecutive failures: 10 s, 20 s, 40 s, ... at most 15 min.
constexpr double kLongestRetryDelay = 900;

}  // namespace

bool EMS::_is_time_to_reschedule() {
  // After a failure every trigger waits, so that a persistent fault is retried after the
  // gate and not on every pass; an on-demand request stays pending meanwhile.
  if (_reschedule_failed_at && clock_.monotonic() - *_reschedule_failed_at < _reschedule_retry_delay) return false;

  const double t = now();
  if (slots.empty() || t < current_period_start.timestamp() || t >= current_period_end.timestamp()) {
    log_.info("The current time {} lies outside the planned period ({} until {}). Rescheduling now.", ts2string(t),
              current_period_start.isoformat(' '), current_period_end.isoformat(' '));
    return true;
  }
  if (t > next_schedule_update_ts) {
    log_.debug("Timestamp based rescheduling trigger detected.");
    next_schedule_update_ts += kTimestampTriggerStep;
    return true;
  }
  if (t > next_regular_schedule_update_time && regular_rescheduling_enabled) {
    log_.debug("Regular time update trigger.");
    next_regular_schedule_update_time =
        helpers::next_timestamp(DateTime::from_timestamp(t), reschedule_at.hour, {.minute = reschedule_at.minute});
    log_.info("Next regular rescheduling at {}", ts2string(next_regular_schedule_update_time));
    return true;
  }
  if (t > last_schedule_update + kAutomaticTriggerAge && !regular_rescheduling_enabled) {
    log_.info("Automatic rescheduling after 23h 45m...");
    return true;
  }
  if (_should_trigger_rescheduling) {
    log_.debug("Manual rescheduling trigger detected.");
    _should_trigger_rescheduling = false;
    return true;
  }
  return false;
}

void EMS::_reschedule() {
  log_.info("Rescheduling");
  // Not guarded: an error of the charging evaluation reaches the main loop.
  if (use_case_charging()) _eval_charging_config();
  try {
    if (!sorvex_state_handler) throw AssertionError("No state handler: the first pass has not built it.");
    sorvex_state_handler->state.set_operating_state(OperatingState::BUSY);
    start_time = helpers::round_time(clock_, slot_length, "down");
    auto new_slots = _gen_slots(start_time);
    // From here on the new period holds, even if a later step fails.
    _set_new_period(start_time);
    _set_slots(std::move(new_slots));
    if (_needs_cloud_optimizer()) {
      log_.debug("Using cloud optimizer for scheduling.");
      _run_optimizer();
    }
    _update_schedules();
    last_schedule_update = now();
    _reschedule_failures = 0;
    _reschedule_retry_delay = kRescheduleRetryDelay;
    _reschedule_failed_at.reset();
  } catch (const std::exception& e) {
    // An error without a text is named by its kind, so that the line is never empty.
    const std::string text = e.what();
    log_.error("{}", ems_detail::with_trace(
                         (text.empty() ? controllers::detail::unqualified_type_name(typeid(e)) : text) + ":", e));
    // Each further failure in a row doubles the wait, so that a service that stays away
    // costs the loop a small share of its time.
    _reschedule_retry_delay = kRescheduleRetryDelay;
    for (int i = 0; i < _reschedule_failures && _reschedule_retry_delay < kLongestRetryDelay; ++i) {
      _reschedule_retry_delay = std::min(2 * _reschedule_retry_delay, kLongestRetryDelay);
    }
    ++_reschedule_failures;
    log_.warning(Code{15}, "Updating schedules failed. Retrying in {}s...", static_cast<int>(_reschedule_retry_delay));
    next_schedule_update_ts = now() + _reschedule_retry_delay;
    _reschedule_failed_at = clock_.monotonic();
  }
}

bool EMS::_needs_cloud_optimizer() const {
  const auto* cp_controller = get_cp_controller();
  if (cp_controller == nullptr) {
    log_.debug("No CP controller found. Will not use cloud optimizer.");
    return false;
  }
  if (use_case_charging() && cp_controller->get_opti_mode() == controllers::EvChargingMode::PV_OPTIMIZED) return true;
  if (use_case_avoid_zero_compensation() && veltrano_config().battery_config().avoidZeroFeedInEnabled.value_or(false)) {
    return true;
  }
  return false;
}

void EMS::_run_optimizer() {
  log_.info("Attempting to fetch 24h schedule starting at {}...", start_time.isoformat(' '));
  auto& client = plenar();
  client.veltrano_config = &veltrano_config();
  client.set_forecast_start(start_time);
  std::optional<configurations::HeatingConfiguration> heating_conf;
  const auto heat_pumps = get_hps();
  if (!heat_pumps.empty()) {
    if (const auto* found = veltrano_config().heating_configs().find(heat_pumps.front()->nymea_thing_id)) {
      heating_conf = *found;
    }
  }
  client.set_heating_conf(heating_conf);
  client.set_charging_conf(veltrano_config().charging_config());
  client.set_photovoltaic_confs(veltrano_config().pv_configs());
  client.update_all();
}

void EMS::_update_schedules() {
  log_.info("Updating schedules...");
  for (auto& controller : controllers) {
    if (auto* hp = dynamic_cast<controllers::HPController*>(controller.get())) {
      hp->set_schedule(Schedule(current_period_start, current_period_end));
      // The controller's own schedule gets the series, after the hand-over.
      if (hp->schedule) hp->schedule->add_default_schedule("sg_ready", 2);
      log_.info("Generated heatpump schedule.");
    } else if (auto* cp = dynamic_cast<controllers::CPController*>(controller.get())) {
      const auto config = veltrano_config().charging_config();
      auto context = std::make_shared<Context>();
      context->uuid = veltrano_config().value_or_default(config, &configurations::ChargingConfiguration::uniqueIdentifier);
      context->req_energy = veltrano_config().charging_energy_needed;
      context->target_time = veltrano_config().value_or_default(config, &configurations::ChargingConfiguration::endTime);
      Schedule schedule(current_period_start, current_period_end, std::move(context));
      if (_needs_cloud_optimizer()) {
        schedule.add_schedule("max_curr", plenar().gen_cp_schedule(), 6);
      } else {
        schedule.add_default_schedule("max_curr", 32);
        log_.info("Using default chargepoint schedule.");
      }
      cp->set_schedule(std::move(schedule));
      log_.info("Generated chargepoint schedule.");
    }
  }
  log_.info("Applied new schedule covering {} until {} ", current_period_start.isoformat(' '),
            current_period_end.isoformat(' '));
}

}  // namespace sorvex
