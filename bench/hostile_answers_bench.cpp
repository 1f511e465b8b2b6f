// The daemon's memory against the worst answers its peers can send: the built `sorvexd`
// (the one beside this benchmark in the build) runs as a process of its own for a few
// seconds of real time while this process serves it, and its peak RSS (VmHWM, read just
// before it is stopped) is the figure. The answers are made here, so their size never
// counts against the daemon.
//
// BM_HostileNymea/<shape>    a nymea that greets like nymea and answers every later call
//                            with <shape> as the call's reply key (the first is
//                            Integrations.GetThingClasses, whose reply the device registry
//                            keeps); sorvexd retries the connection every 5 s
// BM_HostileServices/<shape> the demo household on the nymea stand-in, charging
//                            PV-optimised so that every rescheduling asks the optimizer;
//                            the optimizer stand-in answers every path and the PV forecast
//                            stand-in every request with <shape> (status 200); sorvexd
//                            retries after 10 s
//
// Shapes (the peer's answer size limit: nymea 8 MiB, services 16 MiB):
//   reference     well-behaved peers (the stand-ins' own answers)
//   deep          100,000 nested arrays (once ended the daemon with SIGSEGV)
//   wide          empty arrays up to the size limit (once 1.1 GB RSS for a service's,
//                 222 MB for nymea's)
//   text          one string up to the size limit
//   spaces        an empty array padded with spaces up to the size limit
//   widest_taken  the most values a parse takes (empty objects under keys)
//   textual_taken the most text a parse takes, in 16-byte strings
// Counters: peak_rss_kb (aim: under 64 MB, 65536 kB, for every shape), exit_status (0: the
// stop was orderly), log_errors (ERROR lines sorvexd logged: the answers were refused or
// failed, never the process).
//
// The figures mean something only for a Release build (under the sanitizers the shadow
// memory counts): cmake --build build/rel && ./build/rel/bench/sorvex_bench
//     --benchmark_filter=Hostile
// SORVEX_BENCH_DAEMON names another program to run in the daemon's place (another build,
// or a script that runs it under a memory profiler).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "e2e/child_process.h"
#include "optimizer_standin.h"
#include "pv_forecast_standin.h"
#include "sorvex/bounded_json.h"
#include "sorvex/clock.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"
#include "sorvex/optimizer/https_client.h"
#include "standin_household.h"
#include "standin_server.h"
#include "support/crafted_server.h"
#include "support/hostile_json.h"
#include "test_ca.h"

