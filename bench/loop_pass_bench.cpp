// The daemon's main loop on the demo household: `sorvexd::runner` in process against the
// stand-in serving tools/nymea-standin/scenarios/demo-household-model.json (the household
// with its power model) over loopback, as `./scripts/demo` runs it, with the optimizer
// unreachable (a client that fails at once, as the demo's default address never
// resolves; nothing leaves the machine). The stand-in answers on its own thread, so the
// daemon's CPU is the CPU of the calling thread.
//
// BM_LoopbackRoundTrip/<bytes>
//   The floor: one bare TCP round trip over loopback (write `bytes`, read them back from an
//   echo thread), no websocket, no JSON.
//     cpu_us_per_round_trip   CPU of the calling thread per round trip, µs
//     system_share            the kernel's part of it
//
// BM_LoopPass/log_level:<30|20>
//   10 000 passes (SORVEX_BENCH_PASSES: another number) of the runner on fake time: the
//   sleeper advances a FakeClock and the power model instead of waiting. One benchmark
//   iteration is the whole run; its time is the mean wall time of a pass (the CPU column
//   is the whole process's over the run, the floor's measurement included). The first 20
//   passes (connecting, first synchronisation, first rescheduling) are left out. The
//   daemon logs at WARNING (30, its default) or INFO (20, the demo's -v) into a sink that
//   formats every line it takes and drops it.
//     daemon_cpu_us_per_pass     CPU of the daemon thread per pass (sleeper excluded), µs
//     daemon_cpu_us_p50 / _p99 / _max   the same per pass: median, 99th percentile, largest
//     daemon_system_share        the kernel's part of the daemon thread's CPU (the sleeper's
//                                stand-in work included, a small share)
//     requests_per_pass          nymea requests per pass (the stand-in's count)
//     floor_us_per_request       BM_LoopbackRoundTrip/256, measured in the same run
//     floor_us_per_pass          requests_per_pass × floor_us_per_request
//     cpu_over_floor             daemon_cpu_us_per_pass / floor_us_per_pass (aim: at most 2)
//     standin_cpu_us_per_pass    CPU of the rest of the process (the stand-in) per pass, µs
//     optimizer_calls            calls to the (unreachable) optimizer
//     log_lines                  log lines the sink took
//     other_sleeps               sleeps other than the main loop's 0.5 s (a new run, a lost link)
//     rss_kb_start / rss_kb_end  process RSS after the first 20 passes / at the end, kB
//     rss_growth_kb              their difference (aim: under 1 MB; RSS aim: under 10 MB)
//     heap_growth_kb             growth of the bytes malloc holds in use, over the same passes
//     rss_hwm_kb                 peak RSS of the process
//   The process RSS includes the stand-in and the benchmark library; the growth figures
//   are those of the daemon as long as the stand-in keeps no history (its action and
//   write logs are cleared in every sleep).
//
// BM_RealRunBetweenPasses
//   The runner on the real clock with the daemon's own sleeper (`interruptible_sleeper`,
//   which wakes every 0.1 s to look for a stop request) for SORVEX_BENCH_REAL_RUN_S seconds
//   (default 10; the figure the loop is held to comes from 60 s runs). The power model
//   follows real time.
//     daemon_cpu_pct_between_passes   CPU of the daemon thread inside its sleeps, % of a
//                                     core (aim: under 0.5 %)
//     process_cpu_pct_between_passes  the whole process (the stand-in included), % of a core
//     daemon_cpu_us_per_pass          CPU of the daemon thread per pass, µs
//     passes

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <spdlog/sinks/base_sink.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sorvex/errors.h"
#include "sorvex/ems.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/optimizer/https_client.h"
#include "sorvex/sorvexd.h"
#include "standin_household.h"
#include "standin_server.h"
#include "support/fake_clock.h"

