#pragma once
// sorvexd: the daemon's entry, its command line and configuration files, the log set-up
// and the runner that builds one EMS after another.
//
// The daemon logs as "sorvex", the parent of every logger of the system.
//
// Options come from, in rising precedence: built-in defaults, "/etc/sorvex/sorvex.conf",
// ".sorvex.conf" in the user's home directory, the file named by `-c`, the command line.
// A file holds `key = value` lines with the long option names as keys ("host = ...",
// "port = 4444", "no-daemon = true"); '#' or ';' starts a comment.
//
// Ending the process: `Interrupted` (SIGINT, SIGTERM, SIGHUP) -> once a hub connected to
// nymea, the hub of the moment hands the household back (`EMS::hand_back`; without one the
// state record alone, `EMS::hand_back_without_hub`; at most `kHandBackSeconds`), INFO
// line, exit 0;
// `ExitRequest{n}` -> n; any other error -> logged, exit 1; a bad command line or
// configuration file -> message on stderr, exit 2.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvex/clock.h"
#include "sorvex/ems.h"
#include "sorvex/logging_helpers.h"

namespace sorvex::sorvexd {

// The daemon's logger, "sorvex".
Logger& log();

// ---- version -------------------------------------------------------------------------

// The version the project is built and delivered under ("0.1.0").
std::string version();
// `version()` and a line end on `out`.
void print_version(std::ostream& out);

// ---- options -------------------------------------------------------------------------

struct Options {
  std::optional<std::string> config;    // -c: one more configuration file
  std::string host;                     // -H, required (command line or a file)
  std::optional<int> port;              // -P: nymea's websocket port
  std::optional<std::string> user;      // -u
  std::optional<std::string> password;  // -p; never logged or shown
  std::optional<std::string> opti_user;
  std::optional<std::string> opti_password;  // never logged or shown
  bool no_daemon = false;                     // -n
  bool init_interpreter = false;              // -i
  logging_helpers::Level loglevel = logging_helpers::Level::WARNING;  // -d / -v / SORVEX_LOGLEVEL
  bool print_version = false;
  bool list_log_filters = false;
  std::vector<std::string> log_filters;
  bool test_forecast = false;
  std::string forecast_file = "test_forecast_file.csv";
  // Outside services, for an installation or local stand-ins. None: the built-in values.
  std::optional<std::string> opti_base_url;  // https, ending in "/"
  std::optional<std::string> pv_forecast_base_url;  // https, ending in "/"
  std::optional<std::string> ca_file;        // PEM file of the authorities to trust
  // nymea's websocket over TLS; its certificate is verified by exactly one of the two.
  bool nymea_tls = false;                        // --nymea-tls
  std::optional<std::string> nymea_ca_file;      // PEM file; the chain and the -H name are checked
  std::optional<std::string> nymea_fingerprint;  // SHA-256 of nymea's own certificate
};

// Where the parser looks and what it reads besides the command line.
struct ParseEnvironment {
  // Default configuration files in rising precedence; absent ones are skipped.
  std::vector<std::string> default_files;
  // The environment (SORVEX_LOGLEVEL); none: not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Warnings found while reading (a password in a file others can read), one per line.
  std::function<void(const std::string&)> warn;
};

// "/etc/sorvex/sorvex.conf" and ".sorvex.conf" in the home directory ($HOME, else the
// password database's entry of the running user).
std::vector<std::string> default_config_files();
// The process's own environment and default files; warnings go to stderr.
ParseEnvironment process_parse_environment();

// The parser's answer: the options, or the end of the process with an exit status and
// the text for stdout (help) or stderr (errors).
struct ParseResult {
  std::optional<Options> options;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program name) and the configuration files. Exit status
// 2 with a message for: an unknown option or key, a value of the wrong kind (a port
// that is not an integer), a missing `-c` file, `--log-filters` without a name, no host
// anywhere (also with --version), a SORVEX_LOGLEVEL that names no level, a port outside
// 1..65535, an `--opti-base-url` or `--pv-forecast-base-url` carrying user information
// (the message names the setting, never its value); `--nymea-tls` without exactly one of
// `--nymea-ca-file` and `--nymea-fingerprint`, either of them without `--nymea-tls`, a
// CA file that cannot be loaded, a fingerprint that is not 64 hex digits; a nymea
// password over a plain websocket to a host that is not a loopback address (the message
// names `--nymea-tls`, never the password). `--help`: the help text, exit status 0.
ParseResult parse_options(const std::vector<std::string>& args, const ParseEnvironment& environment);

// Overwrites the password values in the process's own argument memory, so that the
// process list does not show them. Call after parsing.
void hide_secrets_in_argv(int argc, char** argv);

// ---- log set-up ----------------------------------------------------------------------

// Format of the coloured terminal sink.
inline constexpr std::string_view F1 = "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s";
// Format of every other sink.
inline constexpr std::string_view F2 = "%(name)s %(levelname)s %(codemsg)s %(message)s";

// "sorvex", then every module logger of the system with its intermediate names
// ("sorvex.devices", "sorvex.devices.battery", ...), in the order the modules load.
const std::vector<std::string>& log_filter_names();

// Passes a logger name when it equals one of the names, or lies below one ("sorvex.ems"
// passes "sorvex.ems" and "sorvex.ems.x", not "sorvex.emsx"); an empty name passes all.
class Whitelist {
 public:
  explicit Whitelist(std::vector<std::string> names) : whitelist(std::move(names)) {}
  bool filter(std::string_view logger_name) const;

