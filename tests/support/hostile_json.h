#pragma once
// Test support: JSON texts a broken or hostile peer could send, built to a size: deep,
// wide, many keys, long texts.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace sorvex::testing {

// [[[...1...]]] with `levels` arrays around `inner`.
inline std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// {"k0":0,"k1":1,...}, or with `value` as every key's value.
inline std::string object_with_keys(std::size_t count, const std::string& value = {}) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, value.empty() ? std::to_string(i) : value);
  }
  return text + "}";
}

// An array of `count` copies of `item` ("[]" by default): an array of count + 1 values
// when item is one value. Built by doubling, so that millions of items take no time.
inline std::string array_of(std::size_t count, const std::string& item = "[]") {
  if (count == 0) return "[]";
  const std::string unit = item + ",";
  std::string items = unit;
  items.reserve(count * unit.size());
  while (items.size() < count * unit.size()) items.append(items, 0, std::min(items.size(), count * unit.size() - items.size()));
  items.pop_back();  // the last comma
  return "[" + items + "]";
}

// A JSON string of `bytes` letters between its quotes.
inline std::string long_text(std::size_t bytes) { return '"' + std::string(bytes, 'x') + '"'; }

}  // namespace sorvex::testing
