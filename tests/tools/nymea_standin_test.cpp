// The nymea stand-in's own bookkeeping and protocol rules, seen through raw JSON-RPC
// calls and through its in-process interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "action_display.h"
#include "support/error_text.h"
#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

// Declared here because posix_spawn takes the environment explicitly; the spawned executable gets
// this process's environment.
extern char** environ;

namespace nymea_standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sorvex::nymea_plugin_interface::detail::JsonRpcLink;
using sorvex::nymea_plugin_interface::detail::LinkOptions;
using sorvex::testing::RunningStandin;

using sorvex::testing::error_text;

// A minimal scenario: one class with an integer range state and a read-only text state.
Json small_scenario() {
  // The class id is given in braces and upper case while the thing refers to it without braces in
  // lower case, and loading still links them; the action type reuses the brightness state type's
  // id, which is how an action is tied to a state.
  return Json::parse(R"({
    "thingClasses": [{"id": "{AA000000-0000-0000-0000-000000000001}", "name": "dimmer", "interfaces": ["dimmablelight"],
      "stateTypes": [
        {"id": "aa000000-0000-0000-0000-0000000000b1", "name": "brightness", "type": "Int", "minValue": 0, "maxValue": 100},
        {"id": "aa000000-0000-0000-0000-0000000000b2", "name": "label", "type": "String"}],
      "actionTypes": [{"id": "aa000000-0000-0000-0000-0000000000b1", "name": "brightness", "paramTypes": []}]}],
    "things": [{"id": "aa000000-0000-0000-0000-0000000000a1", "thingClassId": "aa000000-0000-0000-0000-000000000001",
      "states": [{"stateTypeId": "aa000000-0000-0000-0000-0000000000b1", "value": 40}]}],
    "energyPlugin": {"availableUseCases": ["HemsUseCasePv"]}
  })");
}
// The id of the scenario's only thing.
const std::string kThing = "aa000000-0000-0000-0000-0000000000a1";
// The brightness state type id, which is also the id of the action type and of its parameter.
const std::string kBrightness = "aa000000-0000-0000-0000-0000000000b1";

// Action params as a one-entry list, e.g. brightness(70) gives [{"paramTypeId": kBrightness,
// "value": 70}].
Json brightness(const Json& value) { return Json::array({Json{{"paramTypeId", kBrightness}, {"value", value}}}); }

TEST(StandinScenario, FillsWhatNymeaAlwaysSends) {
  // Checks the fields the household fills in when the scenario leaves them out.
  Household household(small_scenario());
  auto cls = household.thing_classes()[0];
  EXPECT_EQ(cls["displayName"], "dimmer");
  // index is the state type's position in its class, so the second state gets 1; a String state
  // without a default gets "".
  EXPECT_EQ(cls["stateTypes"][1]["index"], 1);
  EXPECT_EQ(cls["stateTypes"][1]["defaultValue"], "");
  auto thing = household.things()[0];
  EXPECT_EQ(thing["setupStatus"], "ThingSetupStatusComplete");
  // Every state of the class, in the class's order, bounds taken from the state type.
  EXPECT_EQ(thing["states"], Json::parse(R"([
      {"stateTypeId": "aa000000-0000-0000-0000-0000000000b1", "value": 40, "filter": "StateValueFilterNone",
       "minValue": 0, "maxValue": 100},
      {"stateTypeId": "aa000000-0000-0000-0000-0000000000b2", "value": "", "filter": "StateValueFilterNone"}])"));
}

TEST(StandinScenario, RejectsBrokenScenariosNamingTheFault) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown key", [](Json& s) { s["thingz"] = Json::array(); }, "unknown scenario key \"thingz\""},
      {"class without id", [](Json& s) { s["thingClasses"][0].erase("id"); }, "a thing class without \"id\""},
      {"state type without type", [](Json& s) { s["thingClasses"][0]["stateTypes"][0].erase("type"); },
       "a state type needs \"id\", \"name\" and \"type\""},
      {"unknown class", [](Json& s) { s["things"][0]["thingClassId"] = "bb"; }, "names no known thing class"},
      {"unknown state", [](Json& s) { s["things"][0]["states"][0]["stateTypeId"] = "bb"; },
       "state bb names no state type of its class"},
      {"value of the wrong type", [](Json& s) { s["things"][0]["states"][0]["value"] = "bright"; },
       "value \"bright\" does not fit the Int state brightness"},
      {"thing twice", [](Json& s) { s["things"].push_back(s["things"][0]); }, "is given twice"},
      {"power log without time", [](Json& s) { s["powerLogs"] = Json::array({Json{{"thingId", "x"}, {"currentPower", 1}}}); },
       "a power log entry needs"},
  };
  // Each case edits a fresh copy of the small scenario, so exactly one fault is present and the
  // message must name that one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = small_scenario();
    c.edit(scenario);
    // Constructing a household from the edited scenario must fail, with a message containing the
    // expected text.
    EXPECT_THAT(error_text([&] { Household household(scenario); }), HasSubstr(c.message));
  }
}

