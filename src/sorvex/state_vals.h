#pragma once
// Typed records of one nymea state value as the daemon last read it.
//
// A record is only ever built by validating nymea's raw state mapping
// ({"stateTypeId", "value", "filter", and "minValue"/"maxValue" for range states}):
// every declared field must be present and of its type (an integer is accepted for a
// floating-point field; a whole floating-point number such as 50.0 for an integer field;
// a fractional number is refused there), undeclared keys are ignored, and a failure
// raises ValidationError naming the record type and every failing field.

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <string>

namespace sorvex::state_vals {

using Json = nlohmann::ordered_json;

// Fields every record has.
struct StateValFields {
  std::string filter{};       // nymea's filter name, e.g. "StateValueFilterNone"
  std::string stateTypeId{};  // also the id of the action that writes this state
};

// The common record: any value, none included.
struct StateVal : StateValFields {
  static constexpr const char* type_name = "StateVal";
  using value_type = Json;
  Json value;
};

struct BoolStateVal : StateValFields {
  static constexpr const char* type_name = "BoolStateVal";
  using value_type = bool;
  bool value = false;
};

struct IntStateVal : StateValFields {
  static constexpr const char* type_name = "IntStateVal";
  using value_type = std::int64_t;
  std::int64_t value = 0;
};

struct IntMinStateVal : StateValFields {
  static constexpr const char* type_name = "IntMinStateVal";
  using value_type = std::int64_t;
  std::int64_t value = 0;
  std::int64_t minValue = 0;
};

struct IntRangeStateVal : StateValFields {
  static constexpr const char* type_name = "IntRangeStateVal";
  using value_type = std::int64_t;
  std::int64_t value = 0;
  std::int64_t maxValue = 0;
  std::int64_t minValue = 0;
};

struct FloatStateVal : StateValFields {
  static constexpr const char* type_name = "FloatStateVal";
  using value_type = double;
  double value = 0.0;
};

struct FloatRangeStateVal : StateValFields {
  static constexpr const char* type_name = "FloatRangeStateVal";
  using value_type = double;
  double value = 0.0;
  double maxValue = 0.0;
  double minValue = 0.0;
};

struct StrStateVal : StateValFields {
  static constexpr const char* type_name = "StrStateVal";
  using value_type = std::string;
  std::string value{};
};

// A mapping from string to any value (nested to any depth).
struct DictStateVal : StateValFields {
  static constexpr const char* type_name = "DictStateVal";
  using value_type = Json;
  Json value = Json::object();
};

// Builds record R from a raw state mapping; ValidationError on failure.
template <class R>
R build_state_val(const Json& raw);

// True when the record's value equals the raw JSON value by value (50.0 equals 50,
// mappings regardless of key order, true does not equal 1).
template <class R>
bool value_equals(const R& record, const Json& raw_value);

// The record's value as a signal payload (bool, std::int64_t, double, std::string or Json).
template <class R>
std::any value_payload(const R& record) {
  return std::any(record.value);
}

// Text form for log lines, e.g. "FloatStateVal(value=50.0, filter='StateValueFilterNone', stateTypeId='...')".
template <class R>
std::string to_text(const R& record);

}  // namespace sorvex::state_vals
