/*
 * Routes every sorvex logger into one shared distributing sink and formats records with
 * Python-logging-style patterns translated to spdlog flags. emit() puts the record's code into a
 * thread-local just for the synchronous log call, and the custom %Q flag reads it to render the
 * code text, so codes reach the output without being part of the message. Whether the coloured
 * console shows codes depends on monkey_patch_formatter() having run before
 * coloured_console_sink() builds its formatter.
 */
#include "sorvex/logging_helpers.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace sorvex::logging_helpers {
namespace {

// The code of the record being formatted. spdlog loggers here are synchronous, so the
// sinks format the record on the logging thread while emit() is still running.
thread_local std::optional<int> current_code;

// Read only when a console sink is built, so patching later leaves existing sinks as they were.
std::atomic<bool> coloured_formatter_patched{false};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::DEBUG: return spdlog::level::debug;
    case Level::INFO: return spdlog::level::info;
    case Level::WARNING: return spdlog::level::warn;
    case Level::ERROR: return spdlog::level::err;
    case Level::CRITICAL: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Python-style level numbers that error_code_format and level_name expect; trace folds into 10 and
// any unlisted level gives 0, which level_name shows as "Level 0".
int levelno_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return 10;
    case spdlog::level::info: return 20;
    case spdlog::level::warn: return 30;
    case spdlog::level::err: return 40;
    case spdlog::level::critical: return 50;
    default: return 0;
  }
}

// `codemsg` of the record being formatted; a formatter that does not know codes
// (the console's own one before monkey_patch_formatter) renders "-" for every record.
class CodemsgFlag : public spdlog::custom_flag_formatter {
 public:
  // with_codes false makes the flag print "-" even while emit() has a code set.
  explicit CodemsgFlag(bool with_codes = true) : with_codes_(with_codes) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto text = error_code_format(levelno_of(msg.level), with_codes_ ? current_code : std::nullopt);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CodemsgFlag>(with_codes_); }

 private:
  bool with_codes_;
};

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto text = level_name(levelno_of(msg.level));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The flags must be added before set_pattern, which is where the pattern's %Q and %K are resolved
// to them.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& fmt, bool coloured, bool with_codes = true) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<CodemsgFlag>('Q', with_codes);
  formatter->add_flag<LevelNameFlag>('K');
  formatter->set_pattern(to_spdlog_pattern(fmt, coloured));
  return formatter;
}

// Guards the look-up and register pair, so two Logger objects built at once under one name share
// one spdlog logger.
std::mutex registry_mutex;

}  // namespace

std::string error_code_format(int levelno, std::optional<int> code) {
  if (!code) return "-";
  const char* prefix = levelno == 40 ? "ESORVEX" : levelno == 30 ? "WSORVEX" : "ISORVEX";
  return fmt::format("{}{:04d}", prefix, *code);
}

std::string level_name(int levelno) {
  switch (levelno) {
    case 10: return "DEBUG";
    case 20: return "INFO";
    case 30: return "WARNING";
    case 40: return "ERROR";
    case 50: return "CRITICAL";
    default: return fmt::format("Level {}", levelno);
  }
}

// For example "%(levelname)s: %(message)s 50%" becomes "%K: %v 50%%".
std::string to_spdlog_pattern(const std::string& fmt, bool coloured) {
  static const std::pair<const char*, const char*> fields[] = {
      {"%(asctime)s", "%Y-%m-%d %H:%M:%S,%e"}, {"%(name)s", "%n"},   {"%(levelname)s", "%K"},
      {"%(codemsg)s", "%Q"},                   {"%(message)s", "%v"},
  };
  std::string out;
  for (std::size_t i = 0; i < fmt.size();) {
    bool matched = false;
    for (const auto& [from, to] : fields) {
      std::string_view f(from);
      if (fmt.compare(i, f.size(), f) == 0) {
        out += to;
        i += f.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A percent sign that starts no known field is doubled so spdlog prints it instead of
      // reading a flag.
      if (fmt[i] == '%') out += '%';  // a literal percent sign
      out += fmt[i++];
    }
  }
  // %^ and %$ mark the colour range, so the whole line takes the level's colour.
  return coloured ? "%^" + out + "%$" : out;
}

std::unique_ptr<spdlog::formatter> SafeFormatter(const std::string& fmt) { return make_formatter(fmt, false); }

std::unique_ptr<spdlog::formatter> SafeColoredFormatter(const std::string& fmt) { return make_formatter(fmt, true); }

void monkey_patch_formatter() { coloured_formatter_patched = true; }

std::shared_ptr<spdlog::sinks::sink> coloured_console_sink(Level level, const std::string& fmt) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_level(to_spdlog(level));
  // Before the patch the console formats without codes and prints "-" in the %Q position.
  sink->set_formatter(coloured_formatter_patched ? SafeColoredFormatter(fmt) : make_formatter(fmt, true, false));
  return sink;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() {
  // Built once at trace level, so filtering is left to the sinks added to it and to each logger.
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_level(spdlog::level::trace);
    return s;
  }();
  return sink;
}

std::vector<std::string> logger_names() {
  std::vector<std::string> names;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    if (l->name() == "sorvex" || l->name().rfind("sorvex.", 0) == 0) names.push_back(l->name());
  });
  std::sort(names.begin(), names.end());
  return names;
}

// Reuses a logger already registered under the name, so its level and sinks are not reset.
Logger::Logger(const std::string& name) : name_(name) {
  std::lock_guard lock(registry_mutex);
  logger_ = spdlog::get(name);
  if (!logger_) {
    logger_ = std::make_shared<spdlog::logger>(name, root_sink());
    logger_->set_level(spdlog::level::trace);
    // Warnings and worse are flushed at once, so they are not lost in a buffer when the process
    // ends.
    logger_->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger_);
  }
}

// Both levels are checked because a record passes the logger and then the shared root sink.
bool Logger::is_enabled_for(Level level) const {
  return logger_->should_log(to_spdlog(level)) && root_sink()->should_log(to_spdlog(level));
}

void Logger::emit(Level level, std::optional<int> code, const std::string& message) const {
  // The earlier code is restored afterwards, so a log call made while another is formatting on the
  // same thread does not clear the outer record's code.
  auto saved = current_code;
  current_code = code;
  logger_->log(to_spdlog(level), "{}", message);
  current_code = saved;
}

// For example max_bytes 5 on "abcdé" (é in bytes 4 and 5) finds a continuation byte at 5 and keeps
// "abcd". Indexing text[cut] is in range because the size exceeds max_bytes here.
std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Not in the middle of a character: back to the start of the one the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", text.substr(0, cut), text.size());
}

}  // namespace sorvex::logging_helpers
