// The daemon against an optimizer service that misbehaves: `sorvexd::runner` in process on
// the demo household (tools/nymea-standin/scenarios/demo-household-model.json, charging
// PV-optimised so that every rescheduling needs the optimizer) for 30 minutes of fake
// time, its HTTPS requests going over loopback to the optimizer stand-in, which answers
// every path one way:
//
// BM_MisbehavingOptimizer/silent    the request is read and never answered
// BM_MisbehavingOptimizer/trickle   one byte every 0.5 s of a 4 KiB answer
// BM_MisbehavingOptimizer/huge      a 50 MB answer
//
// The loop's own waits advance a FakeClock; the time a request takes is real and is
// added to the fake clock multiplied by the time scale (SORVEX_BENCH_TIME_SCALE, default
// 20, at most 20). The client's limits are the daemon's divided by that scale (overall
// deadline 40 s, per wait 20 s, to connect 20 s) and so is the stand-in's pace, so a run
// shows the daemon's timing in 1/scale of the real time; with the scale 1 the run takes
// the real 30 minutes' worth of waiting. libcurl looks at the per-wait time-out about once
// a second, so a scaled run overstates a silent service's waits (each ends near the
// overall deadline instead): its figure comes from a run with the scale 1.
//     blocked_share       time the loop spent waiting for the service, share of the run
//                         (aim: at most 0.10 with the silent service)
//     longest_pass_s      the longest pass, fake seconds (aim: at most 45 s)
//     longest_request_s   the longest single request, fake seconds
//     requests            requests sent to the stand-in
//     peak_rss_kb         peak RSS of the process during the run (the stand-in, which
//                         makes the answer in 64 KiB pieces, included; aim: under 64 MB
//                         with the huge answer)
//     rss_kb_start        RSS when the run started
//     failed_reschedulings  warnings 15 the run logged

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "optimizer_standin.h"
#include "sorvex/clock.h"
#include "sorvex/ems.h"
#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/optimizer/https_client.h"
#include "sorvex/sorvexd.h"
#include "standin_household.h"
#include "standin_server.h"
#include "support/fake_clock.h"
#include "test_ca.h"

namespace sorvex {
namespace {

constexpr double kRunSeconds = 1800;

double time_scale() {
  const char* text = std::getenv("SORVEX_BENCH_TIME_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 20.0;
  return std::clamp(scale, 1.0, 20.0);
}

// Starts the peak RSS afresh from the present RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Counts the warnings 15 of failed reschedulings and drops every line.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::uint64_t failed_reschedulings = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("Updating schedules failed") != std::string_view::npos) ++failed_reschedulings;
  }
  void flush_() override {}
};

// The real client; the time each request takes is added to the fake clock, scaled.
class TimedClient : public optimizer::HttpsClient {
 public:
  TimedClient(optimizer::HttpsSettings settings, testing::FakeClock& clock, double scale)
      : client_(std::move(settings)), clock_(clock), scale_(scale) {}

  optimizer::HttpsResponse send(const optimizer::HttpsRequest& request) override {
    ++requests;
    const auto start = std::chrono::steady_clock::now();
    const auto account = [&] {
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * scale_;
      clock_.advance(took);
      blocked += took;
      longest_request = std::max(longest_request, took);
    };
    try {
      auto response = client_.send(request);
      account();
      return response;
    } catch (...) {
      account();
      throw;
    }
  }

  double blocked = 0;
  double longest_request = 0;
  std::uint64_t requests = 0;

 private:
  optimizer::CurlHttpsClient client_;
  testing::FakeClock& clock_;
  double scale_;
};

// Ends a pass on every sleep: notes how long it took on the fake clock, moves the clock
// and the power model on, and ends the run after 30 minutes.
class RunMeter : public Sleeper {
 public:
  RunMeter(nymea_standin::Household& household, testing::FakeClock& clock)
      : household_(household), clock_(clock), start_(clock.time()), pass_start_(clock.time()) {}

