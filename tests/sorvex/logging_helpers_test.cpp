/*
 * Checks the logging helpers end to end. error_code_format builds the codemsg field from a level
 * number and an optional code. Logger writes records that every sink on root_sink() formats with
 * SafeFormatter or SafeColoredFormatter, and to_spdlog_pattern turns %(field)s layouts into spdlog
 * flags. Each test that adds a sink to root_sink() removes it again before its expectations, so
 * later tests see only their own sinks. testing::LogCapture collects the plain lines, while the
 * other sinks write into a string stream, an in-memory FILE or captured stderr.
 */
#include "sorvex/logging_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace sorvex::logging_helpers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Timestamped layout. The console test expects asctime to render as the date, the time and a comma
// with three-digit milliseconds, followed by this layout's own comma before the name.
const char* const kConsoleFormat = "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s";
// The same fields without a timestamp, so coloured lines can be matched by substring with no clock
// value in them.
const char* const kPlainFormat = "%(name)s %(levelname)s %(codemsg)s %(message)s";

TEST(Codemsg, LevelLetterProductAndFourDigits) {
  struct Case {
    int levelno;
    std::optional<int> code;
    const char* codemsg;
  };
  // The letter comes from the level: 30 gives W and 40 gives E. Every other level, whether 10, 20,
  // 35 or 50, falls back to I. Codes are padded to four digits (7 becomes 0007, 0 becomes 0000),
  // but 12345 keeps all five. No code gives "-" at any level.
  const std::vector<Case> cases = {
      {30, 53, "WSORVEX0053"}, {40, 16, "ESORVEX0016"}, {20, 7, "ISORVEX0007"}, {10, 7, "ISORVEX0007"},
      {50, 7, "ISORVEX0007"},  {35, 7, "ISORVEX0007"},  {30, 0, "WSORVEX0000"}, {40, 12345, "ESORVEX12345"},
      {20, std::nullopt, "-"}, {40, std::nullopt, "-"}, {30, 5, "WSORVEX0005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codemsg);
    EXPECT_EQ(error_code_format(c.levelno, c.code), c.codemsg);
  }
}

TEST(Logger, PlainLinesCarryNameLevelAndCodemsg) {
  struct Case {
    Level level;
    std::optional<int> code;
    const char* line;
  };
  // The level name is spelled out for each level, DEBUG and CRITICAL included, even though their
  // codemsg letter still falls back to I.
  const std::vector<Case> cases = {
      {Level::WARNING, 53, "sorvex.schedule WARNING WSORVEX0053 text {'error': 'x'}"},
      {Level::ERROR, 16, "sorvex.schedule ERROR ESORVEX0016 text {'error': 'x'}"},
      {Level::INFO, 7, "sorvex.schedule INFO ISORVEX0007 text {'error': 'x'}"},
      {Level::DEBUG, 7, "sorvex.schedule DEBUG ISORVEX0007 text {'error': 'x'}"},
      {Level::CRITICAL, 7, "sorvex.schedule CRITICAL ISORVEX0007 text {'error': 'x'}"},
      {Level::INFO, std::nullopt, "sorvex.schedule INFO - text {'error': 'x'}"},
  };
  Logger log("sorvex.schedule");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture in each iteration, so ElementsAre sees exactly the one line that iteration
    // logged.
    testing::LogCapture capture;
    // The braces and quotes of the argument must reach the line unchanged; only the {} of the
    // format string is substituted.
    log.log(c.level, c.code, "text {}", "{'error': 'x'}");
    EXPECT_THAT(capture.lines(), ElementsAre(c.line));
  }
}

TEST(Logger, ShorthandsAttachTheCode) {
  testing::LogCapture capture;
  Logger log("sorvex.test.shorthand");
  // A leading Code{...} attaches the code; a call with only a message logs "-" as its codemsg.
  log.warning(Code{53}, "Failed {}.", 1);
  log.error("no code");
  EXPECT_THAT(capture.lines(), ElementsAre("sorvex.test.shorthand WARNING WSORVEX0053 Failed 1.",
                                           "sorvex.test.shorthand ERROR - no code"));
}

TEST(Logger, EverySinkSeesTheSameCodemsg) {
  std::ostringstream console_stream;
  auto console = std::make_shared<spdlog::sinks::ostream_sink_mt>(console_stream);
  // Given the timestamped layout so that one log call can be checked in both layouts at once.
  console->set_formatter(SafeFormatter(kConsoleFormat));
  root_sink()->add_sink(console);
  testing::LogCapture plain;
  Logger("sorvex.test.two_sinks").error(Code{16}, "boom");
  // Must come off the root before console_stream goes out of scope, since the ostream sink writes
  // into that stream.
  root_sink()->remove_sink(console);
  EXPECT_THAT(plain.lines(), ElementsAre("sorvex.test.two_sinks ERROR ESORVEX0016 boom"));
  // The stream must hold exactly one line, from the date through to the newline.
  EXPECT_THAT(console_stream.str(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3},"
                                                 "sorvex\\.test\\.two_sinks ERROR ESORVEX0016 boom\n"));
}

