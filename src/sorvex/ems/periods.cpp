// EMS periods, slots and energy logs.

#include <algorithm>
#include <cmath>

#include "sorvex/ems.h"

namespace sorvex {

namespace {

// Length of a slot for the index arithmetic, s; fixed, not taken from slot_length.
constexpr double kSlotSeconds = 900;
// One day, so _set_new_period ends a period 24 hours after its start.
constexpr double kPeriodSeconds = 86400;

std::string slots_text(const std::vector<DateTime>& slots) {
  std::string out = "[";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) out += ", ";
    out += slots[i].isoformat(' ');
  }
  return out + "]";
}

}  // namespace

// Builds duration*(60/len_intervals) timestamps, spaced len_intervals minutes apart from start.
// The division is integer division: 24 and 15 give 96 stamps 900 s apart, while 24 and 7 give 192
// stamps 420 s apart, covering less than 24 hours. A count of zero or less gives an empty list.
std::vector<DateTime> gen_timestamps(const DateTime& start, int duration, int len_intervals) {
  // A zero interval would divide by zero in the count, so ZeroDivisionError is raised instead.
  if (len_intervals == 0) throw ZeroDivisionError("integer division or modulo by zero");
  const long long count = static_cast<long long>(duration) * (60 / len_intervals);
  std::vector<DateTime> out;
  if (count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  const double step = static_cast<double>(len_intervals) * 60.0;
  for (long long i = 0; i < count; ++i) out.push_back(start.add_seconds(static_cast<double>(i) * step));
  return out;
}

std::string EnergyLogEntry::to_string() const { return "{'pv_excess': " + pv_excess.to_string() + "}"; }

std::string EMS::ts2string(double ts) { return DateTime::from_timestamp(ts).isoformat(' '); }

void EMS::_set_new_period(const DateTime& start) {
  current_period_start = start;
  current_period_end = start.add_seconds(kPeriodSeconds);
}

std::vector<DateTime> EMS::_gen_slots(const DateTime& start_time) const {
  // Slots span 24 hours. slot_length is in seconds, so 900 gives 15-minute steps and 96 slots.
  return gen_timestamps(start_time, 24, slot_length / 60);
}

void EMS::_set_slots(std::vector<DateTime> new_slots) {
  log_.debug("Setting new slots: {}", slots_text(new_slots));
  slots = std::move(new_slots);
  // New slots clear the out-of-period flag, so a later overrun warns again.
  slot_index_outside_ = false;
  if (use_case_pv()) {
    // insert_or_assign also resets an existing entry for a reused start to an empty log.
    for (const auto& start : slots) energy_logs.insert_or_assign(start, EnergyLogEntry{});
  }
  _current_slot = _get_current_slot();
}

int EMS::_get_current_slot_idx() {
  // The index uses fixed 900 s slots and truncates toward zero. For example, 3700 s after the
  // start gives slot 4, -100 s gives 0 with no warning, and -1000 s gives -1.
  const double elapsed = now() - current_period_start.timestamp();
  const long long index = static_cast<long long>(std::trunc(elapsed / kSlotSeconds));
  // With no slots the index is 0 and no warning is logged.
  if (slots.empty()) return 0;
  const long long last = static_cast<long long>(slots.size()) - 1;
  if (index >= 0 && index <= last) {
    slot_index_outside_ = false;
    return static_cast<int>(index);
  }
  // An index before the start clamps to slot 0 and one past the end clamps to the last slot. The
  // warning fires once per stretch outside; an in-range index or new slots clear the flag.
  const long long clamped = std::clamp(index, 0LL, last);
  if (!slot_index_outside_) {
    log_.warning(Code{22}, "Current time is outside the period: slot index {} is not among the {} slots; using slot {}.",
                 index, slots.size(), clamped);
    slot_index_outside_ = true;
  }
  return static_cast<int>(clamped);
}

std::optional<DateTime> EMS::_get_current_slot() {
  if (slots.empty()) return std::nullopt;
  return slots[static_cast<std::size_t>(_get_current_slot_idx())];
}

std::optional<DateTime> EMS::_get_previous_slot() {
  if (slots.empty()) return std::nullopt;
  const int idx = _get_current_slot_idx() - 1;
  // The first slot has no previous slot.
  if (idx < 0) return std::nullopt;
  return slots[static_cast<std::size_t>(idx)];
}

std::optional<DateTime> EMS::_get_next_slot() {
  const int idx = _get_current_slot_idx() + 1;
  if (idx >= static_cast<int>(slots.size())) {
    log_.warning(Code{22}, "End of period reached");
    return std::nullopt;
  }
  return slots[static_cast<std::size_t>(idx)];
}

void EMS::_check_slot_changed() {
  const auto current = _get_current_slot();
  // The comparison is between optionals, so a change from no slot to a slot also sends
  // slot_changed.
  if (_current_slot != current) {
    log_.debug("Sending signal slot_changed");
    signals::slot_changed.send();
    _current_slot = _get_current_slot();
  }
}

void EMS::_write_energy_logs() {
  const auto current = _get_current_slot();
  // Once set, energy_logs_off_ stays set for the run, so a missing NTP is reported once rather
  // than every pass.
  if (energy_logs.empty() || !current || energy_logs_off_) return;
  if (get_ntp() == nullptr) {
    log_.error(Code{23}, "No NTP defined: PV excess is not logged per slot for this run.");
    energy_logs_off_ = true;
    return;
  }
  auto it = energy_logs.find(*current);
  if (it == energy_logs.end()) return;
  // Adds this pass's solar excess to the current slot's pv_excess.
  it->second.pv_excess.add(get_solar_excess());
}

}  // namespace sorvex
