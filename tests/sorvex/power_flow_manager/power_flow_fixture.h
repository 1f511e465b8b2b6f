#pragma once
// Test support of the PV-surplus distribution: the demo household on an EMS (fake clock),
// the stateful configuration signals cleared for the test and put back afterwards, and
// small controllers whose surplus behaviour the test scripts.

#include <gtest/gtest.h>

#include <any>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvex/configurations.h"
#include "sorvex/controllers/base_controller.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"
#include "sorvex/signals.h"
#include "support/ems_fixture.h"

namespace sorvex::power_flow::testing {

using configurations::Priolist;
using configurations::PriolistEntry;
using configurations::PvSurplusPriolists;

inline constexpr const char* kLogger = "sorvex.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager";

// A captured log line of the manager: "<logger> <level> <codemsg> <message>".
inline std::string line(const char* level, const char* codemsg, const std::string& message) {
  return std::string(kLogger) + " " + level + " " + codemsg + " " + message;
}

// An on/off load: answers the offers with scripted values (0.0 once they run out) and
// records them.
class ShiftableTestController : public controllers::BaseController {
  SORVEX_CONTROLLER_CLASS(ShiftableTestController)
 public:
  ShiftableTestController(devices::BaseDevice& device, EMS& ems) : BaseController(device, ems, controller_class_name) {}

  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override {
    offers.emplace_back(power_mean_for_device, power_now_for_device);
    if (decide) return decide(power_mean_for_device, power_now_for_device);
    if (answers.empty()) return 0.0;
    const double answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool request_switch_off() override {
    ++switch_off_requests;
    if (switch_off_journal != nullptr) switch_off_journal->push_back(base_device().nymea_thing_id);
    if (switch_off_answer && on_switch_off) on_switch_off();
    return switch_off_answer;
  }
  bool device_can_be_switched_down() override { return can_be_switched_down; }
  // The scripted figure, or the device's `currentPower` state with `measured`.
  double available_power_for_system() const override {
    return measured ? BaseController::available_power_for_system() : available_power;
  }
  bool is_pv_optimization_enabled() const override { return pv_optimization_enabled; }
  void set_device_pv_surplus_fault_state() override { ++fault_states; }

  std::deque<double> answers;
  // When set, answers every offer instead of `answers`.
  std::function<double(double mean, double now)> decide;
  // Runs when the controller agrees to switch off.
  std::function<void()> on_switch_off;
  // Thing ids of the controllers asked to switch off, in order (shared by several).
  std::vector<std::string>* switch_off_journal = nullptr;
  bool measured = false;
  std::vector<std::pair<double, double>> offers;  // (mean, now), W
  bool switch_off_answer = true;
  int switch_off_requests = 0;
  bool can_be_switched_down = true;
  double available_power = 0.0;  // W
  bool pv_optimization_enabled = true;
  int fault_states = 0;
};

// A ramped device: scripted power figures, the contract's own accumulate_power_delta.
class RampedTestController : public controllers::BaseController {
  SORVEX_CONTROLLER_CLASS(RampedTestController)
 public:
  RampedTestController(devices::BaseDevice& device, EMS& ems) : BaseController(device, ems, controller_class_name) {}

  double current_power() const override { return current; }
  double min_power() const override { return minimum; }
  double max_power() const override { return maximum; }
  double available_power_for_system() const override { return current; }
  bool is_pv_optimization_enabled() const override { return pv_optimization_enabled; }
  void set_device_pv_surplus_fault_state() override { ++fault_states; }
  bool request_switch_off() override {
    ++switch_off_requests;
    if (switch_off_journal != nullptr) switch_off_journal->push_back(base_device().nymea_thing_id);
    power_device_surplus = 0;
    return true;
  }
  // A ramped charge point does not switch on or off by itself.
  double handle_shiftable_power_request(double /*mean*/, double /*now*/) override { return 0.0; }
  double accumulate_power_delta(double delta, double power_now_to_steal) override {
    deltas.emplace_back(delta, power_now_to_steal);
    return BaseController::accumulate_power_delta(delta, power_now_to_steal);
  }

  double current = 0.0;     // W
  double minimum = 0.0;     // W
  double maximum = 3000.0;  // W
  bool pv_optimization_enabled = true;
  int fault_states = 0;
  int switch_off_requests = 0;
  std::vector<std::string>* switch_off_journal = nullptr;
  std::vector<std::pair<double, double>> deltas;  // (delta, power_now_to_steal), W
};

// Keeps the stateful signals the distribution listens to and sends on, clears them for
// the test and puts the kept payloads back when it goes.
class StatefulSignalsKept {
 public:
  StatefulSignalsKept() {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      kept_[i] = signals_[i]->last_value();
      signals_[i]->send({}, std::any{});
    }
  }
  ~StatefulSignalsKept() {
    for (std::size_t i = 0; i < kept_.size(); ++i) signals_[i]->send({}, kept_[i]);
  }
  StatefulSignalsKept(const StatefulSignalsKept&) = delete;
  StatefulSignalsKept& operator=(const StatefulSignalsKept&) = delete;

 private:
  std::array<signals::StatefulSignal*, 4> signals_{&signals::pv_surplus_priolist_changed,
                                                    &signals::dev_config_pv_surplus_changed,
                                                    &signals::battery_config_changed,
                                                    &signals::pv_surplus_priolist_updated};
  std::array<std::any, 4> kept_;
};

inline Priolist entries(std::initializer_list<std::string> ids) {
  Priolist list;
  for (const auto& id : ids) list.push_back(PriolistEntry{.thingId = id, .locked = false});
  return list;
}

// The demo household on an EMS; the configuration signals start empty (the EMS's
// handler sends its own during SetUp; the fixture clears them again afterwards).
class PowerFlowHousehold : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    kept_ = std::make_unique<StatefulSignalsKept>();
    EmsHousehold::SetUp();
    for (auto* s : {&signals::pv_surplus_priolist_changed, &signals::dev_config_pv_surplus_changed,
                    &signals::battery_config_changed}) {
      s->send({}, std::any{});
    }
  }
  void TearDown() override {
    manager.reset();
    EmsHousehold::TearDown();
    kept_.reset();
  }

  PrioPowerFlowManager& make_manager() {
    manager = std::make_unique<PrioPowerFlowManager>(ems().device_manager(), clock);
    return *manager;
  }
  template <class C>
  C& controller_for(const std::string& thing_id) {
    auto* device = ems().device_manager().get_device_by_id(thing_id);
    EXPECT_NE(device, nullptr) << thing_id;
    return *ems().add_controller<C>(*device);
  }
  // Sets the grid meter's power (W, import positive) and synchronises the devices.
  void meter(double power) {
    household().set_state(ids().grid_meter, "currentPower", power);
    update_devices();
  }

  std::unique_ptr<PrioPowerFlowManager> manager;

 private:
  std::unique_ptr<StatefulSignalsKept> kept_;
};

}  // namespace sorvex::power_flow::testing
