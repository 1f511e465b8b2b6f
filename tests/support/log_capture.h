#pragma once
// Captures the lines that sorvex loggers write while the capture lives, formatted as
// "%(name)s %(levelname)s %(codemsg)s %(message)s".

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sorvex/logging_helpers.h"

namespace sorvex::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_level(spdlog::level::trace);
    sink_->set_formatter(logging_helpers::SafeFormatter("%(name)s %(levelname)s %(codemsg)s %(message)s"));
    logging_helpers::root_sink()->add_sink(sink_);
  }
  ~LogCapture() { logging_helpers::root_sink()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // True when some line contains `text`.
  bool contains(const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  void clear() { stream_.str(""); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace sorvex::testing
