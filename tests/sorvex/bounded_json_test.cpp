// Parsing a peer's JSON within limits: what is refused, with which reason, and that
// what lies within the limits reads as nlohmann's own parser reads it.

#include "sorvex/bounded_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "support/hostile_json.h"

namespace sorvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::array_of;
using testing::long_text;
using testing::nested;
using testing::object_with_keys;

// Small limits, so that each is reached by a small text. The peers' own limits are tried
// where their answers are read (the nymea link, the optimizer and PV forecast requests).
constexpr JsonLimits kSmall{.max_depth = 4, .max_values = 10, .max_object_keys = 3, .max_text_bytes = 16};

// Each case must throw ValueError with exactly this reason, and no reason may contain "s3cret",
// which marks the input's own text; a text that parses instead falls to ADD_FAILURE.
TEST(ParseBounded, RefusesWhatExceedsItsLimitsWithoutQuotingTheText) {
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    std::string reason;
  };
  // Both limit sets refuse depth 65. 17 spaces or 17 digits pass the 16-byte limit of kSmall by
  // one, and array_of(10, "1") is 11 values because the array itself counts as one.
  const std::vector<Case> cases = {
      {"number beyond a double", R"({"pw": "s3cret", "power": 1e400})", kNymeaReplyLimits,
       "a number beyond the range of a double (at byte 31)"},
      {"nested 65 levels", nested(65), kNymeaReplyLimits, "nested deeper than 64 levels"},
      {"nested 100000 levels", nested(100'000), kServiceAnswerLimits, "nested deeper than 64 levels"},
      {"object with 10001 keys", object_with_keys(10'001), kNymeaReplyLimits, "an object with more than 10000 keys"},
      {"one text over the limit", "[1, " + long_text(1024 * 1024 + 1) + "]", kServiceAnswerLimits,
       "more than 1048576 bytes of strings, keys, numbers and whitespace (at byte 5)"},
      {"keys, numbers and spaces over the limit together", R"({"s3cret-key": 1, "another-key": 2})", kSmall,
       "more than 16 bytes of strings, keys, numbers and whitespace (at byte 19)"},
      {"whitespace over the limit", "[" + std::string(17, ' ') + "]", kSmall,
       "more than 16 bytes of strings, keys, numbers and whitespace (at byte 18)"},
      {"a number over the limit", "[" + std::string(17, '1') + "]", kSmall,
       "more than 16 bytes of strings, keys, numbers and whitespace (at byte 18)"},
      {"11 values", array_of(10, "1"), kSmall, "more than 10 values"},
      {"11 values, some keyed", R"([{"a":[1,2],"b":{"c":null}},3,4,5,"x",[[]]])", kSmall,
       "more than 10 values"},
      {"5 levels", nested(5), kSmall, "nested deeper than 4 levels"},
      {"4 keys", object_with_keys(4), kSmall, "an object with more than 3 keys"},
      {"not JSON", R"({"pw": "s3cret", oops})", kNymeaReplyLimits, "not valid JSON (error at byte 18)"},
      {"invalid UTF-8", "{\"pw\": \"s3cret\xff\"}", kNymeaReplyLimits, "not valid JSON (error at byte 15)"},
      {"text after the value", R"({"pw": "s3cret"} x)", kNymeaReplyLimits, "not valid JSON (error at byte 18)"},
      {"an open string", "[\"s3cret", kNymeaReplyLimits, "not valid JSON (error at byte 9)"},
      {"empty", "", kNymeaReplyLimits, "not valid JSON (error at byte 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_bounded(c.text, c.limits);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
      EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
    }
  }
}

TEST(ParseBounded, TakesWhatIsWithinItsLimits) {
  // nested(64) is 64 opening brackets, the 1 and 64 closing brackets, 129 bytes in all, so exactly
  // the depth limit is taken.
  EXPECT_EQ(parse_bounded(nested(64), kNymeaReplyLimits).dump().size(), 129u);
  EXPECT_EQ(parse_bounded(object_with_keys(10'000), kNymeaReplyLimits).size(), 10'000u);
  // Four texts of 256 KiB are taken under the same limits that refuse one text of 1 MiB plus one
  // byte above.
  EXPECT_EQ(parse_bounded(array_of(4, long_text(256 * 1024)), kServiceAnswerLimits).size(), 4u);
  // Escapes count as written, and a quote behind a backslash does not end the string.
  EXPECT_EQ(parse_bounded(R"(["a\"b\\", "\u00e4"])", kSmall), Json::parse(R"(["a\"b\\", "\u00e4"])"));
  // Eight key bytes and eight string bytes reach the 16-byte limit exactly, so the quotes are not
  // counted.
  EXPECT_EQ(parse_bounded(R"({"abcdefgh":"12345678"})", kSmall).size(), 1u);
  // 15 spaces and one digit are exactly 16 bytes.
  EXPECT_EQ(parse_bounded("[" + std::string(15, ' ') + "1]", kSmall).size(), 1u);
  // Nine elements plus the array itself are exactly 10 values.
  EXPECT_EQ(parse_bounded(array_of(9, "1"), kSmall).size(), 9u);
  EXPECT_EQ(parse_bounded(nested(4), kSmall).dump(), "[[[[1]]]]");
  // The last number is the top of the unsigned 64-bit range, and the result must still equal
  // nlohmann's own reading.
  const std::string mixed = R"({"a": 1.5, "b": [true, null, "x"], "c": {"d": -2, "e": 18446744073709551615}})";
  EXPECT_EQ(parse_bounded(mixed, kNymeaReplyLimits), Json::parse(mixed));
}

TEST(ParseBounded, ARepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  // As nlohmann's own parser does, for small objects and for objects past the index.
  for (std::size_t size : {3u, 40u}) {
    SCOPED_TRACE(size);
    // object_with_keys ends in a closing brace, which is turned into a comma so that a second "k1"
    // can follow before a new brace.
    std::string text = object_with_keys(size);
    text.back() = ',';
    text += "\"k1\": \"again\"}";
    EXPECT_EQ(parse_bounded(text, kNymeaReplyLimits), Json::parse(text));
    // "k0" must stay first. The equality above with the ordered Json::parse result, which compares
    // key order, checks that "k1" kept its place.
    EXPECT_EQ(parse_bounded(text, kNymeaReplyLimits).begin().key(), "k0");
  }
}

TEST(JsonFootprint, GrowsWithWhatTheTreeHolds) {
  const std::size_t empty = json_footprint(Json::array());
  // Only lower bounds are checked: 1000 elements must add at least two node sizes each over the
  // empty array, and four 100000-byte texts must count at least their 400000 bytes.
  EXPECT_GE(json_footprint(parse_bounded(array_of(1000), kNymeaReplyLimits)), empty + 1000 * 2 * sizeof(Json));
  EXPECT_GE(json_footprint(parse_bounded(array_of(4, long_text(100'000)), kNymeaReplyLimits)), 400'000u);
  EXPECT_GE(json_footprint(parse_bounded(object_with_keys(100), kNymeaReplyLimits)),
            100 * (sizeof(std::string) + sizeof(Json)));
}

}  // namespace
}  // namespace sorvex
