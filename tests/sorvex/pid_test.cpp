#include "sorvex/pid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sorvex/errors.h"

namespace sorvex {
namespace {

TEST(PID, OutputIsGainTimesSetpointMinusMeasured) {
  struct Case {
    double setpoint, measured, want;
  };
  for (const Case c : {Case{0, 400, -20}, Case{0, -400, 20}, Case{100, 100, 0}, Case{100, -300, 20}}) {
    SCOPED_TRACE(::testing::Message() << c.setpoint << " " << c.measured);
    PID pid(0.05, 0.0, 0.0, c.setpoint, {-1000.0, 1000.0});
    EXPECT_DOUBLE_EQ(*pid(c.measured), c.want);
  }
}

TEST(PID, OutputIsClampedToTheLimits) {
  PID pid(0.05, 0.0, 0.0, 0.0, {-1000.0, 1000.0});
  EXPECT_DOUBLE_EQ(*pid(-50000.0), 1000.0);
  EXPECT_DOUBLE_EQ(*pid(50000.0), -1000.0);
  pid.set_output_limits({-10.0, std::nullopt});
  EXPECT_DOUBLE_EQ(*pid(50000.0), -10.0);
  EXPECT_DOUBLE_EQ(*pid(-50000.0), 2500.0);
}

TEST(PID, IntegralAddsOneHalfSecondPerCallAndIsHeldWithinTheLimits) {
  PID pid(0.0, 1.0, 0.0, 0.0, {-100.0, 100.0});
  EXPECT_DOUBLE_EQ(*pid(-10.0), 5.0);  // 10 W error over 0.5 s
  EXPECT_DOUBLE_EQ(*pid(-10.0), 10.0);
  for (int i = 0; i < 100; ++i) pid(-10.0);
  EXPECT_DOUBLE_EQ(pid.integral(), 100.0);
  // Held at the limit, so the output turns at once when the error changes sign.
  EXPECT_DOUBLE_EQ(*pid(10.0), 95.0);
  pid.set_output_limits({-20.0, 20.0});
  EXPECT_DOUBLE_EQ(pid.integral(), 20.0);
}

TEST(PID, DerivativeActsOnTheMeasurementAndIsZeroAfterReset) {
  PID pid(0.0, 0.0, 1.0, 0.0, {-1000.0, 1000.0});
  EXPECT_DOUBLE_EQ(*pid(100.0), 0.0);  // first call: no derivative
  EXPECT_DOUBLE_EQ(*pid(110.0), -20.0);  // rose 10 W in 0.5 s
  pid.setpoint = 500.0;                 // a set-point step gives no kick
  EXPECT_DOUBLE_EQ(*pid(110.0), 0.0);
  pid.reset();
  EXPECT_DOUBLE_EQ(*pid(300.0), 0.0);
  EXPECT_DOUBLE_EQ(pid.integral(), 0.0);
}

TEST(PID, NoValueForAnInputOrResultThatIsNotFinite) {
  PID pid(1.0, 1.0, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(*pid(2.0), -3.0);
  EXPECT_FALSE(pid(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(pid(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(pid(-std::numeric_limits<double>::max()).has_value());  // overflows
  // Nothing of the failed calls was remembered.
  EXPECT_DOUBLE_EQ(pid.integral(), -1.0);
  EXPECT_DOUBLE_EQ(*pid(2.0), -4.0);  // P -2, I -2, D 0
}

TEST(PID, RefusesLimitsInTheWrongOrder) {
  EXPECT_THROW(PID(1, 0, 0, 0, {10.0, -10.0}), ValueError);
  PID pid;
  EXPECT_THROW(pid.set_output_limits({1.0, 0.0}), ValueError);
}

}  // namespace
}  // namespace sorvex
