// The built sorvexd as a process: its command line, its stop signals, daemon mode and
// secrets, against the demo household on an in-process stand-in. Real time, a few
// seconds each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>

#include "e2e/child_process.h"
#include "sorvex/ems/hub_test_support.h"
#include "sorvex/sorvexd.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class SorvexdProcess : public ::testing::Test {
 protected:
  // sorvexd with a HOME of its own (no configuration file unless a test writes one) and
  // no SORVEX_LOGLEVEL.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The program path goes in front, so callers pass only the options and `args` becomes the
    // whole argument list.
    args.insert(args.begin(), SORVEXD_EXE);
    // std::map::emplace leaves a key that is already present untouched, so a test's own value
    // (such as SORVEX_LOGLEVEL=LOUD) wins over these defaults.
    env.emplace("HOME", home.path().string());
    env.emplace("SORVEX_LOGLEVEL", "");
    // AddressSanitizer's leak report at exit would go to stderr, which several cases compare
    // exactly or require empty.
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    // The counter gives each child its own pair of files (out1/err1, out2/err2, ...), so children
    // started in one test never share output.
    ++started_;
    return std::make_unique<ChildProcess>(args, env, dir.file("out" + std::to_string(started_)),
                                          dir.file("err" + std::to_string(started_)));
  }
  std::string port_text() { return std::to_string(standin->port()); }

  TempDir dir;
  TempDir home;
  std::unique_ptr<RunningStandin> standin = RunningStandin::demo();
  int started_ = 0;
};

TEST_F(SorvexdProcess, CommandLineOutputsAndExitStatuses) {
  const std::string log_filter_list =
      "sorvex\nsorvex.devices\nsorvex.devices.base_device\nsorvex.devices.battery\nsorvex.devices.car\n"
      "sorvex.devices.heat_pump\nsorvex.devices.heating_rod\nsorvex.devices.pv\nsorvex.devices.switch\n"
      "sorvex.controllers\nsorvex.controllers.base_controller\nsorvex.power_flow_manager\n"
      "sorvex.power_flow_manager.prio_power_flow_manager\nsorvex.device_manager\n"
      "sorvex.nymea_plugin_interface\nsorvex.ems\nsorvex.charging\nsorvex.optimizer\nsorvex.schedule\n";
  // `status` is the expected exit status; `out` must equal stdout exactly; `err_has` must occur in
  // stderr, or stderr must be empty when it is "".
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;      // exact
    std::string err_has;  // "" : stderr empty
  };
  // Options are checked before --version is answered: without -H the exit is 2 even with
  // --version, and a bad option or environment value wins over it. When both --version and
  // --list-log-filters are given, only the version is printed.
  const std::vector<Case> cases = {
      {{"--version", "-H", "h"}, {}, 0, "0.1.0\n", ""},
      {{"-H", "h", "--version", "--list-log-filters"}, {}, 0, "0.1.0\n", ""},
      {{"--version"}, {}, 2, "", "host is required"},
      {{"-H", "h", "--list-log-filters"}, {}, 0, log_filter_list, ""},
      {{"-H", "h", "--list-log-filters", "--log-filters", "sorvex.ems"}, {}, 0, log_filter_list, ""},
      {{"-H", "h", "-P", "4x"}, {}, 2, "", "--port"},
      {{"-H", "h", "-P", "70000"}, {}, 2, "", "-P/--port must be from 1 to 65535, not 70000"},
      {{"-H", "h", "--opti-base-url", "https://u:pw@opti.example/"}, {}, 2, "", "--opti-base-url must not carry"},
      {{"-H", "h", "--nymea-tls", "--version"}, {}, 2, "", "--nymea-tls needs --nymea-ca-file or --nymea-fingerprint"},
      {{"-H", "192.0.2.1", "-u", "u", "-p", "pw", "--version"}, {}, 2, "", "so give --nymea-tls"},
      {{"-H", "h", "-c", "/nonexistent/sorvex.conf"}, {}, 2, "", "configuration file not found"},
      {{"-H", "h", "--log-filters"}, {}, 2, "", "--log-filters"},
      {{"-H", "h", "--version"}, {{"SORVEX_LOGLEVEL", "LOUD"}}, 2, "", "SORVEX_LOGLEVEL 'LOUD' is not a log level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto child = start(c.args, c.env);
    // wait_for gives std::nullopt when the child has not ended in time (see the wrong-pin test),
    // so a hanging child fails this comparison and the ASSERT ends the loop.
    ASSERT_EQ(child->wait_for(10s), c.status);
    EXPECT_EQ(child->out(), c.out);
    if (c.err_has.empty()) {
      EXPECT_EQ(child->err(), "");
    } else {
      EXPECT_THAT(child->err(), HasSubstr(c.err_has));
    }
  }
}

