// The daemon's version, its command line and its configuration files.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>

#include "sorvex/nymea_plugin_interface/json_rpc_link.h"
#include "sorvex/optimizer.h"
#include "sorvex/optimizer/https_client.h"
#include "sorvex/sorvexd.h"
#include "sorvex/url_text.h"

namespace sorvex::sorvexd {

using logging_helpers::Level;

// ---- version ---------------------------------------------------------------------------

std::string version() { return SORVEX_VERSION; }

// Prints the version string and a newline; main calls it for --version and then returns 0 without
// setting up a logger or a run.
void print_version(std::ostream& out) { out << version() << "\n"; }

// ---- options ---------------------------------------------------------------------------

namespace {

// The command line as declared, bound to one Options record.
struct Declared {
  CLI::App app{"sorvexd: home energy management daemon for nymea", "sorvexd"};
  // Flags whose absence needs no separate record bind straight into this record; collect copies it
  // and then adds the optional settings.
  Options options;
  // Buffers for options where "not given" must differ from "given empty": collect turns each into
  // an optional only when its CLI::Option counted a use.
  std::string config, host, user, password, opti_user, opti_password, opti_base_url, pv_forecast_base_url,
      ca_file, nymea_ca_file, nymea_fingerprint;
  // 0 is only the buffer's starting value: collect reports no port unless -P was counted, so the
  // range check in settings_fault never sees this 0.
  int port = 0;
  // These handles are kept so collect and parse_options can ask count() after a parse; they point
  // into app and live only as long as this Declared.
  CLI::Option* config_opt = nullptr;
  CLI::Option* port_opt = nullptr;
  CLI::Option* user_opt = nullptr;
  CLI::Option* password_opt = nullptr;
  CLI::Option* opti_user_opt = nullptr;
  CLI::Option* opti_password_opt = nullptr;
  CLI::Option* opti_base_url_opt = nullptr;
  CLI::Option* pv_forecast_base_url_opt = nullptr;
  CLI::Option* ca_file_opt = nullptr;
  CLI::Option* nymea_ca_file_opt = nullptr;
  CLI::Option* nymea_fingerprint_opt = nullptr;
  // -d and -v bind to no variable: parse_options walks parse_order to find which of them came last
  // and sets the log level from that.
  CLI::Option* debug_opt = nullptr;
  CLI::Option* verbose_opt = nullptr;

  // Every construction declares the same options, so parse_options can make a separate parser for
  // each of its two passes.
  Declared() {
    // TakeLast makes a repeated option keep its final value; pass two puts the file values before
    // the command line so that the command line wins under this policy.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.get_formatter()->column_width(32);
    // -c is needed in pass one only, to find the file; file_keys leaves out "config", so a file
    // cannot name another file.
    config_opt = app.add_option("-c,--config", config, "config file path");
    app.add_option("-H,--host", host, "Nymea host address");
    port_opt = app.add_option("-P,--port", port, "Nymea websocket port");
    user_opt = app.add_option("-u,--user", user, "Nymea user");
    password_opt = app.add_option("-p,--password", password,
                                  "Nymea password (prefer a configuration file readable by you only)");
    app.add_flag("--nymea-tls", options.nymea_tls,
                 "Connect to nymea's websocket over TLS (needed for a password to any host but loopback); "
                 "nymea's certificate is verified with --nymea-ca-file or --nymea-fingerprint, exactly one of "
                 "them");
    nymea_ca_file_opt = app.add_option("--nymea-ca-file", nymea_ca_file,
                                       "With --nymea-tls: PEM file of the certificate authority that issued "
                                       "nymea's certificate; the certificate must name the -H host");
    nymea_fingerprint_opt = app.add_option(
        "--nymea-fingerprint", nymea_fingerprint,
        "With --nymea-tls: SHA-256 fingerprint of nymea's own certificate (64 hex digits, colons allowed, as "
        "'openssl x509 -noout -fingerprint -sha256' prints it); name, issuer and expiry are not checked");
    opti_user_opt = app.add_option("--opti-user", opti_user, "Optimizer user");
    opti_password_opt = app.add_option("--opti-password", opti_password, "Optimizer password");
    app.add_flag("-n,--no-daemon", options.no_daemon, "Start as a non-daemon process.");
    app.add_flag("-i,--init-interpreter", options.init_interpreter,
                 "After the first pass, open a read-only console on the terminal (commands: sections, devices, "
                 "controllers, state, help; continue or end of input resumes the run). It inspects, it is not "
                 "an interpreter.");
    debug_opt = app.add_flag("-d,--debug")->description("Show debug logs.");
    verbose_opt = app.add_flag("-v,--verbose")->description("Show info logs.");
    app.add_flag("--version", options.print_version, "Print version");
    app.add_flag("--list-log-filters", options.list_log_filters,
                 "Print the logger names --log-filters accepts, one per line, and exit.");
    // expected(1, max) lets one --log-filters take several names, and TakeAll overrides the
    // TakeLast default so repeats add names instead of replacing them.
    app.add_option("--log-filters", options.log_filters,
                   "Log only these loggers and those below them (names as --list-log-filters prints them).")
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
        if (name != "config" && name != "help") keys.emplace(name, opt);
      }
    }
    return keys;
  }

