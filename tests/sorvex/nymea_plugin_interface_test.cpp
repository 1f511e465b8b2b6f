// NymeaClient against the nymea stand-in over loopback.

#include "support/error_text.h"
#include "sorvex/nymea_plugin_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sorvex/errors.h"

#include <functional>
#include <set>
#include "support/log_capture.h"
#include "support/standin_fixture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using sorvex::testing::LogCapture;
using sorvex::testing::RunningStandin;
using nymea_standin::Fault;
using nymea_standin::FaultKind;

// Helpers such as client(), household(), ids(), state_type_id(), actions(), writes() and
// new_client() come from the StandinHousehold base, because this class adds nothing of its own;
// tests using this fixture work against that household's things and sections.
class NymeaClientTest : public sorvex::testing::StandinHousehold {};

// A loopback port on which nothing listens: bound once, then released.
int free_port() {
  // Binding to port 0 lets the operating system choose an unused port; the acceptor closes when
  // the function returns, so the port number is known but nothing listens on it.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

using sorvex::testing::error_text;

// ---- operations and their result shapes ----

TEST_F(NymeaClientTest, GetThingClassesMapsClassIdToRecordWithInterfaces) {
  // get_thing_classes is expected to hand back a flat object keyed by class id, not the raw reply;
  // each thing's class id from get_things must be a key whose record repeats that id.
  auto classes = client().get_thing_classes();
  ASSERT_TRUE(classes.is_object());
  auto things = client().get_things()["params"]["things"];
  for (const auto& thing : things) {
    const auto class_id = thing["thingClassId"].get<std::string>();
    ASSERT_TRUE(classes.contains(class_id)) << class_id;
    EXPECT_EQ(classes[class_id]["id"], class_id);
    EXPECT_TRUE(classes[class_id]["interfaces"].is_array());
  }
  auto heat_pump = household().things(ids().heat_pump)[0];
  // The heat pump's class must list "smartgridheatpump" among its interfaces; other interfaces may
  // appear too.
  EXPECT_THAT(classes[heat_pump["thingClassId"].get<std::string>()]["interfaces"].get<std::vector<std::string>>(),
              ::testing::Contains("smartgridheatpump"));
}

TEST_F(NymeaClientTest, GetThingsHandsBackParamsThings) {
  // Unlike get_thing_classes, get_things keeps the reply shape, so callers index
  // ["params"]["things"] themselves.
  auto reply = client().get_things();
  ASSERT_TRUE(reply["params"]["things"].is_array());
  std::vector<std::string> got;
  for (const auto& thing : reply["params"]["things"]) {
    EXPECT_TRUE(thing["thingClassId"].is_string());
    got.push_back(thing["id"].get<std::string>());
  }
  // UnorderedElementsAre ignores order but demands exactly these twelve ids with no extras or
  // repeats; RemovedThingDisappearsFromThings relies on this count when it expects 11 after one
  // removal.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(ids().grid_meter, ids().pv1, ids().pv2, ids().battery, ids().heat_pump,
                                                   ids().heating_rod, ids().switch_, ids().charge_point, ids().car,
                                                   ids().grid_support, ids().tariff, ids().epex));
}

TEST_F(NymeaClientTest, GetStateTypesListsTheClassStateTypes) {
  auto thing = household().things(ids().battery)[0];
  // State types are looked up by thing class id, so the battery's class id is read from the
  // household first.
  auto types = client().get_state_types(thing["thingClassId"].get<std::string>());
  ASSERT_TRUE(types.is_array());
  std::vector<std::string> names;
  for (const auto& t : types) {
    // Each state type record must carry all nine keys, whatever the state's type.
    for (const char* key : {"id", "name", "displayName", "type", "index", "defaultValue", "ioType", "unit", "possibleValues"}) {
      EXPECT_TRUE(t.contains(key)) << key;
    }
    names.push_back(t["name"].get<std::string>());
  }
  // IsSupersetOf allows further state names beyond these five.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"currentPower", "capacity", "batteryCritical", "batteryLevel", "forcePower"}));
}

TEST_F(NymeaClientTest, GetStateValsListsRawStateValuesWithBounds) {
  auto values = client().get_state_vals(ids().charge_point);
  ASSERT_TRUE(values.is_array());
  // state_type_id resolves a state name to its id within the given thing's class.
  const auto current_id = state_type_id(ids().charge_point, "maxChargingCurrent");
  bool found = false;
  for (const auto& v : values) {
    EXPECT_TRUE(v.contains("stateTypeId") && v.contains("value") && v.contains("filter"));
    // Both ids pass through normalize_id, so a reply that differs only in braces or letter case
    // still matches.
    if (normalize_id(v["stateTypeId"].get<std::string>()) == normalize_id(current_id)) {
      found = true;
      // The charge point starts at 16 with bounds 6 to 32; the action tests below depend on these
      // numbers, for example 40 lying above the maximum.
      EXPECT_EQ(v["value"], 16);
      EXPECT_EQ(v["minValue"], 6);
      EXPECT_EQ(v["maxValue"], 32);
      EXPECT_EQ(v["filter"], "StateValueFilterNone");
    }
  }
  EXPECT_TRUE(found);
}

