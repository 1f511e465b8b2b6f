// One pass of the grid limits (`LimitTier::update_limits`) with its devices in memory: the
// demo household synchronised once from the stand-in, both the consumption (LPC) and the
// production (LPP) limit active. The CLS consumption lies far below the LPC set point, so
// every pass runs the raising walk over the whole priority list: the charge point and the
// SG-Ready heat pump each measure their gap afresh (a walk over all devices for the CLS
// consumption and one for the lower-priority power), then the heating rod and the battery
// take the rest. The limits are put back before each pass so that every pass does the same
// work. Logging at WARNING, as no line of the pass is then formatted.
//
// Counters:
//   cpu_us_per_update   CPU time of the calling thread per update_limits(), in µs

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/power_flow_manager/power_flow_constrains.h"

namespace {

using namespace sorvex;
using bench::cpu_seconds;

struct Household {
  Household() {
    environment.opti_base_url = "https://optimizer.invalid/";
    ems = std::make_unique<EMS>("127.0.0.1", standin.server.port(), std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, false, "", false, environment);
    ems->add_device(std::make_unique<devices::PV>(standin.role("pv1")));
    ems->add_device(std::make_unique<devices::PV>(standin.role("pv2")));
    ems->add_device(std::make_unique<devices::EnergyMeter>(standin.role("gridMeter")));
    hp = &ems->add_device(std::make_unique<devices::HeatPump>(standin.role("heatPump")));
    ems->add_device(std::make_unique<devices::Switch>(standin.role("switch")));
    rod = &ems->add_device(std::make_unique<devices::HeatingRod>(standin.role("heatingRod")));
    cp = &ems->add_device(std::make_unique<devices::ChargePoint>(standin.role("chargePoint")));
    cp->assigned_car = &ems->add_device(std::make_unique<devices::Car>(standin.role("car")));
    battery = &ems->add_device(std::make_unique<devices::Battery>(standin.role("battery")));
    ems->add_device(std::make_unique<devices::GridSupport>(standin.role("gridSupport")));
    auto& h = *standin.household;
    h.set_state(standin.role("gridSupport"), "isLpcActive", true);
    h.set_state(standin.role("gridSupport"), "lpcValue", 50000.0);
    h.set_state(standin.role("gridSupport"), "isLppActive", true);
    h.set_state(standin.role("gridSupport"), "lppValue", 7800.0);
    h.set_state(standin.role("chargePoint"), "currentPower", 1000.0);
    ems->device_manager().update_devices();
    tier = std::make_unique<power_flow::LimitTier>(ems->device_manager(), *ems->get_grid_support(), *ems->get_ntp(),
                                                   ems->get_pvs(), ems->veltrano_config());
  }
  // The limits a raising pass starts from: the charge point 580 W below its maximum, the
  // heat pump without cap, the rod and the battery limited.
  void put_back_limits() {
    cp->lpc_charging_power_limit = 21500.0;
    hp->lpc_sg_ready_limit.reset();
    rod->lpc_heating_power_limit = 2500.0;
    battery->lpc_battery_power_limit = 1000.0;
  }

  bench::DemoStandin standin;
  EmsEnvironment environment;
  std::unique_ptr<EMS> ems;
  devices::HeatPump* hp = nullptr;
  devices::HeatingRod* rod = nullptr;
  devices::ChargePoint* cp = nullptr;
  devices::Battery* battery = nullptr;
  std::unique_ptr<power_flow::LimitTier> tier;
};

void BM_LimitTierUpdate(benchmark::State& state) {
  logging_helpers::root_sink()->set_level(spdlog::level::warn);
  Household household;
  household.put_back_limits();
  household.tier->update_limits();  // makes both controllers

  const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    household.put_back_limits();
    household.tier->update_limits();
  }
  const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  state.counters["cpu_us_per_update"] = cpu / static_cast<double>(state.iterations()) * 1e6;
  // The walk reached the battery: the rod was raised to its maximum on the way.
  if (household.rod->lpc_heating_power_limit != 3000.0 || !household.battery->lpc_battery_power_limit ||
      *household.battery->lpc_battery_power_limit <= 1000.0) {
    state.SkipWithError("the raising walk did not run over the whole priority list");
  }
}
BENCHMARK(BM_LimitTierUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
