/*
 * Checks that the HemsUseCase values are the configuration strings in the order of
 * all_hems_use_cases, that value and from_value convert both ways, and that is_active looks for
 * the exact value in a list.
 */
#include "sorvex/hems_use_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvex {
namespace {

TEST(HemsUseCase, ValuesAreTheConfigurationStrings) {
  const std::vector<std::string> want = {
      "HemsUseCaseBlackoutProtection",
      "HemsUseCaseHeating",
      "HemsUseCaseCharging",
      "HemsUseCasePv",
      "HemsUseCaseBattery",
      "HemsUseCaseHeatingRod",
      "HemsUseCaseSwitch",
      "HemsUseCaseDynamicEPricing",
      "HemsUseCaseWashingMachine",
      "HemsUseCaseAvoidZeroCompensation",
  };
  // The sizes must match first, so the index loop cannot read past either list.
  ASSERT_EQ(all_hems_use_cases.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(value(all_hems_use_cases[i]), want[i]);
    EXPECT_EQ(from_value(want[i]), all_hems_use_cases[i]);
  }
  // from_value accepts only the full value; a member name alone gives no use case.
  EXPECT_EQ(from_value("Pv"), std::nullopt);
}

// Matching is exact and case-sensitive. Unknown strings are ignored, and an empty list activates
// nothing.
TEST(HemsUseCase, ActiveWhenItsValueIsInTheList) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    bool pv_active;
  };
  const std::vector<Case> cases = {
      {"its value", {"HemsUseCaseHeating", "HemsUseCasePv"}, true},
      {"the member name only", {"Pv"}, false},
      {"other letter case", {"hemsusecasepv"}, false},
      {"unknown strings change nothing", {"HemsUseCaseSomethingNew", "HemsUseCasePv"}, true},
      {"empty list", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_active(HemsUseCase::Pv, c.list), c.pv_active);
  }
  for (HemsUseCase use_case : all_hems_use_cases) EXPECT_FALSE(is_active(use_case, {}));
}

}  // namespace
}  // namespace sorvex