// One execute_action call should change the household state and book exactly one action record
// carrying thing, state name, value and thing error.
TEST_F(NymeaClientTest, ExecuteActionSetsTheStateAndIsBooked) {
  const auto id = state_type_id(ids().charge_point, "maxChargingCurrent");
  client().execute_action(ids().charge_point, id, 10);
  EXPECT_EQ(household().state_value(ids().charge_point, "maxChargingCurrent"), 10);
  ASSERT_EQ(actions().size(), 1u);
  EXPECT_EQ(actions()[0].thing_id, ids().charge_point);
  EXPECT_EQ(actions()[0].state_name, "maxChargingCurrent");
  EXPECT_EQ(actions()[0].value, 10);
  EXPECT_EQ(actions()[0].thing_error, "ThingErrorNoError");
  // A later read shows the write.
  for (const auto& v : client().get_state_vals(ids().charge_point)) {
    // Here the raw ids are compared without normalizing, so the read-back check only fires when
    // the reply uses the same id form as state_type_id.
    if (v["stateTypeId"] == id) {
      EXPECT_EQ(v["value"], 10);
    }
  }
}

// A refused action must not throw: the value 40 exceeds maxValue 32, the household keeps its
// starting 16, the refusal is still booked, and the client logs the thing error under code
// ESORVEX0030.
TEST_F(NymeaClientTest, ExecuteActionWithAThingErrorLogsCodedErrorAndReturns) {
  LogCapture capture;
  const auto id = state_type_id(ids().charge_point, "maxChargingCurrent");
  EXPECT_NO_THROW(client().execute_action(ids().charge_point, id, 40));  // maximum is 32 A
  EXPECT_EQ(household().state_value(ids().charge_point, "maxChargingCurrent"), 16);
  EXPECT_EQ(actions().back().thing_error, "ThingErrorInvalidParameter");
  // The whole line is matched: logger name, level, code, thing id, state type id as given, the
  // value 40 and the thing error.
  EXPECT_TRUE(capture.contains(fmt::format(
      "sorvex.nymea_plugin_interface ERROR ESORVEX0030 nymea refused the action on thing {} for state type {} with value 40: "
      "ThingErrorInvalidParameter",
      ids().charge_point, id)))
      << ::testing::PrintToString(capture.lines());
}

