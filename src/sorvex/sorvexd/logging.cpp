// The daemon's logger, its sinks and filters, and the configuration dump.
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "sorvex/configurations.h"
#include "sorvex/devices/car.h"
#include "sorvex/py_format.h"
#include "sorvex/sorvexd.h"

namespace sorvex::sorvexd {

Logger& log() {
  static Logger logger("sorvex");
  return logger;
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

// A name passes when any whitelist entry is empty, equals it, or is a dotted prefix of it; with
// {"sorvex.ems"}, "sorvex.ems.x" passes because index 10 is '.', while "sorvex.emsx" fails because
// index 10 is 'x'. An empty whitelist vector passes nothing, since any_of over no entries is
// false.
bool Whitelist::filter(std::string_view logger_name) const {
  return std::any_of(whitelist.begin(), whitelist.end(), [&](const std::string& name) {
    if (name.empty() || logger_name == name) return true;
    // The length check comes first so that reading the character at index name.size() stays in
    // range.
    return logger_name.size() > name.size() && logger_name.substr(0, name.size()) == name &&
           logger_name[name.size()] == '.';
  });
}

namespace {

// Wraps another sink and forwards only records whose logger the whitelist passes; all formatting
// is delegated to the inner sink, which holds the only formatter.
class WhitelistSink final : public spdlog::sinks::sink {
 public:
  WhitelistSink(std::shared_ptr<spdlog::sinks::sink> inner, Whitelist whitelist)
      : inner_(std::move(inner)), whitelist_(std::move(whitelist)) {
    // The logger checks a sink's own level before calling log, so the wrapper copies the inner
    // sink's level to drop the same records; log_to_syslog later reads this level from the
    // installed wrapper.
    set_level(inner_->level());
  }
  void log(const spdlog::details::log_msg& msg) override {
    // spdlog's logger name view is turned into a std::string_view for Whitelist::filter.
    if (whitelist_.filter(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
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
  // Empty until prepare_logger runs; log_to_syslog both reads and replaces it.
  static std::shared_ptr<spdlog::sinks::sink> sink;
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> with_filters(std::shared_ptr<spdlog::sinks::sink> sink, const Options& options) {
  // Without filters the sink is returned unwrapped, so no WhitelistSink is added.
  if (options.log_filters.empty()) return sink;
  return whitelisted(std::move(sink), Whitelist(options.log_filters));
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> whitelisted(std::shared_ptr<spdlog::sinks::sink> inner, Whitelist whitelist) {
  return std::make_shared<WhitelistSink>(std::move(inner), std::move(whitelist));
}

std::shared_ptr<spdlog::sinks::sink> prepare_logger(const Options& options, std::ostream& out) {
  if (options.list_log_filters) {
    std::string text;
    // The names are gathered first so that the list is written in one piece and flushed before
    // ExitRequest ends the process, with no sink installed yet.
    for (const auto& name : log_filter_names()) text += name + "\n";
    out << text << std::flush;
    throw ExitRequest{0};
  }
  logging_helpers::monkey_patch_formatter();
  auto console = logging_helpers::coloured_console_sink(options.loglevel, std::string(F1));
  // The console colours only on a terminal; elsewhere the plain format without a time.
  if (!::isatty(STDERR_FILENO)) console->set_formatter(logging_helpers::SafeFormatter(std::string(F2)));
  auto sink = with_filters(console, options);
  // The filtered sink, not the raw console, goes under the root, and it is remembered so that
  // log_to_syslog can remove exactly this object.
  logging_helpers::root_sink()->add_sink(sink);
  installed_sink() = sink;
  return sink;
}

void log_to_syslog(const Options& options) {
  // The arguments give the ident "sorvexd", the process id in each message, the daemon facility,
  // and formatting through the sink's formatter.
  auto syslog = std::make_shared<spdlog::sinks::syslog_sink_mt>("sorvexd", LOG_PID, LOG_DAEMON, true);
  syslog->set_formatter(logging_helpers::SafeFormatter(std::string(F2)));
  // The level is inherited from the terminal sink; if prepare_logger never ran, WARNING is used,
  // matching the default of Options::loglevel.
  syslog->set_level(installed_sink() ? installed_sink()->level() : spdlog::level::warn);
  auto sink = with_filters(syslog, options);
  // The old sink is removed before the syslog sink is added, so no record goes to both.
  if (installed_sink()) logging_helpers::root_sink()->remove_sink(installed_sink());
  logging_helpers::root_sink()->add_sink(sink);
  installed_sink() = sink;
}

void print_veltrano_config(const VeltranoEnergyConfigHandler& config) {
  using configurations::to_nymea;
  // Turns a map of records into an ordered JSON object keyed by id, each record converted by
  // to_nymea, then rendered by py_str.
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
  // The values are built even when DEBUG is disabled; only the log calls themselves are filtered
  // by level.
  for (const auto& [name, text] : values) log().debug("{}: {}", name, text);
}

}  // namespace sorvex::sorvexd
