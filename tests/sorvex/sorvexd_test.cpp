#include "sorvex/sorvexd.h"
#include "sorvex/url_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <climits>
#include <cstdio>
#include <iostream>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <map>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::sorvexd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using logging_helpers::Level;
using sorvex::testing::LogCapture;
using sorvex::testing::TempDir;

// Parses with default files in a temporary folder ("etc.conf" below "home.conf") and an
// environment of its own.
class OptionsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto path = dir.file(name);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "sorvexd");
    ParseEnvironment environment;
    environment.default_files = {dir.file("etc.conf"), dir.file("home.conf")};
    environment.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    environment.warn = [this](const std::string& text) { warnings.push_back(text); };
    return parse_options(args, environment);
  }
  Options parsed(std::vector<std::string> args) {
    auto result = parse(std::move(args));
    EXPECT_TRUE(result.options.has_value()) << result.err;
    return result.options.value_or(Options{});
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  std::vector<std::string> warnings;
};

TEST_F(OptionsTest, HostAloneGivesEveryDefault) {
  const Options o = parsed({"-H", "nymea.local"});
  EXPECT_EQ(o.host, "nymea.local");
  EXPECT_EQ(o.port, std::nullopt);
  EXPECT_EQ(o.user, std::nullopt);
  EXPECT_EQ(o.password, std::nullopt);
  EXPECT_EQ(o.opti_user, std::nullopt);
  EXPECT_EQ(o.opti_password, std::nullopt);
  EXPECT_EQ(o.config, std::nullopt);
  EXPECT_FALSE(o.no_daemon);
  EXPECT_FALSE(o.init_interpreter);
  EXPECT_FALSE(o.print_version);
  EXPECT_FALSE(o.list_log_filters);
  EXPECT_TRUE(o.log_filters.empty());
  EXPECT_FALSE(o.test_forecast);
  EXPECT_EQ(o.forecast_file, "test_forecast_file.csv");
  EXPECT_EQ(o.loglevel, Level::WARNING);
  EXPECT_EQ(o.opti_base_url, std::nullopt);
  EXPECT_EQ(o.ca_file, std::nullopt);
  EXPECT_FALSE(o.nymea_tls);
  EXPECT_EQ(o.nymea_ca_file, std::nullopt);
  EXPECT_EQ(o.nymea_fingerprint, std::nullopt);
}

TEST_F(OptionsTest, EveryOptionOnTheCommandLine) {
  const Options o = parsed({"--host", "h", "-P", "4444", "-u", "op", "-p", "pw", "--opti-user", "ou",
                            "--opti-password", "opw", "-n", "-i", "--test-forecast", "--forecast-file", "f.csv",
                            "--log-filters", "sorvex.ems", "sorvex.devices", "--opti-base-url",
                            "https://127.0.0.1:8443/", "--ca-file", "ca.pem", "--nymea-tls", "--nymea-fingerprint",
                            std::string(64, 'a')});
  EXPECT_EQ(o.port, 4444);
  EXPECT_EQ(o.user, "op");
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.opti_user, "ou");
  EXPECT_EQ(o.opti_password, "opw");
  EXPECT_TRUE(o.no_daemon);
  EXPECT_TRUE(o.init_interpreter);
  EXPECT_TRUE(o.test_forecast);
  EXPECT_EQ(o.forecast_file, "f.csv");
  EXPECT_THAT(o.log_filters, ElementsAre("sorvex.ems", "sorvex.devices"));
  EXPECT_EQ(o.opti_base_url, "https://127.0.0.1:8443/");
  EXPECT_EQ(o.ca_file, "ca.pem");
  EXPECT_TRUE(o.nymea_tls);
  EXPECT_EQ(o.nymea_fingerprint, std::string(64, 'a'));
}

TEST_F(OptionsTest, LogLevelLastFlagWinsThenEnvironmentThenWarning) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> env;
    Level expected;
  };
  const std::vector<Case> cases = {
      {{"-d", "-v"}, std::nullopt, Level::INFO},
      {{"-v", "-d"}, std::nullopt, Level::DEBUG},
      {{"-vd"}, std::nullopt, Level::DEBUG},
      {{"--debug"}, "ERROR", Level::DEBUG},
      {{}, std::nullopt, Level::WARNING},
      {{}, "INFO", Level::INFO},
      {{}, "CRITICAL", Level::CRITICAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + " env " + c.env.value_or("-"));
    env.clear();
    if (c.env) env["SORVEX_LOGLEVEL"] = *c.env;
    auto args = c.flags;
    args.insert(args.end(), {"-H", "h"});
    EXPECT_EQ(parsed(args).loglevel, c.expected);
  }
}