  // The result also holds values that came from files, because in pass two they were given to the
  // parser as ordinary arguments.
  Options collect() const {
    Options out = options;
    // host is a plain string, empty when neither the command line nor a file gave it;
    // parse_options rejects that case.
    out.host = host;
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
    out.nymea_ca_file = take(nymea_ca_file_opt, nymea_ca_file);
    out.nymea_fingerprint = take(nymea_fingerprint_opt, nymea_fingerprint);
    return out;
  }
};

// Matching is case-sensitive, so "debug" is not found; parse_options turns the nullopt into an
// exit-2 error. WARN and FATAL are aliases.
std::optional<Level> level_from_name(const std::string& name) {
  static const std::map<std::string, Level> names = {
      {"DEBUG", Level::DEBUG}, {"INFO", Level::INFO},   {"WARNING", Level::WARNING}, {"WARN", Level::WARNING},
      {"ERROR", Level::ERROR}, {"CRITICAL", Level::CRITICAL}, {"FATAL", Level::CRITICAL},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Every parse error gives exit code 2 and no options, with the message and a hint to --help in
// err; main prints err and returns the code.
ParseResult fail(const std::string& message) {
  ParseResult result;
  result.exit_code = 2;
  result.err = "sorvexd: " + message + "\nRun with --help for more information.\n";
  return result;
}

// These are the key names as written in files; a file that sets either one gets the permission
// check after it is read.
bool is_secret_key(const std::string& key) { return key == "password" || key == "opti-password"; }

// The test ignores case, so "Yes", "ON" and "1" count as true, while "0", "no" or an empty text
// count as false. parse_options uses it only for debug and verbose in files.
bool is_true_text(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

// The TLS settings of nymea's link: TLS always with exactly one way to verify nymea's
// certificate, and that way usable.
std::optional<std::string> nymea_tls_fault(const Options& options) {
  const bool ca = options.nymea_ca_file.has_value();
  const bool pin = options.nymea_fingerprint.has_value();
  if (!options.nymea_tls) {
    if (!ca && !pin) return std::nullopt;
    return std::string(ca ? "--nymea-ca-file" : "--nymea-fingerprint") +
           " checks nymea's TLS certificate, but --nymea-tls is not given (a plain websocket has no certificate)";
  }
  if (!ca && !pin) {
    return "--nymea-tls needs --nymea-ca-file or --nymea-fingerprint: nymea's certificate is always verified";
  }
  if (ca && pin) return "--nymea-ca-file and --nymea-fingerprint exclude each other: give one of them";
  // The fingerprint's form is checked here, so a malformed value fails the parse with exit 2.
  if (pin && !nymea_plugin_interface::detail::normalize_fingerprint(*options.nymea_fingerprint)) {
    return "--nymea-fingerprint must be a SHA-256 fingerprint: 64 hex digits, colons allowed (as "
           "'openssl x509 -noout -fingerprint -sha256' prints it after the '=')";
  }
  if (ca) {
    // check_ca_file reports a problem by throwing ValueError; its text is returned with the option
    // name in front.
    try {
      nymea_plugin_interface::detail::check_ca_file(*options.nymea_ca_file);
    } catch (const ValueError& e) {
      return std::string("--nymea-ca-file: ") + e.what();
    }
  }
  return std::nullopt;
}

// A setting that cannot work, named without its value where that could hold a password.
std::optional<std::string> settings_fault(const Options& options) {
  if (auto fault = nymea_tls_fault(options)) return fault;
  // An empty password counts as none, so "password =" in a file does not demand TLS; a non-empty
  // one to a non-loopback host without TLS is refused.
  if (options.password && !options.password->empty() && !options.nymea_tls &&
      !nymea_plugin_interface::detail::is_loopback_host(options.host)) {
    return "a nymea password is never sent in the clear: nymea's host " + options.host +
           " is not a loopback address, so give --nymea-tls (with --nymea-ca-file or --nymea-fingerprint), or run "
           "sorvexd on nymea's controller and connect to 127.0.0.1";
  }
  // A port that was not given is skipped. -P 0 or -P 70000 gives "must be from 1 to 65535, not 0"
  // (or 70000).
  if (options.port && (*options.port < 1 || *options.port > 65535)) {
    return "-P/--port must be from 1 to 65535, not " + std::to_string(*options.port);
  }
  // Pointers to both optionals let one loop check them; the message names only the option, because
  // the URL itself may hold a password.
  const std::pair<const char*, const std::optional<std::string>*> addresses[] = {
      {"--opti-base-url", &options.opti_base_url},
      {"--pv-forecast-base-url", &options.pv_forecast_base_url},
  };
  for (const auto& [name, value] : addresses) {
    if (*value && url_text::has_user_info(**value)) {
      return std::string(name) +
             " must not carry user information (user:password@); give the optimizer's login with --opti-user "
             "and --opti-password";
    }
  }
  return std::nullopt;
}

// One configuration file's `key = value` items, checked against the options.
struct FileItem {
  std::string key;
  std::vector<std::string> values;
};

}  // namespace

// The list runs from lowest to highest precedence: the system-wide file, then the user's. Whether
// the files exist is not checked here.
std::vector<std::string> default_config_files() {
  std::vector<std::string> files{"/etc/sorvex/sorvex.conf"};
  std::string home;
  // An unset or empty HOME falls back to the passwd entry of the real user id; if that also fails,
  // only the system-wide file is listed.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  if (!home.empty()) files.push_back((std::filesystem::path(home) / ".sorvex.conf").string());
  return files;
}

// These hooks are for the real process: the default files, the process environment, and warnings
// on stderr with a "sorvexd: warning:" prefix. parse_options receives them as a parameter.
ParseEnvironment process_parse_environment() {
  ParseEnvironment environment;
  environment.default_files = default_config_files();
  environment.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  environment.warn = [](const std::string& text) { std::cerr << "sorvexd: warning: " << text << std::endl; };
  return environment;
}

ParseResult parse_options(const std::vector<std::string>& args, const ParseEnvironment& environment) {
  // Pass 1: the command line alone, to know what it gives and which file `-c` names.
  Declared first;
  // args[0] is the program name and is dropped; if there are no elements the range is empty.
  // CLI11's vector overload of parse reads its arguments from the back, so they are stored
  // reversed.
  std::vector<std::string> reversed(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  try {
    // parse consumes the vector it is given, and reversed is needed again in pass two, so pass one
    // parses a copy.
    auto copy = reversed;
    first.app.parse(copy);
  } catch (const CLI::CallForHelp&) {
    ParseResult result;
    result.out = first.app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }

  // The files, lowest precedence first; a later file replaces a key of an earlier one.
  std::vector<std::string> files;
  // Missing default files are skipped without a message; with the error_code overload an
  // unreadable path counts as absent rather than throwing.
  for (const auto& file : environment.default_files) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) files.push_back(file);
  }
  // A file named with -c must be a regular file, otherwise the parse fails; it is appended last,
  // so it overrides both default files.
  if (first.config_opt->count() > 0) {
    std::error_code ec;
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
      read = CLI::ConfigBase().from_file(file);
    } catch (const CLI::Error& e) {
      return fail("cannot read configuration file " + file + ": " + e.what());
    }
    bool holds_secret = false;
    for (const auto& item : read) {
      // A non-empty parents list means the item sits under a [section] header, which is rejected
      // with the section's name.
      if (!item.parents.empty()) {
        return fail("configuration file " + file + ": sections are not supported ('" + item.parents.front() + "')");
      }
      // Section boundary markers from the reader carry no setting and are skipped.
      if (item.name == "++" || item.name == "--") continue;
      // A misspelled key, such as "hots = x", ends the parse with exit 2 and names both the file
      // and the key.
      if (keys.find(item.name) == keys.end()) {
        return fail("configuration file " + file + ": unknown key '" + item.name + "'");
      }
      holds_secret = holds_secret || is_secret_key(item.name);
      // A repeated key, in the same file or a later one, drops its earlier entry. If /etc gives
      // user = a and the home file gives user = b, only user = b remains.
      std::erase_if(items, [&](const FileItem& known) { return known.key == item.name; });
      // -d and -v write one setting; the later one stands.
      if (item.name == "debug" || item.name == "verbose") {
        std::erase_if(items, [](const FileItem& known) { return known.key == "debug" || known.key == "verbose"; });
      }
      items.push_back({item.name, item.inputs});
    }
    struct stat st {};
    // The warning is given only if the file set a password key and its group or other read bit is
    // set. A failed stat gives no warning, and the warning never stops the parse.
    if (holds_secret && environment.warn && ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      environment.warn(file + " holds a password and other users can read it; make it readable by its owner only "
                              "(chmod 600 " + file + ")");
    }
  }

  // Pass 2: the file values first, then the command line, which wins where it gives an
  // option at all.
  const bool level_on_command_line = first.debug_opt->count() > 0 || first.verbose_opt->count() > 0;
  std::vector<std::string> merged;
  for (const auto& item : items) {
    // A key given on the command line in pass one drops its file value entirely, so the file value
    // cannot add to or replace it.
    const CLI::Option* opt = first.app.get_option_no_throw("--" + item.key);
    if (opt != nullptr && opt->count() > 0) continue;
    // Any -d or -v on the command line hides both file keys, because they set one level together.
    if ((item.key == "debug" || item.key == "verbose") && level_on_command_line) continue;
    // An option that takes no value is a flag. An empty value means true, and "no-daemon = false"
    // passes through as --no-daemon=false. "debug = false" is dropped, because any use of -d
    // counts in parse_order.
    if (opt != nullptr && opt->get_expected_max() == 0) {
      // A flag: "key = true" sets it; for -d and -v "false" sets nothing.
      const std::string value = item.values.empty() ? "true" : item.values.front();
      if ((item.key == "debug" || item.key == "verbose") && !is_true_text(value)) continue;
      merged.push_back("--" + item.key + "=" + value);
      continue;
    }
    // A multi-valued key such as log-filters becomes one argument for each value, which TakeAll
    // then collects.
    for (const auto& value : item.values) merged.push_back("--" + item.key + "=" + value);
  }
  Declared second;
  // This rebuilds the original order, puts the file arguments in front and reverses the whole list
  // for CLI11. File values are therefore parsed first, and command-line values are parsed after
  // them.
  std::vector<std::string> all(reversed.rbegin(), reversed.rend());
  all.insert(all.begin(), merged.begin(), merged.end());
  std::reverse(all.begin(), all.end());
  try {
    second.app.parse(all);
  } catch (const CLI::ParseError& e) {
    // The command line alone already parsed in pass one, so a failure here is put down to the file
    // values.
    return fail(std::string("in a configuration file: ") + e.what());
  }

  Options options = second.collect();
  if (options.host.empty()) {
    return fail("a nymea host is required: give -H/--host or 'host = ...' in a configuration file");
  }
  if (auto fault = settings_fault(options)) return fail(*fault);
  std::optional<Level> level;
  // parse_order lists every use in order, and the last -d or -v wins: "-v -d" gives DEBUG and "-d
  // -v" gives INFO.
  for (const CLI::Option* opt : second.app.parse_order()) {
    if (opt == second.debug_opt) level = Level::DEBUG;
    if (opt == second.verbose_opt) level = Level::INFO;
  }
  // SORVEX_LOGLEVEL is read only when no -d or -v came from either source. An unknown name fails
  // the parse, and an unset variable leaves the level at WARNING.
  if (!level && environment.getenv) {
    if (auto text = environment.getenv("SORVEX_LOGLEVEL")) {
      level = level_from_name(*text);
      if (!level) {
        return fail("SORVEX_LOGLEVEL '" + *text +
                    "' is not a log level (DEBUG, INFO, WARNING, ERROR or CRITICAL)");
      }
    }
  }
  options.loglevel = level.value_or(Level::WARNING);
  ParseResult result;
  result.options = std::move(options);
  return result;
}

