// Parsing the worst replies the nymea link accepts: each shape filled up to the reply
// size limit or the parse limits, whichever comes first (64 levels, 250,000 values, 10000
// keys per object, 4 MiB of strings and keys). The aim is under 50 ms for every shape, so
// that a hostile or broken nymea cannot hold the control loop for long with one reply.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "sorvex/bounded_json.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

namespace {

using sorvex::nymea_plugin_interface::detail::kMaxReplyBytes;
using sorvex::kNymeaReplyLimits;

// {"id":1,"status":"success","params":{"x":[ item, item, ... ]}} up to the size limit, or
// as long as the items' values (`values` each) and texts (`text_bytes` each, between
// quotes) stay within the parse limits beside the envelope's.
std::string reply_of(const std::string& item, std::size_t values, std::size_t text_bytes) {
  const std::string head = R"({"id":1,"status":"success","params":{"x":[)";
  const std::string tail = "]}}";
  constexpr std::size_t kEnvelopeValues = 6;
  constexpr std::size_t kEnvelopeText = 2 + 6 + 7 + 6 + 1;  // "id", "status", "success", "params", "x"
  std::string text = head;
  const std::size_t room = kMaxReplyBytes - head.size() - tail.size();
  std::size_t count = 0;
  while (text.size() + item.size() + 1 < room && kEnvelopeValues + (count + 1) * values <= kNymeaReplyLimits.max_values &&
         kEnvelopeText + (count + 1) * text_bytes <= kNymeaReplyLimits.max_text_bytes) {
    if (count > 0) text += ',';
    text += item;
    ++count;
  }
  return text + tail;
}

std::string object_with_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

void parse(benchmark::State& state, const std::string& text) {
  try {
    sorvex::parse_bounded(text, kNymeaReplyLimits);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());  // the shape must lie within the limits
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(sorvex::parse_bounded(text, kNymeaReplyLimits));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["reply_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_ParseReplySmallNumbers(benchmark::State& state) {
  static const auto text = reply_of("0", 1, 0);
  parse(state, text);
}
BENCHMARK(BM_ParseReplySmallNumbers)->Unit(benchmark::kMillisecond);

void BM_ParseReplyEmptyObjects(benchmark::State& state) {
  static const auto text = reply_of("{}", 1, 0);
  parse(state, text);
}
BENCHMARK(BM_ParseReplyEmptyObjects)->Unit(benchmark::kMillisecond);

void BM_ParseReplyObjectsOfMaxKeys(benchmark::State& state) {
  // Every object at the key limit: the case that was quadratic.
  static const auto text = reply_of(object_with_keys(10000), 10001, 48890);
  parse(state, text);
}
BENCHMARK(BM_ParseReplyObjectsOfMaxKeys)->Unit(benchmark::kMillisecond);

void BM_ParseReplyRepeatedKeys(benchmark::State& state) {
  // Objects whose keys repeat: every key is looked up in the object's index.
  static const auto text = [] {
    std::string object = "{";
    for (int i = 0; i < 2000; ++i) object += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 100, i);
    return reply_of(object + "}", 2001, 5800);
  }();
  parse(state, text);
}
BENCHMARK(BM_ParseReplyRepeatedKeys)->Unit(benchmark::kMillisecond);

void BM_ParseReplyDeepNesting(benchmark::State& state) {
  // 60 levels each (the envelope takes the rest of the 64).
  static const auto text = reply_of(std::string(60, '[') + std::string(60, ']'), 60, 0);
  parse(state, text);
}
BENCHMARK(BM_ParseReplyDeepNesting)->Unit(benchmark::kMillisecond);

void BM_ParseReplyEscapedText(benchmark::State& state) {
  static const auto text = reply_of("\"" + std::string(200, 'a') + "\\u00e4\\n\\\"\"", 1, 210);
  parse(state, text);
}
BENCHMARK(BM_ParseReplyEscapedText)->Unit(benchmark::kMillisecond);

void BM_ParseReplyFloats(benchmark::State& state) {
  static const auto text = reply_of("-1.2345678901234567e-300", 1, 0);
  parse(state, text);
}
BENCHMARK(BM_ParseReplyFloats)->Unit(benchmark::kMillisecond);

}  // namespace