namespace sorvex {
namespace {

using sorvex::testing::array_of;
using sorvex::testing::ChildProcess;
using sorvex::testing::CraftedServer;

enum class Shape { Reference, Deep, Wide, Text, Spaces, WidestTaken, TextualTaken };

constexpr std::size_t kNymeaBytes = nymea_plugin_interface::detail::kMaxReplyBytes;
const std::size_t kServiceBytes = optimizer::HttpsSettings{}.max_answer_bytes;

// `text` with spaces before its last character, `size` bytes in all.
std::string padded(std::string text, std::size_t size) {
  if (text.size() < size) text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

// The answer of one shape for a peer with these limits, at most `size` bytes, to be sent
// inside an envelope of `envelope_values` values of its own.
std::string answer_of(Shape shape, const JsonLimits& limits, std::size_t size, std::size_t envelope_values) {
  const std::size_t values = limits.max_values - envelope_values - 1;  // beside the shape's array
  switch (shape) {
    case Shape::Reference:
      return {};
    case Shape::Deep:
      return sorvex::testing::nested(100'000);
    case Shape::Wide:
      return array_of((size - 2) / 3);
    case Shape::Text:
      return sorvex::testing::long_text(size - 2);
    case Shape::Spaces:
      return padded("[]", size);
    case Shape::WidestTaken: {
      // Objects of the most keys, each key's value an empty object: the most memory a
      // value can take.
      const std::size_t per_object = limits.max_object_keys - 1;
      const std::size_t objects = values / (per_object + 1);
      return array_of(objects, sorvex::testing::object_with_keys(per_object, "{}"));
    }
    case Shape::TextualTaken: {
      // The envelope's keys, texts and numbers take a few dozen bytes of the text limit.
      const std::size_t strings = std::min(values, (limits.max_text_bytes - 64) / 16);
      return array_of(strings, sorvex::testing::long_text(16));
    }
  }
  return {};
}

struct Run {
  double peak_rss_kb = 0;
  int exit_status = -1;
  int log_errors = 0;
};

// Starts sorvexd with `args` in a folder of its own, lets it run for `seconds`, reads its
// peak RSS, stops it with SIGTERM and waits for it.
Run run_daemon(const std::vector<std::string>& args, double seconds) {
  const auto dir = std::filesystem::temp_directory_path() / ("sorvex-bench-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* daemon_path = std::getenv("SORVEX_BENCH_DAEMON");
  std::vector<std::string> argv = {daemon_path != nullptr ? daemon_path : SORVEX_DAEMON, "-n"};
  argv.insert(argv.end(), args.begin(), args.end());
  Run run;
  {
    ChildProcess daemon(argv, {{"HOME", dir.string()}, {"SORVEX_LOGLEVEL", ""}}, (dir / "out").string(),
                        (dir / "err").string());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::ifstream status("/proc/" + std::to_string(daemon.pid()) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmHWM:") status >> run.peak_rss_kb;
      status.ignore(4096, '\n');
    }
    daemon.signal(SIGTERM);
    run.exit_status = daemon.wait_for(std::chrono::seconds(15)).value_or(-1);
  }
  std::ifstream log(dir / "err");
  for (std::string line; std::getline(log, line);) {
    if (line.find(" ERROR ") != std::string::npos) ++run.log_errors;
  }
  std::filesystem::remove_all(dir);
  return run;
}

void report(benchmark::State& state, const Run& run) {
  state.counters["peak_rss_kb"] = run.peak_rss_kb;
  state.counters["exit_status"] = run.exit_status;
  state.counters["log_errors"] = run.log_errors;
  if (run.exit_status != 0) state.SkipWithError("sorvexd did not stop in order");
}

void BM_HostileNymea(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  for (auto _ : state) {
    Run run;
    if (shape == Shape::Reference) {
      nymea_standin::StandinServer server(bench::demo_model_household(false));
      server.start();
      run = run_daemon({"-H", "127.0.0.1", "-P", std::to_string(server.port())}, 12);
    } else {
      // The reply key is the one of the call, so that a reply within the limits is taken.
      // The envelope: the reply object, "id", "status" and "params".
      const std::string shaped = answer_of(shape, kNymeaReplyLimits, kNymeaBytes - 200, 4);
      CraftedServer server([&](const CraftedServer::Json& request) {
        const std::string method = request.value("method", "");
        const std::string key = method == "Integrations.GetThingClasses" ? "thingClasses" : "things";
        return CraftedServer::send({R"({"id":)" + std::to_string(request.value("id", 0)) +
                                    R"(,"status":"success","params":{")" + key + R"(":)" + shaped + "}}"});
      });
      run = run_daemon({"-H", "127.0.0.1", "-P", std::to_string(server.port())}, 12);
    }
    ::malloc_trim(0);
    report(state, run);
  }
}

void BM_HostileServices(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  for (auto _ : state) {
    auto household = bench::demo_model_household(true);
    nymea_standin::StandinServer server(household);
    server.start();

    test_ca::TestCa ca;
    const std::string ca_file = "/tmp/sorvex-bench-hostile-ca-" + std::to_string(::getpid()) + ".pem";
    ca.write_ca_certificate(ca_file);
    optimizer_standin::OptimizerStandin optimizer(ca);
    pv_forecast_standin::PvForecastStandin pv(ca, system_clock());
    if (shape != Shape::Reference) {
      const std::string shaped = answer_of(shape, kServiceAnswerLimits, kServiceBytes, 0);
      for (const auto path : optimizer_standin::kPaths) optimizer.set_reply(path, optimizer_standin::Reply::canned(shaped));
      pv.set_reply(pv_forecast_standin::Reply::canned(shaped));
    }
    const Run run = run_daemon({"-H", "127.0.0.1", "-P", std::to_string(server.port()), "--opti-base-url",
                                optimizer.base_url(), "--pv-forecast-base-url", pv.base_url(), "--ca-file", ca_file},
                               15);
    std::remove(ca_file.c_str());
    report(state, run);
  }
  ::malloc_trim(0);
}

#define SHAPES(bm)                                     \
  BENCHMARK(bm)                                        \
      ->ArgName("shape")                               \
      ->Arg(static_cast<int>(Shape::Reference))        \
      ->Arg(static_cast<int>(Shape::Deep))             \
      ->Arg(static_cast<int>(Shape::Wide))             \
      ->Arg(static_cast<int>(Shape::Text))             \
      ->Arg(static_cast<int>(Shape::Spaces))           \
      ->Arg(static_cast<int>(Shape::WidestTaken))      \
      ->Arg(static_cast<int>(Shape::TextualTaken))     \
      ->Iterations(1)                                  \
      ->Unit(benchmark::kSecond)

SHAPES(BM_HostileNymea);
SHAPES(BM_HostileServices);

}  // namespace
}  // namespace sorvex
