#pragma once
// Process-wide named publish/subscribe signals.
//
// `signal(name)` returns the one signal of that name for the life of the process.
// Receivers are called synchronously, on the sender's thread, as fn(sender, payload).
// Both are std::any: the sender is as a rule a pointer to the sending object (a device
// sends `const devices::BaseDevice*`), the payload the named value ("data" or "value");
// an empty std::any stands for no sender / no payload. Payloads are values: a stateful
// signal keeps its last one across rebuilds of the EMS.
//
// A receiver is identified by an explicit (owner, tag) key; connecting the same key
// twice leaves one connection. A weak connection holds only a weak reference to its
// owner's `Lifetime` and ends by itself when the owner is destroyed; a strong one lives
// until it is disconnected. A receiver that throws ends the delivery and the exception
// reaches the caller of `send`.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvex::signals {

using Receiver = std::function<void(const std::any& sender, const std::any& payload)>;

// Identity of a receiver: the object it belongs to and a name for the method.
struct ReceiverKey {
  const void* owner = nullptr;
  std::string tag{};
  bool operator==(const ReceiverKey&) const = default;
};

// Held by an object that connects receivers weakly; its connections end with it.
class Lifetime {
 public:
  Lifetime() : token_(std::make_shared<char>(0)) {}
  Lifetime(const Lifetime&) : Lifetime() {}  // a copy is a new owner
  Lifetime& operator=(const Lifetime&) { return *this; }
  std::weak_ptr<void> token() const { return token_; }

 private:
  std::shared_ptr<char> token_;
};

// What the EMS clean-up needs of any signal: its name and its live receivers.
class SignalView {
 public:
  virtual ~SignalView() = default;
  virtual const std::string& name() const = 0;
  // Number of live connections (weak connections whose owner is gone do not count).
  virtual std::size_t receivers() const = 0;
};

class NamedSignal : public SignalView {
 public:
  explicit NamedSignal(std::string name) : name_(std::move(name)) {}
  NamedSignal(const NamedSignal&) = delete;
  NamedSignal& operator=(const NamedSignal&) = delete;

  const std::string& name() const override { return name_; }
  std::size_t receivers() const override;

  // Weak connection: ends when `owner_lifetime` is destroyed.
  void connect(ReceiverKey key, Receiver fn, const Lifetime& owner_lifetime);
  // Strong connection: lives until disconnected.
  void connect_strong(ReceiverKey key, Receiver fn);
  // Does nothing when the key is not connected.
  void disconnect(const ReceiverKey& key);
  bool is_connected(const ReceiverKey& key) const;

  // Delivers to a snapshot of the current connections; a receiver disconnected by an
  // earlier receiver of the same delivery is skipped.
  void send(const std::any& sender = {}, const std::any& payload = {});

 private:
  struct Connection {
    ReceiverKey key;
    Receiver fn;
    std::weak_ptr<void> alive;  // expired: the owner is gone
    bool strong = false;
    bool connected = true;
    bool live() const { return connected && (strong || !alive.expired()); }
  };
  void prune() const;

  std::string name_;
  mutable std::vector<std::shared_ptr<Connection>> connections_;
};

// The registry: the signal of that name, created on first request.
NamedSignal& signal(const std::string& name);

// A signal that keeps the last payload it sent and hands it to a late receiver at
// connect time, with the stateful signal itself as sender.
class StatefulSignal : public SignalView {
 public:
  explicit StatefulSignal(const std::string& name);

  const std::string& name() const override { return _signal.name(); }
  std::size_t receivers() const override { return _signal.receivers(); }

  // Connects weakly; then, unless `replay_last` is false or nothing was kept, calls
  // `fn` once with (this StatefulSignal* as sender, last payload); no other receiver
  // runs. An exception from that call reaches the caller; the connection stays.
  void connect(ReceiverKey key, Receiver fn, const Lifetime& owner_lifetime, bool replay_last = true);
  void disconnect(const ReceiverKey& key) { _signal.disconnect(key); }
  bool is_connected(const ReceiverKey& key) const { return _signal.is_connected(key); }

  // Stores `data` (before any receiver runs), then delivers it. An empty `data` is
  // stored as well and leaves nothing to replay.
  void send(const std::any& sender, const std::any& data);

  const std::any& last_value() const { return _last_value; }

 private:
  NamedSignal& _signal;
  std::any _last_value;
};

// The module signals, created in this order when the program starts (during static
// initialisation of this file: don't use them from static initialisers of other files).
extern NamedSignal& evcharging_state_changed;
extern NamedSignal& evpluggedin_state_changed;
extern NamedSignal& forecast_changed;
extern NamedSignal& sorvexstate_changed;
extern NamedSignal& operating_state_changed;
extern NamedSignal& slot_changed;
extern NamedSignal& device_added;
extern NamedSignal& device_removed;
extern StatefulSignal pv_surplus_priolist_changed;
extern StatefulSignal limit_priolist_changed;
extern StatefulSignal default_pv_surplus_priolist_changed;
extern StatefulSignal default_limit_priolist_changed;
extern StatefulSignal dev_config_pv_surplus_changed;
extern StatefulSignal pv_surplus_priolist_updated;
extern StatefulSignal battery_config_changed;

// All fifteen, in the order the EMS clean-up checks them.
const std::vector<const SignalView*>& all_signals();

}  // namespace sorvex::signals