TEST(StandinScenario, DemoFileLoadsAndNamesItsRoles) {
  auto household = Household::from_file(sorvex::testing::demo_household_path());
  auto ids = sorvex::testing::demo_household_ids(*household);
  // The demo file holds 12 things; the executable tests expect the same count over the wire.
  EXPECT_EQ(household->things().size(), 12u);
  // The demo's heat pump starts in sgReadyMode Low.
  EXPECT_EQ(household->state_value(ids.heat_pump, "sgReadyMode"), "Low");
  // A file that cannot be read fails with a message naming its path.
  EXPECT_THAT(error_text([] { Household::from_file("/nonexistent/scenario.json"); }),
              HasSubstr("cannot read the scenario file /nonexistent/scenario.json"));
}

TEST(StandinBooks, ActionsInOrderWithTheirThingErrors) {
  Household household(small_scenario());
  // Each call returns the thing error that is also booked with the action: 70 lies within 0..100,
  // 101 exceeds maxValue, an empty list lacks the parameter, the label state has no action type,
  // and "cc" is no thing.
  EXPECT_EQ(household.execute_action(kThing, kBrightness, brightness(70)), "ThingErrorNoError");
  EXPECT_EQ(household.execute_action(kThing, kBrightness, brightness(101)), "ThingErrorInvalidParameter");
  EXPECT_EQ(household.execute_action(kThing, kBrightness, Json::array()), "ThingErrorMissingParameter");
  EXPECT_EQ(household.execute_action(kThing, "aa000000-0000-0000-0000-0000000000b2", Json::array()),
            "ThingErrorActionTypeNotFound");
  EXPECT_EQ(household.execute_action("cc", kBrightness, brightness(1)), "ThingErrorThingNotFound");
  // A braced thing id still finds the thing, and the fractional 12.6 is accepted for the Int
  // state.
  EXPECT_EQ(household.execute_action("{" + kThing + "}", kBrightness, brightness(12.6)), "ThingErrorNoError");

  std::vector<std::string> got;
  // Each record as state=value error; a refused action is still booked, with null as value when no
  // parameter came and an empty state name when the thing is unknown.
  for (const auto& a : household.actions()) got.push_back(a.state_name + "=" + a.value.dump() + " " + a.thing_error);
  EXPECT_THAT(got, ElementsAre("brightness=70 ThingErrorNoError", "brightness=101 ThingErrorInvalidParameter",
                               "brightness=null ThingErrorMissingParameter", "label=null ThingErrorActionTypeNotFound",
                               "=1 ThingErrorThingNotFound", "brightness=12.6 ThingErrorNoError"));
  EXPECT_EQ(household.state_value(kThing, "brightness"), 13);  // an integer state takes the nearest integer
  household.clear_logs();
  EXPECT_TRUE(household.actions().empty());
}