TEST_F(SorvexdProcess, HomeFileGivesTheHostAndTheCommandLineWins) {
  // Each std::ofstream temporary truncates the file and closes at the end of its statement, so
  // every start reads only the text written just before it. The command lines carry no -H, so the
  // host can only come from this file.
  std::ofstream(home.path() / ".sorvex.conf") << "host = from-home\nport = notanumber\n";
  auto bad = start({"--version"});
  EXPECT_EQ(bad->wait_for(10s), 2);  // the home file is read: its port is refused
  std::ofstream(home.path() / ".sorvex.conf") << "host = from-home\nhots = typo\n";
  auto unknown = start({"--version"});
  EXPECT_EQ(unknown->wait_for(10s), 2);
  // An unknown key is refused by name, with exit status 2.
  EXPECT_THAT(unknown->err(), HasSubstr("unknown key 'hots'"));
  std::ofstream(home.path() / ".sorvex.conf") << "host = from-home\n";
  auto good = start({"--version"});
  EXPECT_EQ(good->wait_for(10s), 0);
  EXPECT_EQ(good->out(), "0.1.0\n");
}

TEST_F(SorvexdProcess, StopSignalsEndWithTheInfoLineAndStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // -n keeps sorvexd in the foreground as this process's child. Waiting for "Use cases:" makes
    // the signal arrive after a run was built.
    auto child = start({"-n", "-v", "-H", "127.0.0.1", "-P", port_text()});
    ASSERT_TRUE(child->wait_for_err("Use cases:", 10s)) << child->err();
    child->signal(sig);
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(child->wait_for(5s), 0) << child->err();
    // Timed from the moment the signal was sent, so the stop must end the process in under 1.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
    EXPECT_THAT(child->err(), HasSubstr("sorvex INFO - Interrupted by user. Exiting gracefully...\n"));
  }
}

