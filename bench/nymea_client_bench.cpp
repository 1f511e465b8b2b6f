// Round trips of the nymea client against the in-process stand-in over loopback.
//
// Counters per benchmark:
//   items_per_second        round trips per second (wall clock)
//   client_cpu_us_per_call  CPU time of the calling (daemon) thread per call, in µs
//   standin_cpu_us_per_call CPU time of the rest of the process (the stand-in's thread) per call, in µs

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

using sorvex::NymeaClient;
using sorvex::bench::cpu_seconds;
using sorvex::bench::DemoStandin;

// Runs `call` once per iteration and sets the counters.
template <class F>
void measure(benchmark::State& state, F&& call) {
  const double client_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) call();
  const double client = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - client_start;
  const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  const auto n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["client_cpu_us_per_call"] = client / n * 1e6;
  state.counters["standin_cpu_us_per_call"] = (process - client) / n * 1e6;
}

void BM_GetStateVals(benchmark::State& state) {
  DemoStandin standin;
  const auto battery = standin.role("battery");
  measure(state, [&] { benchmark::DoNotOptimize(standin.client->get_state_vals(battery)); });
}
BENCHMARK(BM_GetStateVals)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetStateValsGridMeter(benchmark::State& state) {
  // The meter has the most states of the household (19). Arg 1: over TLS.
  DemoStandin standin(state.range(0) == 1);
  const auto meter = standin.role("gridMeter");
  measure(state, [&] { benchmark::DoNotOptimize(standin.client->get_state_vals(meter)); });
}
BENCHMARK(BM_GetStateValsGridMeter)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExecuteAction(benchmark::State& state) {
  DemoStandin standin;
  const auto cp = standin.role("chargePoint");
  const auto current = standin.household->state_type_id(cp, "maxChargingCurrent");
  int amps = 6;
  measure(state, [&] {
    standin.client->execute_action(cp, current, amps);
    amps = amps == 32 ? 6 : amps + 1;
  });
  standin.household->clear_logs();
}
BENCHMARK(BM_ExecuteAction)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