// The demo's display: the household re-sends its set-points on every pass; only an action
// that changes its state (or fails) gets a line, the others are counted on the balance
// line, and the action log itself keeps every one.
TEST(StandinActionDisplay, ShowsChangesAndCountsTheUnchangedOnTheBalanceLine) {
  // The display of the demo tool, fed with the household's action log.
  Household household(small_scenario());
  // Maps thing ids to display names: kThing is shown as lamp, while an id missing from the map,
  // such as cc, is shown raw together with the raw state type id.
  ActionDisplay display(Json{{"lamp", kThing}});
  // 40 is the scenario's starting brightness, so this action changes nothing and is only counted.
  household.execute_action(kThing, kBrightness, brightness(40));  // the value it holds
  household.execute_action(kThing, kBrightness, brightness(70));
  household.execute_action(kThing, kBrightness, brightness(70));
  household.execute_action(kThing, kBrightness, brightness(70.0));  // same value as a float
  household.execute_action(kThing, kBrightness, brightness(101));   // refused: shown with its error
  household.execute_action("cc", kBrightness, brightness(1));
  // Of the six actions three get a line: the first 70 changes the state, 101 and cc fail; the
  // starting 40, the repeated 70 and 70.0 count as unchanged, giving 3.
  EXPECT_THAT(display.take(household.actions()),
              ElementsAre("action lamp brightness = 70", "action lamp brightness = 101 (ThingErrorInvalidParameter)",
                          "action cc aa000000-0000-0000-0000-0000000000b1 = 1 (ThingErrorThingNotFound)"));
  EXPECT_EQ(display.unchanged(), 3u);

  // Nothing new: no lines, the count stays for the balance line, which then starts over.
  EXPECT_TRUE(display.take(household.actions()).empty());
  // balance_line writes each value in W, shows 0.0 as 0 and spells baseLoad as base load.
  const Json balance{{"pv", -3000.5}, {"battery", 0.0}, {"consumers", 450.0}, {"baseLoad", 400.0}, {"meter", -2150.5}};
  // with_unchanged appends the count gathered so far and starts it over.
  EXPECT_EQ(display.with_unchanged(balance_line(balance)),
            "balance pv -3000.5 W, battery 0 W, consumers 450 W, base load 400 W, meter -2150.5 W, 3 unchanged actions");
  // 70 matches the state and is only counted, 5 changes it and gets a line, so one line and a
  // count of 1.
  household.execute_action(kThing, kBrightness, brightness(70));
  household.execute_action(kThing, kBrightness, brightness(5));
  EXPECT_THAT(display.take(household.actions()), ElementsAre("action lamp brightness = 5"));
  EXPECT_EQ(display.with_unchanged("balance"), "balance, 1 unchanged actions");
  // Reporting the count reset it, so a second report straight after shows 0.
  EXPECT_EQ(display.with_unchanged("balance"), "balance, 0 unchanged actions");

  // The log stays complete, each record saying whether it changed its state.
  std::vector<bool> changed;
  // Per record: false for the starting 40, true for the first 70, false for the repeats, the
  // refused 101 and the unknown thing, then false for 70 and true for 5 in the second round.
  for (const auto& a : household.actions()) changed.push_back(a.changed);
  EXPECT_THAT(changed, ElementsAre(false, true, false, false, false, false, false, true));

  // A log cleared meanwhile is read from its start again.
  household.clear_logs();
  // The log is now shorter than what the display has already read, so it reads from the first
  // record again and shows the 6.
  household.execute_action(kThing, kBrightness, brightness(6));
  EXPECT_THAT(display.take(household.actions()), ElementsAre("action lamp brightness = 6"));
}

TEST(StandinBooks, WritesLandInTheirSectionAndAreBookedInOrder) {
  auto household = Household::from_file(sorvex::testing::demo_household_path());
  // The demo's first battery configuration, with maxSoC changed to 90.
  auto battery = household->section("batteryConfigurations").value()[0];
  battery["maxSoC"] = 90;
  // The written entry replaces the section's entry for the same battery thing, as the final
  // comparison shows.
  household->apply_write("Hems.SetBatteryConfig", "batteryConfiguration", battery);
  // A second battery under another thing id.
  Json second = Json{{"batteryThingId", "dd000000-0000-0000-0000-000000000001"}, {"maxSoC", 80}};
  household->section("batteryConfigurations");
  // set_section changes the section directly and is not booked as a write, as the method list
  // below shows.
  household->set_section("batteryConfigurations", Json::array({battery, second}));
  second["maxSoC"] = 70;
  household->apply_write("Hems.SetBatteryConfig", "batteryConfiguration", second);  // matched by thing id
  // A single-object section such as sorvexState is replaced whole.
  household->apply_write("Hems.SetSorvexState", "sorvexState", Json{{"timestamp", 1}});
  // With the section removed, the write below creates it as a list holding just the written entry.
  household->set_section("emsConfigurations", std::nullopt);
  household->apply_write("Hems.SetEmsConfig", "emsConfiguration", Json{{"limitPriolist", Json::array()}});

  EXPECT_EQ(household->section("batteryConfigurations"), Json::array({battery, second}));
  EXPECT_EQ(household->section("sorvexState"), (Json{{"timestamp", 1}}));
  EXPECT_EQ(household->section("emsConfigurations"), Json::array({Json{{"limitPriolist", Json::array()}}}));
  std::vector<std::string> methods;
  for (const auto& w : household->writes()) methods.push_back(w.method);
  // Only apply_write calls are booked, in the order they were made.
  EXPECT_THAT(methods, ElementsAre("Hems.SetBatteryConfig", "Hems.SetBatteryConfig", "Hems.SetSorvexState", "Hems.SetEmsConfig"));
}

