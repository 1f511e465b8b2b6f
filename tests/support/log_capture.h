#pragma once
// Captures the lines that sorvex loggers write while the capture lives, formatted as
// "%(name)s %(levelname)s %(codemsg)s %(message)s".

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sorvex/logging_helpers.h"

namespace sorvex::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_level(spdlog::level::trace);
    sink_->set_formatter(logging_helpers::SafeFormatter("%(name)s %(levelname)s %(codemsg)s %(message)s"));
    logging_helpers::root_sink()->add_sink(sink_);
  }
  ~LogCapture() { logging_helpers::root_sink()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(sink_->text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // True when some line contains `text`.
  bool contains(const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // The number of lines that contain `text`.
  std::size_t count(const std::string& text) const {
    auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  void clear() { sink_->clear(); }

 private:
  // Collects the formatted lines; reading takes the sink's lock, since other threads (an
  // in-process nymea stand-in) may log while a test reads.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      text_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace sorvex::testing
