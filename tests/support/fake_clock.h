#pragma once
// A clock and a sleeper for tests: sleeping advances the clock, nothing waits.

#include <vector>

#include "sorvex/clock.h"

namespace sorvex::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(double wall = 1'800'000'000.0, double mono = 1000.0) : wall_(wall), mono_(mono) {}
  double time() const override { return wall_; }
  double monotonic() const override { return mono_; }
  // Moves both readings forward.
  void advance(double seconds) {
    wall_ += seconds;
    mono_ += seconds;
  }
  // Steps the wall clock only (an NTP correction, a manual change).
  void step_wall(double seconds) { wall_ += seconds; }
  void set_time(double wall) { wall_ = wall; }

 private:
  double wall_;
  double mono_;
};

class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    clock_.advance(seconds);
  }
  std::vector<double> sleeps;

 private:
  FakeClock& clock_;
};

}  // namespace sorvex::testing
