// The client's reply handling for every operation. An in-process server answers the
// operation's request with the input:
//   byte 0  the operation (modulo their number)
//   byte 1  even: the rest is the "params" of a success reply with the request's id;
//           odd: the rest is the whole frame, every "$ID" in it replaced by the id
//   rest    the reply
// After it the server sends an error reply with the request's id, so that an input
// that holds no reply ends the call at once (and otherwise is skipped as a late reply).

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "fuzz_support.h"

namespace {

using sorvex::NymeaClient;
using sorvex::fuzz::Json;
using sorvex::testing::CraftedServer;

std::mutex mutex;
std::string reply_text;  // guarded by mutex
bool whole_frame = false;

CraftedServer::Answer answer(const Json& request) {
  const auto id = request["id"].get<std::int64_t>();
  std::lock_guard lock(mutex);
  std::string frame;
  if (whole_frame) {
    frame = reply_text;
    const std::string marker = "$ID";
    for (auto at = frame.find(marker); at != std::string::npos; at = frame.find(marker, at)) {
      frame.replace(at, marker.size(), std::to_string(id));
    }
  } else {
    frame = fmt::format(R"({{"id":{},"status":"success","params":{}}})", id, reply_text);
  }
  return CraftedServer::send({frame, CraftedServer::error_reply(id, "the input held no reply")});
}

const std::vector<void (*)(NymeaClient&)>& operations() {
  static const std::vector<void (*)(NymeaClient&)> all = {
      [](NymeaClient& c) { c.get_thing_classes(); },
      [](NymeaClient& c) { c.get_things(); },
      [](NymeaClient& c) { c.get_state_types("aa000000-0000-0000-0000-000000000001"); },
      [](NymeaClient& c) { c.get_state_vals("aa000000-0000-0000-0000-0000000000a1"); },
      [](NymeaClient& c) { c.execute_action("aa000000-0000-0000-0000-0000000000a1", "aa000000-0000-0000-0000-0000000000b1", 16); },
      [](NymeaClient& c) {
        c.get_thing_power_logs({"aa000000-0000-0000-0000-0000000000a1", "{AA000000-0000-0000-0000-0000000000A2}"},
                               1'800'000'000.0, 1'800'000'900.0, "SampleRate1Min");
      },
      [](NymeaClient& c) { c.get_datasource_plugins(); },
      [](NymeaClient& c) { c.get_hems_use_cases(); },
      [](NymeaClient& c) { c.get_heating_configs(); },
      [](NymeaClient& c) { c.get_switch_configs(); },
      [](NymeaClient& c) { c.get_heating_rod_configs(); },
      [](NymeaClient& c) { c.get_charging_configs(); },
      [](NymeaClient& c) { c.get_charging_optimization_configs(); },
      [](NymeaClient& c) { c.get_pv_configs(); },
      [](NymeaClient& c) { c.get_battery_configs(); },
      [](NymeaClient& c) { c.get_dynamic_e_pricing_configs(); },
      [](NymeaClient& c) { c.get_ems_config(); },
      [](NymeaClient& c) { c.get_dev_config_pv_surplus(); },
      [](NymeaClient& c) { c.get_root_meter(); },
      [](NymeaClient& c) { c.get_phase_limit(); },
      [](NymeaClient& c) { c.get_grid_support_thing_id(); },
      [](NymeaClient& c) { c.get_charging_sessions(); },
      [](NymeaClient& c) { c.set_ems_config(Json{{"emsConfiguration", Json::object()}}); },
      [](NymeaClient& c) { c.set_charging_session(Json{{"chargingSessionConfiguration", Json::object()}}); },
      [](NymeaClient& c) { c.set_battery_config(Json{{"batteryConfiguration", Json::object()}}); },
      [](NymeaClient& c) { c.set_sorvex_state(Json{{"sorvexState", Json{{"timestamp", 1}}}}); },
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& client = sorvex::fuzz::client_of(answer);
  {
    std::lock_guard lock(mutex);
    reply_text.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    whole_frame = (data[1] & 1) != 0;
  }
  const auto& ops = operations();
  sorvex::fuzz::expect_only_our_errors([&] { ops[data[0] % ops.size()](client); });
  return 0;
}
