/*
 * Implements the fixed-step PID. Each call forms the proportional term, the integral and the
 * derivative on the measurement, and clamps both the integral and their sum into the output
 * limits. It stores the new terms and input only when the result is finite, so a bad sample leaves
 * the controller as it was.
 */
#include "sorvex/pid.h"

#include <algorithm>
#include <cmath>

#include "sorvex/errors.h"

namespace sorvex {

namespace {
// Equal limits pass, and the check needs both sides, so a one-sided limit is never rejected.
void check_limits(const PID::Limits& limits) {
  if (limits.first && limits.second && *limits.first > *limits.second) {
    throw ValueError("lower limit must be less than upper limit");
  }
}
}  // namespace

PID::PID(double Kp, double Ki, double Kd, double setpoint, Limits output_limits, double sample_time)
    : Kp(Kp), Ki(Ki), Kd(Kd), setpoint(setpoint), limits_(std::move(output_limits)), sample_time_(sample_time) {
  check_limits(limits_);
}

void PID::set_output_limits(Limits limits) {
  check_limits(limits);
  limits_ = std::move(limits);
  integral_ = clamp(integral_);
}

void PID::reset() {
  proportional_ = 0.0;
  integral_ = 0.0;
  derivative_ = 0.0;
  last_input_.reset();
}

double PID::clamp(double value) const {
  if (limits_.second) value = std::min(value, *limits_.second);
  if (limits_.first) value = std::max(value, *limits_.first);
  return value;
}

std::optional<double> PID::operator()(double measured) {
  if (!std::isfinite(measured)) return std::nullopt;
  const double error = setpoint - measured;
  const double proportional = Kp * error;
  // With Ki 0.1, an error of 10 and 0.5 s per call, the integral grows by 0.5 before clamping.
  const double integral = clamp(integral_ + Ki * error * sample_time_);
  const double derivative = last_input_ ? -Kd * (measured - *last_input_) / sample_time_ : 0.0;
  const double output = clamp(proportional + integral + derivative);
  if (!std::isfinite(output)) return std::nullopt;
  proportional_ = proportional;
  integral_ = integral;
  derivative_ = derivative;
  last_input_ = measured;
  return output;
}

}  // namespace sorvex
