#pragma once
// Test support of the optimizer client: a short period to refresh, reading its record
// files back.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sorvex/datetime.h"
#include "sorvex/ems.h"
#include "sorvex/optimizer.h"

namespace sorvex::optimizer::testing {

// Starts a period of two slots from 2025-01-15 10:00 on the hub and hands it to the
// client, without a heating configuration: the shape of a short refresh.
inline void start_two_slot_period(EMS& ems, Plenar& plenar) {
  const DateTime start = DateTime::make(2025, 1, 15, 10, 0);
  ems._set_new_period(start);
  ems._set_slots({start, DateTime::make(2025, 1, 15, 10, 15)});
  plenar.set_forecast_start(start);
  plenar.gen_slots();
  plenar.set_heating_conf(std::nullopt);
}

// The whole content of a file, byte for byte.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The permission bits of a file (not following a link).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace sorvex::optimizer::testing
