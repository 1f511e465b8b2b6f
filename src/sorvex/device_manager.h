#pragma once
// DeviceManager: the registry of one run's device objects. It owns them, links each to
// itself (set-points reach nymea through `nycli()`), synchronises all of them with
// nymea's things on every `update_devices` and finds them by id or by kind.
//
// The thing classes are fetched once, at construction, and hold for the whole run.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sorvex/devices/base_device.h"
#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"
#include "sorvex/nymea_plugin_interface.h"

namespace sorvex {

namespace devices {
class Battery;
class EnergyMeter;
}  // namespace devices

// The kinds whose power the system can steer, in this order (`_CONTROLLABLE_CONSUMER_TYPES`).
inline constexpr devices::DeviceKind CONTROLLABLE_CONSUMER_TYPES[] = {
    devices::DeviceKind::Battery, devices::DeviceKind::ChargePoint, devices::DeviceKind::HeatPump,
    devices::DeviceKind::HeatingRod, devices::DeviceKind::Switch};
bool is_controllable_consumer(const devices::BaseDevice& device);

class DeviceManager {
 public:
  using Json = nlohmann::ordered_json;

  // Stores the client (not owned; it outlives the registry) and calls
  // `get_thing_classes()` once. NymeaReplyError when the reply is not a mapping.
  explicit DeviceManager(NymeaClient& nycli);
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  NymeaClient& nycli() const { return nycli_; }

  // Registers a device and sets its `device_manager`; returns it. An equal device (same
  // kind, same thing id) already registered: Error "Device is already registered", the
  // registry is unchanged and `device` is dropped. Registration reads nothing from nymea.
  template <class D>
    requires std::derived_from<D, devices::BaseDevice>
  D& add_device(std::unique_ptr<D> device) {
    D& ref = *device;
    register_device(std::unique_ptr<devices::BaseDevice>(std::move(device)));
    return ref;
  }

  // The registered devices, in the order of registration.
  const std::vector<std::unique_ptr<devices::BaseDevice>>& devices() const { return devices_; }

  // The registered device with that thing id, or nullptr. With two kinds registered for
  // one thing id, the one registered last.
  devices::BaseDevice* get_device_by_id(const std::string& thing_id) const;

  // The "interfaces" list of a thing class as fetched at construction. NymeaReplyError for
  // a class id that was not fetched or a record without a list of texts.
  std::vector<std::string> get_interfaces_for_thingclass(const std::string& thing_class_id) const;

  // Synchronises every registered device with nymea:
  //  1. refreshes `available_thing_ids` from `get_things()`;
  //  2. checks that every device's thing still exists (ids compared without braces and
  //     case; ThingNotFoundError with the device's metadata text otherwise, and no
  //     device's states are read then) and stores its thing class id;
  //  3. per device: state types and state values from nymea into `set_states` (the
  //     announcements run here), then, on the first synchronisation, `interfaces`, and
  //     finally `initialized`.
  // A malformed reply, and state types or values that `set_states` cannot take
  // (ValidationError), raise NymeaReplyError: they end at most the run. Other client
  // errors and errors of a change receiver pass unchanged.
  void update_devices();

  // nymea's things as of the last update_devices: thing id -> thing class id.
  const std::unordered_map<std::string, std::string>& available_thing_ids() const { return available_thing_ids_; }

  // Calls the client's handshake and logs "Nymea handshake sucessful.".
  void nymea_handshake();

  // ---- look-ups by kind (read the device set, change nothing, log nothing) ----
  // The first registered EnergyMeter (the meter at the grid connection point), or nullptr.
  devices::EnergyMeter* get_ntp() const;
  // The first registered Battery, or nullptr.
  devices::Battery* get_battery() const;
  // A new list of every registered Battery, ChargePoint, HeatPump, HeatingRod and Switch.
  std::vector<devices::BaseDevice*> get_all_controllable_consumers() const;

 private:
  void register_device(std::unique_ptr<devices::BaseDevice> device);
  void update_nymea_things();

  std::vector<std::unique_ptr<devices::BaseDevice>> devices_;
  NymeaClient& nycli_;
  std::unordered_map<std::string, std::string> available_thing_ids_;
  std::unordered_map<std::string, std::string> normalized_thing_ids_;  // normalised id -> nymea's id
  std::unordered_map<std::string, devices::BaseDevice*> uuid2_dev_;
  Json thing_classes_;
  std::unordered_map<std::string, Json> state_types_;  // thing class id -> its state types, kept once usable
  Logger log_;
};

}  // namespace sorvex