TEST(StandinBooks, AFaultLastsForItsCount) {
  Household household(small_scenario());
  // An Error fault with count 2: take_fault answers true for its method twice, then false, and
  // other methods are not affected.
  Fault fault{FaultKind::Error};
  fault.count = 2;
  household.inject_fault("Integrations.GetThings", fault);
  EXPECT_TRUE(household.take_fault("Integrations.GetThings"));
  EXPECT_FALSE(household.take_fault("Integrations.GetThingClasses"));
  EXPECT_TRUE(household.take_fault("Integrations.GetThings"));
  EXPECT_FALSE(household.take_fault("Integrations.GetThings"));
  // An unknown fault name is refused with a message quoting it.
  EXPECT_THAT(error_text([] { fault_from_json(Json{{"fault", "explode"}}); }), HasSubstr("unknown fault \"explode\""));
  // delayMs becomes the fault's delay, in milliseconds.
  EXPECT_EQ(fault_from_json(Json{{"fault", "delay"}, {"delayMs", 20}, {"count", 3}}).delay, std::chrono::milliseconds(20));
}

// ---- the protocol, over a raw JSON-RPC link ----

class StandinProtocol : public ::testing::Test {
 protected:
  // Each test starts with a fresh server and a connected link but no Hello; tests send it
  // themselves when they need it.
  void SetUp() override { open(); }
  std::unique_ptr<JsonRpcLink> connect() {
    // A raw link below the client, so each JSON-RPC call and its error are seen exactly as the
    // link reports them.
    auto link = std::make_unique<JsonRpcLink>("127.0.0.1", standin_->port(), LinkOptions{std::chrono::seconds(5), sorvex::nymea_plugin_interface::detail::kMaxReplyBytes, nullptr});
    link->connect();
    return link;
  }
  void open(ServerOptions options = {}) {
    // The old link is dropped before the server is replaced, so it is not left connected to a
    // server being stopped.
    link_.reset();
    // Replacing standin_ destroys the previous RunningStandin, which stops its server.
    standin_ = std::make_unique<RunningStandin>(Household::from_file(sorvex::testing::demo_household_path()), options);
    link_ = connect();
  }
  Json call(const std::string& method, const Json& params = Json::object(), const std::string& token = "") {
    return link_->call(method, params, token);
  }
  std::unique_ptr<RunningStandin> standin_;
  std::unique_ptr<JsonRpcLink> link_;
};

TEST_F(StandinProtocol, HelloMustComeFirst) {
  // Any call before Hello is refused with this message.
  EXPECT_EQ(error_text([&] { call("Integrations.GetThings"); }),
            "nymea answered Integrations.GetThings with an error: Handshake required: call JSONRPC.Hello first");
  // The stand-in closed the connection: seen before sending, or while waiting when the
  // close arrives after the request left.
  EXPECT_THAT(error_text([&] { call("JSONRPC.Hello"); }),
              ::testing::AnyOf(HasSubstr("closed the connection before JSONRPC.Hello was sent"),
                               HasSubstr("lost while waiting for the reply to JSONRPC.Hello")));
  // After that refusal the server closes the connection, so the link is no longer open.
  EXPECT_FALSE(link_->is_open());
}

TEST_F(StandinProtocol, HelloAnswersLikeNymea) {
  auto hello = call("JSONRPC.Hello", Json{{"locale", "en_US"}});
  EXPECT_EQ(hello["server"], "nymea");
  // authenticationRequired is false because the default options set no user.
  EXPECT_EQ(hello["protocol version"], "9.0");
  EXPECT_EQ(hello["authenticationRequired"], false);
}

