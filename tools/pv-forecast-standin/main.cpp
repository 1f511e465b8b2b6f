// pv-forecast-standin: serves the public PV forecast service's estimate requests over
// HTTPS on 127.0.0.1, for tests and demos of sorvex. Makes a throw-away CA at start and
// writes its certificate (never a key) to the given file, for the daemon's CA file
// setting. The forecast follows the host's clock and local time zone.
//
//   pv-forecast-standin --ca-out FILE [--base-path /P/]
//
// The port is chosen by the system and printed on start.

#include "pv_forecast_standin.h"
#include "test_ca.h"
#include "stop_signals.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Loopback HTTPS stand-in for the public PV forecast service"};
  std::string ca_out;
  std::string base_path = "/";
  app.add_option("--ca-out", ca_out, "File to write the stand-in's CA certificate to (PEM)")->required();
  app.add_option("--base-path", base_path, "Path the estimates are served under; starts and ends with /")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // The main thread waits for the stop signals below.
  const sigset_t stop_signals = sorvex::tools::block_stop_signals();

  try {
    sorvex::test_ca::TestCa ca;
    ca.write_ca_certificate(ca_out);
    sorvex::pv_forecast_standin::PvForecastStandin standin(ca, sorvex::system_clock(), base_path);
    std::cout << "pv-forecast-standin serving " << standin.base_url() << " (CA certificate in " << ca_out << ")"
              << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "pv-forecast-standin: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
