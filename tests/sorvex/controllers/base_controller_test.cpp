/*
 * Tests for the shared behaviour of controllers, run on the EmsHousehold fixture, which supplies
 * ems(), ids(), a settable clock and update_devices. FakePowerController exposes its current, max
 * and min power as fields, so the power ramp of accumulate_power_delta can be driven case by case.
 * DerivedFakeController and UnrelatedController check logger names, equality across a class
 * family, and base members that throw until overridden. Building a controller links it from its
 * device and dropping it clears the link. The minimum-on-time checks move the monotonic and wall
 * clocks separately.
 */
#include "sorvex/controllers/base_controller.h"

#include <gtest/gtest.h>

#include "sorvex/controllers/pv_controller.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::LogCapture;

// A controller whose power figures a test sets.
class FakePowerController : public ControllerOf<devices::BaseDevice> {
  // The macro gives the class a controller_class_name, used as the default name. The logger names
  // checked below end in that class name.
  SORVEX_CONTROLLER_CLASS(FakePowerController)

 public:
  // The name is a parameter so DerivedFakeController can pass its own. The default argument would
  // otherwise log it under FakePowerController.
  FakePowerController(devices::BaseDevice& device, EMS& ems, std::string_view name = controller_class_name)
      : ControllerOf(device, ems, name) {}
  double current_power() const override { return current; }
  double max_power() const override { return max; }
  double min_power() const override { return min; }

  // Each test sets these directly. The defaults give a range of 0 to 5000 W.
  double current = 0;
  double max = 5000;
  double min = 0;
};

class DerivedFakeController : public FakePowerController {
  SORVEX_CONTROLLER_CLASS(DerivedFakeController)

 public:
  DerivedFakeController(devices::BaseDevice& device, EMS& ems) : FakePowerController(device, ems, controller_class_name) {}
};

// Overrides no power members, so calls to them reach the base, which throws NotImplementedError.
class UnrelatedController : public ControllerOf<devices::BaseDevice> {
  SORVEX_CONTROLLER_CLASS(UnrelatedController)

 public:
  UnrelatedController(devices::BaseDevice& device, EMS& ems) : ControllerOf(device, ems, controller_class_name) {}
};

class BaseControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  devices::BaseDevice& battery() { return *ems().get_battery(); }
  devices::BaseDevice& pv1() { return *ems().device_manager().get_device_by_id(ids().pv1); }
};

TEST_F(BaseControllerTest, StartsEnabledWithTheContractsValuesAndLinksItsDevice) {
  FakePowerController controller(battery(), ems());
  // Construction stores the controller in the device's controller link.
  EXPECT_EQ(battery().controller, &controller);
  EXPECT_EQ(&controller.device, &battery());
  EXPECT_EQ(&controller.ems, &ems());
  EXPECT_FALSE(controller.schedule.has_value());
  EXPECT_TRUE(controller.enabled);
  EXPECT_FALSE(controller.was_disabled);
  EXPECT_FALSE(controller.was_enabled);
  EXPECT_EQ(controller.power_device_surplus, 0);
  EXPECT_EQ(controller.gap_threshold, 1000);
  EXPECT_FALSE(controller.last_switch_time.has_value());
  EXPECT_EQ(controller.duration_min_after_turn_on, 0);
  EXPECT_FALSE(controller._can_be_switched_down);
  EXPECT_EQ(controller.log.name(), "sorvex.controllers.base_controller.FakePowerController");
  EXPECT_EQ(controller.get_logger().name(), "sorvex.controllers.base_controller.FakePowerController");
  // now() reads the fixture's clock.
  EXPECT_EQ(controller.now(), clock.time());
  EXPECT_FALSE(controller.is_optimization_enabled().has_value());
  EXPECT_FALSE(controller.lpc_power_limit().has_value());
  EXPECT_TRUE(controller.request_switch_off());
}

TEST_F(BaseControllerTest, ADerivedClassLogsUnderItsOwnName) {
  DerivedFakeController controller(battery(), ems());
  EXPECT_EQ(controller.log.name(), "sorvex.controllers.base_controller.DerivedFakeController");
}

TEST_F(BaseControllerTest, DroppingTheControllerClearsTheDevicesLink) {
  { FakePowerController controller(battery(), ems()); }
  EXPECT_EQ(battery().controller, nullptr);
}

TEST_F(BaseControllerTest, EnableAndDisableRaiseTheirEdgeFlagsAndLog) {
  LogCapture logs;
  FakePowerController controller(battery(), ems());
  controller.disable();
  EXPECT_FALSE(controller.enabled);
  EXPECT_TRUE(controller.was_disabled);
  controller.enable();
  EXPECT_TRUE(controller.enabled);
  EXPECT_TRUE(controller.was_enabled);
  // Enabling raises was_enabled but leaves was_disabled set.
  EXPECT_TRUE(controller.was_disabled);  // never lowered by the base
  EXPECT_TRUE(logs.contains("FakePowerController DEBUG - Disabling FakePowerController"));
  EXPECT_TRUE(logs.contains("FakePowerController DEBUG - Enabling FakePowerController"));
}