TEST_F(StandinProtocol, RejectsUnknownMethodsAndKeys) {
  call("JSONRPC.Hello");
  struct Case {
    const char* method;
    Json params;
    const char* error;
  };
  // Unknown and missing keys, unknown methods and unknown namespaces each give their own error,
  // which the link reports as "nymea answered <method> with an error: <text>".
  const std::vector<Case> cases = {
      {"Integrations.GetThings", Json{{"thingIds", 1}}, "Invalid params: Invalid key: thingIds in Integrations.GetThings"},
      {"Integrations.GetStateValues", Json::object(), "Invalid params: Missing required key: thingId in Integrations.GetStateValues"},
      {"Hems.SetEmsConfig", Json{{"emsConfigurations", 1}}, "Invalid params: Missing required key: emsConfiguration in Hems.SetEmsConfig"},
      {"Integrations.Explode", Json::object(), "No such method"},
      {"Hems.GetNothing", Json::object(), "No such method"},
      {"Energy.GetRootMeter", Json::object(), "No such namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(error_text([&] { call(c.method, c.params); }),
              fmt::format("nymea answered {} with an error: {}", c.method, c.error));
  }
}

TEST_F(StandinProtocol, ATokenOtherThanTheBoundOneIsUnauthorized) {
  call("JSONRPC.Hello");
  // Without login, a token the server never issued is refused as unauthorized.
  EXPECT_EQ(error_text([&] { call("Integrations.GetThings", Json::object(), "guessed"); }),
            "nymea refused Integrations.GetThings as unauthorized: Forbidden: Invalid token.");
  // The refusal also closes the connection.
  EXPECT_FALSE(link_->is_open());
}

TEST_F(StandinProtocol, WithLoginOnlyTheTokenOfALoginPasses) {
  ServerOptions options;
  options.user = "installer";
  options.password = "pw-0c1d";
  // open() restarts the server with these options, so login is now required.
  open(options);
  EXPECT_EQ(call("JSONRPC.Hello")["authenticationRequired"], true);
  auto refused = call("JSONRPC.Authenticate", Json{{"username", "installer"}, {"password", "nope"}, {"deviceName", "t"}});
  // A wrong password answers success false, not an error, and gives no token.
  EXPECT_EQ(refused, (Json{{"success", false}}));
  auto login = call("JSONRPC.Authenticate", Json{{"username", "installer"}, {"password", "pw-0c1d"}, {"deviceName", "t"}});
  ASSERT_EQ(login["success"], true);
  const auto token = login["token"].get<std::string>();
  // The token of a successful login authorises calls on the connection that logged in.
  EXPECT_NO_THROW(call("Integrations.GetThings", Json::object(), token));

  // A second connection: Hello with that token binds it, as nymea does.
  auto other = connect();
  // Hello with the token on a new connection answers authenticated true and binds the token to
  // that connection.
  EXPECT_EQ(other->call("JSONRPC.Hello", Json::object(), token)["authenticated"], true);
  EXPECT_NO_THROW(other->call("Hems.GetRootMeter", Json::object(), token));

  // A third without it is turned away at its first call.
  auto third = connect();
  third->call("JSONRPC.Hello", Json::object(), "");
  // Without a token the first call after Hello is refused and the server closes the connection.
  EXPECT_THROW(third->call("Hems.GetRootMeter", Json::object(), ""), sorvex::RuntimeError);
  EXPECT_FALSE(third->is_open());
}

