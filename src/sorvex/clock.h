#pragma once
// The seams to time: every read of the clock goes through a Clock and every wait
// through a Sleeper, both injected, so tests can move time forward without waiting.
//
// Calendar rules (periods, slots, daily caps) use the wall clock (`time`, `local_now`);
// elapsed-time rules (dead times, heartbeat interval, time-outs) use `monotonic`, so a
// clock step or a daylight-saving change cannot stretch or freeze them.

#include "sorvex/datetime.h"

namespace sorvex {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock POSIX seconds.
  virtual double time() const = 0;
  // Seconds on a clock that never jumps; only differences mean anything.
  virtual double monotonic() const = 0;
  // The current local date-time of the host, without an offset.
  DateTime local_now() const { return DateTime::from_timestamp(time()); }
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for `seconds` (a fake advances its clock instead).
  virtual void sleep(double seconds) = 0;
};

// The real clock and sleeper of the process.
Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace sorvex
