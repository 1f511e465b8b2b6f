// EMS: asking for a rescheduling on the next pass.

#include <algorithm>

#include "sorvex/ems.h"

namespace sorvex {

void EMS::_trigger_rescheduling() {
  if (!sorvex_state_handler) throw AssertionError("A rescheduling is asked for before the state handler exists");
  sorvex_state_handler->state.set_operating_state(OperatingState::BUSY);
  _should_trigger_rescheduling = true;
  _reschedule_failures = 0;
  _reschedule_retry_delay = std::min(_reschedule_retry_delay, kRescheduleRetryDelay);
}

}  // namespace sorvex
