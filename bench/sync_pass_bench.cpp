// One synchronisation pass as the EMS hub runs it on every loop pass: the configuration
// handler's `update_all`, then the registry's `update_devices`, against the in-process
// stand-in serving the demo household over loopback. The devices are those the hub
// builds for the demo's configuration (PV inverters, root meter, heat pump, heating rod,
// switch, charge point with its car, tariff, battery, grid support, EPEX data source).
//
// Counters:
//   daemon_cpu_us_per_pass   CPU time of the calling (daemon) thread per pass, in µs
//   standin_cpu_us_per_pass  CPU time of the rest of the process (the stand-in) per pass, in µs
//   requests_per_pass        nymea requests the pass makes
// The reported time is the wall time per pass.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sorvex/device_manager.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"
#include "bench_support.h"

namespace {

using namespace sorvex;
using bench::cpu_seconds;

std::string without_braces(std::string id) {
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') id = id.substr(1, id.size() - 2);
  return id;
}

// The demo household, a connected client, the configuration handler and the registry
// holding the devices the configuration names.
struct DemoRun : bench::DemoStandin {
  DemoRun() {
    config = std::make_unique<VeltranoEnergyConfigHandler>(*client);
    manager = std::make_unique<DeviceManager>(*client);

    for (const auto& pv : config->pv_configs()) {
      manager->add_device(std::make_unique<devices::PV>(pv["pvThingId"].get<std::string>()));
    }
    if (config->root_meter_id()) manager->add_device(std::make_unique<devices::EnergyMeter>(*config->root_meter_id()));
    for (const auto& [id, heating] : config->heating_configs()) {
      manager->add_device(std::make_unique<devices::HeatPump>(id));
    }
    if (auto rod = config->heating_rod_config().heatingRodThingId) {
      manager->add_device(std::make_unique<devices::HeatingRod>(*rod));
    }
    for (const auto& [id, sw] : config->switch_configs()) manager->add_device(std::make_unique<devices::Switch>(id));
    const auto charging = config->charging_config();
    if (charging.evChargerThingId) {
      manager->add_device(std::make_unique<devices::ChargePoint>(*charging.evChargerThingId));
    }
    if (charging.carThingId) manager->add_device(std::make_unique<devices::Car>(*charging.carThingId));
    if (config->dyn_e_pricing_config().contains("dynamicElectricPricingThingId")) {
      manager->add_device(std::make_unique<devices::DynamicElectricityPricing>(
          config->dyn_e_pricing_config()["dynamicElectricPricingThingId"].get<std::string>()));
    }
    if (auto battery = config->battery_config().batteryThingId) {
      manager->add_device(std::make_unique<devices::Battery>(*battery));
    }
    if (config->grid_support_thing_id() && !config->grid_support_thing_id()->empty()) {
      manager->add_device(std::make_unique<devices::GridSupport>(without_braces(*config->grid_support_thing_id())));
    }
    auto sources = client->get_datasource_plugins();
    if (sources.contains("epexdatasource")) {
      manager->add_device(std::make_unique<devices::EPEXDataSource>(sources["epexdatasource"].get<std::string>()));
    }
  }

  void pass() {
    config->update_all();
    manager->update_devices();
  }

  std::unique_ptr<VeltranoEnergyConfigHandler> config;
  std::unique_ptr<DeviceManager> manager;
};

void BM_SyncPass(benchmark::State& state) {
  // The daemon logs at INFO by default; the pass's debug lines are then not formatted.
  logging_helpers::root_sink()->set_level(spdlog::level::info);
  DemoRun run;
  run.pass();  // the first synchronisation (device interfaces, initial announcements)

  const auto requests_start = run.client->request_count();
  const double daemon_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) run.pass();
  const double daemon = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - daemon_start;
  const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  const auto n = static_cast<double>(state.iterations());
  state.counters["daemon_cpu_us_per_pass"] = daemon / n * 1e6;
  state.counters["standin_cpu_us_per_pass"] = (process - daemon) / n * 1e6;
  state.counters["requests_per_pass"] = static_cast<double>(run.client->request_count() - requests_start) / n;
  state.counters["devices"] = static_cast<double>(run.manager->devices().size());
}
BENCHMARK(BM_SyncPass)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The configuration half of the pass alone.
void BM_ConfigUpdateAll(benchmark::State& state) {
  logging_helpers::root_sink()->set_level(spdlog::level::info);
  DemoRun run;
  run.pass();

  const auto requests_start = run.client->request_count();
  const double daemon_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) run.config->update_all();
  const double daemon = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - daemon_start;
  const auto n = static_cast<double>(state.iterations());
  state.counters["daemon_cpu_us_per_pass"] = daemon / n * 1e6;
  state.counters["requests_per_pass"] = static_cast<double>(run.client->request_count() - requests_start) / n;
}
BENCHMARK(BM_ConfigUpdateAll)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
