// The device manager's state building. Input: a JSON object with nymea's answers,
//   "thingClasses": [...]               Integrations.GetThingClasses
//   "things": [...]                     Integrations.GetThings
//   "stateTypes": {class id: [...]}     Integrations.GetStateTypes per class
//   "values": {thing id: [...]}         Integrations.GetStateValues per thing
//   "devices": {thing id: kind}         devices to register ("EnergyMeter", "PV", ...)
// A key left out is absent from its reply. The manager synchronises twice (the first
// synchronisation and a later one).

#include <memory>
#include <mutex>

#include "fuzz_support.h"
#include "sorvex/device_manager.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/epex_data_source.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"

namespace {

using sorvex::fuzz::Json;
using sorvex::testing::CraftedServer;
namespace devices = sorvex::devices;

// The responder runs on the server's thread while the fuzz entry replaces `answers` for each
// input, so both sides take this mutex. `put` reads `answers` without locking, relying on the lock
// `answer` holds.
std::mutex mutex;
Json answers = Json::object();  // guarded by mutex

// answers[key][param] (or answers[key] without a param) under `reply_key`, if present.
void put(Json& params, const char* reply_key, const char* key, const Json* param = nullptr) {
  // A key left out of the input leaves `reply_key` out of `params`, so the client sees the field
  // absent rather than null.
  auto it = answers.find(key);
  if (it == answers.end()) return;
  if (!param) {
    params[reply_key] = *it;
    return;
  }
  // A keyed answer needs an object to search and a string id from the request; anything else
  // leaves the field out, so `get<std::string>` is reached only for a string.
  if (!it->is_object() || !param->is_string()) return;
  auto value = it->find(param->get<std::string>());
  if (value != it->end()) params[reply_key] = *value;
}

CraftedServer::Answer answer(const Json& request) {
  const auto id = request["id"].get<std::int64_t>();
  const auto method = request.value("method", std::string());
  // A request without "params" gets an empty object; a missing id, read below through the
  // non-const `operator[]`, is inserted as null, which `put` then treats as no answer.
  Json request_params = request.value("params", Json::object());
  Json params = Json::object();
  std::lock_guard lock(mutex);
  if (method == "Integrations.GetThingClasses") {
    // The success marker is set before the list, so the reply reports no error even when the input
    // leaves the list out.
    params["thingError"] = "ThingErrorNoError";
    put(params, "thingClasses", "thingClasses");
  } else if (method == "Integrations.GetThings") {
    params["thingError"] = "ThingErrorNoError";
    put(params, "things", "things");
  } else if (method == "Integrations.GetStateTypes") {
    // Unlike the other three replies, this one carries no "thingError".
    put(params, "stateTypes", "stateTypes", &request_params["thingClassId"]);
  } else if (method == "Integrations.GetStateValues") {
    params["thingError"] = "ThingErrorNoError";
    put(params, "values", "values", &request_params["thingId"]);
  } else {
    // Requests outside these four get an error reply instead of an empty success.
    return CraftedServer::send({CraftedServer::error_reply(id, "No such method")});
  }
  return CraftedServer::send({CraftedServer::reply(id, params)});
}

// An unknown kind gives nullptr, and the caller registers nothing for it.
std::unique_ptr<devices::BaseDevice> device_of(const std::string& kind, const std::string& id) {
  if (kind == "EnergyMeter") return std::make_unique<devices::EnergyMeter>(id);
  if (kind == "PV") return std::make_unique<devices::PV>(id);
  if (kind == "Battery") return std::make_unique<devices::Battery>(id);
  if (kind == "HeatPump") return std::make_unique<devices::HeatPump>(id);
  if (kind == "HeatingRod") return std::make_unique<devices::HeatingRod>(id);
  if (kind == "Switch") return std::make_unique<devices::Switch>(id);
  if (kind == "ChargePoint") return std::make_unique<devices::ChargePoint>(id);
  if (kind == "Car") return std::make_unique<devices::Car>(id);
  if (kind == "GridSupport") return std::make_unique<devices::GridSupport>(id);
  if (kind == "DynamicElectricityPricing") return std::make_unique<devices::DynamicElectricityPricing>(id);
  if (kind == "EPEXDataSource") return std::make_unique<devices::EPEXDataSource>(id);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = sorvex::fuzz::document(data, size);
  if (!input || !input->is_object()) return 0;
  auto& client = sorvex::fuzz::client_of(answer);
  {
    std::lock_guard lock(mutex);
    // The whole input is copied, "devices" included, though `answer` never reads that key.
    answers = *input;
  }
  sorvex::fuzz::expect_only_our_errors([&] {
    // A fresh manager is made per input, so devices registered for one input are gone for the
    // next; only the client and its server persist across inputs.
    sorvex::DeviceManager manager(client);
    auto registered = input->find("devices");
    if (registered != input->end() && registered->is_object()) {
      for (const auto& item : registered->items()) {
        // Non-string kinds are skipped before `get`, which would otherwise throw a JSON library
        // error that counts as a finding.
        if (!item.value().is_string()) continue;
        if (auto device = device_of(item.value().get<std::string>(), item.key())) manager.add_device(std::move(device));
      }
    }
    manager.update_devices();
    // The second pass reads the same answers into devices the first pass has already filled.
    manager.update_devices();
  });
  return 0;
}
