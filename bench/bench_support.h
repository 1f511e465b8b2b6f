#pragma once
// What the benchmarks share: CPU clocks and the demo household served by the in-process
// stand-in over loopback (plain, or TLS with a pinned certificate), with a handshaken client.

#include <malloc.h>
#include <time.h>

#include <fstream>
#include <memory>
#include <string>

#include "sorvex/nymea_plugin_interface.h"
#include "standin_household.h"
#include "standin_server.h"
#include "test_ca.h"

namespace sorvex::bench {

// CPU seconds of CLOCK_THREAD_CPUTIME_ID (the calling thread) or CLOCK_PROCESS_CPUTIME_ID.
inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Memory {
  double rss_kb = 0;
  double hwm_kb = 0;   // peak RSS
  double heap_kb = 0;  // bytes malloc holds in use
};

// The process's memory now, from /proc/self/status and malloc.
inline Memory memory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> m.rss_kb;
    if (key == "VmHWM:") status >> m.hwm_kb;
    status.ignore(4096, '\n');
  }
  m.heap_kb = static_cast<double>(mallinfo2().uordblks) / 1024.0;
  return m;
}

// The demo household with its power model; with `pv_optimised`, charging PV-optimised so
// that every rescheduling asks the optimizer.
inline std::shared_ptr<nymea_standin::Household> demo_model_household(bool pv_optimised) {
  auto household = nymea_standin::Household::from_file(std::string(SORVEX_SOURCE_DIR) +
                                                       "/tools/nymea-standin/scenarios/demo-household-model.json");
  if (pv_optimised) {
    auto charging = *household->section("chargingConfigurations");
    charging[0]["optimizationMode"] = 1000;
    household->set_section("chargingConfigurations", charging);
  }
  return household;
}

struct DemoStandin {
  // `tls`: the websocket over TLS, the client pinning the stand-in's certificate.
  explicit DemoStandin(bool tls = false)
      : ca(tls ? std::make_unique<test_ca::TestCa>() : nullptr),
        household(nymea_standin::Household::from_file(std::string(SORVEX_SOURCE_DIR) +
                                                      "/tools/nymea-standin/scenarios/demo-household.json")),
        server(household, server_options()) {
    server.start();
    nymea_plugin_interface::ClientOptions options;
    if (ca) options.tls = nymea_plugin_interface::detail::TlsSettings{.fingerprint = ca->server_certificate_sha256()};
    client = std::make_unique<NymeaClient>("127.0.0.1", server.port(), std::nullopt, std::nullopt, options);
    client->handshake();
  }
  std::string role(const char* name) const { return household->roles()[name].get<std::string>(); }

  nymea_standin::ServerOptions server_options() const {
    nymea_standin::ServerOptions options;
    if (ca) options.tls = nymea_standin::TlsIdentity{ca->server_certificate_pem(), ca->server_key_pem()};
    return options;
  }

  std::unique_ptr<test_ca::TestCa> ca;
  std::shared_ptr<nymea_standin::Household> household;
  nymea_standin::StandinServer server;
  std::unique_ptr<NymeaClient> client;
};

}  // namespace sorvex::bench
