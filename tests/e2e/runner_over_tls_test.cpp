// The runner on the stand-in household served over TLS: whole runs, in process, on fake
// time, with nymea's certificate trusted by a pinned fingerprint or by a CA file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "support/daemon_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::testing {
namespace {

using nymea_plugin_interface::detail::TlsSettings;

nymea_standin::ServerOptions serving(const test_ca::TestCa& ca) {
  nymea_standin::ServerOptions options;
  options.tls = nymea_standin::TlsIdentity{ca.server_certificate_pem(), ca.server_key_pem()};
  return options;
}

// The runner builds its run and controls the household over TLS; when nymea restarts,
// the link connects again over TLS, checking the certificate again, within the run.
TEST(RunnerOverTls, TheHouseholdRunsWithAPinOrACaFileAndReconnectsAfterNymeaRestarted) {
  test_ca::TestCa ca;
  TempDir dir;
  ca.write_ca_certificate(dir.file("ca.pem"));
  for (const auto& tls : {TlsSettings{.fingerprint = ca.server_certificate_sha256()},
                          TlsSettings{.ca_file = dir.file("ca.pem")}}) {
    SCOPED_TRACE(tls.ca_file ? "CA file" : "pin");
    DaemonHarness daemon(demo_household_model_path(), serving(ca));
    daemon.client_options.tls = tls;
    daemon.at(2.5, [&] {  // nymea restarts -> the next call reconnects
      daemon.stop_nymea();
      daemon.start_nymea();
    });
    LogCapture logs;
    daemon.run_for(5);

    const auto where = fmt::format("127.0.0.1:{}", daemon.port());
    EXPECT_EQ(logs.count("Connected to nymea nymea stand-in 1.15.2 (API 9.0) at " + where + " over TLS"), 2u);
    EXPECT_EQ(logs.count("sorvex.nymea_plugin_interface INFO - Reconnecting to nymea at " + where), 1u);
    EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 1u);
    EXPECT_GE(logs.count("sorvex.ems DEBUG - State: OperatingState.RUNNING"), 5u);
    EXPECT_FALSE(daemon.household().actions().empty());
  }
}

// nymea comes back with another certificate: the reconnect refuses it before anything is
// sent, the run ends, and the hub tries again every 5 s with ERROR 144 naming what it saw.
TEST(RunnerOverTls, NymeaBackWithAnotherCertificateIsRefusedAndRetried) {
  test_ca::TestCa ca;
  test_ca::TestCa other;
  DaemonHarness daemon(demo_household_model_path(), serving(ca));
  daemon.client_options.tls = TlsSettings{.fingerprint = ca.server_certificate_sha256()};
  daemon.at(4, [&] {  // nymea restarts with another certificate
    daemon.stop_nymea();
    daemon.server_options = serving(other);
    daemon.start_nymea();
  });
  LogCapture logs;
  daemon.run_for(20);

  const auto refused = fmt::format(
      "sorvex.ems ERROR ESORVEX0144 nymea's certificate at 127.0.0.1:{} does not match the configured fingerprint; "
      "its SHA-256 fingerprint is {}",
      daemon.port(), other.server_certificate_sha256());
  EXPECT_GE(logs.count(refused), 2u);
  EXPECT_EQ(logs.count("sorvex INFO - Use cases:"), 1u);
  EXPECT_EQ(logs.count("nymea_standin INFO - Client connected"), 1u) << "the second nymea saw a websocket";
}

}  // namespace
}  // namespace sorvex::testing
