// The heating rod controller under the grid operator's consumption limit as the real
// LimitTier computes it: the limit reaches the rod through the controller's pass, also
// when the user took the rod out of the optimisation.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorvex/controllers/heating_rod_controller.h"
#include "sorvex/power_flow_manager/limit_tier_fixture.h"

namespace sorvex::power_flow::testing {
namespace {

class HeatingLimitsEndToEnd : public LimitTierHousehold {};

TEST_F(HeatingLimitsEndToEnd, TheRodIsHeldAtTheLimitTheTierGivesIt) {
  set_entry("batteryConfigurations", 0, {{"controllableLocalSystem", false}});
  set_entry("heatingRodConfigurations", 0, {{"optimizationEnabled", false}, {"controllableLocalSystem", true}});
  set(ids().heating_rod, "currentPower", 2500.0);
  set(ids().pv1, "currentPower", 0.0);  // night: nothing offsets the household's draw
  set(ids().pv2, "currentPower", 0.0);
  set_lpc(true, 0.0);
  rebuild();
  make_tier();
  auto& controller = *hub().add_controller<controllers::HeatingRodController>(rod());
  // Passes until the tier has lowered the rod's limit below its draw.
  std::optional<double> limit;
  for (int i = 0; i < 40 && !(limit && *limit < 2500.0); ++i) {
    pass();
    limit = rod().lpc_heating_power_limit;
  }
  ASSERT_TRUE(limit.has_value());
  ASSERT_LT(*limit, 2500.0);
  household().clear_logs();
  controller.update();
  std::vector<std::pair<std::string, Json>> written;
  for (const auto& action : actions()) {
    if (action.thing_id == ids().heating_rod) written.emplace_back(action.state_name, action.value);
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], (std::pair<std::string, Json>{"activateControlConsumer", true}));
  EXPECT_EQ(written[1].first, "powerSetpointConsumer");
  EXPECT_DOUBLE_EQ(written[1].second.get<double>(), *limit);
  EXPECT_TRUE(controller.enabled);  // the user's switch waits for the limit to go

  // The limit ends: the tier clears it and the user's switch takes effect.
  set_lpc(false);
  pass();
  EXPECT_FALSE(rod().lpc_heating_power_limit.has_value());
  controller.update();
  EXPECT_FALSE(controller.enabled);
}

}  // namespace
}  // namespace sorvex::power_flow::testing
