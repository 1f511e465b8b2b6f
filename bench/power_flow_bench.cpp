// One pass of the PV-surplus distribution (`PrioPowerFlowManager::update`) with its
// devices in memory: the demo household's five consumers, and longer priority lists made
// of extra switches, heat pumps, heating rods and charge points. The grid meter reads an
// export, the shiftable loads answer every offer with "no change" (the whole shiftable
// walk runs, nothing switches) and the ramped devices sit at their maximum (the whole
// controllable walk runs). The battery charges by itself below its priority state of
// charge. Logging at WARNING, as no line of the pass is then formatted.
//
// Counters:
//   cpu_us_per_update   CPU time of the calling thread per update(), in µs
//   entries             length of the priority list

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sorvex/configurations.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/controllers/battery_controller.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"

namespace {

using namespace sorvex;
using bench::cpu_seconds;

// An on/off load that never switches.
class IdleShiftable : public controllers::BaseController {
  SORVEX_CONTROLLER_CLASS(IdleShiftable)
 public:
  IdleShiftable(devices::BaseDevice& device, EMS& ems) : BaseController(device, ems, controller_class_name) {}
  double handle_shiftable_power_request(double, double) override { return 0.0; }
  double available_power_for_system() const override { return 300.0; }
  bool device_can_be_switched_down() override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
};

// A ramped device at its maximum: it takes nothing and passes the delta on.
class FullRamped : public controllers::BaseController {
  SORVEX_CONTROLLER_CLASS(FullRamped)
 public:
  FullRamped(devices::BaseDevice& device, EMS& ems) : BaseController(device, ems, controller_class_name) {
    power_device_surplus = 2000;
  }
  double handle_shiftable_power_request(double, double) override { return 0.0; }
  double current_power() const override { return 2000; }
  double min_power() const override { return 0; }
  double max_power() const override { return 2000; }
  double available_power_for_system() const override { return 2000; }
  bool device_can_be_switched_down() override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
};

struct Household {
  explicit Household(int entries) {
    environment.opti_base_url = "https://optimizer.invalid/";
    ems = std::make_unique<EMS>("127.0.0.1", standin.server.port(), std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, false, "", false, environment);
    auto& meter = ems->add_device(std::make_unique<devices::EnergyMeter>(standin.role("gridMeter")));
    auto& battery = ems->add_device(std::make_unique<devices::Battery>(standin.role("battery")));
    auto& cp = ems->add_device(std::make_unique<devices::ChargePoint>(standin.role("chargePoint")));
    auto& sw = ems->add_device(std::make_unique<devices::Switch>(standin.role("switch")));
    auto& hp = ems->add_device(std::make_unique<devices::HeatPump>(standin.role("heatPump")));
    auto& rod = ems->add_device(std::make_unique<devices::HeatingRod>(standin.role("heatingRod")));
    standin.household->set_state(standin.role("gridMeter"), "currentPower", -3000.0);
    standin.household->set_state(standin.role("battery"), "currentPower", 500.0);
    ems->device_manager().update_devices();
    (void)meter;

    configurations::Priolist priolist;
    auto add = [&](devices::BaseDevice& device, bool ramped) {
      if (ramped) {
        ems->add_controller<FullRamped>(device);
      } else {
        ems->add_controller<IdleShiftable>(device);
      }
      priolist.push_back({.thingId = device.nymea_thing_id, .locked = false});
    };
    add(cp, true);
    add(sw, false);
    add(hp, false);
    ems->add_controller<controllers::BatteryController>(battery);
    priolist.push_back({.thingId = battery.nymea_thing_id, .locked = false});
    add(rod, true);
    for (int i = 5; i < entries; ++i) {
      const std::string id = "bench-device-" + std::to_string(i);
      switch (i % 4) {
        case 0: add(ems->add_device(std::make_unique<devices::Switch>(id)), false); break;
        case 1: add(ems->add_device(std::make_unique<devices::HeatPump>(id)), false); break;
        case 2: add(ems->add_device(std::make_unique<devices::HeatingRod>(id)), true); break;
        default: add(ems->add_device(std::make_unique<devices::ChargePoint>(id)), true); break;
      }
    }
    manager = std::make_unique<power_flow::PrioPowerFlowManager>(ems->device_manager(), system_clock());
    manager->_priolist = priolist;
  }
  ~Household() {
    manager->cleanup();
    manager.reset();
    ems.reset();
  }

  bench::DemoStandin standin;
  EmsEnvironment environment;
  std::unique_ptr<EMS> ems;
  std::unique_ptr<power_flow::PrioPowerFlowManager> manager;
};

void BM_PowerFlowUpdate(benchmark::State& state) {
  logging_helpers::root_sink()->set_level(spdlog::level::warn);
  Household household(static_cast<int>(state.range(0)));
  household.manager->update();

  const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) household.manager->update();
  const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  state.counters["cpu_us_per_update"] = cpu / static_cast<double>(state.iterations()) * 1e6;
  state.counters["entries"] = static_cast<double>(household.manager->_priolist.size());
}
BENCHMARK(BM_PowerFlowUpdate)->Arg(5)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMicrosecond);

}  // namespace
