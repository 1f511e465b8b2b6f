// The energy configuration handler over two passes. Input: a JSON list of two objects,
// each mapping the energy plugin's reply keys ("pvConfigurations", "emsConfigurations",
// ...) to what nymea answers in that pass; a key left out is absent from the reply. The
// handler is built on the first (its first update) and updates on the second.

#include <mutex>

#include "fuzz_support.h"
#include "sorvex/nymea_plugin_interface/veltrano_energy_config_handler.h"

namespace {

using sorvex::fuzz::Json;
using sorvex::testing::CraftedServer;

std::mutex mutex;
Json sections = Json::object();  // guarded by mutex

CraftedServer::Answer answer(const Json& request) {
  const auto id = request["id"].get<std::int64_t>();
  const auto method = request.value("method", std::string());
  const auto* spec = sorvex::nymea_plugin_interface::spec_of_method(method);
  if (!spec) return CraftedServer::send({CraftedServer::error_reply(id, "No such method")});
  Json params = Json::object();
  if (*spec->reply_key) {
    std::lock_guard lock(mutex);
    auto it = sections.find(spec->reply_key);
    if (it != sections.end()) params[spec->reply_key] = *it;
  }
  return CraftedServer::send({CraftedServer::reply(id, params)});
}

void serve(const Json& pass) {
  std::lock_guard lock(mutex);
  sections = pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto passes = sorvex::fuzz::document(data, size);
  if (!passes || !passes->is_array() || passes->size() != 2 || !(*passes)[0].is_object() || !(*passes)[1].is_object()) {
    return 0;
  }
  auto& client = sorvex::fuzz::client_of(answer);
  serve((*passes)[0]);
  sorvex::fuzz::expect_only_our_errors([&] {
    sorvex::nymea_plugin_interface::VeltranoEnergyConfigHandler handler(client);
    serve((*passes)[1]);
    handler.update_all();
  });
  return 0;
}
