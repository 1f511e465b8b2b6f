/*
 * Runs the sorvexd daemon. main merges command-line options with key = value configuration files
 * and the SORVEX_LOGLEVEL variable, masks passwords in argv, and sets up console logging. Unless
 * -n is given, it then detaches and moves logging to syslog. runner repeatedly builds an EMS, lets
 * prepare_run create the devices and controllers that the active use cases call for, runs the EMS,
 * cleans it up and starts again. It also rebuilds when devices change or the nymea link fails
 * during preparation. SIGINT and SIGTERM only set a flag; check_stop, the interruptible sleeper
 * and the client interrupt hooks turn it into an Interrupted exception, which main treats as a
 * normal exit.
 */
#include "sorvex/sorvexd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "sorvex/configurations.h"
#include "sorvex/controllers/battery_controller.h"
#include "sorvex/controllers/charge_point_controller.h"
#include "sorvex/controllers/heat_pump_controller.h"
#include "sorvex/controllers/heating_rod_controller.h"
#include "sorvex/controllers/pv_controller.h"
#include "sorvex/controllers/switch_controller.h"
#include "sorvex/devices/battery.h"
#include "sorvex/devices/car.h"
#include "sorvex/devices/charge_point.h"
#include "sorvex/devices/dyn_electricity_pricing.h"
#include "sorvex/devices/energy_meter.h"
#include "sorvex/devices/grid_support.h"
#include "sorvex/devices/heat_pump.h"
#include "sorvex/devices/heating_rod.h"
#include "sorvex/devices/pv.h"
#include "sorvex/devices/switch.h"
#include "sorvex/ems/error_trace.h"
#include "sorvex/optimizer.h"
#include "sorvex/optimizer/https_client.h"
#include "sorvex/py_format.h"

namespace sorvex::sorvexd {

using logging_helpers::Level;

// A function-local static: one logger named "sorvex", built on first use.
Logger& log() {
  static Logger logger("sorvex");
  return logger;
}

// ---- version ---------------------------------------------------------------------------

std::string version() { return SORVEX_VERSION; }

void print_version(std::ostream& out) { out << version() << "\n"; }

// ---- options ---------------------------------------------------------------------------

namespace {

// The command line as declared, bound to one Options record.
struct Declared {
  CLI::App app{"sorvexd: home energy management daemon for nymea", "sorvexd"};
  Options options;
  // These are raw targets. collect turns them into optionals only when the option was actually
  // given, so an explicitly empty value differs from an absent one.
  std::string config, host, user, password, opti_user, opti_password, opti_base_url, pv_forecast_base_url,
      ca_file;
  int port = 0;
  CLI::Option* config_opt = nullptr;
  CLI::Option* port_opt = nullptr;
  CLI::Option* user_opt = nullptr;
  CLI::Option* password_opt = nullptr;
  CLI::Option* opti_user_opt = nullptr;
  CLI::Option* opti_password_opt = nullptr;
  CLI::Option* opti_base_url_opt = nullptr;
  CLI::Option* pv_forecast_base_url_opt = nullptr;
  CLI::Option* ca_file_opt = nullptr;
  CLI::Option* debug_opt = nullptr;
  CLI::Option* verbose_opt = nullptr;

  Declared() {
    // When an option appears more than once, the last occurrence wins. parse_options relies on
    // this in pass 2, where file values are placed before the command line.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.get_formatter()->column_width(32);
    config_opt = app.add_option("-c,--config", config, "config file path");
    app.add_option("-H,--host", host, "Nymea host address");
    port_opt = app.add_option("-P,--port", port, "Nymea websocket port");
    user_opt = app.add_option("-u,--user", user, "Nymea user");
    password_opt = app.add_option("-p,--password", password,
                                  "Nymea password (prefer a configuration file readable by you only)");
    opti_user_opt = app.add_option("--opti-user", opti_user, "Optimizer user");
    opti_password_opt = app.add_option("--opti-password", opti_password, "Optimizer password");
    app.add_flag("-n,--no-daemon", options.no_daemon, "Start as a non-daemon process.");
    app.add_flag("-i,--init-interpreter", options.init_interpreter,
                 "Launch an interactive shell after initialization.");
    // -d and -v have no bound variable. parse_options works out the log level from which of them
    // parse_order shows last.
    debug_opt = app.add_flag("-d,--debug")->description("Show debug logs.");
    verbose_opt = app.add_flag("-v,--verbose")->description("Show info logs.");
    app.add_flag("--version", options.print_version, "Print version");
    app.add_flag("--list-log-filters", options.list_log_filters);
    // Unlike the other options, --log-filters takes one or more values per occurrence and keeps
    // every occurrence.
    app.add_option("--log-filters", options.log_filters)
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--test-forecast", options.test_forecast, "Use fake PV forecast from file");
    app.add_option("--forecast-file", options.forecast_file, "Path to fake forecast file");
    opti_base_url_opt = app.add_option("--opti-base-url", opti_base_url,
                                       "Base URL of the optimizer service (https, ending in /); default: " +
                                           std::string(sorvex::opti_base_url));
    pv_forecast_base_url_opt =
        app.add_option("--pv-forecast-base-url", pv_forecast_base_url,
                       "Base URL of the PV forecast service (https, ending in /); default: " +
                           std::string(optimizer::default_pv_forecast_base_url));
    ca_file_opt = app.add_option("--ca-file", ca_file,
                                 "PEM file of the certificate authorities to trust for HTTPS; default: the "
                                 "system's store");
  }