// Formats one record through a coloured terminal sink writing into memory.
std::string coloured_line(Level level, std::optional<int> code, const std::string& text) {
  // open_memstream gives a FILE* that fills a malloc'd buffer, so the ANSI sink writes as it would
  // to a terminal while the test keeps the bytes.
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out, spdlog::color_mode::always);
    sink->set_formatter(SafeColoredFormatter(kPlainFormat));
    root_sink()->add_sink(sink);
    Logger("sorvex.test.colour").log(level, code, "{}", text);
    // The inner scope ends the sink's life before fclose, so nothing writes to out after it is
    // closed.
    root_sink()->remove_sink(sink);
  }
  // buffer and size are final only after fclose. The buffer then belongs to the caller and is
  // freed once it has been copied.
  std::fclose(out);
  std::string line(buffer, size);
  std::free(buffer);
  return line;
}

TEST(SafeColoredFormatter, ColoursTheLineByLevel) {
  const std::string warning = coloured_line(Level::WARNING, 53, "hot");
  const std::string error = coloured_line(Level::ERROR, 16, "hot");
  const std::string info = coloured_line(Level::INFO, std::nullopt, "hot");
  EXPECT_THAT(warning, HasSubstr("sorvex.test.colour WARNING WSORVEX0053 hot"));
  EXPECT_THAT(error, HasSubstr("sorvex.test.colour ERROR ESORVEX0016 hot"));
  EXPECT_THAT(info, HasSubstr("sorvex.test.colour INFO - hot"));
  // "\033[" starts an ANSI escape sequence, which shows that colour codes were written.
  EXPECT_THAT(warning, HasSubstr("\033["));
  // The bytes before the logger name are the level's colour prefix, and WARNING's prefix must
  // differ from those of ERROR and INFO.
  EXPECT_NE(warning.substr(0, warning.find("sorvex")), error.substr(0, error.find("sorvex")));
  EXPECT_NE(warning.substr(0, warning.find("sorvex")), info.substr(0, info.find("sorvex")));
}

TEST(ColouredConsoleSink, AfterThePatchShowsCodesAndHonoursItsLevel) {
  // Called before the sink is built; the test then expects that sink to print codemsg.
  monkey_patch_formatter();
  auto sink = coloured_console_sink(Level::INFO, kConsoleFormat);
  root_sink()->add_sink(sink);
  ::testing::internal::CaptureStderr();
  Logger log("sorvex.test.console");
  // DEBUG is below the sink's INFO level and must not appear.
  log.debug("hidden");
  log.warning(Code{53}, "shown");
  const std::string err = ::testing::internal::GetCapturedStderr();
  root_sink()->remove_sink(sink);
  EXPECT_THAT(err, HasSubstr(",sorvex.test.console WARNING WSORVEX0053 shown"));
  EXPECT_THAT(err, Not(HasSubstr("hidden")));
}

TEST(LoggingHelpers, PatternsLevelNamesAndLoggerNames) {
  // name maps to %n, levelname to %K, codemsg to %Q and message to %v. A lone % is doubled so
  // spdlog prints it literally.
  EXPECT_EQ(to_spdlog_pattern("%(name)s %(levelname)s %(codemsg)s %(message)s 100%", false), "%n %K %Q %v 100%%");
  // With true, the pattern is wrapped in %^ and %$, spdlog's colour range.
  EXPECT_EQ(to_spdlog_pattern("%(message)s", true), "%^%v%$");
  EXPECT_EQ(level_name(30), "WARNING");
  EXPECT_EQ(level_name(50), "CRITICAL");
  // A level number with no name reads as "Level N".
  EXPECT_EQ(level_name(35), "Level 35");
  Logger a("sorvex.test.names");
  Logger b("sorvex.test.names");  // the same logger again
  EXPECT_EQ(a.name(), b.name());
  EXPECT_THAT(logger_names(), ::testing::Contains("sorvex.test.names"));
}

// An outside answer in a log line: whole when short, else its start and its length,
// never half a character.
TEST(Excerpt, CutsLongTextsAtACharacterAndNamesTheLength) {
  EXPECT_EQ(excerpt("abc", 3), "abc");
  // Over the limit, the first limit bytes are kept and followed by the byte count of the whole
  // input.
  EXPECT_EQ(excerpt("abcd", 3), "abc... (4 bytes in all)");
  // A limit of 2 would end inside the two-byte ä, so the cut falls back to 1 byte.
  EXPECT_EQ(excerpt("a\xc3\xa4" "b", 2), "a... (4 bytes in all)");  // not the first byte of "ä"
  // Five bytes end inside the second three-byte €, so only the first 3 bytes are kept.
  EXPECT_EQ(excerpt("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac... (6 bytes in all)");  // "€€"
  // The default limit keeps 4096 bytes: 5000 x's give 4096 bytes plus the suffix.
  EXPECT_EQ(excerpt(std::string(5000, 'x')).size(), 4096 + std::string("... (5000 bytes in all)").size());
}

}  // namespace
}  // namespace sorvex::logging_helpers