namespace {

using namespace sorvex;
using bench::cpu_seconds;
using bench::Memory;
using bench::memory;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kWarmUpPasses = 20;
// SORVEX_BENCH_PASSES: another number of measured passes (a short run under a profiler).
int measured_passes() {
  static const int passes = [] {
    const char* text = std::getenv("SORVEX_BENCH_PASSES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 10'000;
  }();
  return passes;
}
// Size of the floor's messages, either way: about a nymea request of the pass.
constexpr std::size_t kFloorBytes = 256;

// User and system CPU seconds of the calling thread (the kernel's split of the thread's CPU).
struct CpuSplit {
  double user = 0;
  double system = 0;
};
CpuSplit thread_cpu_split() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- the floor ------------------------------------------------------------------------

// A connected loopback TCP pair; the accepted end echoes what it reads on its own thread.
class LoopbackEcho {
 public:
  explicit LoopbackEcho(std::size_t bytes) : message_(bytes, 'x') {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    client_.set_option(tcp::no_delay(true));
    server_.set_option(tcp::no_delay(true));
    echo_ = std::thread([this] {
      std::vector<char> buffer(message_.size());
      boost::system::error_code ec;
      while (asio::read(server_, asio::buffer(buffer), ec) == buffer.size() && !ec) {
        asio::write(server_, asio::buffer(buffer), ec);
        if (ec) break;
      }
    });
  }
  ~LoopbackEcho() {
    boost::system::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    echo_.join();
  }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  void round_trip() {
    asio::write(client_, asio::buffer(message_));
    asio::read(client_, asio::buffer(message_));
  }

 private:
  asio::io_context ioc_;
  tcp::socket client_{ioc_};
  tcp::socket server_{ioc_};
  std::string message_;
  std::thread echo_;
};

// CPU seconds of the calling thread per bare loopback round trip.
double loopback_floor(std::size_t bytes = kFloorBytes, int round_trips = 20'000) {
  LoopbackEcho echo(bytes);
  for (int i = 0; i < 1000; ++i) echo.round_trip();
  const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < round_trips; ++i) echo.round_trip();
  return (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start) / round_trips;
}

void BM_LoopbackRoundTrip(benchmark::State& state) {
  LoopbackEcho echo(static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < 1000; ++i) echo.round_trip();
  const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto split_start = thread_cpu_split();
  for (auto _ : state) echo.round_trip();
  const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  const auto split_end = thread_cpu_split();
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_round_trip"] = cpu / n * 1e6;
  state.counters["system_share"] =
      (split_end.system - split_start.system) /
      (split_end.system - split_start.system + split_end.user - split_start.user);
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the daemon's surroundings --------------------------------------------------------

// What the demo's optimizer address gives: no answer, at once and without a network.
class UnreachableOptimizer : public optimizer::HttpsClient {
 public:
  optimizer::HttpsResponse send(const optimizer::HttpsRequest& request) override {
    ++calls;
    throw optimizer::HttpsError("Could not resolve host for " + request.url);
  }
  std::uint64_t calls = 0;
};

// A log sink that formats the lines of its level and above as the daemon's syslog sink
// does, and drops them.
class DiscardingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::uint64_t lines = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    benchmark::DoNotOptimize(formatted.data());
    ++lines;
  }
  void flush_() override {}
};

// The daemon's log set-up: the root sink passes everything (the daemon leaves it so),
// one sink at `level` in the daemon's plain format.
class DaemonLog {
 public:
  explicit DaemonLog(logging_helpers::Level level) : sink_(std::make_shared<DiscardingSink>()) {
    logging_helpers::root_sink()->set_level(spdlog::level::trace);
    sink_->set_formatter(logging_helpers::SafeFormatter(std::string(sorvexd::F2)));
    sink_->set_level(level == logging_helpers::Level::INFO ? spdlog::level::info : spdlog::level::warn);
    logging_helpers::root_sink()->add_sink(sink_);
  }
  ~DaemonLog() { logging_helpers::root_sink()->remove_sink(sink_); }
  DaemonLog(const DaemonLog&) = delete;
  DaemonLog& operator=(const DaemonLog&) = delete;
  std::uint64_t lines() const { return sink_->lines; }

 private:
  std::shared_ptr<DiscardingSink> sink_;
};