TEST_F(OptionsTest, FilePrecedenceCommandLineThenNamedFileThenHomeThenEtc) {
  write("etc.conf", "host = etc-host\nport = 1\nuser = etc-user\nforecast-file = etc.csv\nopti-user = etc-ou\n");
  write("home.conf", "# the operator's own settings\nport = 2\nuser = home-user\nforecast-file = home.csv\n");
  const auto named = write("named.conf", "user = named-user\nforecast-file = named.csv\n");
  const Options o = parsed({"-c", named, "--forecast-file", "cli.csv"});
  EXPECT_EQ(o.host, "etc-host");
  EXPECT_EQ(o.opti_user, "etc-ou");
  EXPECT_EQ(o.port, 2);
  EXPECT_EQ(o.user, "named-user");
  EXPECT_EQ(o.forecast_file, "cli.csv");
  EXPECT_EQ(o.config, named);
}

TEST_F(OptionsTest, FilesSetFlagsListsAndTheLogLevel) {
  write("etc.conf", "host = h\nno-daemon = true\ntest-forecast = false\nverbose = true\nlog-filters = [sorvex.ems, sorvex.devices]\n");
  Options o = parsed({});
  EXPECT_TRUE(o.no_daemon);
  EXPECT_FALSE(o.test_forecast);
  EXPECT_EQ(o.loglevel, Level::INFO);
  EXPECT_THAT(o.log_filters, ElementsAre("sorvex.ems", "sorvex.devices"));
  // The command line's own level and list replace the file's.
  o = parsed({"-d", "--log-filters", "sorvex"});
  EXPECT_EQ(o.loglevel, Level::DEBUG);
  EXPECT_THAT(o.log_filters, ElementsAre("sorvex"));
}