  void sleep(double seconds) override {
    longest_pass = std::max(longest_pass, clock_.time() - pass_start_);
    clock_.advance(seconds);
    if (household_.model_on()) household_.advance_model(seconds);
    household_.clear_logs();
    if (clock_.time() - start_ >= kRunSeconds) throw Interrupted{};
    pass_start_ = clock_.time();
  }
  double elapsed() const { return clock_.time() - start_; }

  double longest_pass = 0;

 private:
  nymea_standin::Household& household_;
  testing::FakeClock& clock_;
  double start_;
  double pass_start_;
};

enum class Misbehaviour { Silent, Trickle, Huge };

void BM_MisbehavingOptimizer(benchmark::State& state) {
  const auto misbehaviour = static_cast<Misbehaviour>(state.range(0));
  const double scale = time_scale();
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    logging_helpers::root_sink()->add_sink(sink);

    auto household = bench::demo_model_household(true);
    nymea_standin::StandinServer server(household);
    server.start();

    test_ca::TestCa ca;
    const std::string ca_file = "/tmp/sorvex-bench-outside-services-ca-" + std::to_string(::getpid()) + ".pem";
    ca.write_ca_certificate(ca_file);
    optimizer_standin::OptimizerStandin service(ca);
    optimizer_standin::Reply reply = optimizer_standin::Reply::silent();
    if (misbehaviour == Misbehaviour::Trickle) {
      reply = optimizer_standin::Reply::trickle(
          std::chrono::milliseconds(static_cast<long>(500 / scale)), 4096);
    } else if (misbehaviour == Misbehaviour::Huge) {
      reply = optimizer_standin::Reply::huge(50'000'000);
    }
    for (const auto path : optimizer_standin::kPaths) service.set_reply(path, reply);

    testing::FakeClock clock;
    household->set_clock([&clock] { return clock.time(); });
    optimizer::HttpsSettings settings;
    settings.ca_file = ca_file;
    settings.connect_timeout = std::chrono::milliseconds(static_cast<long>(20000 / scale));
    settings.low_speed_time = std::chrono::seconds(static_cast<long>(20 / scale));
    settings.deadline = std::chrono::milliseconds(static_cast<long>(40000 / scale));
    auto client = std::make_shared<TimedClient>(settings, clock, scale);
    RunMeter meter(*household, clock);

    sorvexd::Options options;
    options.host = "127.0.0.1";
    options.port = server.port();
    EmsEnvironment environment{.clock = clock,
                               .sleeper = meter,
                               .randint = [](int lo, int) { return lo; },
                               .opti_base_url = service.base_url(),
                               // The public PV service's path is not served there: a quick
                               // 404, then the optimizer's own forecast is asked for.
                               .pv_forecast_base_url = service.base_url(),
                               .opti_https_client = client};
    const bench::Memory start = bench::memory();
    reset_peak_rss();
    try {
      sorvexd::runner(options, sorvexd::RunnerEnvironment{environment});
    } catch (const Interrupted&) {
    }
    const bench::Memory end = bench::memory();
    service.release_held();
    logging_helpers::root_sink()->remove_sink(sink);
    std::remove(ca_file.c_str());

    state.SetIterationTime(meter.elapsed());
    state.counters["blocked_share"] = client->blocked / meter.elapsed();
    state.counters["longest_pass_s"] = meter.longest_pass;
    state.counters["longest_request_s"] = client->longest_request;
    state.counters["requests"] = static_cast<double>(client->requests);
    state.counters["peak_rss_kb"] = end.hwm_kb;
    state.counters["rss_kb_start"] = start.rss_kb;
    state.counters["failed_reschedulings"] = static_cast<double>(sink->failed_reschedulings);
    state.counters["time_scale"] = scale;
  }
}
BENCHMARK(BM_MisbehavingOptimizer)
    ->ArgName("service")
    ->Arg(static_cast<int>(Misbehaviour::Silent))
    ->Arg(static_cast<int>(Misbehaviour::Trickle))
    ->Arg(static_cast<int>(Misbehaviour::Huge))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvex
