#pragma once
// The energy-management functions that can be switched on in nymea's energy plugin.
// Each member's value is the string the configuration's use-case list holds.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

enum class HemsUseCase {
  BlackoutProtection,
  Heating,
  Charging,
  Pv,
  Battery,
  HeatingRod,
  Switch,
  DynamicEPricing,
  HemsUseCaseWashingMachine,
  AvoidZeroCompensation,
};

// All members in declaration order.
inline constexpr std::array<HemsUseCase, 10> all_hems_use_cases = {
    HemsUseCase::BlackoutProtection, HemsUseCase::Heating,         HemsUseCase::Charging,
    HemsUseCase::Pv,                 HemsUseCase::Battery,         HemsUseCase::HeatingRod,
    HemsUseCase::Switch,             HemsUseCase::DynamicEPricing, HemsUseCase::HemsUseCaseWashingMachine,
    HemsUseCase::AvoidZeroCompensation,
};

// The member's string value, e.g. "HemsUseCasePv".
constexpr std::string_view value(HemsUseCase use_case) {
  switch (use_case) {
    case HemsUseCase::BlackoutProtection: return "HemsUseCaseBlackoutProtection";
    case HemsUseCase::Heating: return "HemsUseCaseHeating";
    case HemsUseCase::Charging: return "HemsUseCaseCharging";
    case HemsUseCase::Pv: return "HemsUseCasePv";
    case HemsUseCase::Battery: return "HemsUseCaseBattery";
    case HemsUseCase::HeatingRod: return "HemsUseCaseHeatingRod";
    case HemsUseCase::Switch: return "HemsUseCaseSwitch";
    case HemsUseCase::DynamicEPricing: return "HemsUseCaseDynamicEPricing";
    case HemsUseCase::HemsUseCaseWashingMachine: return "HemsUseCaseWashingMachine";
    case HemsUseCase::AvoidZeroCompensation: return "HemsUseCaseAvoidZeroCompensation";
  }
  return "";
}

// The member whose value is `text` (exact, case-sensitive), or none.
constexpr std::optional<HemsUseCase> from_value(std::string_view text) {
  for (HemsUseCase use_case : all_hems_use_cases) {
    if (value(use_case) == text) return use_case;
  }
  return std::nullopt;
}

// A use case is active when its value is an element of the list (exact, case-sensitive).
inline bool is_active(HemsUseCase use_case, const std::vector<std::string>& use_cases) {
  return std::find(use_cases.begin(), use_cases.end(), value(use_case)) != use_cases.end();
}

}  // namespace sorvex
