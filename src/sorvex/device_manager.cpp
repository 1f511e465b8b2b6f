/*
 * Keeps one run's devices and ties them to nymea through the client. The constructor fetches the
 * thing classes once. Registration appends a device and rebuilds the id index. update_devices then
 * refreshes nymea's thing list, matches every device to a thing and its class, and loads state
 * types and values into each device in registration order. Lookups by id use the index, while
 * lookups by kind scan the devices in registration order and take the first match. State types are
 * cached per thing class, but only after a device has built its states from them.
 */
#include "sorvex/device_manager.h"

#include <algorithm>

#include "sorvex/devices/battery.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/py_format.h"

namespace sorvex {

// Linear search over the five controllable kinds; a device counts only when its kind() equals one
// of them.
bool is_controllable_consumer(const devices::BaseDevice& device) {
  return std::find(std::begin(CONTROLLABLE_CONSUMER_TYPES), std::end(CONTROLLABLE_CONSUMER_TYPES), device.kind()) !=
         std::end(CONTROLLABLE_CONSUMER_TYPES);
}

DeviceManager::DeviceManager(NymeaClient& nycli) : nycli_(nycli), log_("sorvex.device_manager") {
  thing_classes_ = nycli_.get_thing_classes();
  // Refusing a non-object here lets get_interfaces_for_thingclass call find on a mapping for the
  // rest of the run.
  if (!thing_classes_.is_object()) {
    throw NymeaReplyError("Thing classes from nymea are not a mapping of class id to thing class: " +
                          py_json_dumps(thing_classes_));
  }
}

void DeviceManager::register_device(std::unique_ptr<devices::BaseDevice> device) {
  for (const auto& d : devices_) {
    // Equality is kind plus thing id, so one thing id under two kinds is accepted; on a duplicate
    // nothing has changed yet and the argument's device is destroyed with it.
    if (*d == *device) throw Error("Device is already registered");
  }
  device->device_manager = this;
  devices_.push_back(std::move(device));
  // The index is rebuilt from the whole list in registration order, so when two devices share a
  // thing id the later one ends up in the slot.
  uuid2_dev_.clear();
  for (const auto& d : devices_) uuid2_dev_[d->nymea_thing_id] = d.get();
}

devices::BaseDevice* DeviceManager::get_device_by_id(const std::string& thing_id) const {
  auto it = uuid2_dev_.find(thing_id);
  return it == uuid2_dev_.end() ? nullptr : it->second;
}

std::vector<std::string> DeviceManager::get_interfaces_for_thingclass(const std::string& thing_class_id) const {
  auto it = thing_classes_.find(thing_class_id);
  if (it == thing_classes_.end()) {
    throw NymeaReplyError("Thing class " + py_repr(thing_class_id) + " is not among the thing classes nymea listed");
  }
  const Json& cls = *it;
  if (!cls.is_object() || !cls.contains("interfaces") || !cls["interfaces"].is_array()) {
    throw NymeaReplyError("Thing class " + py_repr(thing_class_id) + " has no \"interfaces\" list");
  }
  std::vector<std::string> out;
  for (const Json& name : cls["interfaces"]) {
    if (!name.is_string()) {
      throw NymeaReplyError("Thing class " + py_repr(thing_class_id) +
                            " has an interface name that is not a text: " + py_json_dumps(name));
    }
    out.push_back(name.get<std::string>());
  }
  return out;
}

void DeviceManager::update_nymea_things() {
  const Json reply = nycli_.get_things();
  if (!reply.is_object() || !reply.contains("params") || !reply["params"].is_object()) {
    throw NymeaReplyError("Reply of get_things without \"params\": " + py_json_dumps(reply));
  }
  const Json& params = reply["params"];
  if (!params.contains("things") || !params["things"].is_array()) {
    throw NymeaReplyError("Reply of get_things without a \"things\" list in \"params\": " + py_json_dumps(reply));
  }
  // Both maps are filled in locals and moved in only after every thing passed the checks, so a
  // malformed thing leaves the previous lists untouched.
  std::unordered_map<std::string, std::string> things;
  std::unordered_map<std::string, std::string> by_normalized_id;
  for (const Json& thing : params["things"]) {
    if (!thing.is_object() || !thing.contains("id") || !thing["id"].is_string() || !thing.contains("thingClassId") ||
        !thing["thingClassId"].is_string()) {
      throw NymeaReplyError("Thing from nymea without a text \"id\" and \"thingClassId\": " + py_json_dumps(thing));
    }
    const std::string id = thing["id"].get<std::string>();
    things[id] = thing["thingClassId"].get<std::string>();
    // When two nymea ids normalise alike, the later thing owns the normalised key while both stay
    // in `things`.
    by_normalized_id[nymea_plugin_interface::normalize_id(id)] = id;
  }
  available_thing_ids_ = std::move(things);
  normalized_thing_ids_ = std::move(by_normalized_id);
}

void DeviceManager::update_devices() {
  update_nymea_things();

  for (const auto& device : devices_) {
    // nymea writes ids with or without braces, in either case: compare them normalised.
    auto it = available_thing_ids_.end();
    // Two steps: the device's normalised id gives nymea's own spelling, and that spelling gives
    // the class id; a miss in either step leaves `it` at end().
    auto id = normalized_thing_ids_.find(nymea_plugin_interface::normalize_id(device->nymea_thing_id));
    if (id != normalized_thing_ids_.end()) it = available_thing_ids_.find(id->second);
    if (it == available_thing_ids_.end()) {
      Json metadata = Json::object();
      metadata["nymea_thing_class_id"] = device->nymea_thing_class_id ? Json(*device->nymea_thing_class_id) : Json();
      metadata["nymea_thing_id"] = device->nymea_thing_id;
      metadata["type"] = device->class_name();
      const std::string text = py_repr(metadata);
      log_.debug("Configured device not available in Nymea {}", text);
      // The first missing device ends the pass; devices before it already had their class id
      // rewritten, but no device had states read.
      throw ThingNotFoundError(text);
    }
    device->nymea_thing_class_id = it->second;
  }

  for (const auto& device : devices_) {
    // Dereference holds because the first loop wrote a class id for every device or threw.
    const std::string class_id = *device->nymea_thing_class_id;
    // A thing class's state types are fixed for as long as nymea runs (a restart drops the
    // connection and so the run): read them once per class and run, not on every pass.
    // They are kept only once a device's states could be built from them, so that a reply
    // that could not be used is read again on the next pass instead of for the whole run.
    Json fetched;
    // Points either into the cache or at the local `fetched`; the address comparison below tells
    // which one was used.
    const Json* state_types = nullptr;
    if (auto cached = state_types_.find(class_id); cached != state_types_.end()) {
      state_types = &cached->second;
    } else {
      fetched = nycli_.get_state_types(class_id);
      state_types = &fetched;
    }
    const Json state_vals = nycli_.get_state_vals(device->nymea_thing_id);
    try {
      device->set_states(*state_types, state_vals);
    } catch (const ValidationError& e) {
      // State types or values nymea sent that cannot be used: a bad reply.
      throw NymeaReplyError(e.what());
    }
    // Cached only after set_states accepted the types, so a throw above leaves the class uncached
    // and it is fetched again next pass.
    if (state_types == &fetched) state_types_.try_emplace(class_id, std::move(fetched));
    // Read only on the first successful pass; later passes keep the list already stored.
    if (!device->initialized) device->interfaces = get_interfaces_for_thingclass(class_id);
    device->initialized = true;
  }
}

void DeviceManager::nymea_handshake() {
  nycli_.handshake();
  log_.info("Nymea handshake sucessful.");
}

devices::EnergyMeter* DeviceManager::get_ntp() const {
  for (const auto& d : devices_) {
    // The static_cast relies on kind() naming the object's concrete class.
    if (d->kind() == devices::DeviceKind::EnergyMeter) return static_cast<devices::EnergyMeter*>(d.get());
  }
  return nullptr;
}

devices::Battery* DeviceManager::get_battery() const {
  for (const auto& d : devices_) {
    if (d->kind() == devices::DeviceKind::Battery) return static_cast<devices::Battery*>(d.get());
  }
  return nullptr;
}

std::vector<devices::BaseDevice*> DeviceManager::get_all_controllable_consumers() const {
  std::vector<devices::BaseDevice*> out;
  for (const auto& d : devices_) {
    if (is_controllable_consumer(*d)) out.push_back(d.get());
  }
  return out;
}

}  // namespace sorvex