TEST_F(StandinProtocol, ControlCallsDriveTheHousehold) {
  call("JSONRPC.Hello");
  // Ids come from the in-process household, so JSON-RPC calls and direct reads address the same
  // things.
  auto ids = sorvex::testing::demo_household_ids(standin_->household());

  // Standin.SetState writes a state value directly, visible at once through the in-process
  // household.
  call("Standin.SetState", Json{{"thingId", ids.grid_meter}, {"state", "currentPower"}, {"value", 2500.0}});
  EXPECT_EQ(standin_->household().state_value(ids.grid_meter, "currentPower"), 2500.0);
  // Setting maxValue with the value replaces the state's upper bound.
  call("Standin.SetState",
       Json{{"thingId", ids.charge_point}, {"state", "maxChargingCurrent"}, {"value", 10}, {"maxValue", 16}});
  auto action = Json{{"thingId", ids.charge_point},
                     {"actionTypeId", standin_->household().state_type_id(ids.charge_point, "maxChargingCurrent")}};
  // The parameter's type id is the state type id, as in the small scenario.
  action["params"] = Json::array({Json{{"paramTypeId", action["actionTypeId"]}, {"value", 20}}});
  EXPECT_EQ(call("Integrations.ExecuteAction", action)["thingError"], "ThingErrorInvalidParameter");  // above the new 16 A

  call("Standin.SetSection", Json{{"key", "availableUseCases"}, {"value", Json::array({"HemsUseCasePv"})}});
  EXPECT_EQ(call("Hems.GetHemsUseCases")["availableUseCases"], Json::array({"HemsUseCasePv"}));
  // Without a value the key is cleared, and GetRootMeter then answers an empty object.
  call("Standin.SetSection", Json{{"key", "rootMeterThingId"}});
  EXPECT_EQ(call("Hems.GetRootMeter"), Json::object());
  // GetSection reads any section by key; this one holds 35 in the demo file.
  EXPECT_EQ(call("Standin.GetSection", Json{{"key", "housholdPhaseLimit"}})["value"], 35);

  // Entries are placed relative to now with secondsAgo; GetLogEntries finds them by source
  // state-{thingId}-currentPower, with the thing id in braces.
  call("Standin.SetPowerLogs", Json{{"entries", Json::array({Json{{"thingId", ids.pv1}, {"secondsAgo", 5}, {"currentPower", -10}}})}});
  auto logs = call("Logging.GetLogEntries", Json{{"sources", Json::array({"state-{" + ids.pv1 + "}-currentPower"})}});
  EXPECT_EQ(logs["count"], 1);

  // After removal, calls on that thing id answer ThingErrorThingNotFound.
  EXPECT_EQ(call("Standin.RemoveThing", Json{{"thingId", ids.switch_}})["removed"], true);
  EXPECT_EQ(call("Integrations.GetStateValues", Json{{"thingId", ids.switch_}})["thingError"], "ThingErrorThingNotFound");
  // A new thing of pv1's class, given only its id and class; GetThings filtered by that id then
  // finds it.
  auto thing = Json{{"id", "ee000000-0000-0000-0000-000000000001"}, {"thingClassId", standin_->household().things(ids.pv1)[0]["thingClassId"]}};
  call("Standin.AddThing", Json{{"thing", thing}});
  EXPECT_EQ(call("Integrations.GetThings", Json{{"thingId", thing["id"]}})["things"].size(), 1u);

  call("Hems.SetSorvexState", Json{{"sorvexState", Json{{"timestamp", 5}}}});
  // Only the Hems write is booked; the Standin control calls above leave no record, so the log
  // holds one entry.
  auto writes = call("Standin.GetWriteLog")["writes"];
  EXPECT_EQ(writes, Json::parse(R"([{"method": "Hems.SetSorvexState", "key": "sorvexState", "value": {"timestamp": 5}}])"));
  auto actions = call("Standin.GetActionLog")["actions"];
  // The refused ExecuteAction above is the only action booked, with its error.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["stateName"], "maxChargingCurrent");
  EXPECT_EQ(actions[0]["thingError"], "ThingErrorInvalidParameter");
  call("Standin.ClearLogs");
  EXPECT_EQ(call("Standin.GetActionLog")["actions"], Json::array());

  // An error fault with count 1: the next GetPvConfigs fails and the one after succeeds.
  call("Standin.InjectFault", Json{{"method", "Hems.GetPvConfigs"}, {"fault", "error"}, {"count", 1}});
  EXPECT_THROW(call("Hems.GetPvConfigs"), sorvex::RuntimeError);
  EXPECT_NO_THROW(call("Hems.GetPvConfigs"));
  // SetState on an unknown thing answers an error naming the id.
  EXPECT_THAT(error_text([&] { call("Standin.SetState", Json{{"thingId", "nope"}, {"state", "x"}, {"value", 1}}); }),
              HasSubstr("no thing nope"));
}

