/*
 * Checks that the formatting helpers reproduce Python's repr, str and json.dumps text for floats,
 * strings, plain values and JSON. Each test is a table of inputs and expected text, run under
 * SCOPED_TRACE so that a failure names its case.
 */
#include "sorvex/py_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sorvex::py_format {
namespace {

TEST(PyFormat, FloatReprIsPythonsShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {16.0, "16.0"},
      {1e-05, "1e-05"},
      {1e+16, "1e+16"},
      {0.1, "0.1"},
      {1234.5, "1234.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e22, "1e+22"},
      {1.5e-10, "1.5e-10"},
      {-1e-7, "-1e-07"},
      {123456789.123, "123456789.123"},
      {2.5e300, "2.5e+300"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_repr(c.value), c.text);
    EXPECT_EQ(py_repr(c.value), c.text);
  }
}

// Text is single-quoted unless it holds only single quotes; with both kinds present, the single
// quote is escaped. Control bytes become \n, \t or \xNN, a backslash is doubled, non-ASCII text is
// kept, and py_str returns the text unchanged.
TEST(PyFormat, StrReprQuotesAsPythonDoes) {
  struct Case {
    std::string text;
    const char* repr;
  };
  const std::vector<Case> cases = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {std::string("x\n\t\\\x01\x7f"), "'x\\n\\t\\\\\\x01\\x7f'"},
      {"ä", "'ä'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(str_repr(c.text), c.repr);
    EXPECT_EQ(py_repr(c.text), c.repr);
    EXPECT_EQ(py_str(c.text), c.text);
  }
}

// Booleans print as True and False, and an empty optional or JSON null as None. py_str of a JSON
// string drops the quotes, while a dict prints the same under str and repr, with keys in their
// original order.
TEST(PyFormat, ReprAndStrOfValues) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Json dict = Json::parse(R"({"error": "x", "n": [1, 2.0, null, true]})");
  const std::vector<Case> cases = {
      {"true", py_repr(true), "True"},
      {"false", py_str(false), "False"},
      {"int", py_repr(42), "42"},
      {"int64", py_repr(std::int64_t{-7}), "-7"},
      {"size_t", py_repr(std::size_t{3}), "3"},
      {"unsigned str", py_str(7u), "7"},
      {"float str", py_str(16.0), "16.0"},
      {"none", py_repr(std::optional<double>()), "None"},
      {"optional value", py_str(std::optional<double>(2.5)), "2.5"},
      {"json null", py_repr(Json()), "None"},
      {"json dict keeps key order", py_repr(dict), "{'error': 'x', 'n': [1, 2.0, None, True]}"},
      {"json string repr", py_repr(Json("on")), "'on'"},
      {"json string str", py_str(Json("on")), "on"},
      {"json dict str", py_str(dict), "{'error': 'x', 'n': [1, 2.0, None, True]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PyFormat, JsonDumpsUsesPythonSeparatorsAndFloats) {
  const Json value =
      Json::parse(R"({"a": 1, "b": [1.0, null, true], "c": "ä😀", "d": {}, "e": [], "f": "x\"\\\n\u0001"})");
  EXPECT_EQ(py_json_dumps(value),
            R"({"a": 1, "b": [1.0, null, true], "c": "\u00e4\ud83d\ude00", "d": {}, "e": [], "f": "x\"\\\n\u0001"})");
  EXPECT_EQ(py_json_dumps(Json::parse(R"({"a": 1, "b": [1.0, {"x": null}], "c": {}})"), 2),
            "{\n  \"a\": 1,\n  \"b\": [\n    1.0,\n    {\n      \"x\": null\n    }\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(py_json_dumps(Json(std::nan(""))), "NaN");
  EXPECT_EQ(py_json_dumps(Json::array({std::numeric_limits<double>::infinity(), 1e-05, 16.0})),
            "[Infinity, 1e-05, 16.0]");
}

}  // namespace
}  // namespace sorvex::py_format
