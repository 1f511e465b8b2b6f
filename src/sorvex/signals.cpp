/*
 * Keeps a process-wide registry of named signals and delivers each send synchronously to the
 * receivers connected at that moment. Connections are held by shared_ptr so that a delivery can
 * walk a copied vector while receivers connect or disconnect. Disconnecting only clears a flag.
 * prune drops flagged entries and entries whose weak owner has expired; it runs on receivers,
 * disconnect and send. StatefulSignal forwards to a registry signal and keeps the last payload for
 * replay. The module signals are bound during static initialisation, and all_signals lists them
 * again in clean-up order.
 */
#include "sorvex/signals.h"

#include <algorithm>
#include <map>

namespace sorvex::signals {

std::size_t NamedSignal::receivers() const {
  prune();
  return connections_.size();
}

void NamedSignal::prune() const {
  // prune is const so that receivers() can call it; this works because connections_ is mutable.
  std::erase_if(connections_, [](const auto& c) { return !c->live(); });
}

void NamedSignal::connect(ReceiverKey key, Receiver fn, const Lifetime& owner_lifetime) {
  // Removing any connection with the same key first means that connecting twice replaces the
  // receiver rather than adding a second one.
  disconnect(key);
  connections_.push_back(std::make_shared<Connection>(Connection{std::move(key), std::move(fn), owner_lifetime.token()}));
}

void NamedSignal::connect_strong(ReceiverKey key, Receiver fn) {
  disconnect(key);
  auto c = std::make_shared<Connection>(Connection{std::move(key), std::move(fn), {}});
  c->strong = true;
  connections_.push_back(std::move(c));
}

void NamedSignal::disconnect(const ReceiverKey& key) {
  for (auto& c : connections_) {
    if (c->key == key) c->connected = false;
  }
  prune();
}

bool NamedSignal::is_connected(const ReceiverKey& key) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) { return c->live() && c->key == key; });
}

void NamedSignal::send(const std::any& sender, const std::any& payload) {
  prune();
  // The copy of shared_ptrs keeps the loop valid while receivers connect or disconnect. A
  // connection that an earlier receiver disconnected is still in the copy, but its connected flag
  // is cleared, so live() skips it.
  const auto snapshot = connections_;
  for (const auto& c : snapshot) {
    if (!c->live()) continue;
    // A weak connection whose owner ended during this delivery (an earlier receiver
    // cleaned it up) is skipped.
    if (!c->strong && c->alive.expired()) continue;
    auto fn = c->fn;
    fn(sender, payload);
  }
}

NamedSignal& signal(const std::string& name) {
  // As a function-local static, the registry is built on the first call. The module globals below
  // can therefore call signal() during static initialisation. Each name maps to exactly one
  // NamedSignal for the rest of the process.
  static std::map<std::string, std::unique_ptr<NamedSignal>, std::less<>> registry;
  auto it = registry.find(name);
  if (it == registry.end()) it = registry.emplace(name, std::make_unique<NamedSignal>(name)).first;
  return *it->second;
}

StatefulSignal::StatefulSignal(const std::string& name) : _signal(signal(name)) {}

void StatefulSignal::connect(ReceiverKey key, Receiver fn, const Lifetime& owner_lifetime, bool replay_last) {
  // The key is moved, but fn is copied into the connection because the Receiver parameter is taken
  // by value. This leaves fn usable for the replay below.
  _signal.connect(std::move(key), fn, owner_lifetime);
  if (replay_last && _last_value.has_value()) {
    // The replay goes only to this new receiver, with this StatefulSignal* wrapped in std::any as
    // the sender.
    fn(std::any(this), _last_value);
  }
}

void StatefulSignal::send(const std::any& sender, const std::any& data) {
  // Storing the data before delivery means a receiver that reads last_value() during the send
  // already sees the new data.
  _last_value = data;
  _signal.send(sender, data);
}

// Created in this order at start-up.
NamedSignal& evcharging_state_changed = signal("evcharging_state_changed");
NamedSignal& evpluggedin_state_changed = signal("evpluggedin_state_changed");
NamedSignal& forecast_changed = signal("forecast_changed");
NamedSignal& sorvexstate_changed = signal("sorvexstate_changed");
NamedSignal& operating_state_changed = signal("operating_state_changed");
NamedSignal& slot_changed = signal("slot_changed");
NamedSignal& device_added = signal("device_added");
NamedSignal& device_removed = signal("device_removed");
StatefulSignal pv_surplus_priolist_changed("pv_surplus_priolist_changed");
StatefulSignal limit_priolist_changed("limit_priolist_changed");
StatefulSignal default_pv_surplus_priolist_changed("default_pv_surplus_priolist_changed");
StatefulSignal default_limit_priolist_changed("default_limit_priolist_changed");
StatefulSignal dev_config_pv_surplus_changed("dev_config_pv_surplus_changed");
StatefulSignal pv_surplus_priolist_updated("pv_surplus_priolist_updated");
StatefulSignal battery_config_changed("battery_config_changed");

const std::vector<const SignalView*>& all_signals() {
  // This order differs from the creation order above; it is the order the EMS clean-up checks.
  static const std::vector<const SignalView*> all = {
      &evcharging_state_changed,
      &evpluggedin_state_changed,
      &forecast_changed,
      &sorvexstate_changed,
      &operating_state_changed,
      &slot_changed,
      &pv_surplus_priolist_changed,
      &limit_priolist_changed,
      &default_pv_surplus_priolist_changed,
      &default_limit_priolist_changed,
      &pv_surplus_priolist_updated,
      &dev_config_pv_surplus_changed,
      &battery_config_changed,
      &device_added,
      &device_removed,
  };
  return all;
}

}  // namespace sorvex::signals
