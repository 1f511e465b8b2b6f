#pragma once
// Records the deliveries of chosen process-wide signals, in order, while it lives.
// Stateful signals are listened to without replay, so a payload kept from an earlier
// test of the same process does not show up.

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "sorvex/signals.h"

namespace sorvex::testing {

class SignalRecorder {
 public:
  struct Event {
    std::string signal;
    std::any sender;
    std::any payload;
  };

  void listen(signals::NamedSignal& signal) {
    signal.connect({this, "record"}, receiver(signal.name()), lifetime_);
  }
  void listen(signals::StatefulSignal& signal) {
    signal.connect({this, "record"}, receiver(signal.name()), lifetime_, /*replay_last=*/false);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.signal);
    return out;
  }
  // Payload of the only delivery of `signal`; fails the test when there is not exactly one.
  template <class T>
  T only(const std::string& signal) const {
    const Event* found = nullptr;
    int count = 0;
    for (const auto& e : events) {
      if (e.signal == signal) {
        found = &e;
        ++count;
      }
    }
    if (count != 1) throw std::runtime_error(signal + " delivered " + std::to_string(count) + " times");
    return std::any_cast<T>(found->payload);
  }
  void clear() { events.clear(); }

  std::vector<Event> events;
  // Runs inside each delivery, after the event was recorded.
  std::function<void(const Event&)> on_event;

 private:
  signals::Receiver receiver(const std::string& name) {
    return [this, name](const std::any& sender, const std::any& payload) {
      Event event{name, sender, payload};
      events.push_back(event);
      if (on_event) on_event(event);
    };
  }
  signals::Lifetime lifetime_;
};

}  // namespace sorvex::testing
