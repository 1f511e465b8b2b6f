#pragma once
// What the benchmarks share: CPU clocks and the demo household served by the in-process
// stand-in over loopback, with a handshaken client.

#include <time.h>

#include <memory>
#include <string>

#include "sorvex/nymea_plugin_interface.h"
#include "standin_household.h"
#include "standin_server.h"

namespace sorvex::bench {

// CPU seconds of CLOCK_THREAD_CPUTIME_ID (the calling thread) or CLOCK_PROCESS_CPUTIME_ID.
inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct DemoStandin {
  DemoStandin()
      : household(nymea_standin::Household::from_file(std::string(SORVEX_SOURCE_DIR) +
                                                      "/tools/nymea-standin/scenarios/demo-household.json")),
        server(household) {
    server.start();
    client = std::make_unique<NymeaClient>("127.0.0.1", server.port());
    client->handshake();
  }
  std::string role(const char* name) const { return household->roles()[name].get<std::string>(); }

  std::shared_ptr<nymea_standin::Household> household;
  nymea_standin::StandinServer server;
  std::unique_ptr<NymeaClient> client;
};

}  // namespace sorvex::bench
