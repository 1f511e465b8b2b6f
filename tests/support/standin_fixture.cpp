#include "support/standin_fixture.h"

namespace sorvex::testing {

// SORVEX_SOURCE_DIR supplies the root of the source tree, so the path works whatever the test's
// working directory is.
std::string demo_household_path() { return std::string(SORVEX_SOURCE_DIR) + "/tools/nymea-standin/scenarios/demo-household.json"; }
std::string demo_household_model_path() {
  return std::string(SORVEX_SOURCE_DIR) + "/tools/nymea-standin/scenarios/demo-household-model.json";
}

DemoHouseholdIds demo_household_ids(const nymea_standin::Household& household) {
  auto roles = household.roles();
  // A role that is missing or not a string throws std::runtime_error naming the role, so a broken
  // scenario fails SetUp with a clear message rather than yielding an empty id.
  auto id = [&](const char* role) {
    auto it = roles.find(role);
    if (it == roles.end() || !it->is_string()) throw std::runtime_error(std::string("the scenario has no role ") + role);
    return it->get<std::string>();
  };
  // Aggregate initialisation is positional, so these roles must stay in the order of
  // DemoHouseholdIds' fields; swapping two would silently swap their ids.
  return DemoHouseholdIds{id("gridMeter"),   id("pv1"),    id("pv2"),        id("battery"),
                          id("heatPump"),    id("heatingRod"), id("switch"), id("chargePoint"),
                          id("car"),         id("gridSupport"), id("tariff"), id("epex")};
}

RunningStandin::RunningStandin(std::shared_ptr<nymea_standin::Household> household,
                               nymea_standin::ServerOptions options) {
  // Address and port are overwritten whatever the caller passed; port 0 lets the operating system
  // pick a free port, which port() reads back from the server.
  options.address = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<nymea_standin::StandinServer>(std::move(household), std::move(options));
  // The server is started before the constructor returns, so port() and connect() can be used
  // immediately.
  server_->start();
}

std::unique_ptr<RunningStandin> RunningStandin::demo(nymea_standin::ServerOptions options) {
  return std::make_unique<RunningStandin>(nymea_standin::Household::from_file(demo_household_path()),
                                          std::move(options));
}

std::unique_ptr<RunningStandin> RunningStandin::demo_model(nymea_standin::ServerOptions options) {
  return std::make_unique<RunningStandin>(nymea_standin::Household::from_file(demo_household_model_path()),
                                          std::move(options));
}

std::unique_ptr<NymeaClient> RunningStandin::connect(nymea_plugin_interface::ClientOptions options,
                                                     std::optional<std::string> user,
                                                     std::optional<std::string> password, bool handshake) {
  // User and password pass through unchanged, so nullopt for both means a connection without
  // login.
  auto client = std::make_unique<NymeaClient>("127.0.0.1", port(), std::move(user), std::move(password), options);
  // Protocol tests that need a bare connection pass handshake=false and call Hello themselves.
  if (handshake) client->handshake();
  return client;
}

void StandinHousehold::SetUp() {
  standin_ = RunningStandin::demo();
  ids_ = demo_household_ids(standin_->household());
  client_ = standin_->connect();
}

void StandinHousehold::TearDown() {
  // The client goes first, so its connection ends while the server is still running rather than
  // the server stopping under an open client.
  client_.reset();
  standin_.reset();
}

}  // namespace sorvex::testing