// The demo household with its power model, served over loopback.
struct DemoHousehold {
  DemoHousehold()
      : household(nymea_standin::Household::from_file(std::string(SORVEX_SOURCE_DIR) +
                                                      "/tools/nymea-standin/scenarios/demo-household-model.json")),
        server(household) {
    server.start();
  }
  // Runs the runner as `sorvexd -n -H 127.0.0.1 -P <port>` would, on `clock` and `sleeper`,
  // until the sleeper raises `Interrupted`.
  void run(Clock& clock, Sleeper& sleeper) {
    sorvexd::Options options;
    options.host = "127.0.0.1";
    options.port = server.port();
    EmsEnvironment environment{.clock = clock,
                               .sleeper = sleeper,
                               .randint = [](int lo, int) { return lo; },
                               .opti_base_url = std::string(sorvex::opti_base_url),
                               .pv_forecast_base_url = std::nullopt,
                               .opti_https_client = optimizer};
    // As the daemon's own environment: every wait for nymea looks for a stop request.
    environment.client_options.interrupt_requested = [] { return sorvexd::stop_requested(); };
    try {
      sorvexd::runner(options, sorvexd::RunnerEnvironment{environment});
    } catch (const Interrupted&) {
    }
  }

  std::shared_ptr<nymea_standin::Household> household;
  nymea_standin::StandinServer server;
  std::shared_ptr<UnreachableOptimizer> optimizer = std::make_shared<UnreachableOptimizer>();
};

// ---- passes on fake time --------------------------------------------------------------

// Ends a pass on every sleep: takes the pass's figures, then does the stand-in's share of
// the time (clock, power model, its logs) outside them, and ends the run after the last pass.
class PassMeter : public Sleeper {
 public:
  PassMeter(DemoHousehold& demo, testing::FakeClock& clock) : demo_(demo), clock_(clock) {
    cpu_.reserve(measured_passes());
  }

  void sleep(double seconds) override {
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall = wall_seconds();
    const auto requests = demo_.server.request_count();
    if (seconds != 0.5) ++other_sleeps;
    ++passes_;
    if (passes_ == kWarmUpPasses) {
      start_split = thread_cpu_split();
      start_memory = memory();
      start_requests = requests;
      start_optimizer_calls = demo_.optimizer->calls;
    } else if (passes_ > kWarmUpPasses) {
      cpu_.push_back(cpu - pass_cpu_);
      standin_cpu += (process - pass_process_) - (cpu - pass_cpu_);
      wall_total += wall - pass_wall_;
    }

    clock_.advance(seconds);
    if (demo_.household->model_on()) demo_.household->advance_model(seconds);
    demo_.household->clear_logs();
    if (passes_ == kWarmUpPasses + measured_passes()) {
      end_split = thread_cpu_split();
      end_memory = memory();
      end_requests = requests;
      end_optimizer_calls = demo_.optimizer->calls;
      throw Interrupted{};
    }
    pass_cpu_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    pass_process_ = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    pass_wall_ = wall_seconds();
  }

  const std::vector<double>& pass_cpu() const { return cpu_; }

  Memory start_memory, end_memory;
  CpuSplit start_split, end_split;  // taken in the sleeps: include the stand-in's share there
  std::uint64_t start_requests = 0, end_requests = 0;
  std::uint64_t start_optimizer_calls = 0, end_optimizer_calls = 0;
  double standin_cpu = 0, wall_total = 0;
  int other_sleeps = 0;

