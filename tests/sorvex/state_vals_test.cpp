#include "sorvex/state_vals.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sorvex/errors.h"

namespace sorvex::state_vals {
namespace {

// Builds record R from the raw value and returns its text form.
using Build = std::function<std::string(const Json&)>;
template <class R>
Build build() {
  return [](const Json& raw) { return to_text(build_state_val<R>(raw)); };
}

// A raw state value as nymea sends it, with `value` and any further keys.
Json raw(Json value, Json extra = Json::object()) {
  Json r = {{"filter", "StateValueFilterNone"}, {"stateTypeId", "st-1"}, {"value", std::move(value)}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

const char* const kTail = ", filter='StateValueFilterNone', stateTypeId='st-1')";

TEST(StateVal, BuildsTypedRecordsFromRawValues) {
  struct Case {
    const char* name;
    Build build;
    Json raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"integer into a float field", build<FloatStateVal>(), raw(0), "FloatStateVal(value=0.0"},
      {"float", build<FloatStateVal>(), raw(1234.5), "FloatStateVal(value=1234.5"},
      {"bounds of a state without bounds are dropped", build<IntStateVal>(),
       raw(50, {{"minValue", 0}, {"maxValue", 100}}), "IntStateVal(value=50"},
      {"whole float into an integer field", build<IntStateVal>(), raw(50.0), "IntStateVal(value=50"},
      {"integer range", build<IntRangeStateVal>(), raw(16, {{"minValue", 6}, {"maxValue", 32}}),
       "IntRangeStateVal(value=16, maxValue=32, minValue=6"},
      {"integer minimum", build<IntMinStateVal>(), raw(16, {{"minValue", 6}}), "IntMinStateVal(value=16, minValue=6"},
      {"float range from integers", build<FloatRangeStateVal>(), raw(-2000, {{"minValue", -5000}, {"maxValue", 5000}}),
       "FloatRangeStateVal(value=-2000.0, maxValue=5000.0, minValue=-5000.0"},
      {"bool", build<BoolStateVal>(), raw(true), "BoolStateVal(value=True"},
      {"text", build<StrStateVal>(), raw("Standard"), "StrStateVal(value='Standard'"},
      {"nested mapping", build<DictStateVal>(), raw({{"a", {{"b", {{"c", {1, 2.5, nullptr}}}}}}}),
       "DictStateVal(value={'a': {'b': {'c': [1, 2.5, None]}}}"},
      {"any value, none included", build<StateVal>(), raw(nullptr), "StateVal(value=None"},
      {"any value, a list", build<StateVal>(), raw({1, "x"}), "StateVal(value=[1, 'x']"},
      {"other keys are ignored", build<StrStateVal>(), raw("x", {{"timestamp", 17}}), "StrStateVal(value='x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(c.raw), c.want + kTail);
  }
}

TEST(StateVal, RefusesWrongTypesAndMissingKeysNamingEachField) {
  struct Case {
    const char* name;
    Build build;
    Json raw;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing filter", build<FloatStateVal>(), Json{{"stateTypeId", "st-1"}, {"value", 1.0}},
       "1 validation error for FloatStateVal\nfilter: field required"},
      {"missing value", build<StateVal>(), Json{{"filter", "f"}, {"stateTypeId", "st-1"}},
       "1 validation error for StateVal\nvalue: field required"},
      {"range without its minimum", build<IntRangeStateVal>(), raw(16, {{"maxValue", 32}}),
       "1 validation error for IntRangeStateVal\nminValue: field required"},
      {"two failing fields", build<IntRangeStateVal>(), raw("16", {{"maxValue", 32}}),
       "2 validation errors for IntRangeStateVal\nvalue: value is not a valid integer: \"16\"\nminValue: field "
       "required"},
      {"fraction in an integer field", build<IntStateVal>(), raw(50.5),
       "1 validation error for IntStateVal\nvalue: value is not a valid integer (fractional number): 50.5"},
      {"number in a bool field", build<BoolStateVal>(), raw(1),
       "1 validation error for BoolStateVal\nvalue: value is not a valid boolean: 1"},
      {"text in a float field", build<FloatStateVal>(), raw("50"),
       "1 validation error for FloatStateVal\nvalue: value is not a valid float: \"50\""},
      {"list in a mapping field", build<DictStateVal>(), raw({1, 2}),
       "1 validation error for DictStateVal\nvalue: value is not a valid dict: [1, 2]"},
      {"number as filter", build<StrStateVal>(), Json{{"filter", 3}, {"stateTypeId", "st-1"}, {"value", "x"}},
       "1 validation error for StrStateVal\nfilter: str type expected, got 3"},
      {"not a mapping", build<IntStateVal>(), Json::array({1, 2}),
       "1 validation error for IntStateVal: raw state value is not a mapping: [1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build(c.raw);
      ADD_FAILURE() << "no ValidationError";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(StateVal, NoneFailsEveryTypedVariant) {
  const std::vector<std::pair<const char*, Build>> variants = {
      {"BoolStateVal", build<BoolStateVal>()},     {"IntStateVal", build<IntStateVal>()},
      {"IntMinStateVal", build<IntMinStateVal>()}, {"IntRangeStateVal", build<IntRangeStateVal>()},
      {"FloatStateVal", build<FloatStateVal>()},   {"FloatRangeStateVal", build<FloatRangeStateVal>()},
      {"StrStateVal", build<StrStateVal>()},       {"DictStateVal", build<DictStateVal>()},
  };
  for (const auto& [name, b] : variants) {
    SCOPED_TRACE(name);
    try {
      b(raw(nullptr, {{"minValue", 0}, {"maxValue", 1}}));
      ADD_FAILURE() << "no ValidationError";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("1 validation error for ") + name + "\nvalue: ", 0), 0u)
          << e.what();
    }
  }
}

TEST(StateVal, ValueEqualsComparesByValue) {
  struct Case {
    const char* name;
    bool got;
    bool want;
  };
  const auto dict = build_state_val<DictStateVal>(raw({{"a", 1}, {"b", {{"c", 2}, {"d", 3}}}}));
  const std::vector<Case> cases = {
      {"float equals integer", value_equals(build_state_val<FloatStateVal>(raw(50)), 50.0), true},
      {"integer equals whole float", value_equals(build_state_val<IntStateVal>(raw(50)), 50.0), true},
      {"integer differs", value_equals(build_state_val<IntStateVal>(raw(50)), 51), false},
      {"bool is not a number", value_equals(build_state_val<BoolStateVal>(raw(true)), 1), false},
      {"text", value_equals(build_state_val<StrStateVal>(raw("On")), "On"), true},
      {"mapping in another key order", value_equals(dict, Json{{"b", {{"d", 3}, {"c", 2.0}}}, {"a", 1}}), true},
      {"mapping with another value", value_equals(dict, Json{{"a", 1}, {"b", {{"c", 2}, {"d", 4}}}}), false},
      {"mapping with a further key", value_equals(dict, Json{{"a", 1}, {"b", {{"c", 2}, {"d", 3}}}, {"e", 0}}), false},
      {"any value, true is not 1", value_equals(build_state_val<StateVal>(raw(true)), 1), false},
      {"any value, none", value_equals(build_state_val<StateVal>(raw(nullptr)), nullptr), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace sorvex::state_vals