// Table-driven check that every kind of refused action ends in a log line, never an exception.
TEST_F(NymeaClientTest, ThingErrorsOfActionsAreLoggedNotRaised) {
  struct Case {
    const char* name;
    std::string thing;
    std::string state_type;
    Json value;
    const char* error;
  };
  // One sgReadyMode id is shared by several cases so only the value differs between them.
  const auto sg_ready = state_type_id(ids().heat_pump, "sgReadyMode");
  // Cases cover an unknown thing, an unknown state type, a state without an action, a value
  // outside possibleValues, a number where a string is expected, and a value below the minimum; a
  // read-only state is refused as ThingErrorActionTypeNotFound.
  const std::vector<Case> cases = {
      {"unknown thing", "0b7e0000-0000-0000-0000-000000000000", sg_ready, "High", "ThingErrorThingNotFound"},
      {"unknown state", ids().heat_pump, "0b7e0000-0000-0000-0000-000000000001", "High", "ThingErrorActionTypeNotFound"},
      {"read-only state", ids().heat_pump, state_type_id(ids().heat_pump, "currentPower"), 10.0,
       "ThingErrorActionTypeNotFound"},
      {"not a possible value", ids().heat_pump, sg_ready, "Increased", "ThingErrorInvalidParameter"},
      {"wrong type", ids().heat_pump, sg_ready, 3, "ThingErrorInvalidParameter"},
      {"below minimum", ids().battery, state_type_id(ids().battery, "forcePower"), -5000.5, "ThingErrorInvalidParameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh LogCapture per case keeps a match from an earlier case from satisfying a later one.
    LogCapture capture;
    EXPECT_NO_THROW(client().execute_action(c.thing, c.state_type, c.value));
    // actions().back() shows that even refused actions are booked, one per call.
    EXPECT_EQ(actions().back().thing_error, c.error);
    EXPECT_TRUE(capture.contains(std::string("ESORVEX0030")) && capture.contains(c.error));
  }
  // None of the refused writes touched sgReadyMode, which keeps its starting value "Low".
  EXPECT_EQ(household().state_value(ids().heat_pump, "sgReadyMode"), "Low");
}

// Both the thing id and the state type id may come braced and upper-cased; the write must still
// land on the right state.
TEST_F(NymeaClientTest, ExecuteActionAcceptsBracedAndUpperCaseIds) {
  auto id = state_type_id(ids().heat_pump, "sgReadyMode");
  std::string upper;
  // Casting to unsigned char before std::toupper keeps characters with the high bit set out of
  // undefined behaviour.
  for (char c : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  client().execute_action("{" + ids().heat_pump + "}", "{" + upper + "}", "High");
  EXPECT_EQ(household().state_value(ids().heat_pump, "sgReadyMode"), "High");
}

TEST_F(NymeaClientTest, GetThingPowerLogsReturnsEntriesPerThing) {
  // Start 0.0 with no end (std::nullopt) asks for the household's whole log at the one-minute
  // sample rate, for two things at once.
  auto logs = client().get_thing_power_logs({ids().battery, ids().grid_meter}, 0.0, std::nullopt, "SampleRate1Min");
  ASSERT_TRUE(logs["thingPowerLogEntries"].is_array());
  std::vector<std::pair<std::string, double>> got;
  for (const auto& e : logs["thingPowerLogEntries"]) {
    got.emplace_back(e["thingId"].get<std::string>(), e["currentPower"].get<double>());
  }
  // ElementsAre fixes the order, so entries must come back in the household log's order,
  // alternating battery and grid meter as listed.
  EXPECT_THAT(got, ElementsAre(std::pair{ids().battery, 850.0}, std::pair{ids().grid_meter, -1150.0},
                               std::pair{ids().battery, 800.0}, std::pair{ids().grid_meter, -1250.0},
                               std::pair{ids().battery, 780.0}, std::pair{ids().grid_meter, -1200.0}));
}

TEST_F(NymeaClientTest, GetThingPowerLogsKeepsTheCallersIdFormAndTimeWindow) {
  // A fixed clock makes the window below independent of real time.
  household().set_clock([] { return 1'000'000.0; });
  // Three entries: battery at 999800 and 999900, pv1 at 999950; doubled braces escape fmt's
  // placeholders inside the JSON.
  household().set_power_logs(Json::parse(fmt::format(R"([
      {{"thingId": "{0}", "timestamp": 999800.0, "currentPower": -900.0}},
      {{"thingId": "{0}", "timestamp": 999900.0, "currentPower": -450.0}},
      {{"thingId": "{1}", "timestamp": 999950.0, "currentPower": 120.0}}])",
                                                     ids().battery, ids().pv1)));
  auto braced = "{" + ids().battery + "}";
  // The window runs from 999850 to 1000000: the 999800 entry falls before it, pv1 is not asked for
  // and the empty id matches nothing, leaving only the battery entry at 999900.
  auto logs = client().get_thing_power_logs({braced, ""}, 1'000'000.0 - 150.0, 1'000'000.0, "SampleRate1Min");
  ASSERT_EQ(logs["thingPowerLogEntries"].size(), 1u);
  // The reply carries the id in the braced form the caller passed, not the household's form.
  EXPECT_EQ(logs["thingPowerLogEntries"][0]["thingId"], braced);
  EXPECT_EQ(logs["thingPowerLogEntries"][0]["currentPower"], -450.0);
  EXPECT_DOUBLE_EQ(logs["thingPowerLogEntries"][0]["timestamp"].get<double>(), 999900.0);
}

TEST_F(NymeaClientTest, GetDatasourcePluginsNamesTheEpexThing) {
  auto plugins = client().get_datasource_plugins();
  // The reply maps a plugin name to the thing id of the thing it serves.
  EXPECT_EQ(plugins["epexdatasource"], ids().epex);
  household().set_section("datasourcePlugins", std::nullopt);
  // With the section removed the getter returns an empty object instead of raising.
  EXPECT_EQ(client().get_datasource_plugins(), Json::object());
}

