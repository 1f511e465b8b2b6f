// Every test runs in one fixed local time zone (with daylight saving), so that tests of
// local time give the same results on every machine, also when the binary is run by hand.

#include <cstdlib>
#include <ctime>

namespace {

const bool time_zone_set = [] {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

}  // namespace
