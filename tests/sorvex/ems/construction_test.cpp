#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "sorvex/devices/epex_data_source.h"
#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

// Adds nothing to the fixture; every helper used below, such as make_ems, ids, clock and sleeper,
// comes from EmsHousehold.
class EmsConstructionTest : public sorvex::testing::EmsHousehold {};

// A loopback port that nothing listens on (bound once and released).
int reserve_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free loopback port; getsockname reads back the one it chose,
  // and closing the socket frees it again, so connecting to it is refused until a server binds
  // there.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, so ntohs converts it before it is returned as an int.
  return ntohs(addr.sin_port);
}

// Records sleeps; runs `on_sleep(n)` at the n-th sleep (1-based) instead of waiting.
class ScriptedSleeper : public Sleeper {
 public:
  // on_sleep_ receives the 1-based count of sleeps so far, not the requested delay.
  explicit ScriptedSleeper(std::function<void(int)> on_sleep) : on_sleep_(std::move(on_sleep)) {}
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    // The delay is recorded before the callback runs, so at call n the vector already holds n
    // entries, and a callback that throws still leaves its sleep in the record.
    on_sleep_(static_cast<int>(sleeps.size()));
  }
  // Public so tests can compare the delays directly, for example {5, 5} for two retries five
  // seconds apart.
  std::vector<double> sleeps;

 private:
  std::function<void(int)> on_sleep_;
};

nymea_standin::ServerOptions guarded_options() {
  nymea_standin::ServerOptions options;
  options.user = "sorvex";
  options.password = "right-secret";
  return options;
}

// Counts lines that contain text anywhere, so one shared error prefix counts one line per failed
// attempt.
std::size_t count_lines(const LogCapture& logs, const std::string& text) {
  auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST_F(EmsConstructionTest, AFreshEmsHoldsItsStartValues) {
  EMS& e = ems();
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, running_standin().port());
  EXPECT_FALSE(e.initialized);
  EXPECT_TRUE(e.slots.empty());
  EXPECT_TRUE(e.use_cases.empty());
  EXPECT_TRUE(e.energy_logs.empty());
  EXPECT_TRUE(e.controllers.empty());
  EXPECT_FALSE(e._current_slot.has_value());
  EXPECT_EQ(e.sorvex_state_handler, nullptr);
  EXPECT_EQ(e.slot_length, 900);
  EXPECT_EQ(e.update_interval, 0.5);
  EXPECT_FALSE(e._should_trigger_rescheduling);
  EXPECT_FALSE(e.use_cases_changed);
  EXPECT_FALSE(e.regular_rescheduling_enabled);
  EXPECT_EQ(e.health_report_interval, 300);
  EXPECT_EQ(e.next_health_report_time, 0);
  // The last update starts one hour before the demo start time, and the next is due 90000 s (25
  // hours) after it.
  EXPECT_DOUBLE_EQ(e.last_schedule_update, sorvex::testing::kDemoStartTime - 3600);
  EXPECT_DOUBLE_EQ(e.next_schedule_update_ts, sorvex::testing::kDemoStartTime + 90000);
  // The current period is the 24 hours from 10:00 on the 15th to 10:00 on the 16th.
  EXPECT_EQ(e.current_period_start, DateTime::make(2025, 1, 15, 10));
  EXPECT_EQ(e.current_period_end, DateTime::make(2025, 1, 16, 10));
  EXPECT_EQ(e.loop_duration_monitor.count, 0);
  EXPECT_EQ(e.opti_base_url, "https://optimizer.test/");
  EXPECT_EQ(e.now(), clock.time());
  for (bool use_case : {e.use_case_heating(), e.use_case_heating_rod(), e.use_case_charging(), e.use_case_battery(),
                        e.use_case_pv(), e.use_case_dyn_pricing(), e.use_case_avoid_zero_compensation()}) {
    EXPECT_FALSE(use_case);
  }
  // The demo household names the EPEX plugin, so construction already holds its thing id.
  EXPECT_EQ(e._epex_datasource_thing_id, ids().epex);
}

// The use_case_* accessors read membership in the EMS's own use_cases list, so assigning that list
// changes their answers at once.
TEST_F(EmsConstructionTest, UseCasePropertiesReadTheEmsOwnList) {
  ems().use_cases = {"HemsUseCasePv", "HemsUseCaseAvoidZeroCompensation"};
  EXPECT_TRUE(ems().use_case_pv());
  EXPECT_TRUE(ems().use_case_avoid_zero_compensation());
  EXPECT_FALSE(ems().use_case_battery());
  EXPECT_FALSE(ems().use_case_charging());
}