TEST_F(StandinProtocol, DropConnectionsClosesEveryClient) {
  call("JSONRPC.Hello");
  auto other = connect();
  other->call("JSONRPC.Hello", Json::object(), "");
  // DropConnections answers with an empty object before closing every connection, the caller's
  // included, so calls on both links then throw.
  EXPECT_EQ(call("Standin.DropConnections"), Json::object());
  EXPECT_THROW(other->call("Hems.GetRootMeter", Json::object(), ""), sorvex::RuntimeError);
  EXPECT_THROW(call("Hems.GetRootMeter"), sorvex::RuntimeError);
}

// ---- the executable ----

#ifdef NYMEA_STANDIN_EXE
// Runs nymea-standin with `args`; stdout comes through a pipe.
struct StandinProcess {
  // Spawns the executable with its stdout redirected into a pipe that this process reads.
  explicit StandinProcess(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed so
    // only this process reads.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // argv[0] is the executable path, since posix_spawn does not add it.
    args.insert(args.begin(), NYMEA_STANDIN_EXE);
    std::vector<char*> argv;
    // data() gives writable pointers into args, which stay valid until the constructor ends, after
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, NYMEA_STANDIN_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // This process closes its write end, so once the child exits, reads see end of file rather
    // than blocking.
    close(fds[1]);
    out = fds[0];
  }
  ~StandinProcess() {
    // wait_exit sets pid to -1, so only a child not yet reaped is killed and waited for.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
  // The first line of stdout, waiting at most 10 s.
  std::string first_line() {
    // Reads one byte at a time so nothing past the first newline is consumed; each poll waits up
    // to 10000 ms, and a timeout, error or end of file returns what was read so far.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(out, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  // Reaps the child and marks it gone, so the destructor neither kills nor waits again.
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  pid_t pid = -1;
  int out = -1;
};

TEST(StandinExecutable, ServesTheScenarioAndStopsOnSigterm) {
  // Port 0 lets the executable pick a free port, which it prints on its first line.
  StandinProcess process({"--port", "0", "--scenario", sorvex::testing::demo_household_path()});
  auto line = process.first_line();
  ASSERT_THAT(line, HasSubstr("nymea-standin listening on 127.0.0.1:"));
  const int port = std::stoi(line.substr(line.rfind(':') + 1));
  {
    // The client lives in this scope, so it disconnects before SIGTERM is sent.
    sorvex::NymeaClient client("127.0.0.1", port);
    client.handshake();
    EXPECT_EQ(client.get_things()["params"]["things"].size(), 12u);
  }
  // SIGTERM must lead to a normal exit with code 0.
  kill(process.pid, SIGTERM);
  int status = process.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandinExecutable, ServesOverTlsWithTheGivenCertificateAndKey) {
  sorvex::test_ca::TestCa ca;
  sorvex::testing::TempDir dir;
  // Each temporary ofstream is flushed and closed at the end of its statement, so both files are
  // complete before the process starts.
  std::ofstream(dir.file("cert.pem")) << ca.server_certificate_pem();
  std::ofstream(dir.file("key.pem")) << ca.server_key_pem();
  StandinProcess process({"--port", "0", "--scenario", sorvex::testing::demo_household_path(), "--tls-cert",
                          dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  auto line = process.first_line();
  ASSERT_THAT(line, HasSubstr("nymea-standin listening on 127.0.0.1:"));
  const int port = std::stoi(line.substr(line.rfind(':') + 1));
  {
    sorvex::nymea_plugin_interface::ClientOptions options;
    // The client accepts the server by the SHA-256 fingerprint of the server certificate that the
    // test CA issued.
    options.tls = sorvex::nymea_plugin_interface::detail::TlsSettings{.fingerprint = ca.server_certificate_sha256()};
    sorvex::NymeaClient client("127.0.0.1", port, std::nullopt, std::nullopt, options);
    client.handshake();
    EXPECT_EQ(client.get_things()["params"]["things"].size(), 12u);
  }
  kill(process.pid, SIGTERM);
  // A raw status of 0 means a normal exit with code 0.
  EXPECT_EQ(process.wait_exit(), 0);
}

TEST(StandinExecutable, RefusesAUserWithoutPassword) {
  // A user without a password must make the executable exit with a nonzero code; wait_exit would
  // block if it kept serving.
  StandinProcess process({"--port", "0", "--scenario", sorvex::testing::demo_household_path(), "--user", "u"});
  int status = process.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace nymea_standin