// Overwrites password values in argv in place with 'x', keeping their length, so the process's
// visible arguments no longer show them. main calls it after parse_options has copied argv.
void hide_secrets_in_argv(int argc, char** argv) {
  auto mask = [](char* text) {
    for (; *text != '\0'; ++text) *text = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Arguments after "--" are not options, so the scan stops there.
    if (arg == "--") break;
    if (arg == "--password" || arg == "--opti-password") {
      if (i + 1 < argc) mask(argv[++i]);
      continue;
    }
    for (std::string_view prefix : {"--password=", "--opti-password="}) {
      if (arg.substr(0, prefix.size()) == prefix) mask(argv[i] + prefix.size());
    }
    // Long options other than the two password forms, a lone "-", and non-option words are left as
    // they are.
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    // Short options, possibly grouped ("-nvp secret", "-psecret"): flags, then -p.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      // Grouped flags are skipped. In "-dpabc", 'd' is passed over and then 'p' masks "abc",
      // giving "-dpxxx". In "-nvp secret", the next argument is masked instead.
      if (c == 'n' || c == 'i' || c == 'd' || c == 'v') continue;
      if (c == 'p') {
        if (k + 1 < arg.size()) {
          mask(argv[i] + k + 1);
        } else if (i + 1 < argc) {
          mask(argv[++i]);
        }
      }
      // After p, or after any letter that takes a value (such as -u or -H), the rest of the group
      // is that value, so the scan of this argument ends.
      break;
    }
  }
}

}  // namespace sorvex::sorvexd