 private:
  DemoHousehold& demo_;
  testing::FakeClock& clock_;
  int passes_ = 0;
  double pass_cpu_ = 0, pass_process_ = 0, pass_wall_ = 0;
  std::vector<double> cpu_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_LoopPass(benchmark::State& state) {
  const auto level = static_cast<logging_helpers::Level>(state.range(0));
  for (auto _ : state) {
    const double floor_before = loopback_floor();
    DaemonLog log(level);
    DemoHousehold demo;
    testing::FakeClock clock;  // the power model does not depend on the time of day
    demo.household->set_clock([&clock] { return clock.time(); });
    PassMeter meter(demo, clock);
    demo.run(clock, meter);
    const double floor = (floor_before + loopback_floor()) / 2;

    const auto& cpu = meter.pass_cpu();
    const auto n = static_cast<double>(cpu.size());
    if (cpu.size() != static_cast<std::size_t>(measured_passes())) {
      state.SkipWithError("the runner ended before its last pass");
      return;
    }
    double total = 0;
    for (double c : cpu) total += c;
    const double requests = static_cast<double>(meter.end_requests - meter.start_requests) / n;
    state.SetIterationTime(meter.wall_total / n);
    state.counters["daemon_cpu_us_per_pass"] = total / n * 1e6;
    state.counters["daemon_cpu_us_p50"] = percentile(cpu, 0.5) * 1e6;
    state.counters["daemon_cpu_us_p99"] = percentile(cpu, 0.99) * 1e6;
    state.counters["daemon_cpu_us_max"] = percentile(cpu, 1.0) * 1e6;
    state.counters["daemon_system_share"] =
        (meter.end_split.system - meter.start_split.system) /
        (meter.end_split.system - meter.start_split.system + meter.end_split.user - meter.start_split.user);
    state.counters["requests_per_pass"] = requests;
    state.counters["floor_us_per_request"] = floor * 1e6;
    state.counters["floor_us_per_pass"] = requests * floor * 1e6;
    state.counters["cpu_over_floor"] = total / n / (requests * floor);
    state.counters["standin_cpu_us_per_pass"] = meter.standin_cpu / n * 1e6;
    state.counters["optimizer_calls"] =
        static_cast<double>(meter.end_optimizer_calls - meter.start_optimizer_calls);
    state.counters["log_lines"] = static_cast<double>(log.lines());
    state.counters["other_sleeps"] = meter.other_sleeps;
    state.counters["rss_kb_start"] = meter.start_memory.rss_kb;
    state.counters["rss_kb_end"] = meter.end_memory.rss_kb;
    state.counters["rss_growth_kb"] = meter.end_memory.rss_kb - meter.start_memory.rss_kb;
    state.counters["heap_growth_kb"] = meter.end_memory.heap_kb - meter.start_memory.heap_kb;
    state.counters["rss_hwm_kb"] = meter.end_memory.hwm_kb;
  }
}
BENCHMARK(BM_LoopPass)
    ->ArgName("log_level")
    ->Arg(static_cast<int>(logging_helpers::Level::WARNING))
    ->Arg(static_cast<int>(logging_helpers::Level::INFO))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- a real run: CPU between passes ---------------------------------------------------

// Wraps the daemon's sleeper: measures the daemon thread's CPU inside the sleeps and in
// the passes between them; moves the power model on by the time slept.
class BetweenPassesMeter : public Sleeper {
 public:
  BetweenPassesMeter(DemoHousehold& demo, double seconds) : demo_(demo), end_(wall_seconds() + seconds) {}

  void sleep(double seconds) override {
    const double pass_end = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    if (started_) {
      pass_cpu += pass_end - pass_start_;
      ++passes;
    }
    if (wall_seconds() >= end_) throw Interrupted{};
    const double wall = wall_seconds();
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    sorvexd::interruptible_sleeper().sleep(seconds);
    sleep_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - pass_end;
    sleep_process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process;
    sleep_wall += wall_seconds() - wall;
    if (demo_.household->model_on()) demo_.household->advance_model(seconds);
    demo_.household->clear_logs();
    started_ = true;
    pass_start_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  }

  double sleep_cpu = 0, sleep_process_cpu = 0, sleep_wall = 0, pass_cpu = 0;
  int passes = 0;

 private:
  DemoHousehold& demo_;
  double end_;
  bool started_ = false;
  double pass_start_ = 0;
};

double real_run_seconds() {
  const char* text = std::getenv("SORVEX_BENCH_REAL_RUN_S");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0 ? seconds : 10.0;
}

void BM_RealRunBetweenPasses(benchmark::State& state) {
  for (auto _ : state) {
    DaemonLog log(logging_helpers::Level::WARNING);
    DemoHousehold demo;
    BetweenPassesMeter meter(demo, real_run_seconds());
    const double start = wall_seconds();
    demo.run(system_clock(), meter);
    const double wall = wall_seconds() - start;
    if (meter.passes == 0 || meter.sleep_wall <= 0) {
      state.SkipWithError("no pass ran");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["daemon_cpu_pct_between_passes"] = meter.sleep_cpu / meter.sleep_wall * 100;
    state.counters["process_cpu_pct_between_passes"] = meter.sleep_process_cpu / meter.sleep_wall * 100;
    state.counters["daemon_cpu_us_per_pass"] = meter.pass_cpu / meter.passes * 1e6;
    state.counters["passes"] = meter.passes;
  }
}
BENCHMARK(BM_RealRunBetweenPasses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
