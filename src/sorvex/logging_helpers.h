#pragma once
// Coded log lines on top of spdlog.
//
// Every module logs through a `Logger` named below "sorvex" ("sorvex.schedule",
// "sorvex.devices.battery", ...). A log call that reports a condition carries a
// numeric code; the formatters render it as the field `codemsg`:
//   "E"/"W"/"I" + "SORVEX" + the code in at least four digits, or "-" without a code.
// Console format: "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s" (coloured by
// level); other sinks: "%(name)s %(levelname)s %(codemsg)s %(message)s".
//
// All loggers share one distributing sink owned by the "sorvex" logger, so a sink
// added to "sorvex" hears every module, as handlers of a parent logger do.

#include <spdlog/spdlog.h>
#include <spdlog/sinks/dist_sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvex::logging_helpers {

// Log levels with the numbers the log texts and settings use.
enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The condition code attached to a log call: `log.warning(Code{53}, "...")`.
struct Code {
  int value;
};

// The `codemsg` field for a record of level `levelno` with an optional code:
// "ESORVEX0016" (ERROR), "WSORVEX0053" (WARNING), "ISORVEX0007" (any other level), "-".
std::string error_code_format(int levelno, std::optional<int> code);

// Upper-case level name as the log lines show it ("WARNING", "ERROR", ...).
std::string level_name(int levelno);

// Translates a format with "%(asctime)s", "%(name)s", "%(levelname)s", "%(codemsg)s"
// and "%(message)s" fields into an spdlog pattern.
std::string to_spdlog_pattern(const std::string& fmt, bool coloured);

// Plain formatter: sets `codemsg` before formatting. Built from a format text.
std::unique_ptr<spdlog::formatter> SafeFormatter(const std::string& fmt);
// Coloured terminal formatter: the same, with the line coloured by level.
std::unique_ptr<spdlog::formatter> SafeColoredFormatter(const std::string& fmt);

// From now on `coloured_console_sink` builds its formatter with SafeColoredFormatter.
void monkey_patch_formatter();

// A coloured terminal sink (stderr) with the given level and format. Its formatter is a
// SafeColoredFormatter once monkey_patch_formatter() ran; before, the console's own
// coloured formatter, which knows no codes and shows "-" as `codemsg` on every line.
std::shared_ptr<spdlog::sinks::sink> coloured_console_sink(Level level, const std::string& fmt);

// The sink that every logger writes into; add or remove sinks here.
std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink();

// Names of every logger created so far, sorted.
std::vector<std::string> logger_names();

class Logger {
 public:
  // Creates or reuses the logger of that name (e.g. "sorvex.ems").
  explicit Logger(const std::string& name);

  const std::string& name() const { return name_; }
  bool is_enabled_for(Level level) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::DEBUG, std::nullopt, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { log(Level::INFO, std::nullopt, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { log(Level::WARNING, std::nullopt, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { log(Level::ERROR, std::nullopt, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) const { log(Level::CRITICAL, std::nullopt, f, std::forward<A>(a)...); }

  template <class... A>
  void debug(Code c, fmt::format_string<A...> f, A&&... a) const { log(Level::DEBUG, c.value, f, std::forward<A>(a)...); }
  template <class... A>
  void info(Code c, fmt::format_string<A...> f, A&&... a) const { log(Level::INFO, c.value, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(Code c, fmt::format_string<A...> f, A&&... a) const { log(Level::WARNING, c.value, f, std::forward<A>(a)...); }
  template <class... A>
  void error(Code c, fmt::format_string<A...> f, A&&... a) const { log(Level::ERROR, c.value, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(Code c, fmt::format_string<A...> f, A&&... a) const { log(Level::CRITICAL, c.value, f, std::forward<A>(a)...); }

  template <class... A>
  void log(Level level, std::optional<int> code, fmt::format_string<A...> f, A&&... a) const {
    if (!is_enabled_for(level)) return;
    emit(level, code, fmt::format(f, std::forward<A>(a)...));
  }

  // Logs an already formatted message.
  void emit(Level level, std::optional<int> code, const std::string& message) const;

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Shorthand: the module logger of that name.
inline Logger get_logger(const std::string& name) { return Logger(name); }

// An outside text (a service's answer) as a log line may show it: the text itself up to
// `max_bytes`, else its first `max_bytes` (cut before a broken UTF-8 sequence) and
// "... (<n> bytes in all)".
std::string excerpt(std::string_view text, std::size_t max_bytes = 4096);

}  // namespace sorvex::logging_helpers

namespace sorvex {
using logging_helpers::excerpt;
using logging_helpers::Code;
using logging_helpers::Logger;
}  // namespace sorvex
