#pragma once
// Test support: the nymea stand-in running in-process on 127.0.0.1 (a free port), and a
// GoogleTest fixture that serves the demo household and hands out a connected client.
//
//   class MyTest : public sorvex::testing::StandinHousehold {};
//   TEST_F(MyTest, SwitchesTheHeatPump) {
//     client().execute_action(ids().heat_pump, state_type_id(ids().heat_pump, "sgReadyMode"), "High");
//     EXPECT_EQ(household().state_value(ids().heat_pump, "sgReadyMode"), "High");
//     EXPECT_EQ(actions().back().state_name, "sgReadyMode");
//   }

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/nymea_plugin_interface.h"
#include "standin_household.h"
#include "standin_server.h"

namespace sorvex::testing {

// Path of tools/nymea-standin/scenarios/demo-household.json in the source tree.
std::string demo_household_path();
// Path of tools/nymea-standin/scenarios/demo-household-model.json (the demo household with
// its power model) in the source tree.
std::string demo_household_model_path();

// Thing ids of the demo household, by role.
struct DemoHouseholdIds {
  std::string grid_meter;    // the root meter at the grid connection point
  std::string pv1;           // PV inverter with a production limit ("limitableproducer")
  std::string pv2;           // PV inverter with an export limit ("limitgridexport")
  std::string battery;
  std::string heat_pump;     // SG-Ready ("smartgridheatpump")
  std::string heating_rod;
  std::string switch_;       // switchable load
  std::string charge_point;  // with phase switching
  std::string car;           // assigned to the charge point
  std::string grid_support;  // the configuration names it with braces
  std::string tariff;        // dynamic electricity tariff
  std::string epex;          // EPEX data source
};

// Reads the role ids from a household's "roles".
DemoHouseholdIds demo_household_ids(const nymea_standin::Household& household);

// A stand-in server on 127.0.0.1 with a free port, stopped when this object goes.
class RunningStandin {
 public:
  explicit RunningStandin(std::shared_ptr<nymea_standin::Household> household,
                          nymea_standin::ServerOptions options = {});
  // The demo household, freshly loaded.
  static std::unique_ptr<RunningStandin> demo(nymea_standin::ServerOptions options = {});
  // The demo household with its power model, freshly loaded.
  static std::unique_ptr<RunningStandin> demo_model(nymea_standin::ServerOptions options = {});

  nymea_standin::Household& household() { return server_->household(); }
  nymea_standin::StandinServer& server() { return *server_; }
  int port() const { return server_->port(); }

  // A client of this stand-in; handshaken unless `handshake` is false.
  std::unique_ptr<NymeaClient> connect(nymea_plugin_interface::ClientOptions options = {},
                                       std::optional<std::string> user = std::nullopt,
                                       std::optional<std::string> password = std::nullopt, bool handshake = true);

 private:
  std::unique_ptr<nymea_standin::StandinServer> server_;
};

// Fixture: the demo household served by a fresh stand-in per test, with a connected and
// handshaken client.
class StandinHousehold : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  nymea_standin::Household& household() { return standin_->household(); }
  nymea_standin::StandinServer& standin() { return standin_->server(); }
  RunningStandin& running_standin() { return *standin_; }
  NymeaClient& client() { return *client_; }
  const DemoHouseholdIds& ids() const { return ids_; }

  // Another client of the same stand-in.
  std::unique_ptr<NymeaClient> new_client(nymea_plugin_interface::ClientOptions options = {}) {
    return standin_->connect(options);
  }
  // The state type id of a state of a demo thing ("sgReadyMode" of the heat pump, ...).
  std::string state_type_id(const std::string& thing_id, const std::string& state_name) const {
    return standin_->household().state_type_id(thing_id, state_name);
  }
  std::vector<nymea_standin::ActionRecord> actions() const { return standin_->household().actions(); }
  std::vector<nymea_standin::WriteRecord> writes() const { return standin_->household().writes(); }

 private:
  std::unique_ptr<RunningStandin> standin_;
  std::unique_ptr<NymeaClient> client_;
  DemoHouseholdIds ids_;
};

}  // namespace sorvex::testing