  // Long names that a configuration file may give.
  std::map<std::string, const CLI::Option*> file_keys() const {
    std::map<std::string, const CLI::Option*> keys;
    for (const CLI::Option* opt : app.get_options()) {
      for (const auto& name : opt->get_lnames()) {
        // Each long name maps to its option, so an option with two long names yields two keys.
        // Excluding config and help means a file cannot name another file or ask for help.
        if (name != "config" && name != "help") keys.emplace(name, opt);
      }
    }
    return keys;
  }

  Options collect() const {
    // Flags bound directly to the options member are already set by the parse, so copying it
    // carries them over.
    Options out = options;
    out.host = host;
    // Given "-u admin", user becomes "admin"; when -u is absent it stays nullopt, even though the
    // raw string is also empty.
    auto take = [](const CLI::Option* opt, const std::string& value) {
      return opt->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
    };
    out.config = take(config_opt, config);
    out.port = port_opt->count() > 0 ? std::optional<int>(port) : std::nullopt;
    out.user = take(user_opt, user);
    out.password = take(password_opt, password);
    out.opti_user = take(opti_user_opt, opti_user);
    out.opti_password = take(opti_password_opt, opti_password);
    out.opti_base_url = take(opti_base_url_opt, opti_base_url);
    out.pv_forecast_base_url = take(pv_forecast_base_url_opt, pv_forecast_base_url);
    out.ca_file = take(ca_file_opt, ca_file);
    return out;
  }
};

std::optional<Level> level_from_name(const std::string& name) {
  // Matching is case-sensitive, so "info" is not found and parse_options fails. WARN and FATAL are
  // accepted as aliases of WARNING and CRITICAL.
  static const std::map<std::string, Level> names = {
      {"DEBUG", Level::DEBUG}, {"INFO", Level::INFO},   {"WARNING", Level::WARNING}, {"WARN", Level::WARNING},
      {"ERROR", Level::ERROR}, {"CRITICAL", Level::CRITICAL}, {"FATAL", Level::CRITICAL},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

ParseResult fail(const std::string& message) {
  ParseResult result;
  // Exit code 2 is used for every usage or configuration error; the message tells the user to run
  // --help.
  result.exit_code = 2;
  result.err = "sorvexd: " + message + "\nRun with --help for more information.\n";
  return result;
}

// Only these keys trigger the file-permission warning in parse_options.
bool is_secret_key(const std::string& key) { return key == "password" || key == "opti-password"; }

bool is_true_text(const std::string& text) {
  std::string lower = text;
  // Each char is converted through unsigned char before tolower, as the C library requires. The
  // comparison is case-insensitive: "YES" and "On" both count as true.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

// One configuration file's `key = value` items, checked against the options.
struct FileItem {
  std::string key;
  std::vector<std::string> values;
};

}  // namespace

// Files are listed lowest precedence first: the system-wide file, then the user's. HOME takes
// priority over the passwd entry, and an empty HOME counts as unset. If neither gives a home, only
// the system file is listed.
std::vector<std::string> default_config_files() {
  std::vector<std::string> files{"/etc/sorvex/sorvex.conf"};
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  if (!home.empty()) files.push_back((std::filesystem::path(home) / ".sorvex.conf").string());
  return files;
}

ParseEnvironment process_parse_environment() {
  ParseEnvironment environment;
  environment.default_files = default_config_files();
  // An unset variable gives nullopt. A variable that is set but empty gives an empty string, which
  // level_from_name rejects.
  environment.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  // Warnings go straight to stderr because parse_options runs before any logger is set up.
  environment.warn = [](const std::string& text) { std::cerr << "sorvexd: warning: " << text << std::endl; };
  return environment;
}

ParseResult parse_options(const std::vector<std::string>& args, const ParseEnvironment& environment) {
  // Pass 1: the command line alone, to know what it gives and which file `-c` names.
  Declared first;
  // CLI11's parse of a vector expects the arguments in reverse order, last first. argv[0] is
  // dropped, and empty args give an empty vector.
  std::vector<std::string> reversed(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  try {
    // parse consumes the vector it is given, so it receives a copy. reversed is kept intact for
    // pass 2.
    auto copy = reversed;
    first.app.parse(copy);
  } catch (const CLI::CallForHelp&) {
    ParseResult result;
    // A help request returns only text. With no options set, main prints it and returns the
    // result's exit code.
    result.out = first.app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }

  // The files, lowest precedence first; a later file replaces a key of an earlier one.
  std::vector<std::string> files;
  for (const auto& file : environment.default_files) {
    std::error_code ec;
    // Missing default files are skipped silently, and a filesystem error on the check also counts
    // as missing.
    if (std::filesystem::exists(file, ec)) files.push_back(file);
  }
  if (first.config_opt->count() > 0) {
    std::error_code ec;
    // A file named with -c must exist and be a regular file; a directory or a missing path stops
    // the parse.
    if (!std::filesystem::is_regular_file(first.config, ec)) {
      return fail("configuration file not found: " + first.config);
    }
    files.push_back(first.config);
  }
  const auto keys = first.file_keys();
  std::vector<FileItem> items;  // in precedence order, one per key
  for (const auto& file : files) {
    std::vector<CLI::ConfigItem> read;
    try {
      // Each file is read with CLI11's own configuration parser, which yields name/inputs items.
      read = CLI::ConfigBase().from_file(file);
    } catch (const CLI::Error& e) {
      return fail("cannot read configuration file " + file + ": " + e.what());
    }
    bool holds_secret = false;
    for (const auto& item : read) {
      // Any key inside a [section] rejects the whole file, naming the first section.
      if (!item.parents.empty()) {
        return fail("configuration file " + file + ": sections are not supported ('" + item.parents.front() + "')");
      }
      if (item.name == "++" || item.name == "--") continue;
      if (keys.find(item.name) == keys.end()) {
        return fail("configuration file " + file + ": unknown key '" + item.name + "'");
      }
      holds_secret = holds_secret || is_secret_key(item.name);
      // Removing any earlier item with this key before appending keeps one item per key, at the
      // place of its latest occurrence. For example, host set in /etc/sorvex/sorvex.conf and again
      // in ~/.sorvex.conf leaves only the user file's value.
      std::erase_if(items, [&](const FileItem& known) { return known.key == item.name; });
      // -d and -v write one setting; the later one stands.
      if (item.name == "debug" || item.name == "verbose") {
        // debug and verbose both set the one level, so a later one of either replaces an earlier
        // one of both.
        std::erase_if(items, [](const FileItem& known) { return known.key == "debug" || known.key == "verbose"; });
      }
      items.push_back({item.name, item.inputs});
    }
    struct stat st {};
    // The warning fires only for a file that contains password or opti-password and is readable by
    // group or others. If stat fails, no warning is given.
    if (holds_secret && environment.warn && ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      environment.warn(file + " holds a password and other users can read it; make it readable by its owner only "
                              "(chmod 600 " + file + ")");
    }
  }

  // Pass 2: the file values first, then the command line, which wins where it gives an
  // option at all.
  const bool level_on_command_line = first.debug_opt->count() > 0 || first.verbose_opt->count() > 0;
  // merged collects the file items as "--key=value" arguments, in file precedence order.
  std::vector<std::string> merged;
  for (const auto& item : items) {
    const CLI::Option* opt = first.app.get_option_no_throw("--" + item.key);
    // Options the command line gives are dropped entirely rather than relying on TakeLast. This
    // matters for --log-filters, whose TakeAll policy would otherwise add the file's filters to
    // those given on the command line.
    if (opt != nullptr && opt->count() > 0) continue;
    if ((item.key == "debug" || item.key == "verbose") && level_on_command_line) continue;
    if (opt != nullptr && opt->get_expected_max() == 0) {
      // A flag: "key = true" sets it; for -d and -v "false" sets nothing.
      const std::string value = item.values.empty() ? "true" : item.values.front();
      // "debug = false" is dropped because a flag with a false value would still count as given in
      // parse_order. "verbose = yes" becomes "--verbose=yes".
      if ((item.key == "debug" || item.key == "verbose") && !is_true_text(value)) continue;
      merged.push_back("--" + item.key + "=" + value);
      continue;
    }
    // A multi-valued item such as log-filters yields one "--key=value" per value.
    for (const auto& value : item.values) merged.push_back("--" + item.key + "=" + value);
  }
  Declared second;
  // all is the command line in its original order. The file arguments are inserted in front of it,
  // and the whole list is reversed for CLI11. The parse therefore sees files first, then the
  // command line. Example: "host = a" in a file plus "-H b" on the command line is parsed as
  // --host=a then -H b, giving b.
  std::vector<std::string> all(reversed.rbegin(), reversed.rend());
  all.insert(all.begin(), merged.begin(), merged.end());
  std::reverse(all.begin(), all.end());
  try {
    second.app.parse(all);
  } catch (const CLI::ParseError& e) {
    // Pass 1 already accepted the command line on its own, so a failure here is attributed to a
    // configuration file.
    return fail(std::string("in a configuration file: ") + e.what());
  }

  Options options = second.collect();
  // host has no default and must come from the command line or a file.
  if (options.host.empty()) {
    return fail("a nymea host is required: give -H/--host or 'host = ...' in a configuration file");
  }
  std::optional<Level> level;
  // The later of -d and -v in parse order wins: "-d -v" gives INFO, "-v -d" gives DEBUG. A "debug
  // = true" from a file takes part in the same way.
  for (const CLI::Option* opt : second.app.parse_order()) {
    if (opt == second.debug_opt) level = Level::DEBUG;
    if (opt == second.verbose_opt) level = Level::INFO;
  }
  // SORVEX_LOGLEVEL is consulted only when neither the command line nor a file chose a level. An
  // unknown name fails instead of falling back to the default.
  if (!level && environment.getenv) {
    if (auto text = environment.getenv("SORVEX_LOGLEVEL")) {
      level = level_from_name(*text);
      if (!level) {
        return fail("SORVEX_LOGLEVEL '" + *text +
                    "' is not a log level (DEBUG, INFO, WARNING, ERROR or CRITICAL)");
      }
    }
  }
  // Without -d, -v or the environment variable, the level is WARNING.
  options.loglevel = level.value_or(Level::WARNING);
  ParseResult result;
  result.options = std::move(options);
  return result;
}

// Overwrites password values in the process's own argv with 'x', keeping their length. main calls
// it after parse_options has copied the arguments into strings, so the parse still sees the real
// values.
void hide_secrets_in_argv(int argc, char** argv) {
  auto mask = [](char* text) {
    for (; *text != '\0'; ++text) *text = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Everything after "--" is positional and is left untouched.
    if (arg == "--") break;
    if (arg == "--password" || arg == "--opti-password") {
      // The separate-value form "--password secret" masks the following argument; a trailing
      // "--password" with nothing after it masks nothing.
      if (i + 1 < argc) mask(argv[++i]);
      continue;
    }
    for (std::string_view prefix : {"--password=", "--opti-password="}) {
      // Example: "--opti-password=abc" becomes "--opti-password=xxx"; the prefix is kept.
      if (arg.substr(0, prefix.size()) == prefix) mask(argv[i] + prefix.size());
    }
    // Only single-dash groups continue from here; long options and a lone "-" are skipped.
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    // Short options, possibly grouped ("-nvp secret", "-psecret"): flags, then -p.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      // n, i, d and v are value-less flags, so scanning continues past them. Any other letter
      // takes the rest of the group, or the next argument, as its value, so the scan stops there.
      // Only p leads to masking: "-psecret" masks "secret", and "-nvp secret" masks the next
      // argument.
      if (c == 'n' || c == 'i' || c == 'd' || c == 'v') continue;
      if (c == 'p') {
        if (k + 1 < arg.size()) {
          mask(argv[i] + k + 1);
        } else if (i + 1 < argc) {
          mask(argv[++i]);
        }
      }
      break;
    }
  }
}

// ---- log set-up ------------------------------------------------------------------------

const std::vector<std::string>& log_filter_names() {
  // The module loggers in the order their modules load, each parent name before its
  // first child.
  static const std::vector<std::string> names = {
      "sorvex",
      "sorvex.devices",
      "sorvex.devices.base_device",
      "sorvex.devices.battery",
      "sorvex.devices.car",
      "sorvex.devices.heat_pump",
      "sorvex.devices.heating_rod",
      "sorvex.devices.pv",
      "sorvex.devices.switch",
      "sorvex.controllers",
      "sorvex.controllers.base_controller",
      "sorvex.power_flow_manager",
      "sorvex.power_flow_manager.prio_power_flow_manager",
      "sorvex.device_manager",
      "sorvex.nymea_plugin_interface",
      "sorvex.ems",
      "sorvex.charging",
      "sorvex.optimizer",
      "sorvex.schedule",
  };
  return names;
}

bool Whitelist::filter(std::string_view logger_name) const {
  return std::any_of(whitelist.begin(), whitelist.end(), [&](const std::string& name) {
    // An empty filter matches every logger. Otherwise the match is either exact or a prefix
    // followed by a dot: "sorvex.devices" accepts "sorvex.devices.pv" but not "sorvex.devicesx".
    if (name.empty() || logger_name == name) return true;
    return logger_name.size() > name.size() && logger_name.substr(0, name.size()) == name &&
           logger_name[name.size()] == '.';
  });
}

namespace {

class WhitelistSink final : public spdlog::sinks::sink {
 public:
  WhitelistSink(std::shared_ptr<spdlog::sinks::sink> inner, Whitelist whitelist)
      : inner_(std::move(inner)), whitelist_(std::move(whitelist)) {
    // The wrapper starts at the inner sink's level. prepare_logger and log_to_syslog read this
    // level back through the returned sink.
    set_level(inner_->level());
  }
  void log(const spdlog::details::log_msg& msg) override {
    // spdlog's logger_name is a string view of its own type, so it is rebuilt as std::string_view
    // for filter.
    if (whitelist_.filter(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  // Pattern and formatter changes are forwarded, so configuring the wrapper configures the inner
  // sink.
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  Whitelist whitelist_;
};

// The sink prepare_logger installed, replaced when the process detaches.
std::shared_ptr<spdlog::sinks::sink>& installed_sink() {
  // Holds the sink currently added to the root sink, so that log_to_syslog can remove it before
  // adding its own.
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> with_filters(std::shared_ptr<spdlog::sinks::sink> sink, const Options& options) {
  // With no filters, the sink is returned as it is, without a wrapper.
  if (options.log_filters.empty()) return sink;
  return whitelisted(std::move(sink), Whitelist(options.log_filters));
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> whitelisted(std::shared_ptr<spdlog::sinks::sink> inner, Whitelist whitelist) {
  return std::make_shared<WhitelistSink>(std::move(inner), std::move(whitelist));
}

std::shared_ptr<spdlog::sinks::sink> prepare_logger(const Options& options, std::ostream& out) {
  // --list-log-filters prints the names and ends the process through ExitRequest{0} before any
  // sink is added.
  if (options.list_log_filters) {
    std::string text;
    for (const auto& name : log_filter_names()) text += name + "\n";
    out << text << std::flush;
    throw ExitRequest{0};
  }
  logging_helpers::monkey_patch_formatter();
  auto console = logging_helpers::coloured_console_sink(options.loglevel, std::string(F1));
  // The console colours only on a terminal; elsewhere the plain format without a time.
  if (!::isatty(STDERR_FILENO)) console->set_formatter(logging_helpers::SafeFormatter(std::string(F2)));
  // The console sink, wrapped if filters were given, is added to the root sink and recorded as the
  // installed one.
  auto sink = with_filters(console, options);
  logging_helpers::root_sink()->add_sink(sink);
  installed_sink() = sink;
  return sink;
}

void log_to_syslog(const Options& options) {
  // The syslog ident is "sorvexd", with the pid added to each message and the daemon facility. The
  // final true makes the sink apply the formatter set below.
  auto syslog = std::make_shared<spdlog::sinks::syslog_sink_mt>("sorvexd", LOG_PID, LOG_DAEMON, true);
  syslog->set_formatter(logging_helpers::SafeFormatter(std::string(F2)));
  // The syslog sink keeps the console sink's level; warn is used only when no sink was installed.
  syslog->set_level(installed_sink() ? installed_sink()->level() : spdlog::level::warn);
  auto sink = with_filters(syslog, options);
  // The console sink is removed because, after daemonize, stderr points to /dev/null.
  if (installed_sink()) logging_helpers::root_sink()->remove_sink(installed_sink());
  logging_helpers::root_sink()->add_sink(sink);
  installed_sink() = sink;
}

void print_veltrano_config(const VeltranoEnergyConfigHandler& config) {
  using configurations::to_nymea;
  // keyed turns an id-to-record map into a JSON object of nymea-form records, printed as one
  // string.
  auto keyed = [](const auto& map) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [id, record] : map) out[id] = to_nymea(record);
    return py_str(out);
  };
  auto use_cases = nlohmann::ordered_json(config.use_cases());
  // Every value the handler offers, by name; kept in alphabetical order.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"battery_config", py_str(to_nymea(config.battery_config()))},
      {"battery_last_changed", py_str(config.battery_last_changed)},
      {"charging_config", py_str(to_nymea(config.charging_config()))},
      {"charging_energy_needed", py_str(config.charging_energy_needed)},
      {"charging_last_changed", py_str(config.charging_last_changed)},
      {"charging_optimization_config", py_str(to_nymea(config.charging_optimization_config()))},
      {"charging_optimization_last_changed", py_str(config.charging_optimization_last_changed)},
      {"cp_max_power", py_str(config.cp_max_power)},
      {"cp_min_power", py_str(config.cp_min_power)},
      {"cp_phase_count", py_str(config.cp_phase_count)},
      {"current_car", config.current_car != nullptr ? config.current_car->nymea_thing_id : std::string("None")},
      {"dev_config_pv_surplus", py_str(to_nymea(config.dev_config_pv_surplus()))},
      {"dyn_e_pricing_config", py_str(config.dyn_e_pricing_config())},
      {"dyn_e_pricing_last_changed", py_str(config.dyn_e_pricing_last_changed)},
      {"ems_config", py_str(config.ems_config.to_nymea_dict())},
      {"first_update_done", py_str(config.first_update_done())},
      {"grid_support_thing_id", py_str(config.grid_support_thing_id())},
      {"heating_configs", keyed(config.heating_configs())},
      {"heating_last_changed", py_str(config.heating_last_changed)},
      {"heating_rod_config", py_str(to_nymea(config.heating_rod_config()))},
      {"heating_rod_last_changed", py_str(config.heating_rod_last_changed)},
      {"phase_limit", py_str(config.phase_limit())},
      {"pv_configs", py_str(config.pv_configs())},
      {"pv_last_changed", py_str(config.pv_last_changed)},
      {"root_meter_id", py_str(config.root_meter_id())},
      {"switch_configs", keyed(config.switch_configs())},
      {"switch_last_changed", py_str(config.switch_last_changed)},
      {"system_initialized", py_str(config.system_initialized())},
      {"use_cases", py_str(use_cases)},
      {"use_cases_last_changed", py_str(config.use_cases_last_changed)},
  };
  // Each entry is logged at debug level only, so nothing appears at the default WARNING level.
  for (const auto& [name, text] : values) log().debug("{}: {}", name, text);
}

// ---- stopping --------------------------------------------------------------------------

namespace {

// volatile sig_atomic_t is the object type a signal handler may write portably.
volatile std::sig_atomic_t stop_flag = 0;

// The handler only sets the flag; the stop takes effect when a check_stop call sees it.
extern "C" void on_stop_signal(int) { stop_flag = 1; }

class InterruptibleSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override {
    using namespace std::chrono;
    // The deadline is fixed once and the wait is split into slices of at most 100 ms, so a stop is
    // noticed within about 100 ms. For example, sleep(0.5) takes about five slices. The check
    // before the loop makes even sleep(0) throw when a stop is pending.
    const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    check_stop();
    for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
      std::this_thread::sleep_for(std::min<steady_clock::duration>(until - now, milliseconds(100)));
      check_stop();
    }
  }
};

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // With flags 0, SA_RESTART is not set, so a blocking call that the signal interrupts returns
  // with EINTR instead of resuming.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

// request_stop sets the same flag as SIGINT or SIGTERM, with the same effect.
void request_stop() { stop_flag = 1; }

void clear_stop() { stop_flag = 0; }

void check_stop() {
  // Interrupted leaves runner and is caught in main, which exits with 0.
  if (stop_requested()) throw Interrupted{};
}

Sleeper& interruptible_sleeper() {
  // One sleeper for the whole process, stateless apart from the shared stop flag.
  static InterruptibleSleeper sleeper;
  return sleeper;
}

// ---- detaching -------------------------------------------------------------------------

void make_paths_absolute(Options& options) {
  auto absolute = [](std::string& path) {
    // Relative paths are resolved against the current directory here, because daemonize then
    // changes to "/". Empty paths stay empty.
    if (!path.empty() && std::filesystem::path(path).is_relative()) path = std::filesystem::absolute(path).string();
  };
  if (options.config) absolute(*options.config);
  absolute(options.forecast_file);
  if (options.ca_file) absolute(*options.ca_file);
}

void daemonize() {
  auto fork_or_throw = [] {
    const pid_t pid = ::fork();
    if (pid < 0) throw RuntimeError(std::string("Cannot fork: ") + std::strerror(errno));
    return pid;
  };
  // Nothing buffered may be written twice, by parent and child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The first fork lets the launching process exit at once. _Exit skips atexit handlers and static
  // destructors in the parent.
  if (fork_or_throw() > 0) std::_Exit(0);
  // setsid gives the child a new session without a controlling terminal.
  if (::setsid() < 0) throw RuntimeError(std::string("Cannot start a session: ") + std::strerror(errno));
  // The second fork leaves a process that is not a session leader and so cannot acquire a terminal
  // again.
  if (fork_or_throw() > 0) std::_Exit(0);
  ::umask(022);
  // Changing to "/" keeps the daemon from holding the start directory busy.
  if (::chdir("/") != 0) throw RuntimeError(std::string("Cannot change to /: ") + std::strerror(errno));
  // Standard input, output and error are all pointed at /dev/null. The descriptor is closed
  // afterwards only if it is not itself one of 0 to 2.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) throw RuntimeError(std::string("Cannot open /dev/null: ") + std::strerror(errno));
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) ::close(null);
}

// ---- runner ----------------------------------------------------------------------------

const std::vector<std::vector<HemsUseCase>>& minimal_combinations() {
  // Any one of these sets being fully active is enough to start. Pv alone qualifies;
  // DynamicEPricing needs Heating, Battery or Charging beside it.
  static const std::vector<std::vector<HemsUseCase>> combinations = {
      {HemsUseCase::Pv},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Heating},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Battery},
      {HemsUseCase::DynamicEPricing, HemsUseCase::Charging},
  };
  return combinations;
}

namespace {

bool has(const std::vector<std::string>& use_cases, HemsUseCase use_case) { return is_active(use_case, use_cases); }

bool combination_met(const std::vector<std::string>& use_cases) {
  // Example: an active list holding only dynamic pricing meets no combination, so
  // wait_for_use_cases keeps polling.
  return std::any_of(minimal_combinations().begin(), minimal_combinations().end(), [&](const auto& combination) {
    return std::all_of(combination.begin(), combination.end(), [&](HemsUseCase member) { return has(use_cases, member); });
  });
}

// "['HemsUseCasePv', 'HemsUseCaseBattery']"
std::string use_case_list(const std::vector<std::string>& use_cases) {
  std::string text = "[";
  // Each entry is shown with py_repr, separated by ", ". An empty list gives "[]".
  for (std::size_t i = 0; i < use_cases.size(); ++i) text += (i > 0 ? ", " : "") + py_repr(use_cases[i]);
  return text + "]";
}

std::string strip(std::string text, std::string_view chars) {
  // Characters from chars are removed at both ends: strip("{id}", "{}") gives "id". A text made
  // only of those characters becomes empty.
  text.erase(0, text.find_first_not_of(chars));
  const auto last = text.find_last_not_of(chars);
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

// True when nymea lists a thing with exactly this id.
bool nymea_lists(NymeaClient& client, const std::string& thing_id) {
  const auto reply = client.get_things();
  const auto* things = &reply;
  // The reply may be a JSON-RPC envelope with params.things or the things array itself. Anything
  // that is not an array gives false.
  if (reply.contains("params") && reply["params"].contains("things")) things = &reply["params"]["things"];
  if (!things->is_array()) return false;
  return std::any_of(things->begin(), things->end(), [&](const auto& thing) {
    // Only object entries with a string id equal to thing_id count.
    return thing.is_object() && thing.contains("id") && thing["id"].is_string() && thing["id"] == thing_id;
  });
}

void update_devices_or_exit(EMS& ems) {
  try {
    ems.device_manager().update_devices();
  } catch (const ThingNotFoundError& e) {
    // The error is logged with its trace and then rethrown unchanged, so callers still see a
    // ThingNotFoundError.
    log().error("{}", ems_detail::with_trace(std::string(e.what()) + ": Error updating devices. Exiting.", e));
    throw;
  }
}

}  // namespace

void wait_for_use_cases(VeltranoEnergyConfigHandler& veltrano_config, Sleeper& sleeper) {
  // Polls every 0.5 s, re-reading the configuration after each sleep, until a minimal combination
  // is active. A stop during the sleep throws Interrupted.
  while (!combination_met(veltrano_config.use_cases())) {
    log().debug("Waiting for available Use cases...");
    sleeper.sleep(0.5);
    veltrano_config.update_all();
  }
}

bool car_assigned(const std::optional<std::string>& car_thing_id) {
  // A missing or empty id means no car.
  if (!car_thing_id || car_thing_id->empty()) return false;
  // Braces are stripped first and then whitespace, so "{ abc }" becomes "abc". An id that is empty
  // afterwards, or all zeros, counts as no car.
  const std::string stripped = strip(strip(*car_thing_id, "{}"), " \t\n\r\f\v");
  return !stripped.empty() && stripped != "00000000-0000-0000-0000-000000000000";
}

std::unique_ptr<EMS> new_ems(const Options& args, const EmsEnvironment& environment) {
  // Options are passed through as parsed; optional fields stay nullopt when not given.
  return std::make_unique<EMS>(args.host, args.port, args.user, args.password, args.opti_user, args.opti_password,
                               args.test_forecast, args.forecast_file, args.init_interpreter, environment);
}

void prepare_run(EMS& run_ems) {
  EMS* ems = &run_ems;
  auto& veltrano_config = ems->veltrano_config();
  log().info("Use cases: {}", use_case_list(veltrano_config.use_cases()));
  // The loop re-reads the configuration while it waits, so the list logged above may differ from
  // the one used below.
  wait_for_use_cases(veltrano_config, ems->sleeper());
  // One list for the whole build: the configuration is not read again until the run.
  const std::vector<std::string> use_cases = veltrano_config.use_cases();
  // Every has() below reads this one copy. As a result, the heating rod and charge point created
  // in the first half are guaranteed to exist when the second half registers them under the same
  // checks.
  log().debug("{}", use_case_list(use_cases));

  log().debug("Creating and registering solar inverter(s).");
  std::size_t pv_index = 0;
  for (const auto& pv_config : veltrano_config.pv_configs()) {
    // A non-object entry, or one without a string pvThingId, stops the build with a KeyError
    // naming its position. For example, the second entry reports "PV configuration 1".
    auto id = pv_config.is_object() ? pv_config.find("pvThingId") : pv_config.end();
    if (id == pv_config.end() || !id->is_string()) {
      throw KeyError("PV configuration " + std::to_string(pv_index) + " has no pvThingId: " + pv_config.dump());
    }
    ems->add_device(std::make_unique<devices::PV>(id->get<std::string>()));
    ++pv_index;
  }

  log().debug("Creating and registering net transfer point meter.");
  // Without a configured root meter, the meter is created with an empty id.
  ems->add_device(std::make_unique<devices::EnergyMeter>(veltrano_config.root_meter_id().value_or("")));

  std::unique_ptr<devices::Battery> battery;
  // The battery is created whenever a thing id is configured, but it is registered only further
  // down, when the Battery use case is active.
  if (auto battery_id = veltrano_config.battery_config().batteryThingId) {
    battery = std::make_unique<devices::Battery>(*battery_id);
  } else {
    log().info("No battery thing id found in config. Skipping battery creation.");
  }

  if (has(use_cases, HemsUseCase::Heating)) {
    log().debug("Creating and registering heat pumps.");
    // Heat pumps are registered at once; their controllers are added after update_devices further
    // down.
    for (const auto& id : veltrano_config.heating_configs().ids()) ems->add_device(std::make_unique<devices::HeatPump>(id));
  }

  std::unique_ptr<devices::HeatingRod> heating_rod;
  if (has(use_cases, HemsUseCase::HeatingRod)) {
    log().debug("Creating heating rod.");
    // The heating rod is only created here, with an empty id if none is configured; it is
    // registered later together with its controller.
    heating_rod =
        std::make_unique<devices::HeatingRod>(veltrano_config.heating_rod_config().heatingRodThingId.value_or(""));
  }

  if (has(use_cases, HemsUseCase::Switch)) {
    log().debug("Creating switch.");
    for (const auto& id : veltrano_config.switch_configs().ids()) ems->add_device(std::make_unique<devices::Switch>(id));
  }

  std::unique_ptr<devices::ChargePoint> charge_point;
  std::unique_ptr<devices::Car> car;
  if (has(use_cases, HemsUseCase::Charging)) {
    log().debug("Creating charge point.");
    const auto charging_config = veltrano_config.charging_config();
    // A missing charger id yields an empty id. The charge point and any car are registered later,
    // when the charging controller is added.
    charge_point = std::make_unique<devices::ChargePoint>(charging_config.evChargerThingId.value_or(""));
    const auto& car_thing_id = charging_config.carThingId;
    if (car_assigned(car_thing_id)) {
      // The car is created only if nymea lists its id. Otherwise charging continues without a car
      // and error 65 is logged.
      if (nymea_lists(ems->nycli(), *car_thing_id)) {
        log().debug("Creating car.");
        car = std::make_unique<devices::Car>(*car_thing_id);
      } else {
        log().error(Code{65}, "The car {} of the charging configuration is not known to nymea; charging runs without a car.",
                    *car_thing_id);
      }
    } else {
      log().info("Charging config has no car assigned yet; charging optimization will start once a car is assigned.");
    }
  }

  if (has(use_cases, HemsUseCase::DynamicEPricing)) {
    log().debug("Creating dynamic electricity pricing interface.");
    const auto& config = veltrano_config.dyn_e_pricing_config();
    auto it = config.is_object() ? config.find("dynamicElectricPricingThingId") : config.end();
    // Without a string thing id, dynamic pricing is left out of this run instead of stopping the
    // build.
    if (it != config.end() && it->is_string()) {
      ems->add_device(std::make_unique<devices::DynamicElectricityPricing>(it->get<std::string>()));
    } else {
      log().error(Code{63},
                  "The dynamic pricing configuration has no dynamicElectricPricingThingId; dynamic pricing is off "
                  "for this run.");
    }
  }

  if (has(use_cases, HemsUseCase::Heating)) {
    log().debug("Registering heat pumps.");
    log().debug("Adding heat pump controller.");
    // update_devices runs before get_hps reads the heat pumps. A ThingNotFoundError from it is
    // logged and rethrown.
    update_devices_or_exit(*ems);
    const auto heatpumps = ems->get_hps();
    // No heat pump for the heating configurations stops the build with a ThingNotFoundError.
    if (heatpumps.empty()) {
      log().error(Code{61}, "No heat pumps found for the given heating configurations. Exiting.");
      throw ThingNotFoundError("No heat pumps found for the given heating configurations.");
    }
    for (auto* heatpump : heatpumps) {
      ems->add_controller(*heatpump, controllers::HPController::hp_controller_class_factory(*heatpump));
    }
  }

  if (has(use_cases, HemsUseCase::HeatingRod)) {
    log().debug("Registering heating rod.");
    // add_device takes ownership and returns the registered device, which the controller is bound
    // to.
    auto& rod = ems->add_device(std::move(heating_rod));
    log().debug("Adding heating rod controller.");
    ems->add_controller<controllers::HeatingRodController>(rod);
  }

  if (has(use_cases, HemsUseCase::Switch)) {
    log().debug("Registering switch.");
    log().debug("Adding switch controller.");
    // Unlike the heat pump and battery paths, no update_devices call precedes reading the
    // switches.
    const auto switches = ems->get_switches();
    if (switches.empty()) {
      log().error(Code{94}, "No switches found for the given switchable configurations. Exiting.");
      throw ThingNotFoundError("No switches found for the given switchable configurations.");
    }
    for (auto* device : switches) ems->add_controller<controllers::SwitchController>(*device);
  }

  if (has(use_cases, HemsUseCase::Charging)) {
    log().debug("Registering charge point.");
    auto& cp = ems->add_device(std::move(charge_point));
    if (car) {
      log().debug("Registering car.");
      ems->add_device(std::move(car));
    }
    log().debug("Adding charge point controller.");
    // The charging configuration is read again here and handed to the controller.
    ems->add_controller<controllers::CPController>(cp, veltrano_config.charging_config());
  }

  // Battery registration needs both the use case and a configured battery thing id.
  if (has(use_cases, HemsUseCase::Battery) && battery) {
    log().debug("Registering battery.");
    auto& registered = ems->add_device(std::move(battery));
    update_devices_or_exit(*ems);
    // The battery stays registered but gets no controller while nymea offers no EPEX data source.
    if (ems->get_epex_datasource() == nullptr) {
      log().error(Code{64},
                  "No EPEX data source found in nymea; the battery is not controlled in this run (its price "
                  "planning needs one).");
    } else {
      log().debug("Found battery. Adding controller.");
      ems->add_controller<controllers::BatteryController>(registered);
    }
  }

  if (has(use_cases, HemsUseCase::Pv)) {
    log().debug("Adding PV controller.");
    const auto pvs = ems->get_pvs();
    // Missing PVs stop the build just as missing heat pumps or switches do.
    if (pvs.empty()) {
      log().error(Code{62}, "No PVs found for the given PV configurations. Exiting.");
      throw ThingNotFoundError("No PVs found for the given PV configurations.");
    }
    for (auto* pv : pvs) ems->add_controller<controllers::PVController>(*pv);
  }

  const auto& configured_grid_support = veltrano_config.grid_support_thing_id();
  if (configured_grid_support && !configured_grid_support->empty()) {
    log().info("Creating grid_support.");
    // The device receives the id without braces; both the raw and the stripped forms are logged.
    const std::string grid_support_thing_id = strip(*configured_grid_support, "{}");
    auto grid_support = std::make_unique<devices::GridSupport>(grid_support_thing_id);
    log().debug("Grid support thing id: {}", *configured_grid_support);
    log().debug("Grid support thing id: {}", grid_support_thing_id);
    log().debug("Registering grid_support.");
    ems->add_device(std::move(grid_support));
  } else {
    log().warning(Code{5}, "No grid support thing id found.");
  }
}

EmsEnvironment daemon_ems_environment(const Options& options) {
  // The clock and sleeper are the process-wide ones, so every sleep of the EMS responds to the
  // stop flag.
  EmsEnvironment environment{.clock = system_clock(), .sleeper = interruptible_sleeper()};
  if (options.opti_base_url) environment.opti_base_url = *options.opti_base_url;
  environment.pv_forecast_base_url = options.pv_forecast_base_url;
  optimizer::HttpsSettings https;
  https.ca_file = options.ca_file;
  // The HTTPS client for the optimizer and PV forecast asks this hook, so a stop can end a
  // transfer in progress.
  https.interrupt_requested = [] { return stop_requested(); };
  environment.opti_https_client = std::make_shared<optimizer::CurlHttpsClient>(std::move(https));
  // The nymea client gets the same stop hook.
  environment.client_options.interrupt_requested = [] { return stop_requested(); };
  return environment;
}

void runner(const Options& args, const RunnerEnvironment& environment) {
  for (;;) {
    // Each pass builds a fresh EMS from the same options, so nothing from a previous run is
    // reused.
    std::unique_ptr<EMS> ems = new_ems(args, environment.ems);
    try {
      prepare_run(*ems);
    } catch (const DeviceAddedRemovedError&) {
      // The configuration read of the use-case wait found another device set (a use case
      // switched on adds its devices): the EMS has cleaned itself up; build the run anew.
      log().info("Devices were added or removed while the run was prepared. Starting a new run.");
      ems->cleanup();
      continue;
    } catch (const NymeaLinkError& e) {
      // nymea went away while the run was prepared: like a failed refresh of a pass.
      environment.ems.sleeper.sleep(1);
      // The one-second pause comes before the log line and the rebuild. A stop during the pause
      // throws Interrupted.
      log().error(Code{66}, "{}: Trying to reconnect to nymea...", e.what());
      ems->cleanup();
      continue;
    }
    // After a normal run, the EMS is cleaned up and the loop builds the next one. Exceptions other
    // than the two caught above leave runner.
    ems->run();
    ems->cleanup();
  }
}

int main(int argc, char** argv) {
  // The arguments are copied into strings before hide_secrets_in_argv overwrites argv.
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_options(args, process_parse_environment());
  hide_secrets_in_argv(argc, argv);
  if (!parsed.options) {
    // Help text goes to stdout and errors go to stderr; the exit code comes from the parse result.
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.exit_code;
  }
  Options options = std::move(*parsed.options);
  if (options.print_version) {
    print_version(std::cout);
    return 0;
  }
  try {
    // prepare_logger throws ExitRequest after listing log filters.
    auto sink = prepare_logger(options, std::cout);
    // Nothing below the daemon's level is even formatted.
    logging_helpers::root_sink()->set_level(sink->level());
  } catch (const ExitRequest& exit) {
    return exit.code;
  }
  // The handlers are installed before daemonize, and the forked children inherit them.
  install_stop_handlers();
  try {
    if (!options.no_daemon) {
      // Paths must be made absolute before daemonize changes the working directory to "/".
      make_paths_absolute(options);
      daemonize();
      // Syslog replaces the console sink once stderr has been redirected to /dev/null.
      log_to_syslog(options);
    }
    runner(options, RunnerEnvironment{daemon_ems_environment(options)});
  } catch (const Interrupted&) {
    // A stop request ends the process normally, with exit code 0.
    log().info("Interrupted by user. Exiting gracefully...");
    return 0;
  } catch (const ExitRequest& exit) {
    return exit.code;
  } catch (const std::exception& e) {
    // Any other exception is logged as critical with its trace and ends the process with 1.
    log().critical(Code{67}, "{}", ems_detail::with_trace("Exiting on an error.", e));
    return 1;
  }
}

}  // namespace sorvex::sorvexd