TEST_F(OptionsTest, BadInputEndsWithStatusTwoAndAMessage) {
  write("home.conf", "");
  const auto unknown = write("unknown.conf", "host = h\nhots = typo\n");
  const auto bad_port = write("bad-port.conf", "host = h\nport = abc\n");
  const auto section = write("section.conf", "[nymea]\nhost = h\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "host is required"},
      {{"--version"}, {}, "host is required"},
      {{"--list-log-filters"}, {}, "host is required"},
      {{"-H", "h", "-P", "44x"}, {}, "--port"},
      {{"-c", bad_port}, {}, "port"},
      {{"-c", unknown}, {}, "unknown key 'hots'"},
      {{"-c", section}, {}, "sections are not supported"},
      {{"-H", "h", "-c", dir.file("missing.conf")}, {}, "configuration file not found: " + dir.file("missing.conf")},
      {{"-H", "h", "--log-filters"}, {}, "--log-filters"},
      {{"-H", "h", "--no-such-option"}, {}, "--no-such-option"},
      {{"-H", "h"}, {{"SORVEX_LOGLEVEL", "verbose"}}, "SORVEX_LOGLEVEL 'verbose' is not a log level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    env = c.env;
    const auto result = parse(c.args);
    EXPECT_FALSE(result.options.has_value());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
  }
}

// A port nymea cannot listen on, a service address with a login in it, TLS settings that
// would not verify nymea's certificate and a nymea password that would cross the network
// in the clear used to be accepted (a port: retried for ever; an address: its password in
// the DEBUG lines; the nymea password: sent over a plain websocket).
TEST_F(OptionsTest, APortOutOfRangeOrAnAddressWithUserInformationEndsTheStart) {
  write("home.conf", "");
  const auto port_file = write("port.conf", "host = h\nport = 70000\n");
  const auto url_file = write("url.conf", "host = h\nopti-base-url = https://u:file-secret@opti.example/\n");
  test_ca::TestCa ca;
  const auto ca_file = dir.file("ca.pem");
  ca.write_ca_certificate(ca_file);
  const auto not_pem = write("not.pem", "no certificate\n");
  const std::string pin = ca.server_certificate_sha256();
  const auto plain_login_file = write("plain-login.conf", "host = nymea.local\nuser = op\npassword = file-secret\n");
  const auto tls_file = write("tls.conf", "host = nymea.local\nnymea-tls = true\nnymea-fingerprint = " + pin +
                                              "\nuser = op\npassword = file-secret\n");
  const std::string in_the_clear = " is not a loopback address, so give --nymea-tls (with --nymea-ca-file or "
                                   "--nymea-fingerprint), or run sorvexd on nymea's controller and connect to "
                                   "127.0.0.1";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"-H", "h", "-P", "0"}, "-P/--port must be from 1 to 65535, not 0"},
      {{"-H", "h", "-P", "70000"}, "-P/--port must be from 1 to 65535, not 70000"},
      {{"-H", "h", "-P", "-1"}, "-P/--port must be from 1 to 65535, not -1"},
      {{"-c", port_file}, "-P/--port must be from 1 to 65535, not 70000"},
      {{"-H", "h", "-P", "1"}, ""},
      {{"-H", "h", "-P", "65535"}, ""},
      {{"-H", "h", "--opti-base-url", "https://u:cli-secret@opti.example/"}, "--opti-base-url must not carry user"},
      {{"-H", "h", "--opti-base-url", "https://user@opti.example/"}, "--opti-base-url must not carry user"},
      {{"-c", url_file}, "--opti-base-url must not carry user"},
      {{"-H", "h", "--pv-forecast-base-url", "https://u:cli-secret@pv.example/"},
       "--pv-forecast-base-url must not carry user"},
      // A password may hold '#', '?' or '/', which end a URL's authority: every '@'
      // after "://" counts, so none of them slips through.
      {{"-H", "h", "--opti-base-url", "https://u:se#cret@opti.example/"}, "--opti-base-url must not carry user"},
      {{"-H", "h", "--opti-base-url", "https://u:se?cret@opti.example/"}, "--opti-base-url must not carry user"},
      {{"-H", "h", "--opti-base-url", "https://u:se/cret@opti.example/"}, "--opti-base-url must not carry user"},
      {{"-H", "h", "--pv-forecast-base-url", "https://u:se#cret@pv.example/"},
       "--pv-forecast-base-url must not carry user"},
      {{"-H", "h", "--pv-forecast-base-url", "https://u:se/cret@pv.example/"},
       "--pv-forecast-base-url must not carry user"},
      {{"-H", "h", "--opti-base-url", "https://opti.example/path/@v1/"}, "--opti-base-url must not carry user"},
      {{"-H", "h", "--opti-base-url", "https://opti.example/path/v1/"}, ""},
      {{"-H", "h", "--nymea-tls"},
       "--nymea-tls needs --nymea-ca-file or --nymea-fingerprint: nymea's certificate is always verified"},
      {{"-H", "h", "--nymea-tls", "--nymea-ca-file", ca_file, "--nymea-fingerprint", pin},
       "--nymea-ca-file and --nymea-fingerprint exclude each other: give one of them"},
      {{"-H", "h", "--nymea-tls", "--nymea-fingerprint", "AB:CD"}, "--nymea-fingerprint must be a SHA-256 fingerprint"},
      {{"-H", "h", "--nymea-tls", "--nymea-fingerprint", pin + ":00"}, "--nymea-fingerprint must be a SHA-256"},
      {{"-H", "h", "--nymea-tls", "--nymea-ca-file", dir.file("missing.pem")},
       "--nymea-ca-file: Cannot read the CA file " + dir.file("missing.pem") + ": No such file or directory"},
      {{"-H", "h", "--nymea-tls", "--nymea-ca-file", not_pem}, "--nymea-ca-file: Cannot load the CA file " + not_pem},
      {{"-H", "h", "--nymea-fingerprint", pin},
       "--nymea-fingerprint checks nymea's TLS certificate, but --nymea-tls is not given"},
      {{"-H", "h", "--nymea-ca-file", ca_file}, "--nymea-ca-file checks nymea's TLS certificate, but --nymea-tls"},
      {{"-H", "192.168.1.10", "-u", "op", "-p", "cli-secret"}, "nymea's host 192.168.1.10" + in_the_clear},
      {{"-c", plain_login_file}, "nymea's host nymea.local" + in_the_clear},
      {{"-H", "h", "--nymea-tls", "--nymea-ca-file", ca_file}, ""},
      {{"-H", "h", "--nymea-tls", "--nymea-fingerprint", pin}, ""},
      {{"-c", tls_file}, ""},
      {{"-H", "192.168.1.10"}, ""},
      {{"-H", "127.0.0.1", "-u", "op", "-p", "cli-secret"}, ""},
      {{"-H", "127.0.0.53", "-u", "op", "-p", "cli-secret"}, ""},
      {{"-H", "localhost", "-u", "op", "-p", "cli-secret"}, ""},
      {{"-H", "::1", "-u", "op", "-p", "cli-secret"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = parse(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(result.options.has_value()) << result.err;
      continue;
    }
    EXPECT_FALSE(result.options.has_value());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, Not(HasSubstr("cret")));
    EXPECT_THAT(result.err, Not(HasSubstr("example")));
  }
  // A configuration file sets nymea's TLS like any long option.
  const Options tls = parsed({"-c", tls_file});
  EXPECT_TRUE(tls.nymea_tls);
  EXPECT_EQ(tls.nymea_fingerprint, pin);
  EXPECT_EQ(tls.nymea_ca_file, std::nullopt);
}