TEST_F(EmsConstructionTest, DrawsTheHourFirstThenTheMinuteForTheNextDailyRescheduling) {
  struct Case {
    double now;
    std::deque<int> answers;
    DateTime expected;
  };
  // With no scripted answers the expected time is 02:00, the lower bound of each draw. From the
  // demo start time the drawn 04:59 falls on the 16th, while from 01:30 on the 15th a draw of
  // 03:15 still lies ahead on the same day.
  const Case cases[] = {
      {sorvex::testing::kDemoStartTime, {}, DateTime::make(2025, 1, 16, 2, 0)},
      {sorvex::testing::kDemoStartTime, {4, 59}, DateTime::make(2025, 1, 16, 4, 59)},
      {DateTime::make(2025, 1, 15, 1, 30).timestamp(), {3, 15}, DateTime::make(2025, 1, 15, 3, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.isoformat());
    clock.set_time(c.now);
    // Scripted answers are taken in draw order: the hour first, then the minute.
    randint_answers = c.answers;
    draws.clear();
    auto fresh = make_ems();
    // The hour is drawn from 2 to 4 and the minute from 0 to 59, in that order, once per
    // construction.
    EXPECT_EQ(draws, (std::vector<std::pair<int, int>>{{2, 4}, {0, 59}}));
    EXPECT_EQ(fresh->reschedule_at.hour, c.expected.hour);
    EXPECT_EQ(fresh->reschedule_at.minute, c.expected.minute);
    EXPECT_DOUBLE_EQ(fresh->next_regular_schedule_update_time, c.expected.timestamp());
  }
}

TEST_F(EmsConstructionTest, RegistersTheEpexDataSourceThatNymeaNames) {
  struct Case {
    const char* name;
    std::optional<Json> plugins;
    bool registered;
    const char* line;  // expected log text, empty: none of 20/21
    bool warned;
  };
  const std::string epex = ids().epex;
  // Only a non-empty string id registers the device. A missing section or an empty map warns with
  // code 20, a map without the EPEX key logs that it is already registered, a null entry logs
  // None, and an empty id warns with code 21.
  const Case cases[] = {
      {"the demo's plugin", Json{{"epexdatasource", epex}}, true, "INFO - Registered EPEX Data Source plugin ", false},
      {"no section", std::nullopt, false, "WSORVEX0020 No datasource plugins found.", true},
      {"empty map", Json::object(), false, "WSORVEX0020 No datasource plugins found.", true},
      {"no EPEX entry", Json{{"otherdatasource", "x"}}, false, "DEBUG - EPEX Data Source plugin already registered.", false},
      {"null EPEX entry", Json{{"epexdatasource", nullptr}}, false, "DEBUG - Found EPEX Data Source plugin: None", false},
      {"empty EPEX id", Json{{"epexdatasource", ""}}, false, "WSORVEX0021 EPEX Data Source plugin not found in nymea.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    household().set_section("datasourcePlugins", c.plugins);
    LogCapture logs;
    auto fresh = make_ems();
    EXPECT_EQ(fresh->_epex_datasource_thing_id.has_value(), c.registered);
    EXPECT_EQ(fresh->device_manager().get_device_by_id(epex) != nullptr, c.registered);
    EXPECT_TRUE(logs.contains(c.line));
    // warned only checks whether either warning code appears, not which one.
    EXPECT_EQ(logs.contains("SORVEX0020") || logs.contains("SORVEX0021"), c.warned);
  }
}

// What nymea answers at construction never ends the process: a malformed first read (a
// plugin entry that is no thing id, thing classes that are no JSON, a section nymea
// refuses) is a failed connection, retried every 5 s with error 7 until nymea answers well.
TEST_F(EmsConstructionTest, ABadFirstReadIsRetriedLikeAFailedConnection) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* line;
  };
  // spoil breaks the first read before construction and mend undoes it during the second sleep;
  // the fault cases need no mend, so their lambdas are empty.
  const Case cases[] = {
      {"plugin entry that is no thing id",
       [&] { household().set_section("datasourcePlugins", Json{{"epexdatasource", 17}}); },
       [&] { household().set_section("datasourcePlugins", Json{{"epexdatasource", ids().epex}}); },
       "Data source plugin entry 'epexdatasource' is not a thing id: 17"},
      {"malformed thing classes",
       [&] { household().inject_fault("Integrations.GetThingClasses", {nymea_standin::FaultKind::Malformed, 2}); },
       [] {}, "Malformed reply from nymea to Integrations.GetThingClasses"},
      {"error reply to a section",
       [&] { household().inject_fault("Hems.GetHeatingConfigs", {nymea_standin::FaultKind::Error, 2}); },
       [] {}, "nymea answered Hems.GetHeatingConfigs with an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    // Mending at the second sleep makes the first two attempts fail and the third succeed, which
    // matches the two 5 s sleeps and the two error lines expected below.
    ScriptedSleeper mending([&](int n) {
      if (n == 2) c.mend();
    });
    LogCapture logs;
    std::unique_ptr<EMS> built;
    ASSERT_NO_THROW(built = make_ems_with(running_standin().port(), std::nullopt, std::nullopt, mending));
    EXPECT_EQ(mending.sleeps, (std::vector<double>{5, 5}));
    EXPECT_EQ(count_lines(logs, std::string("ERROR ESORVEX0007 An unexpected error occured while trying to connect to "
                                            "nymea: ") + c.line),
              2u);
    // After the retries the EMS finishes a full read: the EPEX device is registered and the
    // configuration lists use cases.
    EXPECT_NE(built->device_manager().get_device_by_id(ids().epex), nullptr);
    EXPECT_FALSE(built->veltrano_config().use_cases().empty());
    // The EMS is destroyed before the faults are cleared, so the next case starts with an
    // unspoiled household and a fresh log capture.
    built.reset();
    household().clear_faults();
  }
}

TEST_F(EmsConstructionTest, RetriesARefusedConnectionEveryFiveSecondsUntilNymeaIsUp) {
  const int port = reserve_port();
  std::unique_ptr<nymea_standin::StandinServer> late_standin;
  ScriptedSleeper sleeper_starting_nymea([&](int n) {
    if (n == 2) {
      late_standin = std::make_unique<nymea_standin::StandinServer>(
          nymea_standin::Household::from_file(sorvex::testing::demo_household_path()),
          nymea_standin::ServerOptions{.address = "127.0.0.1", .port = port, .user = std::nullopt, .password = std::nullopt, .name = "late nymea"});
      late_standin->start();
    }
  });
  LogCapture logs;
  auto connected = make_ems_with(port, std::nullopt, std::nullopt, sleeper_starting_nymea);
  EXPECT_EQ(sleeper_starting_nymea.sleeps, (std::vector<double>{5, 5}));
  EXPECT_EQ(count_lines(logs, "sorvex.ems ERROR ESORVEX0006 Connection Refused. Is the nymea deamon running? "), 2u);
  EXPECT_EQ(count_lines(logs, "sorvex.ems INFO - Trying to reconnect in 5s."), 2u);
  // Each of the three attempts logs the unauthenticated connect line, because this EMS was given
  // no user or password.
  EXPECT_EQ(count_lines(logs, "sorvex.ems DEBUG - Connecting to nymea without authentication"), 3u);
  EXPECT_TRUE(logs.contains("sorvex.ems DEBUG - Connecting to nymea server 127.0.0.1 port " + std::to_string(port)));
  EXPECT_TRUE(logs.contains("sorvex.ems INFO - Connection to nymea sucessful."));
  // A successful connection alone does not set initialized.
  EXPECT_FALSE(connected->initialized);
  connected.reset();
}

TEST_F(EmsConstructionTest, AWrongPasswordIsRetriedWithCodeSevenAndNeverLogged) {
  auto guarded = sorvex::testing::RunningStandin::demo(guarded_options());
  // A wrong password fails on every attempt, so throwing Interrupted at the second sleep is what
  // ends the retry loop.
  ScriptedSleeper interrupting([](int n) {
    if (n == 2) throw Interrupted{};
  });
  LogCapture logs;
  bool interrupted = false;
  try {
    make_ems_with(guarded->port(), "sorvex", "wrong-secret", interrupting);
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(interrupting.sleeps, (std::vector<double>{5, 5}));
  EXPECT_EQ(count_lines(logs, "ERROR ESORVEX0007 An unexpected error occured while trying to connect to nymea: "), 2u);
  // Neither the wrong nor the configured password may be logged, and with credentials given the
  // unauthenticated path must never be taken.
  EXPECT_FALSE(logs.contains("wrong-secret"));
  EXPECT_FALSE(logs.contains("right-secret"));
  EXPECT_FALSE(logs.contains("without authentication"));
}

TEST_F(EmsConstructionTest, ALoginWithTheRightPasswordConnects) {
  auto guarded = sorvex::testing::RunningStandin::demo(guarded_options());
  LogCapture logs;
  auto connected = make_ems_on(guarded->port(), "sorvex", "right-secret");
  // sleeper is the fixture's default sleeper; an empty record means the first attempt succeeded.
  EXPECT_TRUE(sleeper.sleeps.empty());
  EXPECT_FALSE(logs.contains("right-secret"));
  EXPECT_TRUE(logs.contains("Connection to nymea sucessful."));
}

TEST_F(EmsConstructionTest, OnlyOneOfUserAndPasswordIsRefusedBeforeAnyAttempt) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  // An empty string counts as missing, so each case supplies only one of the two credentials.
  const Case cases[] = {{"sorvex", std::nullopt}, {"sorvex", ""}, {std::nullopt, "secret"}, {"", "secret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("None") + " / " + (c.password ? "a password" : "None"));
    LogCapture logs;
    // The ValueError is thrown before any connect line is logged or any sleep is taken.
    EXPECT_THROW(make_ems(c.user, c.password), ValueError);
    EXPECT_FALSE(logs.contains("Connecting to nymea"));
    EXPECT_FALSE(logs.contains("secret"));
    EXPECT_TRUE(sleeper.sleeps.empty());
  }
}

// Both credentials empty count as no credentials, not as a half-filled pair.
TEST_F(EmsConstructionTest, AnEmptyUserAndPasswordConnectWithoutAuthentication) {
  LogCapture logs;
  auto connected = make_ems("", "");
  EXPECT_TRUE(logs.contains("Connecting to nymea without authentication"));
}

// A TLS handshake that fails (a certificate that is not the trusted one, no TLS on either
// side) is a failed connection: its ERROR says what did not match, the hub tries again
// every 5 s, and nothing reaches nymea: no Hello, no password.
TEST_F(EmsConstructionTest, AFailedTlsHandshakeIsRetriedAndSendsNothing) {
  test_ca::TestCa ca;
  test_ca::TestCa other_ca;
  test_ca::TestCa named_ca({"nymea.example"}, {});
  sorvex::testing::TempDir dir;
  ca.write_ca_certificate(dir.file("ca.pem"));
  other_ca.write_ca_certificate(dir.file("other-ca.pem"));
  named_ca.write_ca_certificate(dir.file("named-ca.pem"));
  using Tls = nymea_plugin_interface::detail::TlsSettings;
  struct Case {
    const char* name;
    const test_ca::TestCa* server;  // nullptr: a plain websocket
    std::optional<Tls> client;      // none: a plain websocket
    std::string line;               // {} stands for the port
    std::string ending;             // of that line
  };
  const std::vector<Case> cases = {
      {"wrong pin", &ca, Tls{.fingerprint = other_ca.server_certificate_sha256()},
       "ERROR ESORVEX0144 nymea's certificate at 127.0.0.1:{} does not match the configured fingerprint; its SHA-256 "
       "fingerprint is " + ca.server_certificate_sha256(), ""},
      {"unknown CA", &ca, Tls{.ca_file = dir.file("other-ca.pem")},
       "ERROR ESORVEX0144 nymea's certificate at 127.0.0.1:{} is not issued by a certificate authority of " +
           dir.file("other-ca.pem") + " (unknown issuer)", ""},
      {"wrong name", &named_ca, Tls{.ca_file = dir.file("named-ca.pem")},
       "ERROR ESORVEX0144 nymea's certificate at 127.0.0.1:{} is not issued for 127.0.0.1 (name mismatch)", ""},
      {"plain server behind TLS", nullptr, Tls{.fingerprint = ca.server_certificate_sha256()},
       "ERROR ESORVEX0144 nymea at 127.0.0.1:{} did not complete the TLS handshake: ", "(is it a TLS listener?)"},
      {"TLS server without TLS", &ca, std::nullopt,
       "ERROR ESORVEX0007 An unexpected error occured while trying to connect to nymea: nymea at 127.0.0.1:{} did "
       "not accept the websocket handshake: ", "(if nymea listens with TLS there, sorvexd needs --nymea-tls) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server requires the password, so a leak of right-secret into the logs would be visible.
    nymea_standin::ServerOptions server_options = guarded_options();
    if (c.server != nullptr) server_options.tls = nymea_standin::TlsIdentity{c.server->server_certificate_pem(),
                                                                            c.server->server_key_pem()};
    auto nymea = sorvex::testing::RunningStandin::demo(server_options);
    // client_options belongs to the fixture and is read by make_ems_with; a nullopt here makes the
    // client use a plain websocket.
    client_options.tls = c.client;
    ScriptedSleeper interrupting([](int n) {
      if (n == 2) throw Interrupted{};
    });
    LogCapture logs;
    EXPECT_THROW(make_ems_with(nymea->port(), "sorvex", "right-secret", interrupting), Interrupted);
    std::string line = c.line;
    line.replace(line.find("{}"), 2, std::to_string(nymea->port()));
    EXPECT_EQ(count_lines(logs, line), 2u) << ::testing::PrintToString(logs.lines());
    // Every matching line must also end with the case's ending; an empty ending accepts any line.
    for (const auto& l : logs.lines()) {
      if (l.find(line) != std::string::npos) {
        EXPECT_TRUE(l.ends_with(c.ending)) << l;
      }
    }
    EXPECT_EQ(interrupting.sleeps, (std::vector<double>{5, 5}));
    EXPECT_EQ(nymea->server().websocket_count(), 0u);
    EXPECT_EQ(nymea->server().request_count(), 0u);
    EXPECT_FALSE(logs.contains("right-secret"));
  }
}

}  // namespace
}  // namespace sorvex
