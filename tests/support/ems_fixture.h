#pragma once
// Test support: an EMS on the in-process demo stand-in, with a fake clock and sleeper, a
// fixed random draw, and the demo's devices registered as the runner registers them (no
// controllers). Nothing runs by itself: a test sets `ems().use_cases`, moves the clock
// and calls the operations directly; `update_devices()` synchronises the devices.
//
//   class MyTest : public sorvex::testing::EmsHousehold {};
//   TEST_F(MyTest, ReadsTheSurplus) {
//     household().set_state(ids().grid_meter, "currentPower", -1000.0);
//     update_devices();
//     EXPECT_DOUBLE_EQ(ems().get_solar_excess(), ...);
//   }
//
// The clock starts at 2025-01-15 10:07:00 local time (the test zone is Europe/Berlin),
// the day the demo's prices are for. `randint` answers its lower bound (the daily
// rescheduling at 02:00) unless a test sets `randint_answers` before `make_ems`.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems.h"
#include "support/fake_clock.h"
#include "support/standin_fixture.h"

namespace sorvex::testing {

// 2025-01-15 10:07:00 in Europe/Berlin.
inline constexpr double kDemoStartTime = 1736932020.0;

class EmsHousehold : public StandinHousehold {
 protected:
  void SetUp() override {
    StandinHousehold::SetUp();
    ems_ = make_ems();
    register_demo_devices(*ems_);
  }
  void TearDown() override {
    ems_.reset();
    StandinHousehold::TearDown();
  }

  EMS& ems() { return *ems_; }
  // Drops the fixture's EMS (and its devices), e.g. before building another one.
  void reset_ems() { ems_.reset(); }
  // Synchronises every registered device with the stand-in.
  void update_devices() { ems_->device_manager().update_devices(); }

  // The options of the nymea clients of the EMSs `make_ems` builds from now on.
  nymea_plugin_interface::ClientOptions client_options;

  // An EMS on the fixture's stand-in with the fixture's clock, sleeper and draws.
  std::unique_ptr<EMS> make_ems(std::optional<std::string> user = std::nullopt,
                                std::optional<std::string> password = std::nullopt) {
    return make_ems_on(running_standin().port(), std::move(user), std::move(password));
  }
  std::unique_ptr<EMS> make_ems_on(int port, std::optional<std::string> user = std::nullopt,
                                   std::optional<std::string> password = std::nullopt) {
    return make_ems_with(port, std::move(user), std::move(password), sleeper);
  }
  std::unique_ptr<EMS> make_ems_with(int port, std::optional<std::string> user, std::optional<std::string> password,
                                     Sleeper& with_sleeper) {
    EmsEnvironment environment{.clock = clock,
                               .sleeper = with_sleeper,
                               .randint = [this](int lo, int hi) { return next_draw(lo, hi); },
                               .opti_base_url = "https://optimizer.test/",
                               .client_options = client_options};
    auto hub = std::make_unique<EMS>("127.0.0.1", port, std::move(user), std::move(password), "opti-user",
                                     "opti-secret", false, "test_forecast_file.csv", false, std::move(environment));
    if (!hubs_rebuild_on_device_changes) {
      signals::device_added.disconnect({hub.get(), "on_device_added__or_removed"});
      signals::device_removed.disconnect({hub.get(), "on_device_added__or_removed"});
    }
    return hub;
  }

  // Registers the demo's devices in the runner's order: PV inverters, grid meter, heat
  // pumps, switches, dynamic pricing, heating rod, charge point, car, battery, grid support.
  static void register_demo_devices(EMS& ems) {
    auto& config = ems.veltrano_config();
    for (const auto& pv : config.pv_configs()) {
      ems.add_device(std::make_unique<devices::PV>(pv.at("pvThingId").get<std::string>()));
    }
    ems.add_device(std::make_unique<devices::EnergyMeter>(config.root_meter_id().value_or("")));
    for (const auto& id : config.heating_configs().ids()) ems.add_device(std::make_unique<devices::HeatPump>(id));
    for (const auto& id : config.switch_configs().ids()) ems.add_device(std::make_unique<devices::Switch>(id));
    ems.add_device(std::make_unique<devices::DynamicElectricityPricing>(
        config.dyn_e_pricing_config().at("dynamicElectricPricingThingId").get<std::string>()));
    ems.add_device(std::make_unique<devices::HeatingRod>(config.heating_rod_config().heatingRodThingId.value_or("")));
    const auto charging = config.charging_config();
    ems.add_device(std::make_unique<devices::ChargePoint>(charging.evChargerThingId.value_or("")));
    ems.add_device(std::make_unique<devices::Car>(charging.carThingId.value_or("")));
    ems.add_device(std::make_unique<devices::Battery>(config.battery_config().batteryThingId.value_or("")));
    std::string grid_support = config.grid_support_thing_id().value_or("");
    grid_support.erase(0, grid_support.find_first_not_of("{}"));
    grid_support.erase(grid_support.find_last_not_of("{}") + 1);
    ems.add_device(std::make_unique<devices::GridSupport>(grid_support));
  }

  int next_draw(int lo, int hi) {
    draws.emplace_back(lo, hi);
    if (randint_answers.empty()) return lo;
    int answer = randint_answers.front();
    randint_answers.pop_front();
    return answer;
  }

  // Hubs made by the fixture do not rebuild themselves on a changed device set (their
  // receiver of `device_added`/`device_removed` is taken off), so that tests may change
  // device sections to reach other behaviour. Tests of the rebuild set this first.
  bool hubs_rebuild_on_device_changes = false;

  FakeClock clock{kDemoStartTime};
  FakeSleeper sleeper{clock};
  // Answers of the next draws, in order; the lower bound once empty.
  std::deque<int> randint_answers;
  // The (lo, hi) of every draw made so far.
  std::vector<std::pair<int, int>> draws;

 private:
  std::unique_ptr<EMS> ems_;
};

}  // namespace sorvex::testing