TEST(UrlText, UserInformationIsFoundAndLeftOut) {
  struct Case {
    std::string url;
    bool has_user_info;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://u:pw@host/x", true, "https://host/x"},
      {"https://u@host", true, "https://host"},
      {"https://a@b:p@w@host:8443/x", true, "https://host:8443/x"},
      {"https://u:se#cret@host/", true, "https://host/"},
      {"https://u:se?cret@host/x?q=1", true, "https://host/x?q=1"},
      {"https://u:se/cret@host/", true, "https://host/"},
      {"https://u:p@ss#w/rd@host/", true, "https://host/"},
      // Whatever stands before the last '@' may be a password: nothing of it is shown.
      {"https://host/path/@v1/", true, "https://v1/"},
      {"https://host?mail=a@b", true, "https://b"},
      {"https://host/", false, "https://host/"},
      {"//u:pw@host/", true, "//host/"},
      {"not a url @ all", false, "not a url @ all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_text::has_user_info(c.url), c.has_user_info);
    EXPECT_EQ(url_text::without_user_info(c.url), c.shown);
  }
}

TEST_F(OptionsTest, HelpListsTheOptionsWithTheirTexts) {
  const auto result = parse({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.options.has_value());
  for (const char* text : {"config file path", "Nymea host address", "Nymea websocket port", "Nymea user",
                           "Optimizer user", "Optimizer password", "Start as a non-daemon process.",
                           "Show debug logs.", "Show info logs.", "Print version", "--list-log-filters",
                           "--log-filters", "Use fake PV forecast from file", "Path to fake forecast file",
                           "--opti-base-url", "--ca-file", "--nymea-tls", "--nymea-ca-file", "--nymea-fingerprint",
                           "exactly one of", "them",
                           "Print the logger names --log-filters accepts, one per line, and exit.",
                           "Log only these loggers and those below them",
                           "open a read-only console on the terminal (commands: sections, devices,",
                           "it is not", "an interpreter."}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
}

TEST_F(OptionsTest, PasswordInAFileOthersCanReadIsWarnedAbout) {
  const auto open = write("open.conf", "host = 127.0.0.1\npassword = secret\n", 0644);
  const auto closed = write("closed.conf", "host = 127.0.0.1\npassword = secret\n", 0600);
  const auto no_secret = write("plain.conf", "host = h\n", 0644);
  EXPECT_EQ(parsed({"-c", closed}).password, "secret");
  EXPECT_EQ(parsed({"-c", no_secret}).password, std::nullopt);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(parsed({"-c", open}).password, "secret");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr(open + " holds a password and other users can read it"));
  EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("secret ")));
}

TEST(HideSecretsInArgv, MasksEveryFormOfThePasswordOptions) {
  std::vector<std::string> texts = {"sorvexd",         "-H",        "host",          "-p",     "pw1",
                                    "--password=pw2",  "-npw3",     "--opti-password", "pw4",
                                    "--password",      "pw5",       "-nvp",          "pw6",    "-u",
                                    "user",            "--opti-password=pw7", "--",   "-p", "kept"};
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  hide_secrets_in_argv(static_cast<int>(argv.size()), argv.data());
  std::string all;
  for (char* a : argv) all += std::string(a) + " ";
  for (const char* pw : {"pw1", "pw2", "pw3", "pw4", "pw5", "pw6", "pw7"}) EXPECT_THAT(all, ::testing::Not(HasSubstr(pw)));
  EXPECT_EQ(all,
            "sorvexd -H host -p xxx --password=xxx -npxx --opti-password xxx --password xxx -nvp xxx -u user "
            "--opti-password=xxx -- -p kept ");
}