// The process ids of this process's living children whose program is sorvexd.
std::vector<pid_t> sorvexd_children() {
  // Scans /proc for entries named only by digits, which are processes. stat reads "pid (comm)
  // state ppid ...": rfind of ')' finds the end of the name even if it holds parentheses, and
  // close + 2 skips ") " to reach the state and then the parent id. Only processes whose name is
  // exactly sorvexd are kept.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ChildProcess::read(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(sorvexd)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    // A zombie is reaped with WNOHANG, so it neither lingers nor counts as the daemon.
    if (state == 'Z') {
      ::waitpid(std::stoi(name), nullptr, WNOHANG);  // the first fork, which has exited
      continue;
    }
    found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(SorvexdProcess, DaemonModeDetachesIntoItsOwnSessionAndStopsOnSigterm) {
  // As a subreaper, this process takes in orphaned descendants, so the detached sorvexd gets it as
  // its parent. That lets sorvexd_children find it by parent id and waitpid collect its status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Without -n, sorvexd detaches, and the process that was started exits with status 0.
  auto parent = start({"-v", "-H", "127.0.0.1", "-P", port_text(), "--forecast-file", "relative.csv"});
  ASSERT_EQ(parent->wait_for(10s), 0);
  pid_t daemon = -1;
  // Polls every 20 ms for up to 5 s; if no child is found, `daemon` stays -1 and the ASSERT below
  // fails.
  for (auto until = std::chrono::steady_clock::now() + 5s; daemon < 0 && std::chrono::steady_clock::now() < until;) {
    auto children = sorvexd_children();
    if (!children.empty()) daemon = children.front();
    std::this_thread::sleep_for(20ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(daemon, 0);
  const std::string proc = "/proc/" + std::to_string(daemon);
  // Its own session, "/" as the working directory, umask 022.
  EXPECT_NE(::getsid(daemon), ::getsid(0));
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  EXPECT_THAT(ChildProcess::read(proc + "/status"), HasSubstr("Umask:\t0022"));
  // Wait until it talks to nymea, then stop it.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       standin->household().writes().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(daemon, SIGTERM);
  int status = -1;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    // If the daemon is never reaped, `status` stays -1, whose low seven bits are all set, so
    // WIFEXITED is false and the ASSERT fails.
    if (::waitpid(daemon, &status, WNOHANG) == daemon) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent->err(), "");  // the terminal sink is left behind with the parent
}

TEST_F(SorvexdProcess, DebugLogWithLoginShowsNoPasswordOrToken) {
  nymea_standin::ServerOptions guarded;
  guarded.user = "sorvex";
  guarded.password = "right-secret";
  standin = RunningStandin::demo(guarded);
  auto child = start({"-n", "-d", "-H", "127.0.0.1", "-P", port_text(), "-u", "sorvex", "-p", "right-secret",
                      "--opti-password", "opti-secret"});
  ASSERT_TRUE(child->wait_for_err("Use cases:", 10s)) << child->err();
  // The process list does not show the passwords either.
  const std::string cmdline = ChildProcess::read("/proc/" + std::to_string(child->pid()) + "/cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr("right-secret")));
  EXPECT_THAT(cmdline, Not(HasSubstr("opti-secret")));
  std::this_thread::sleep_for(1500ms);  // some passes
  child->signal(SIGINT);
  ASSERT_EQ(child->wait_for(5s), 0);
  const auto tokens = standin->server().issued_tokens();
  ASSERT_FALSE(tokens.empty());
  const auto output = child->out() + child->err();
  EXPECT_THAT(output, HasSubstr("sorvex.ems DEBUG"));
  EXPECT_THAT(output, Not(HasSubstr("right-secret")));
  EXPECT_THAT(output, Not(HasSubstr("opti-secret")));
  for (const auto& token : tokens) EXPECT_THAT(output, Not(HasSubstr(token)));
}

// A stop used to leave every device as the last pass set it (the heating rod under
// external control, the battery held by force power) and the state record at RUNNING;
// SIGHUP ended the process without a word.
TEST_F(SorvexdProcess, AStopHandsTheHouseholdBackAndWritesShutdown) {
  auto& household = standin->household();
  const auto roles = household.roles();
  const std::string rod = roles.at("heatingRod").get<std::string>();
  const std::string battery = roles.at("battery").get<std::string>();
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    household.clear_logs();
    auto child = start({"-n", "-v", "-H", "127.0.0.1", "-P", port_text()});
    ASSERT_TRUE(child->wait_for_err("Use cases:", 10s)) << child->err();
    // last_operating_state stays negative until a state record has been written, so this loop
    // waits for the first record.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         last_operating_state(household) < 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(last_operating_state(household), 0) << child->err();
    // As a pass may leave them: the rod under external control, the battery forced.
    household.set_state(rod, "activateControlConsumer", true);
    household.set_state(battery, "enableForcePower", true);
    std::this_thread::sleep_for(1200ms);  // the passes read them
    child->signal(sig);
    ASSERT_EQ(child->wait_for(10s), 0) << child->err();
    EXPECT_EQ(household.state_value(rod, "activateControlConsumer"), false);
    EXPECT_EQ(household.state_value(battery, "enableForcePower"), false);
    // This is the same state-record value the in-process stop test expects once a stop has written
    // SHUTDOWN.
    EXPECT_EQ(last_operating_state(household), 11);
    EXPECT_THAT(child->err(), HasSubstr("sorvex INFO - Interrupted by user. Exiting gracefully...\n"));
    EXPECT_THAT(child->err(), Not(HasSubstr("ESORVEX0142")));
  }
}

// nymea stops answering while sorvexd stops: the stop still ends within 10 s and names
// what it could not hand back.
TEST_F(SorvexdProcess, AStopEndsInTimeWhileNymeaIsFrozen) {
  auto& household = standin->household();
  auto child = start({"-n", "-v", "-H", "127.0.0.1", "-P", port_text()});
  ASSERT_TRUE(child->wait_for_err("Use cases:", 10s)) << child->err();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       last_operating_state(household) < 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // Each of the next 1000 calls to these methods is delayed by 8 s, longer than the stop may take
  // in total, so the stop must give up on them.
  const nymea_standin::Fault frozen{.kind = nymea_standin::FaultKind::Delay, .count = 1000, .delay = 8s};
  for (const char* method : {"Integrations.ExecuteAction", "Hems.SetSorvexState", "Integrations.GetThings",
                             "Integrations.GetStateValues", "Integrations.GetStateValue"}) {
    household.inject_fault(method, frozen);
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  child->signal(SIGTERM);
  // Waiting 12 s, beyond the 10 s expected, lets a slow stop still be measured instead of being
  // cut off.
  const std::optional<int> status = child->wait_for(12s);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  // Faults are cleared before any ASSERT can return early.
  household.clear_faults();
  ASSERT_EQ(status, std::optional<int>(0)) << child->err();
  EXPECT_LT(took, 10s);
  EXPECT_THAT(child->err(), HasSubstr("ESORVEX0142 Stopping: could not hand back "));
  EXPECT_THAT(child->err(), HasSubstr("ESORVEX0143"));
  EXPECT_THAT(child->err(), HasSubstr("sorvex INFO - Interrupted by user. Exiting gracefully...\n"));
}

// nymea's TLS listener, with a login: sorvexd runs the household over TLS trusting the
// certificate by its pinned fingerprint (given in a configuration file, as an installer
// would) or by the CA file with the host name.
TEST_F(SorvexdProcess, RunsTheHouseholdOverTlsWithAPinOrACaFile) {
  test_ca::TestCa ca;
  ca.write_ca_certificate(dir.file("ca.pem"));
  nymea_standin::ServerOptions options;
  options.tls = nymea_standin::TlsIdentity{ca.server_certificate_pem(), ca.server_key_pem()};
  options.user = "sorvex";
  options.password = "tls-secret";
  standin = RunningStandin::demo(options);
  const std::string conf = dir.file("sorvex.conf");
  std::ofstream(conf) << "nymea-tls = true\nnymea-fingerprint = " << ca.server_certificate_sha256()
                      << "\nuser = sorvex\npassword = tls-secret\n";
  ::chmod(conf.c_str(), 0600);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string host;
  };
  // The first case connects by IP with the pinned fingerprint; the second connects by the name
  // "localhost" and trusts the CA file.
  const std::vector<Case> cases = {
      {"pin in a configuration file", {"-c", conf}, "127.0.0.1"},
      {"CA file and a host name",
       {"--nymea-tls", "--nymea-ca-file", dir.file("ca.pem"), "-u", "sorvex", "-p", "tls-secret"},
       "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& household = standin->household();
    household.clear_logs();
    auto args = c.args;
    // The common options go in front of each case's own arguments.
    args.insert(args.begin(), {"-n", "-v", "-H", c.host, "-P", port_text()});
    auto child = start(args);
    ASSERT_TRUE(child->wait_for_err("Use cases:", 10s)) << child->err();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         household.writes().empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    child->signal(SIGINT);
    ASSERT_EQ(child->wait_for(10s), 0) << child->err();
    EXPECT_FALSE(household.writes().empty());
    // The connection line names the host as given, the port, TLS and the user, but never the
    // password.
    EXPECT_THAT(child->err(), HasSubstr("at " + c.host + ":" + port_text() + " over TLS as user 'sorvex'"));
    EXPECT_THAT(child->err(), Not(HasSubstr("tls-secret")));
  }
}

// A certificate that does not match is named with the fingerprint seen, nothing reaches
// nymea, and sorvexd keeps trying (ended here by a stop, with status 0).
TEST_F(SorvexdProcess, AWrongPinIsNamedAndRetriedWithoutSendingAnything) {
  test_ca::TestCa ca;
  test_ca::TestCa other;
  nymea_standin::ServerOptions options;
  options.tls = nymea_standin::TlsIdentity{ca.server_certificate_pem(), ca.server_key_pem()};
  standin = RunningStandin::demo(options);
  auto child = start({"-n", "-v", "-H", "127.0.0.1", "-P", port_text(), "--nymea-tls", "--nymea-fingerprint",
                      other.server_certificate_sha256(), "-u", "sorvex", "-p", "never-sent"});
  ASSERT_TRUE(child->wait_for_err("Trying to reconnect in 5s.", 10s)) << child->err();
  // The ERROR names the fingerprint actually seen, that of `ca`.
  EXPECT_THAT(child->err(), HasSubstr("sorvex.ems ERROR ESORVEX0144 nymea's certificate at 127.0.0.1:" + port_text() +
                                      " does not match the configured fingerprint; its SHA-256 fingerprint is " +
                                      ca.server_certificate_sha256() + "\n"));
  // A 100 ms wait that returns std::nullopt shows the process is still running and retrying.
  EXPECT_EQ(child->wait_for(100ms), std::nullopt) << "sorvexd ended instead of trying again";
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait_for(5s), 0) << child->err();
  EXPECT_EQ(standin->server().websocket_count(), 0u);
  EXPECT_EQ(standin->server().request_count(), 0u);
  EXPECT_THAT(child->err(), Not(HasSubstr("never-sent")));
}

}  // namespace
}  // namespace sorvex::testing