TEST_F(BaseControllerTest, UpdateAndSetScheduleOfTheBase) {
  FakePowerController controller(battery(), ems());
  controller.update();
  // The first update clears first_update.
  EXPECT_FALSE(controller.first_update);
  Schedule schedule(DateTime::make(2025, 1, 15, 10), DateTime::make(2025, 1, 16, 10));
  schedule.add_default_schedule("sg_ready", 2);
  controller.set_schedule(schedule);
  ASSERT_TRUE(controller.schedule.has_value());
  EXPECT_TRUE(controller.schedule->has_series("sg_ready"));
}

TEST_F(BaseControllerTest, MembersADerivedClassMustSupplyAreNotImplemented) {
  UnrelatedController controller(battery(), ems());
  EXPECT_THROW(controller.max_power(), NotImplementedError);
  EXPECT_THROW(controller.min_power(), NotImplementedError);
  EXPECT_THROW(controller.current_power(), NotImplementedError);
  EXPECT_THROW(controller.is_pv_optimization_enabled(), NotImplementedError);
  EXPECT_THROW(controller.handle_shiftable_power_request(100, 100), NotImplementedError);
  try {
    controller.set_device_pv_surplus_fault_state();
    FAIL() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "This controller does not implement a pv surplus fault state.");
  }
  // accumulate_power_delta needs current_power: the error passes, the target stays.
  EXPECT_THROW(controller.accumulate_power_delta(100, 0), NotImplementedError);
  EXPECT_EQ(controller.power_device_surplus, 0);
}

// target is the starting power_device_surplus and measured is current_power. delta is the
// requested step and steal is the power that may be taken. The return value is what is handed
// back: negative means extra power was taken.
struct DeltaCase {
  const char* name;
  double target, measured, min, max, delta, steal;
  double expected_target, expected_return;
};

TEST_F(BaseControllerTest, AccumulatePowerDeltaRampsWithinTheLimits) {
  // For "small step", 10 W plus up to 1000 W of steal is capped at 200, so the target goes 1000 to
  // 1210 and -200 is returned. For "step capped by headroom", 4800+500 stops at 5000 and 300 is
  // returned. For "crossed bounds", max 2000 wins over min 3000: 1000 W is added for a 10 W step,
  // returning -990.
  const DeltaCase cases[] = {
      {"zero step takes what can be stolen", 1000, 1000, 0, 5000, 0, 150, 1150, -150},
      {"zero step, nothing to steal", 1000, 1000, 0, 5000, 0, -50, 1000, 0},
      {"small step adds at most 200 W", 1000, 1000, 0, 5000, 10, 1000, 1210, -200},
      {"step of exactly 20 W adds nothing", 1000, 1000, 0, 5000, 20, 1000, 1020, 0},
      {"upward ramp guard pulls the target down", 2500, 1000, 0, 5000, 400, 0, 2000, 400},
      {"upward guard needs a strictly larger gap", 2000, 1000, 0, 5000, 400, 0, 2400, 0},
      {"headroom exhausted", 5200, 5100, 0, 5000, 100, 0, 5000, 100},
      {"headroom exactly zero", 5000, 5000, 0, 5000, 100, 0, 5000, 100},
      {"step capped by headroom", 4800, 4800, 0, 5000, 500, 0, 5000, 300},
      {"downward ramp guard", 0, 1500, 0, 5000, -200, 0, 0, -200},
      {"downward step limited by min_power", 500, 500, 0, 5000, -800, 0, 0, -300},
      {"downward step within range", 3000, 3000, -5000, 5000, -800, 0, 2200, 0},
      {"crossed bounds: max_power wins", 1000, 1000, 3000, 2000, 10, 0, 2000, -990},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller per case keeps one case's target from carrying into the next.
    FakePowerController controller(battery(), ems());
    controller.power_device_surplus = c.target;
    controller.current = c.measured;
    controller.min = c.min;
    controller.max = c.max;
    EXPECT_DOUBLE_EQ(controller.accumulate_power_delta(c.delta, c.steal), c.expected_return);
    EXPECT_DOUBLE_EQ(controller.power_device_surplus, c.expected_target);
  }
}

TEST_F(BaseControllerTest, ADisabledControllerHandsTheWholeStepBack) {
  FakePowerController controller(battery(), ems());
  controller.power_device_surplus = 700;
  controller.disable();
  // A disabled controller returns the whole step, ignores steal and leaves the target at 700.
  EXPECT_EQ(controller.accumulate_power_delta(300, 500), 300);
  EXPECT_EQ(controller.power_device_surplus, 700);
}