TEST(Whitelist, PassesTheNamesAndTheirDescendantsOnly) {
  struct Case {
    std::vector<std::string> names;
    std::string logger;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{"sorvex.devices"}, "sorvex.devices", true},
      {{"sorvex.devices"}, "sorvex.devices.battery", true},
      {{"sorvex.devices"}, "sorvex", false},
      {{"sorvex.devices"}, "sorvex.devicesx", false},
      {{"sorvex.em"}, "sorvex.ems", false},
      {{"sorvex"}, "sorvex.ems", true},
      {{"sorvex.ems", "sorvex.devices"}, "sorvex.devices.pv", true},
      {{"sorvex.ems", "sorvex.devices"}, "sorvex.schedule", false},
      {{""}, "anything", true},
      {{}, "sorvex", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names) + " " + c.logger);
    EXPECT_EQ(Whitelist(c.names).filter(c.logger), c.passes);
  }
}

TEST(Whitelist, AsASinkFilterHidesTheDaemonsOwnLines) {
  LogCapture all;
  // A second capture behind a whitelist of "sorvex.ems".
  std::ostringstream out;
  auto stream_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  stream_sink->set_formatter(logging_helpers::SafeFormatter(std::string(F2)));
  auto filtered = whitelisted(stream_sink, Whitelist({"sorvex.ems"}));
  logging_helpers::root_sink()->add_sink(filtered);
  Logger("sorvex.ems").warning(Code{7}, "from the hub");
  log().info("Interrupted by user. Exiting gracefully...");
  Logger("sorvex.ems.Sub").debug("below the hub");
  logging_helpers::root_sink()->remove_sink(filtered);
  EXPECT_EQ(out.str(), "sorvex.ems WARNING WSORVEX0007 from the hub\nsorvex.ems.Sub DEBUG - below the hub\n");
  EXPECT_TRUE(all.contains("sorvex INFO - Interrupted by user. Exiting gracefully..."));
}

