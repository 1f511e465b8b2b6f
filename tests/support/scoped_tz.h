#pragma once
// Switches the process's local time zone (TZ) for the life of the object and restores
// the previous one afterwards, calling tzset() both times.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace sorvex::testing {

class ScopedTz {
 public:
  // `tz` in POSIX form or as a zone name, e.g. "<+0530>-05:30" or "Asia/Kolkata".
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace sorvex::testing
