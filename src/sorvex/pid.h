#pragma once
// A PID controller for fixed-rate control loops: one call per pass of the loop.
//
// The loop runs at a nominal period of `sample_time` seconds (0.5 s: one EMS pass), and
// every call counts as exactly one such period, whatever time really passed. The error
// is `setpoint` − measured; the derivative acts on the measurement (no kick when the
// set point moves) and is 0 on the first call after construction or `reset`; the
// integral is held within the output limits (anti-windup), and so is the output.
//
//   PID pid(0.05, 0.0, 0.0, 0.0, {-1000.0, 1000.0});
//   std::optional<double> delta = pid(grid_power_w);   // W to hand out in this pass
//
// Gains, set point and limits may be changed between calls; a change of the limits
// clamps the integral at once. Not thread-safe (one loop owns it).

#include <optional>
#include <utility>

namespace sorvex {

class PID {
 public:
  // Output limits (lower, upper); no value: unbounded on that side.
  using Limits = std::pair<std::optional<double>, std::optional<double>>;

  // ValueError "lower limit must be less than upper limit" when lower > upper.
  explicit PID(double Kp = 1.0, double Ki = 0.0, double Kd = 0.0, double setpoint = 0.0, Limits output_limits = {},
               double sample_time = 0.5);

  double Kp;
  double Ki;
  double Kd;
  // The value the measurement is driven toward, in the measurement's unit.
  double setpoint;

  const Limits& output_limits() const { return limits_; }
  // Same check as the constructor; the integral is clamped into the new limits.
  void set_output_limits(Limits limits);
  // Seconds per call.
  double sample_time() const { return sample_time_; }

  // Forgets the integral and the previous measurement.
  void reset();

  // One pass: the output for `measured`, or no value (and nothing remembered from this
  // call) when `measured` or the result is not a finite number.
  std::optional<double> operator()(double measured);

  // The terms of the last call that gave a value.
  double proportional() const { return proportional_; }
  double integral() const { return integral_; }
  double derivative() const { return derivative_; }

 private:
  double clamp(double value) const;

  Limits limits_;
  double sample_time_;
  double proportional_ = 0.0;
  double integral_ = 0.0;
  double derivative_ = 0.0;
  std::optional<double> last_input_;
};

}  // namespace sorvex