TEST(PrepareLogger, ListLogFiltersPrintsTheTableAndEndsWithStatusZero) {
  LogCapture logs;
  Options options;
  options.host = "h";
  options.list_log_filters = true;
  options.log_filters = {"sorvex.ems"};
  std::ostringstream out;
  try {
    prepare_logger(options, out);
    FAIL() << "no exit";
  } catch (const ExitRequest& exit) {
    EXPECT_EQ(exit.code, 0);
  }
  EXPECT_EQ(out.str(),
            "sorvex\n"
            "sorvex.devices\n"
            "sorvex.devices.base_device\n"
            "sorvex.devices.battery\n"
            "sorvex.devices.car\n"
            "sorvex.devices.heat_pump\n"
            "sorvex.devices.heating_rod\n"
            "sorvex.devices.pv\n"
            "sorvex.devices.switch\n"
            "sorvex.controllers\n"
            "sorvex.controllers.base_controller\n"
            "sorvex.power_flow_manager\n"
            "sorvex.power_flow_manager.prio_power_flow_manager\n"
            "sorvex.device_manager\n"
            "sorvex.nymea_plugin_interface\n"
            "sorvex.ems\n"
            "sorvex.charging\n"
            "sorvex.optimizer\n"
            "sorvex.schedule\n");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(PrepareLogger, TheTableNamesEveryModuleLoggerAndItsParents) {
  const auto& table = log_filter_names();
  std::set<std::string> names(table.begin(), table.end());
  EXPECT_EQ(names.size(), table.size()) << "a name twice";
  for (const auto& name : table) {
    SCOPED_TRACE(name);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const auto parent = name.substr(0, dot);
    // The parent comes before its first child.
    auto parent_at = std::find(table.begin(), table.end(), parent);
    ASSERT_NE(parent_at, table.end());
    EXPECT_LT(parent_at - table.begin(), std::find(table.begin(), table.end(), name) - table.begin());
  }
  // Every module logger the tests have created so far (class loggers aside) is listed.
  for (const auto& name : logging_helpers::logger_names()) {
    const auto last = name.substr(name.rfind('.') + 1);
    if (!last.empty() && std::isupper(static_cast<unsigned char>(last[0]))) continue;
    if (name.rfind("sorvex.test", 0) == 0) continue;
    EXPECT_TRUE(names.count(name)) << name << " is not in the logger table";
  }
}

TEST(PrepareLogger, InstallsTheConsoleSinkAtTheLevelBehindTheWhitelist) {
  Options options;
  options.host = "h";
  options.loglevel = Level::INFO;
  options.log_filters = {"sorvex.ems"};
  std::ostringstream out;
  auto sink = prepare_logger(options, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(sink->level(), spdlog::level::info);
  const auto& sinks = logging_helpers::root_sink()->sinks();
  EXPECT_NE(std::find(sinks.begin(), sinks.end(), sink), sinks.end());
  logging_helpers::root_sink()->remove_sink(sink);
}

TEST(Version, IsTheProjectVersionWithALineEnd) {
  std::ostringstream out;
  print_version(out);
  EXPECT_EQ(out.str(), "0.1.0\n");
}

TEST(CarAssigned, StripsBracesThenBlanksForTheTestOnly) {
  struct Case {
    std::optional<std::string> id;
    bool assigned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"{00000000-0000-0000-0000-000000000000}", false},
      {"{{00000000-0000-0000-0000-000000000000}}", false},
      {" {00000000-0000-0000-0000-000000000000}", true},
      {"{ 00000000-0000-0000-0000-000000000000 }", false},
      {"{2e5ac1a9-601c-552f-b998-924d21ddd0ca}", true},
      {"2e5ac1a9-601c-552f-b998-924d21ddd0ca", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    EXPECT_EQ(car_assigned(c.id), c.assigned);
  }
}

TEST(MakePathsAbsolute, RelativePathsGetTheCurrentDirectory) {
  Options options;
  options.config = "sorvex.conf";
  options.forecast_file = "/abs/forecast.csv";
  options.ca_file = "certs/ca.pem";
  options.nymea_ca_file = "nymea-ca.pem";
  make_paths_absolute(options);
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(options.config, (cwd / "sorvex.conf").string());
  EXPECT_EQ(options.forecast_file, "/abs/forecast.csv");
  EXPECT_EQ(options.ca_file, (cwd / "certs/ca.pem").string());
  EXPECT_EQ(options.nymea_ca_file, (cwd / "nymea-ca.pem").string());
}

TEST(StopSignals, SetTheFlagAndTheSleeperRaisesInterrupted) {
  install_stop_handlers();
  clear_stop();
  EXPECT_FALSE(stop_requested());
  ::raise(SIGTERM);  // the handler sets the flag, nothing else happens
  EXPECT_TRUE(stop_requested());
  bool interrupted = false;
  try {
    interruptible_sleeper().sleep(60);  // raises at once, sleeps nothing
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  clear_stop();
  ::raise(SIGINT);
  EXPECT_TRUE(stop_requested());
  EXPECT_THROW(check_stop(), Interrupted);
  clear_stop();
  ::raise(SIGHUP);  // used to end the process without a word
  EXPECT_TRUE(stop_requested());
  clear_stop();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}

TEST(StopSignals, TheHandBackTimeLetsWaitsGoOnUntilItEnds) {
  clear_stop();
  request_stop();
  EXPECT_TRUE(stop_due());
  allow_hand_back(60);
  EXPECT_FALSE(stop_due());
  EXPECT_NO_THROW(check_stop());
  EXPECT_NO_THROW(interruptible_sleeper().sleep(0.01));
  allow_hand_back(0);
  EXPECT_TRUE(stop_due());
  EXPECT_THROW(check_stop(), Interrupted);
  clear_stop();
  EXPECT_FALSE(stop_due());
}

TEST(Daemonize, DetachesIntoItsOwnSessionInTheRootFolderWithUmask022) {
  int report_pipe[2];
  ASSERT_EQ(::pipe(report_pipe), 0);
  // Adopt the detached grandchild, so that the test can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report_pipe[0]);
    ::umask(077);
    if (::chdir("/tmp") != 0) std::_Exit(3);
    daemonize();
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::_Exit(4);
    const mode_t mask = ::umask(0);
    char out[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/fd/1", out, sizeof out - 1);
    const std::string report = std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + " " + cwd + " " +
                               std::to_string(mask) + " " + std::string(out, n > 0 ? n : 0);
    if (::write(report_pipe[1], report.data(), report.size()) < 0) std::_Exit(5);
    std::_Exit(0);
  }
  ::close(report_pipe[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;  // the parent ends with 0
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(report_pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(report_pipe[0]);
  std::istringstream fields(report);
  pid_t pid = 0, sid = 0;
  std::string cwd, out;
  int mask = -1;
  fields >> pid >> sid >> cwd >> mask >> out;
  ASSERT_GT(pid, 0) << report;
  EXPECT_NE(pid, child);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // A session of its own (begun by the first child), whose leader it is not.
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(sid, pid);
  EXPECT_GT(sid, 0);
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ(mask, 022);
  EXPECT_EQ(out, "/dev/null");
}

}  // namespace
}  // namespace sorvex::sorvexd
