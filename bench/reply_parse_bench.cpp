// Parsing the worst replies the nymea link accepts: each shape filled up to the reply
// size limit, within the parser's limits (64 levels, 10000 keys per object). The aim is
// under 50 ms for every shape, so that a hostile or broken nymea cannot hold the control
// loop for long with one reply.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

namespace {

using sorvex::nymea_plugin_interface::detail::kMaxReplyBytes;
using sorvex::nymea_plugin_interface::detail::parse_message;

// {"id":1,"status":"success","params":{"x":[ item, item, ... ]}} up to the size limit.
std::string reply_of(const std::string& item) {
  const std::string head = R"({"id":1,"status":"success","params":{"x":[)";
  const std::string tail = "]}}";
  std::string text = head;
  const std::size_t room = kMaxReplyBytes - head.size() - tail.size();
  while (text.size() + item.size() + 1 < room) {
    if (text.size() > head.size()) text += ',';
    text += item;
  }
  return text + tail;
}

std::string object_with_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["reply_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_ParseReplySmallNumbers(benchmark::State& state) {
  static const auto text = reply_of("0");
  parse(state, text);
}
BENCHMARK(BM_ParseReplySmallNumbers)->Unit(benchmark::kMillisecond);

void BM_ParseReplyEmptyObjects(benchmark::State& state) {
  static const auto text = reply_of("{}");
  parse(state, text);
}
BENCHMARK(BM_ParseReplyEmptyObjects)->Unit(benchmark::kMillisecond);

void BM_ParseReplyObjectsOfMaxKeys(benchmark::State& state) {
  // Every object at the key limit: the case that was quadratic.
  static const auto text = reply_of(object_with_keys(10000));
  parse(state, text);
}
BENCHMARK(BM_ParseReplyObjectsOfMaxKeys)->Unit(benchmark::kMillisecond);

void BM_ParseReplyRepeatedKeys(benchmark::State& state) {
  // Objects whose keys repeat: every key is looked up in the object's index.
  static const auto text = [] {
    std::string object = "{";
    for (int i = 0; i < 2000; ++i) object += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 100, i);
    return reply_of(object + "}");
  }();
  parse(state, text);
}
BENCHMARK(BM_ParseReplyRepeatedKeys)->Unit(benchmark::kMillisecond);

void BM_ParseReplyDeepNesting(benchmark::State& state) {
  // 60 levels each (the envelope takes the rest of the 64).
  static const auto text = reply_of(std::string(60, '[') + std::string(60, ']'));
  parse(state, text);
}
BENCHMARK(BM_ParseReplyDeepNesting)->Unit(benchmark::kMillisecond);

void BM_ParseReplyEscapedText(benchmark::State& state) {
  static const auto text = reply_of("\"" + std::string(200, 'a') + "\\u00e4\\n\\\"\"");
  parse(state, text);
}
BENCHMARK(BM_ParseReplyEscapedText)->Unit(benchmark::kMillisecond);

void BM_ParseReplyFloats(benchmark::State& state) {
  static const auto text = reply_of("-1.2345678901234567e-300");
  parse(state, text);
}
BENCHMARK(BM_ParseReplyFloats)->Unit(benchmark::kMillisecond);

}  // namespace
