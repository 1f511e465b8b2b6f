#pragma once
// Fixture for the configuration handler tests: the demo household on a stand-in, a
// fake clock, and a recorder of the handler's signals.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sorvex/nymea_plugin_interface/signal_recorder.h"
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"
#include "sorvex/signals.h"
#include "support/fake_clock.h"
#include "support/standin_fixture.h"

namespace sorvex::nymea_plugin_interface {

inline constexpr double T0 = 1'800'000'000.25;

class ConfigHandlerTest : public sorvex::testing::StandinHousehold {
 protected:
  void SetUp() override {
    StandinHousehold::SetUp();
    for (auto* s : {&signals::device_added, &signals::device_removed}) recorder.listen(*s);
    for (auto* s : {&signals::battery_config_changed, &signals::dev_config_pv_surplus_changed,
                    &signals::default_limit_priolist_changed, &signals::limit_priolist_changed,
                    &signals::pv_surplus_priolist_changed}) {
      recorder.listen(*s);
    }
  }

  // A handler on the demo household; its first update is over, the recorder cleared and
  // the clock 10 s on.
  std::unique_ptr<VeltranoEnergyConfigHandler> started_handler() {
    auto handler = std::make_unique<VeltranoEnergyConfigHandler>(client(), clock);
    recorder.clear();
    clock.advance(10);
    return handler;
  }

  Json section(const std::string& key) { return *household().section(key); }
  void set_section(const std::string& key, std::optional<Json> value) { household().set_section(key, std::move(value)); }
  // Changes one key of entry `index` of a section.
  void set_entry_key(const std::string& key, std::size_t index, const std::string& field, Json value) {
    Json list = section(key);
    list[index][field] = std::move(value);
    set_section(key, list);
  }
  std::uint64_t requests() { return client().request_count(); }

  sorvex::testing::FakeClock clock{T0};
  sorvex::testing::SignalRecorder recorder;
};

}  // namespace sorvex::nymea_plugin_interface
