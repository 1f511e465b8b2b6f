// EMS: the default PV-surplus priority list and the heat pumps' assignment.

#include <algorithm>
#include <any>
#include <string>
#include <vector>

#include "sorvex/devices/heat_pump.h"
#include "sorvex/ems.h"
#include "sorvex/helpers.h"
#include "sorvex/power_flow_manager/prio_power_flow_manager.h"

namespace sorvex {

namespace {

// Only a real false unassigns; any other payload (true, none, another type) assigns.
bool is_false(const std::any& value) {
  // any_cast to a pointer gives nullptr instead of throwing when the payload is not a bool.
  const bool* flag = std::any_cast<bool>(&value);
  return flag != nullptr && !*flag;
}

std::vector<std::string> thing_ids_of(const configurations::Priolist& priolist) {
  std::vector<std::string> ids;
  ids.reserve(priolist.size());
  for (const auto& entry : priolist) ids.push_back(entry.thingId);
  return ids;
}

// Moves the entry at `index` to the front and locks it.
void pin_to_top(configurations::Priolist& priolist, std::size_t index) {
  // The entry is copied before erase, which invalidates references into the list. For example, [A,
  // B, C] with index 2 becomes [C locked, A, B].
  configurations::PriolistEntry entry = priolist[index];
  priolist.erase(priolist.begin() + static_cast<std::ptrdiff_t>(index));
  entry.locked = true;
  priolist.insert(priolist.begin(), std::move(entry));
}

}  // namespace

configurations::Priolist EMS::generate_default_priolist() const {
  std::vector<devices::BaseDevice*> consumers = device_manager().get_all_controllable_consumers();
  // Batteries are dropped from the default list whatever their place in the type order.
  consumers.erase(std::remove_if(consumers.begin(), consumers.end(),
                                 [](const devices::BaseDevice* d) { return d->kind() == devices::DeviceKind::Battery; }),
                  consumers.end());
  // Builds one test per kind, in the order of DEFAULT_PV_SURPLUS_TYPE_ORDER, for
  // sort_by_type_order.
  std::vector<helpers::TypeTest<devices::BaseDevice*>> type_order;
  for (const devices::DeviceKind kind : power_flow::DEFAULT_PV_SURPLUS_TYPE_ORDER) {
    type_order.emplace_back([kind](devices::BaseDevice* const& d) { return d->kind() == kind; });
  }
  configurations::Priolist priolist;
  for (const auto* device : helpers::sort_by_type_order(consumers, type_order)) {
    configurations::PriolistEntry entry;
    entry.thingId = device->nymea_thing_id;
    // Every generated entry starts unlocked; only an unassignment locks one.
    entry.locked = false;
    priolist.push_back(std::move(entry));
  }
  return priolist;
}

// Rebuilds the default list on each assignment change, pins the pump to its top on a false value,
// and writes it. If nymea holds a stored list naming the pump, a false value also pins it there;
// any other value only unlocks the pump's entry and keeps its place.
void EMS::_on_hp_assigned_changed(const devices::BaseDevice& sender, const std::any& value) {
  configurations::Priolist default_priolist = generate_default_priolist();
  const std::vector<std::string> thing_ids = thing_ids_of(default_priolist);
  // A pump missing from the default list logs WARNING 109 and writes nothing.
  if (std::find(thing_ids.begin(), thing_ids.end(), sender.nymea_thing_id) == thing_ids.end()) {
    log_.warning(Code{109},
                 "Heat pump {} not found in default priolist. Cannot update priolist based on assigned state change.",
                 sender.nymea_thing_id);
    return;
  }
  // The default list is regenerated every time, so an assigned pump needs no change: it simply
  // keeps its type-order place.
  handle_heat_pump_assignment(value, sender, default_priolist, thing_ids);
  veltrano_config().write_default_pv_surplus_priolist(default_priolist);

  // The stored list is changed in place, so that earlier pins stay until nymea's list changes.
  auto& stored = veltrano_config().ems_config.pv_surplus_priolist;
  if (!stored) return;  // nymea holds no list (null): nothing to pin in
  configurations::Priolist& priolist = *stored;
  const std::vector<std::string> stored_ids = thing_ids_of(priolist);
  const auto it = std::find(stored_ids.begin(), stored_ids.end(), sender.nymea_thing_id);
  // A pump absent from the stored list leaves that list unwritten.
  if (it == stored_ids.end()) return;
  const auto index = static_cast<std::size_t>(it - stored_ids.begin());
  if (is_false(value)) {
    pin_to_top(priolist, index);
  } else {
    // The pump is assigned again: the entry stays where it is, now unlocked.
    priolist[index].locked = false;
  }
  veltrano_config().write_pv_surplus_priolist(priolist);
}

void EMS::handle_heat_pump_assignment(const std::any& value, const devices::BaseDevice& hp,
                                      configurations::Priolist& default_priolist,
                                      const std::vector<std::string>& thing_ids) {
  if (is_false(value)) {
    const auto it = std::find(thing_ids.begin(), thing_ids.end(), hp.nymea_thing_id);
    // From _on_hp_assigned_changed this cannot throw, since membership was checked first. Only a
    // caller passing a list without the pump reaches the ValueError.
    if (it == thing_ids.end()) throw ValueError("Heat pump " + hp.nymea_thing_id + " is not in the default priolist");
    pin_to_top(default_priolist, static_cast<std::size_t>(it - thing_ids.begin()));
    log_.debug("Heat pump {} unassigned. Moved to top of default priolist and locked.", hp.nymea_thing_id);
  } else {
    log_.debug("Heat pump {} assigned. Regenerating default priolist by device order.", hp.nymea_thing_id);
  }
}

void EMS::_connect_hp_assignment(devices::HeatPump& hp) {
  // Connects with a ReceiverKey built from this and the handler name, the same key
  // _disconnect_hp_assignment passes.
  hp.get_signal("assigned_changed", true)
      .connect(
          signals::ReceiverKey{this, "_on_hp_assigned_changed"},
          [this](const std::any& sender, const std::any& value) {
            const auto* const* device = std::any_cast<const devices::BaseDevice*>(&sender);
            // The sender must be a non-null const BaseDevice pointer; anything else is ignored.
            if (device == nullptr || *device == nullptr) return;  // not a device's announcement
            _on_hp_assigned_changed(**device, value);
          },
          lifetime_);
}

void EMS::_disconnect_hp_assignment() {
  signals::signal("assigned_changed").disconnect(signals::ReceiverKey{this, "_on_hp_assigned_changed"});
}

}  // namespace sorvex