TEST_F(BaseControllerTest, NeverSwitchedMeansTheMinimumOnTimeIsOver) {
  LogCapture logs;
  FakePowerController controller(battery(), ems());
  // With no last_switch_time the minimum on time counts as over. The second call confirms it logs
  // only once.
  EXPECT_TRUE(controller.device_can_be_switched_down());
  EXPECT_TRUE(controller.device_can_be_switched_down());
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("INFO - Device can be switched down (minimum on duration passed)"));
}

TEST_F(BaseControllerTest, MinimumOnTimeLogsAtEveryTenSecondMark) {
  struct Case {
    double left;
    bool logged;
    const char* text;
  };
  const Case cases[] = {
      {25.7, false, ""},
      {20.3, true, "Switchoff blocked by minimum on duration. Time left: 20.3 seconds"},
      {0.4, true, "Switchoff blocked by minimum on duration. Time left: 0.4 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    LogCapture logs;
    FakePowerController controller(battery(), ems());
    controller.duration_min_after_turn_on = 300;
    // Places the last switch so that exactly c.left seconds of the 300 s minimum remain on the
    // monotonic clock.
    controller.last_switch_time = clock.monotonic() - 300 + c.left;
    EXPECT_FALSE(controller.device_can_be_switched_down());
    EXPECT_FALSE(controller._can_be_switched_down);
    // 25.7 s left logs nothing, while 20.3 s and 0.4 s log the time left with one decimal.
    EXPECT_EQ(logs.contains("Switchoff blocked"), c.logged);
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.text));
    }
  }
}

TEST_F(BaseControllerTest, MinimumOnTimeFollowsTheMonotonicClockNotTheWallClock) {
  LogCapture logs;
  FakePowerController controller(battery(), ems());
  controller.duration_min_after_turn_on = 60;
  controller.last_switch_time = clock.monotonic();  // switched on now
  // Wall-clock jumps either way change neither the block nor its length. Only clock.advance moves
  // the monotonic time used here.
  clock.step_wall(3600);  // the wall clock jumps an hour ahead -> still blocked
  EXPECT_FALSE(controller.device_can_be_switched_down());
  clock.step_wall(-7200);  // and back behind -> still blocked, no longer than the minimum
  clock.advance(60);       // the minimum on time passes -> allowed, said once
  EXPECT_TRUE(controller.device_can_be_switched_down());
  EXPECT_TRUE(controller.device_can_be_switched_down());
  controller.last_switch_time = clock.monotonic();  // switched on again -> blocked, then said again
  EXPECT_FALSE(controller.device_can_be_switched_down());
  clock.advance(61);
  EXPECT_TRUE(controller.device_can_be_switched_down());
  auto lines = logs.lines();
  // "Device can be switched down" is logged once per change from blocked to allowed. There are two
  // such changes, so there are two lines despite three allowed calls.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Device can be switched down") != std::string::npos; }),
            2);
}

TEST_F(BaseControllerTest, EqualityFollowsTheClassFamilyAndTheThingId) {
  FakePowerController base(battery(), ems());
  DerivedFakeController derived(battery(), ems());
  UnrelatedController unrelated(battery(), ems());
  FakePowerController other_device(pv1(), ems());
  // Controllers of the same device are equal in both directions when one class derives from the
  // other, but not across unrelated classes or different devices.
  EXPECT_TRUE(base == derived);
  EXPECT_TRUE(derived == base);
  EXPECT_FALSE(base == unrelated);
  EXPECT_FALSE(unrelated == base);
  EXPECT_FALSE(base == other_device);
  EXPECT_TRUE(base == base);
  EXPECT_EQ(base.hash(), std::hash<std::string>{}(battery().nymea_thing_id));
  // The hash comes only from the device's nymea_thing_id. So the unequal UnrelatedController on
  // the same device hashes the same as base.
  EXPECT_EQ(std::hash<BaseController>{}(unrelated), base.hash());
}

TEST_F(BaseControllerTest, AvailablePowerIsTheDevicesCurrentPowerOnceLoaded) {
  FakePowerController controller(battery(), ems());
  try {
    // Before the devices are loaded, the call throws an AssertionError naming the device's thing
    // id and class. After update_devices it returns the fixture battery's 800 W.
    controller.available_power_for_system();
    FAIL() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_NE(std::string(e.what()).find(ids().battery), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Battery"), std::string::npos) << e.what();
  }
  update_devices();
  EXPECT_DOUBLE_EQ(controller.available_power_for_system(), 800.0);
}

TEST_F(BaseControllerTest, TheTypedLayerRefusesAnotherDeviceClassAndKeepsItsLink) {
  FakePowerController earlier(battery(), ems());
  try {
    // A PVController on a non-PV device throws TypeError, and the earlier controller stays linked
    // from the device.
    PVController controller(battery(), ems());
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class PV.");
  }
  EXPECT_EQ(battery().controller, &earlier);
}

}  // namespace
}  // namespace sorvex::controllers
