/*
 * Supplies the process's real time sources: the wall clock and the steady clock as double seconds
 * read from std::chrono, and a sleeper that blocks the calling thread. Each is one function-local
 * static shared by every caller.
 */
#include "sorvex/clock.h"

#include <chrono>
#include <thread>

namespace sorvex {
namespace {

class SystemClock final : public Clock {
 public:
  double time() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    // A zero or negative span returns at once without sleeping.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Sleeper& system_sleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace sorvex