TEST_F(NymeaClientTest, EnergyPluginGettersHandBackTheirSection) {
  struct Case {
    // A pointer to member function lets one loop drive all fourteen getters.
    Json (NymeaClient::*getter)();
    const char* key;
  };
  const std::vector<Case> cases = {
      {&NymeaClient::get_hems_use_cases, "availableUseCases"},
      {&NymeaClient::get_heating_configs, "heatingConfigurations"},
      {&NymeaClient::get_switch_configs, "switchConfigurations"},
      {&NymeaClient::get_heating_rod_configs, "heatingRodConfigurations"},
      {&NymeaClient::get_charging_configs, "chargingConfigurations"},
      {&NymeaClient::get_charging_optimization_configs, "chargingOptimizationConfigurations"},
      {&NymeaClient::get_pv_configs, "pvConfigurations"},
      {&NymeaClient::get_battery_configs, "batteryConfigurations"},
      {&NymeaClient::get_dynamic_e_pricing_configs, "dynamicElectricPricingConfigurations"},
      {&NymeaClient::get_ems_config, "emsConfigurations"},
      {&NymeaClient::get_dev_config_pv_surplus, "devConfigPvSurplus"},
      {&NymeaClient::get_root_meter, "rootMeterThingId"},
      {&NymeaClient::get_phase_limit, "housholdPhaseLimit"},
      {&NymeaClient::get_charging_sessions, "chargingSessionConfigurations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto reply = (client().*c.getter)();
    ASSERT_TRUE(reply.is_object());
    // Each getter must return an object whose key holds the household section unchanged;
    // dereferencing assumes the default household has every one of these sections.
    EXPECT_EQ(reply[c.key], *household().section(c.key));
  }
  EXPECT_EQ(client().get_root_meter()["rootMeterThingId"], ids().grid_meter);
  EXPECT_EQ(client().get_heating_configs()["heatingConfigurations"][0]["heatPumpThingId"], ids().heat_pump);
}

TEST_F(NymeaClientTest, GridSupportThingIdComesAsGivenOrNone) {
  // The id comes back exactly as stored, braces included, without normalizing.
  EXPECT_EQ(client().get_grid_support_thing_id(), "{" + ids().grid_support + "}");
  household().set_section("gridSupportThingId", Json(""));
  // An empty string stays an empty string, while JSON null and an absent section both become
  // std::nullopt.
  EXPECT_EQ(client().get_grid_support_thing_id(), "");
  household().set_section("gridSupportThingId", Json(nullptr));
  EXPECT_EQ(client().get_grid_support_thing_id(), std::nullopt);
  household().set_section("gridSupportThingId", std::nullopt);
  EXPECT_EQ(client().get_grid_support_thing_id(), std::nullopt);
}

TEST_F(NymeaClientTest, OptionalSectionsMayBeAbsent) {
  // These four sections may be missing: the getter then returns an object without the key rather
  // than raising, unlike a section of the wrong JSON kind.
  for (const char* key : {"rootMeterThingId", "housholdPhaseLimit", "chargingSessionConfigurations", "batteryConfigurations"}) {
    household().set_section(key, std::nullopt);
  }
  EXPECT_FALSE(client().get_root_meter().contains("rootMeterThingId"));
  EXPECT_FALSE(client().get_phase_limit().contains("housholdPhaseLimit"));
  EXPECT_FALSE(client().get_charging_sessions().contains("chargingSessionConfigurations"));
  EXPECT_FALSE(client().get_battery_configs().contains("batteryConfigurations"));
}

TEST_F(NymeaClientTest, EnergyPluginWritesAreBookedAndReadBack) {
  // Each write is a read-modify-write: fetch a record, change one field, send it back under the
  // singular parameter key.
  auto ems = client().get_ems_config()["emsConfigurations"][0];
  ems["limitPriolist"] = Json::array({ids().battery});
  client().set_ems_config(Json{{"emsConfiguration", ems}});

  auto battery = client().get_battery_configs()["batteryConfigurations"][0];
  battery["chargeOnce"] = true;
  client().set_battery_config(Json{{"batteryConfiguration", battery}});

  auto session = client().get_charging_sessions()["chargingSessionConfigurations"][0];
  session["state"] = 2;
  client().set_charging_session(Json{{"chargingSessionConfiguration", session}});

  // currentState is a string holding JSON text, not a nested object, so it must round-trip as a
  // string.
  Json state = Json{{"currentState", R"({"forecast": null, "operating_state": 1})"}, {"timestamp", 1736935200000}};
  client().set_sorvex_state(Json{{"sorvexState", state}});

  EXPECT_EQ(client().get_ems_config()["emsConfigurations"][0], ems);
  EXPECT_EQ(client().get_battery_configs()["batteryConfigurations"], Json::array({battery}));
  EXPECT_EQ(client().get_charging_sessions()["chargingSessionConfigurations"], Json::array({session}));
  // sorvexState is checked in the household directly rather than through a client getter.
  EXPECT_EQ(household().section("sorvexState"), state);

  std::vector<std::string> methods;
  // writes() records each write's method and parameter key in call order; ElementsAre below fixes
  // that order.
  for (const auto& w : writes()) methods.push_back(w.method + " " + w.key);
  EXPECT_THAT(methods, ElementsAre("Hems.SetEmsConfig emsConfiguration", "Hems.SetBatteryConfig batteryConfiguration",
                                   "Hems.SetChargingSession chargingSessionConfiguration",
                                   "Hems.SetSorvexState sorvexState"));
  EXPECT_EQ(writes()[1].value, battery);
}

TEST_F(NymeaClientTest, SettersTakeExactlyTheirKey) {
  // A setter must get exactly its own key: the plural key, or its key plus an extra one, raises
  // ValueError before anything reaches the household, so writes() stays empty.
  EXPECT_THROW(client().set_ems_config(Json{{"emsConfigurations", Json::array()}}), ValueError);
  EXPECT_THROW(client().set_sorvex_state(Json{{"sorvexState", 1}, {"extra", 2}}), ValueError);
  EXPECT_TRUE(writes().empty());
}

TEST(MethodTable, NamesEveryOperationOnce) {
  std::set<std::string> operations, methods;
  // Every spec must have a unique operation and a unique method, and spec_of_method must return a
  // pointer to that very table entry.
  for (const auto& spec : method_table()) {
    EXPECT_TRUE(operations.insert(spec.operation).second) << spec.operation;
    EXPECT_TRUE(methods.insert(spec.method).second) << spec.method;
    EXPECT_EQ(spec_of_method(spec.method), &spec);
  }
  EXPECT_STREQ(method_for("get_state_vals").method, "Integrations.GetStateValues");
  EXPECT_STREQ(method_for("set_ems_config").param_key, "emsConfiguration");
  // Lookup of an unknown operation raises KeyError, while an unknown method yields nullptr
  // instead.
  EXPECT_THROW(method_for("get_nothing"), KeyError);
  EXPECT_EQ(spec_of_method("Hems.GetNothing"), nullptr);
}

TEST(NormalizeId, StripsBracesAndLowersCase) {
  // Braces go and letters are lowered; an id already in that form comes back unchanged.
  EXPECT_EQ(normalize_id("{0B7E-AbC}"), "0b7e-abc");
  EXPECT_EQ(normalize_id("0b7e-abc"), "0b7e-abc");
}

// ---- connection and login ----

TEST(NymeaClientConnect, NoDaemonRaisesConnectionRefused) {
  const int port = free_port();
  try {
    // The constructor connects at once, so building the client alone must raise ConnectionRefused,
    // whose message names host and port.
    NymeaClient client("127.0.0.1", port);
    FAIL() << "connected to a port without a daemon";
  } catch (const ConnectionRefused& e) {
    EXPECT_THAT(e.what(), HasSubstr(fmt::format("127.0.0.1:{}", port)));
  }
}

TEST(NymeaClientConnect, UserAndPasswordComeTogether) {
  auto standin = RunningStandin::demo();
  struct Case {
    std::optional<std::string> user, password;
    const char* message;
  };
  // An empty string counts as missing, so each half-filled pair is refused with a message naming
  // the missing part.
  const std::vector<Case> cases = {
      {"admin", std::nullopt, "A nymea user needs a password: give both or neither"},
      {"admin", "", "A nymea user needs a password: give both or neither"},
      {std::nullopt, "s3cret-pw", "A nymea password needs a user: give both or neither"},
      {"", "s3cret-pw", "A nymea password needs a user: give both or neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      NymeaClient client("127.0.0.1", standin->port(), c.user, c.password);
      FAIL() << "built a client with half the credentials";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A request count of zero shows the credentials are checked before any connection sends a
  // request.
  EXPECT_EQ(standin->server().request_count(), 0u);
}

TEST(NymeaClientConnect, HandshakeWithoutLoginSendsHelloOnly) {
  auto standin = RunningStandin::demo();
  LogCapture capture;
  auto client = standin->connect();
  // Without credentials the handshake is the single JSONRPC.Hello request.
  EXPECT_EQ(client->request_count(), 1u);
  // The log line names the server, its version, its API version and the address.
  EXPECT_TRUE(capture.contains(fmt::format(
      "sorvex.nymea_plugin_interface INFO - Connected to nymea nymea stand-in 1.15.2 (API 9.0) at 127.0.0.1:{}",
      standin->port())));
  EXPECT_NO_THROW(client->get_things());
}

class NymeaClientLogin : public ::testing::Test {
 protected:
  // Every test in this fixture talks to a server that demands a login as "installer".
  void SetUp() override {
    nymea_standin::ServerOptions options;
    options.user = "installer";
    options.password = kPassword;
    standin_ = RunningStandin::demo(options);
  }
  // No log line and no error text may show the password or a token.
  void expect_no_secret(const std::vector<std::string>& texts) {
    auto tokens = standin_->server().issued_tokens();
    for (const auto& text : texts) {
      EXPECT_THAT(text, Not(HasSubstr(kPassword)));
      for (const auto& token : tokens) EXPECT_THAT(text, Not(HasSubstr(token)));
    }
  }
  // A distinctive value, so a substring search cannot match by chance.
  static constexpr const char* kPassword = "pw-7f3a91c2";
  std::unique_ptr<RunningStandin> standin_;
};

TEST_F(NymeaClientLogin, LogsInAndCarriesTheTokenOnEveryCall) {
  LogCapture capture;
  // Connecting with user and password runs the handshake at once, and one token is issued.
  auto client = standin_->connect({}, "installer", kPassword);
  EXPECT_EQ(client->request_count(), 2u);  // Hello, Authenticate
  EXPECT_EQ(standin_->server().issued_tokens().size(), 1u);
  // Later calls succeed only because the token from the login goes with them.
  EXPECT_FALSE(client->get_things()["params"]["things"].empty());
  EXPECT_NO_THROW(client->get_hems_use_cases());
  // The user name may appear in the log; the password and token may not.
  EXPECT_TRUE(capture.contains("as user 'installer'"));
  expect_no_secret(capture.lines());
}

TEST_F(NymeaClientLogin, WrongPasswordIsRefused) {
  LogCapture capture;
  // The trailing false skips the handshake on connect, so handshake() is called by hand and its
  // error can be captured.
  auto client = standin_->connect({}, "installer", "not-the-pw-5521", false);
  auto text = error_text([&] { client->handshake(); });
  // The error names the user but never the password, and no token is issued.
  EXPECT_EQ(text, "nymea refused the login of user 'installer'");
  EXPECT_THAT(text, Not(HasSubstr("not-the-pw-5521")));
  for (const auto& line : capture.lines()) EXPECT_THAT(line, Not(HasSubstr("not-the-pw-5521")));
  EXPECT_TRUE(standin_->server().issued_tokens().empty());
}

TEST_F(NymeaClientLogin, HandshakeWithoutCredentialsIsRefused) {
  auto client = standin_->connect({}, std::nullopt, std::nullopt, false);
  // With no credentials the client refuses in the handshake once the server asks for a login.
  EXPECT_EQ(error_text([&] { client->handshake(); }),
            "nymea requires a login, but no nymea user and password were given");
}

TEST_F(NymeaClientLogin, CallsWithoutTheTokenAreUnauthorized) {
  // A client without a login: its Hello passes, its next call is "unauthorized" and
  // nymea drops the connection.
  auto client = standin_->connect({}, std::nullopt, std::nullopt, false);
  // The handshake fails for lack of credentials, leaving a greeted connection with no token.
  EXPECT_THROW(client->handshake(), RuntimeError);
  try {
    client->get_things();
    FAIL() << "an unauthenticated call passed";
  } catch (const RuntimeError& e) {
    // The unauthorized reply becomes a RuntimeError naming the method and quoting the server's
    // text.
    EXPECT_STREQ(e.what(), "nymea refused Integrations.GetThings as unauthorized: Forbidden: Invalid token.");
  }
  EXPECT_FALSE(client->connected());
}

TEST_F(NymeaClientLogin, FirstCallWithoutHandshakeGreetsAndLogsInFirst) {
  // nymea answers any call before JSONRPC.Hello with an error and drops the connection.
  LogCapture capture;
  auto client = standin_->connect({}, "installer", kPassword, false);
  // Nothing is sent yet because the handshake was skipped.
  EXPECT_EQ(client->request_count(), 0u);
  // The first call greets and logs in on demand before sending itself.
  EXPECT_FALSE(client->get_hems_use_cases()["availableUseCases"].empty());
  EXPECT_EQ(client->request_count(), 3u);  // Hello, Authenticate, the call
  EXPECT_EQ(standin_->server().issued_tokens().size(), 1u);
  EXPECT_NO_THROW(client->get_things());
  EXPECT_EQ(client->request_count(), 4u);  // greeted once per connection
  expect_no_secret(capture.lines());
}

TEST_F(NymeaClientLogin, ReconnectAfterADropLogsInAgain) {
  LogCapture capture;
  auto client = standin_->connect({}, "installer", kPassword);
  // Dropping on the server side leaves the client holding a closed connection.
  standin_->server().drop_connections();
  // The next call notices the closed connection before sending, reconnects and logs in
  // again, all within the one operation.
  EXPECT_NO_THROW(client->get_root_meter());
  EXPECT_TRUE(client->connected());
  // A second login issues a second token.
  EXPECT_EQ(standin_->server().issued_tokens().size(), 2u);
  EXPECT_EQ(client->request_count(), 5u);  // Hello, Authenticate, twice; the call once
  expect_no_secret(capture.lines());
}

// ---- failures of single calls ----

TEST_F(NymeaClientTest, ReplyFailuresRaiseErrorsNamingTheMethod) {
  // Each case injects one fault into one method and states the expected message and whether the
  // connection survives.
  struct Case {
    const char* name;
    Fault fault;
    std::string method;
    std::function<void(NymeaClient&)> call;
    std::string message;
    bool connection_stays = true;
  };
  Fault error{FaultKind::Error};
  Fault malformed{FaultKind::Malformed};
  Fault truncated{FaultKind::Truncated};
  Fault missing{FaultKind::MissingKey};
  Fault dropped{FaultKind::Drop};
  Fault oversized{FaultKind::Oversized};
  // 300000 bytes is above the 200000-byte limit set below.
  oversized.bytes = 300'000;
  const std::vector<Case> cases = {
      {"error status", error, "Integrations.GetThings", [](NymeaClient& c) { c.get_things(); },
       "nymea answered Integrations.GetThings with an error: Injected failure of Integrations.GetThings"},
      {"malformed", malformed, "Hems.GetPvConfigs", [](NymeaClient& c) { c.get_pv_configs(); },
       "Malformed reply from nymea to Hems.GetPvConfigs: not valid JSON (error at byte "},
      {"truncated", truncated, "Integrations.GetStateValues", [this](NymeaClient& c) { c.get_state_vals(ids().battery); },
       "Malformed reply from nymea to Integrations.GetStateValues: not valid JSON"},
      {"missing key", missing, "Hems.GetHemsUseCases", [](NymeaClient& c) { c.get_hems_use_cases(); },
       "Reply from nymea to Hems.GetHemsUseCases lacks the key \"availableUseCases\""},
      {"missing thing list", missing, "Integrations.GetThings", [](NymeaClient& c) { c.get_things(); },
       "Reply from nymea to Integrations.GetThings lacks the key \"things\""},
      {"missing thing error", missing, "Integrations.ExecuteAction",
       [this](NymeaClient& c) { c.execute_action(ids().switch_, state_type_id(ids().switch_, "power"), true); },
       "Reply from nymea to Integrations.ExecuteAction lacks the key \"thingError\""},
      {"oversized", oversized, "Integrations.GetThingClasses", [](NymeaClient& c) { c.get_thing_classes(); },
       "Reply from nymea to Integrations.GetThingClasses exceeds the limit of 200000 bytes", false},
      {"dropped", dropped, "Hems.GetEmsConfig", [](NymeaClient& c) { c.get_ems_config(); },
       "lost while waiting for the reply to Hems.GetEmsConfig", false},
  };
  ClientOptions options;
  options.max_reply_bytes = 200'000;
  // A new client per case keeps connection state from one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = new_client(options);
    // The final call in each case expects the injected fault to hit only one reply.
    household().inject_fault(c.method, c.fault);
    try {
      c.call(*client);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      // HasSubstr lets the message carry more after the expected text, such as the byte position
      // of a JSON error.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // An oversized or lost reply leaves the connection closed; the other faults leave it open.
    EXPECT_EQ(client->connected(), c.connection_stays);
    // The next call of the same method gets through (on a new connection if needed).
    EXPECT_NO_THROW(c.call(*client));
  }
}

TEST_F(NymeaClientTest, WrongKindOfSectionIsMalformed) {
  // heatingConfigurations must be a list and devConfigPvSurplus an object; the wrong JSON kind is
  // reported as a malformed reply naming the section.
  household().set_section("heatingConfigurations", Json{{"heatPumpThingId", ids().heat_pump}});
  EXPECT_EQ(error_text([&] { client().get_heating_configs(); }),
            "Malformed reply from nymea to Hems.GetHeatingConfigs: \"heatingConfigurations\" is not a list");
  household().set_section("devConfigPvSurplus", Json::array());
  EXPECT_EQ(error_text([&] { client().get_dev_config_pv_surplus(); }),
            "Malformed reply from nymea to Hems.GetDevConfigPvSurplus: \"devConfigPvSurplus\" is not an object");
}

TEST_F(NymeaClientTest, ReplyTimeOutRaisesAndTheNextCallReconnects) {
  ClientOptions options;
  // A 120 ms timeout against a 200 ms delay forces the time-out; the message shows it as 0.12 s.
  options.reply_timeout = std::chrono::milliseconds(120);
  auto client = new_client(options);
  Fault slow{FaultKind::Delay};
  slow.delay = std::chrono::milliseconds(200);
  household().inject_fault("Integrations.GetStateValues", slow);
  EXPECT_EQ(error_text([&] { client->get_state_vals(ids().battery); }),
            "No reply from nymea to Integrations.GetStateValues within 0.12 s");
  // After a time-out the connection is closed, so a late reply cannot be taken for the answer to a
  // later call.
  EXPECT_FALSE(client->connected());
  // A fresh connection with a new handshake; the late reply never reaches it.
  EXPECT_TRUE(client->get_state_vals(ids().battery).is_array());
  EXPECT_TRUE(client->connected());
}

TEST_F(NymeaClientTest, ADelayWithinTheTimeOutIsWaitedFor) {
  Fault slow{FaultKind::Delay};
  // 50 ms is inside the fixture client's timeout, so the call simply waits.
  slow.delay = std::chrono::milliseconds(50);
  household().inject_fault("Hems.GetRootMeter", slow);
  EXPECT_EQ(client().get_root_meter()["rootMeterThingId"], ids().grid_meter);
}

TEST_F(NymeaClientTest, NotificationsBeforeTheReplyAreSkipped) {
  // A notification arrives before the reply; the client must keep reading until the reply itself
  // comes.
  household().inject_fault("Integrations.GetStateValues", Fault{FaultKind::Notification});
  EXPECT_TRUE(client().get_state_vals(ids().battery).is_array());
}

TEST_F(NymeaClientTest, StateValuesOfAnUnknownThingRaiseThingNotFound) {
  // An unknown thing raises ThingNotFoundError specifically; other thing errors from
  // GetStateValues raise a generic error naming method, thing and error, unlike execute_action,
  // which only logs.
  EXPECT_THROW(client().get_state_vals("0b7e0000-0000-0000-0000-00000000dead"), ThingNotFoundError);
  Fault failure{FaultKind::ThingError};
  failure.thing_error = "ThingErrorHardwareFailure";
  household().inject_fault("Integrations.GetStateValues", failure);
  EXPECT_EQ(error_text([&] { client().get_state_vals(ids().battery); }),
            fmt::format("nymea answered Integrations.GetStateValues for thing {} with ThingErrorHardwareFailure",
                        ids().battery));
}

TEST_F(NymeaClientTest, ThingErrorInAnActionReplyNamesTheDisplayMessage) {
  LogCapture capture;
  Fault failure{FaultKind::ThingError};
  failure.thing_error = "ThingErrorHardwareNotAvailable";
  household().inject_fault("Integrations.ExecuteAction", failure);
  const auto id = state_type_id(ids().switch_, "power");
  // A thing error in an action reply is logged, not raised, and the value appears as JSON true.
  client().execute_action(ids().switch_, id, true);
  EXPECT_TRUE(capture.contains(
      fmt::format("ERROR ESORVEX0030 nymea refused the action on thing {} for state type {} with value true: "
                  "ThingErrorHardwareNotAvailable",
                  ids().switch_, id)));
}

TEST_F(NymeaClientTest, RemovedThingDisappearsFromThings) {
  // Removing the switch leaves 11 of the 12 things, and asking for its state values raises
  // ThingNotFoundError.
  household().remove_thing(ids().switch_);
  auto things = client().get_things()["params"]["things"];
  EXPECT_EQ(things.size(), 11u);
  for (const auto& thing : things) EXPECT_NE(thing["id"], ids().switch_);
  EXPECT_THROW(client().get_state_vals(ids().switch_), ThingNotFoundError);
}

class NymeaClientDouble : public NymeaClient {
 public:
  // NoConnection builds a client with no socket, so tests can subclass it and override single
  // operations such as get_things.
  NymeaClientDouble() : NymeaClient(NoConnection{}) {}
  Json get_things() override { return Json{{"params", Json{{"things", Json::array()}}}}; }
};

TEST(NymeaClientDoubleTest, UnreplacedOperationsRaiseInsteadOfCrashing) {
  NymeaClientDouble client;
  EXPECT_EQ(client.get_things()["params"]["things"], Json::array());
  // An operation the double does not override raises RuntimeError without a connection, sends no
  // request and leaves the client unconnected.
  EXPECT_THROW(client.get_root_meter(), RuntimeError);
  EXPECT_EQ(client.request_count(), 0u);
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