  std::vector<std::string> whitelist;
};

// A sink that hands a record to `inner` only when `whitelist` passes its logger.
std::shared_ptr<spdlog::sinks::sink> whitelisted(std::shared_ptr<spdlog::sinks::sink> inner, Whitelist whitelist);

// With `list_log_filters`: writes `log_filter_names()`, one per line, to `out` and
// raises ExitRequest{0}; nothing is logged. Otherwise installs the terminal sink (stderr)
// at `loglevel` on "sorvex": F1 coloured when stderr is a terminal, else F2 plain, behind
// a Whitelist when `log_filters` names loggers. Returns the installed sink.
std::shared_ptr<spdlog::sinks::sink> prepare_logger(const Options& options, std::ostream& out);

// Replaces the daemon's sinks by a syslog sink (ident "sorvexd", F2) with the same level
// and whitelist; for the process once it has detached.
void log_to_syslog(const Options& options);

// Logs every value of the configuration handler at DEBUG on "sorvex", one line per
// attribute, "name: value", in alphabetical order of the names.
void print_veltrano_config(const VeltranoEnergyConfigHandler& veltrano_config);

// ---- stopping ------------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP set the stop flag, nothing else.
void install_stop_handlers();
// True once a stop signal arrived (or `request_stop` was called).
bool stop_requested();
void request_stop();
// Forgets a stop request and its hand-back time (for a process that handled it and goes
// on, such as a test).
void clear_stop();
// Gives a requested stop `seconds` (on the monotonic clock, from now) in which waits and
// nymea calls go on, so that the running hub can hand the household back.
void allow_hand_back(double seconds);
// True when a stop was requested and no hand-back time is left: waits and nymea calls end.
bool stop_due();
// Raises `Interrupted` when `stop_due()`.
void check_stop();

// How long a stop waits for the running hub to hand the household back (its clean-up
// and the state record) before the process ends anyway, s.
inline constexpr double kHandBackSeconds = 5.0;

// The real sleeper, waking at least every 0.1 s to raise `Interrupted` once a stop is due.
Sleeper& interruptible_sleeper();

// ---- detaching -----------------------------------------------------------------------

// Makes the relative paths of the options (`config`, `forecast_file`, `ca_file`,
// `nymea_ca_file`) absolute against the current directory.
void make_paths_absolute(Options& options);
// Detaches: fork (the parent exits 0), setsid, fork again, umask 022, chdir "/", the
// standard streams to /dev/null. Returns in the grandchild only.
void daemonize();

// ---- runner --------------------------------------------------------------------------

// The use-case combinations that allow useful work, tested in this order.
const std::vector<std::vector<HemsUseCase>>& minimal_combinations();

// Returns once the handler's use cases hold one minimal combination; until then DEBUG
// "Waiting for available Use cases...", a 0.5 s sleep and a new read of every section.
void wait_for_use_cases(VeltranoEnergyConfigHandler& veltrano_config, Sleeper& sleeper);

// Whether a configured car id names a car: braces at both ends, then blanks at both ends
// removed, neither empty nor all zeros.
bool car_assigned(const std::optional<std::string>& car_thing_id);

// A new EMS from the options (connects to nymea, retrying; reads the configuration).
std::unique_ptr<EMS> new_ems(const Options& args, const EmsEnvironment& environment);

// Prepares the run of a new EMS: waits for use cases, reads nymea's thing list, creates
// and registers the devices and adds the controllers. Afterwards the EMS is ready for
// `run`. A configured thing id that nymea does not list (or a null one) logs ERROR 140
// naming section, key and id; the entry is left out of the run and its id kept in
// `EMS::left_out_thing_ids` (a car: ERROR 65). Ids compare without braces and case. A use
// case left without devices runs without that feature (ERROR 61, 62, 94). Other faults of
// one feature (a dynamic pricing entry without its thing id, a battery without an EPEX
// data source) log an ERROR and leave that feature off for the run. A thing deleted
// meanwhile raises ThingNotFoundError; devices added or removed meanwhile raise
// DeviceAddedRemovedError; nymea's failures pass on.
void prepare_run(EMS& ems);

// What the runner takes from its surroundings: the EMS environment of every run.
struct RunnerEnvironment {
  EmsEnvironment ems;
};
// The EMS environment of the daemon: interruptible sleeper, the optimizer's base URL and
// the HTTPS client with the CA file of the options.
EmsEnvironment daemon_ems_environment(const Options& options);

// Builds, runs and cleans up one EMS after another, for ever. Whatever nymea answers
// while a run is built (a lost link, a malformed reply, an error status, a reply without
// its key, a thing deleted meanwhile) ends that build like a lost link: 1 s pause, ERROR
// 66 naming the method and the reason, a new EMS. `Interrupted` on a stop request, once
// the first run was built, first hands the household back wherever it comes from (a
// pass, a clean-up, a pause, a build, a new connection): the hub of the moment releases
// what its clean-up has not (`EMS::hand_back`), or, while no hub exists, the state record
// is written through a connection of its own (`EMS::hand_back_without_hub`); both within
// `kHandBackSeconds`. Before the first run was built a stop ends at once. Leaves only by
// an error of its own logic, `Interrupted` or `ExitRequest`.
[[noreturn]] void runner(const Options& args, const RunnerEnvironment& environment);

// Runs `daemon` (detaching and the runner) and turns its end into the exit status:
// `Interrupted` -> INFO "Interrupted by user. Exiting gracefully...", 0; `ExitRequest{n}`
// -> n; any other error -> CRITICAL 67 "Exiting on an error." with the error, 1.
int exit_status_of(const std::function<void()>& daemon);

// The daemon's main: parse, version, log set-up, detach unless -n, runner. Returns the
// exit status.
int main(int argc, char** argv);

}  // namespace sorvex::sorvexd
