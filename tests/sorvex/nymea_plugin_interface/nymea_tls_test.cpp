// nymea's link over TLS: the certificate verified by a pinned fingerprint or a CA file
// with the host name, nothing sent before the check, settings that would not verify
// refused, and a password never sent in the clear to another host.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>

#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface.h"
#include "sorvex/nymea_plugin_interface/json_rpc_link.h"
#include "support/crafted_server.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using detail::TlsSettings;
using sorvex::test_ca::TestCa;
using sorvex::testing::CraftedServer;
using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using sorvex::testing::RunningStandin;
using sorvex::testing::TempDir;

// The server certificate and key of the test CA, used as the server's TLS identity.
nymea_standin::TlsIdentity identity_of(const TestCa& ca) {
  return {ca.server_certificate_pem(), ca.server_key_pem()};
}

// The demo household served over TLS with the certificate of `ca`.
std::unique_ptr<RunningStandin> tls_standin(const TestCa& ca) {
  nymea_standin::ServerOptions options;
  options.tls = identity_of(ca);
  return RunningStandin::demo(options);
}

// A ten-second default time-out; the handshake test passes a shorter one.
ClientOptions with_tls(TlsSettings tls, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  ClientOptions options;
  options.reply_timeout = timeout;
  options.tls = std::move(tls);
  return options;
}

// Turns a colon-separated fingerprint into lower case with no colons, so both spellings can be
// tried against one server.
std::string lower_without_colons(std::string text) {
  std::erase(text, ':');
  // Converting through unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(NymeaTls, TheHouseholdIsReadOverTlsWithAPinOrACaFile) {
  TestCa ca;
  TempDir dir;
  const auto ca_file = dir.file("ca.pem");
  ca.write_ca_certificate(ca_file);
  auto standin = tls_standin(ca);
  struct Case {
    const char* name;
    std::string host;
    TlsSettings tls;
  };
  const std::vector<Case> cases = {
      {"pin as openssl prints it", "127.0.0.1", {.fingerprint = ca.server_certificate_sha256()}},
      {"pin in lower case without colons", "127.0.0.1",
       {.fingerprint = lower_without_colons(ca.server_certificate_sha256())}},
      {"CA file, an address", "127.0.0.1", {.ca_file = ca_file}},
      {"CA file, a name", "localhost", {.ca_file = ca_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    NymeaClient client(c.host, standin->port(), std::nullopt, std::nullopt, with_tls(c.tls));
    client.handshake();
    // The demo household's 12 things show that a full request went through after the TLS
    // handshake.
    EXPECT_EQ(client.get_things()["params"]["things"].size(), 12u);
    // The log names the host as given and says that the link runs over TLS.
    EXPECT_TRUE(logs.contains(fmt::format("Connected to nymea nymea stand-in 1.15.2 (API 9.0) at {}:{} over TLS",
                                          c.host, standin->port())));
  }
}

// nymea makes its own certificate and its owner cannot easily renew it: a pinned one is
// trusted whatever its dates say. Against a CA file, validity counts.
TEST(NymeaTls, APinnedCertificateIsTrustedAfterItExpiredACaFileIsNot) {
  TestCa expired({"localhost"}, {"127.0.0.1"}, -60);
  TempDir dir;
  expired.write_ca_certificate(dir.file("ca.pem"));
  auto standin = tls_standin(expired);
  NymeaClient pinned("127.0.0.1", standin->port(), std::nullopt, std::nullopt,
                     with_tls({.fingerprint = expired.server_certificate_sha256()}));
  // The pin alone decides trust; the expired dates do not matter.
  EXPECT_NO_THROW(pinned.handshake());
  try {
    // The expected error comes from the constructor, before any request is made.
    NymeaClient client("127.0.0.1", standin->port(), std::nullopt, std::nullopt, with_tls({.ca_file = dir.file("ca.pem")}));
    FAIL() << "trusted an expired certificate against a CA file";
  } catch (const TlsHandshakeError& e) {
    // The message names the host and port and gives expiry as the reason.
    EXPECT_EQ(std::string(e.what()), fmt::format("nymea's certificate at 127.0.0.1:{} has expired", standin->port()));
  }
}

TEST(NymeaTls, ALoginOverTlsCarriesThePasswordToAnyHost) {
  TestCa ca;
  nymea_standin::ServerOptions options;
  options.tls = identity_of(ca);
  // The server requires this user and password, so the handshake must log in.
  options.user = "installer";
  options.password = "pw-over-tls";
  auto standin = RunningStandin::demo(options);
  NymeaClient client("127.0.0.1", standin->port(), "installer", "pw-over-tls",
                     with_tls({.fingerprint = ca.server_certificate_sha256()}));
  client.handshake();
  // Exactly one token issued shows that the login succeeded over TLS.
  EXPECT_EQ(standin->server().issued_tokens().size(), 1u);
  EXPECT_NO_THROW(client.get_root_meter());
}

// Without TLS a password would cross the network in the clear: refused before anything
// is looked up or connected. Loopback, and a plain link without a password, go on.
TEST(NymeaTls, APasswordOverAPlainWebsocketGoesToLoopbackOnly) {
  // None of these is loopback: an IPv4 address, a name, an IPv6 address other than ::1, and a name
  // that merely begins with localhost.
  for (const char* host : {"192.0.2.10", "nymea.example", "::2", "localhost.example"}) {
    SCOPED_TRACE(host);
    const auto text = error_text([&] { NymeaClient client(host, 4444, "installer", "s3cret-pw"); });
    EXPECT_EQ(text, fmt::format("A nymea password is never sent over a plain websocket to {}, which is not a "
                                "loopback address: connect over TLS",
                                host));
    // The refusal is a ValueError, the same kind as the other settings refused before connecting.
    EXPECT_THROW(NymeaClient(host, 4444, "installer", "s3cret-pw"), ValueError);
  }
  nymea_standin::ServerOptions guarded;
  guarded.user = "installer";
  guarded.password = "s3cret-pw";
  auto standin = RunningStandin::demo(guarded);
  // Loopback hosts are allowed a plain websocket with the password.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    NymeaClient client(host, standin->port(), "installer", "s3cret-pw");
    EXPECT_NO_THROW(client.handshake());
  }
}

TEST(NymeaTls, LoopbackIsTheLoopbackAddressesAndLocalhost) {
  // Any 127.x.y.z address, ::1, its IPv4-mapped form, and localhost in any letter case.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "127.255.255.254", "::1", "::ffff:127.0.0.1", "localhost",
                           "LocalHost"}) {
    EXPECT_TRUE(detail::is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::2", "::ffff:10.0.0.1", "localhost.example",
                           "mylocalhost", "127.0.0.1.example", ""}) {
    EXPECT_FALSE(detail::is_loopback_host(host)) << host;
  }
}

TEST(NymeaTls, AFingerprintIsSixtyFourHexDigitsColonsAndCaseIgnored) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  // A colon after every two digits gives the form openssl prints.
  for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = colons;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(detail::normalize_fingerprint(hex), hex);
  EXPECT_EQ(detail::normalize_fingerprint(upper), hex);
  // Refused: 62 and 66 digits, a prefixed label, a non-hex digit, a leading space, and the empty
  // string.
  for (const std::string& bad : {hex.substr(2), hex + "00", "SHA256 Fingerprint=" + upper, hex.substr(1) + "g",
                                 std::string(" ") + hex, std::string()}) {
    EXPECT_EQ(detail::normalize_fingerprint(bad), std::nullopt) << bad;
  }
}

TEST(NymeaTls, SettingsThatWouldNotVerifyAreRefusedBeforeConnecting) {
  TestCa ca;
  TempDir dir;
  const auto not_pem = dir.file("not.pem");
  // A file that exists but holds no PEM certificate.
  std::ofstream(not_pem) << "no certificate here\n";
  struct Case {
    const char* name;
    TlsSettings tls;
    std::string message;
  };
  // Each case must fail while the client is being built. Both ways at once is refused as firmly as
  // neither.
  const std::vector<Case> cases = {
      {"neither", {}, "nymea over TLS needs exactly one way to verify its certificate: a CA file or a fingerprint"},
      {"both",
       {.ca_file = not_pem, .fingerprint = ca.server_certificate_sha256()},
       "nymea over TLS needs exactly one way to verify its certificate: a CA file or a fingerprint"},
      {"short fingerprint", {.fingerprint = "AB:CD"}, "The fingerprint of nymea's certificate must be 64 hex digits (SHA-256)"},
      {"missing CA file",
       {.ca_file = dir.file("missing.pem")},
       "Cannot read the CA file " + dir.file("missing.pem") + ": No such file or directory"},
      {"CA file without a certificate", {.ca_file = not_pem}, "Cannot load the CA file " + not_pem + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Port 1: a client that got as far as connecting would be refused instead.
      NymeaClient client("127.0.0.1", 1, std::nullopt, std::nullopt, with_tls(c.tls));
      FAIL() << "built a client that cannot verify";
    } catch (const ValueError& e) {
      // StartsWith, because the CA loader's own reason follows the fixed text.
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
  // check_ca_file applies the same rule when called on its own.
  EXPECT_THROW(detail::check_ca_file(not_pem), ValueError);
  ca.write_ca_certificate(dir.file("ca.pem"));
  EXPECT_NO_THROW(detail::check_ca_file(dir.file("ca.pem")));
}

// A loopback port where the system accepts connections that nobody serves: the TLS
// handshake is never answered.
class SilentListener {
 public:
  // addr is zero-initialised, so its port 0 lets bind pick a free port; getsockname reads that
  // port back.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(NymeaTls, TheReplyTimeOutCoversTheTlsHandshake) {
  // The CA serves only to form a pin; the listener never presents a certificate.
  TestCa ca;
  SilentListener silent;
  try {
    NymeaClient client("127.0.0.1", silent.port(), std::nullopt, std::nullopt,
                       with_tls({.fingerprint = ca.server_certificate_sha256()}, std::chrono::milliseconds(200)));
    FAIL() << "connected to a listener that never answers";
  } catch (const TlsHandshakeError& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("nymea at 127.0.0.1:{} did not complete the TLS handshake within 0.2 s", silent.port()));
  }
}

// A peer that announces a frame over the limit and then neither answers nor closes: the
// call ends at once with the reason, not at its deadline, over TLS as over a plain socket.
TEST(NymeaTls, APeerHoldingTheConnectionAfterAnOversizedFrameDoesNotHoldTheCall) {
  TestCa ca;
  // The same check runs once over a plain socket and once over TLS.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    CraftedServer server(
        [](const CraftedServer::Json&) {
          CraftedServer::Answer answer;
          answer.raw = std::string("\x81\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10);
          // hold keeps the connection open after the header, sending nothing more and never
          // closing.
          answer.hold = true;
          return answer;
        },
        tls ? std::make_shared<boost::asio::ssl::context>(nymea_standin::tls_server_context(identity_of(ca)))
            : nullptr);
    ClientOptions options;
    options.reply_timeout = std::chrono::seconds(60);  // a wait for it would show as "No reply"
    if (tls) options.tls = TlsSettings{.fingerprint = ca.server_certificate_sha256()};
    NymeaClient client("127.0.0.1", server.port(), std::nullopt, std::nullopt, options);
    client.handshake();
    EXPECT_EQ(error_text([&] { client.get_pv_configs(); }),
              fmt::format("Reply from nymea to Hems.GetPvConfigs exceeds the limit of {} bytes", detail::kMaxReplyBytes));
    // The refused frame also ends the connection.
    EXPECT_FALSE(client.connected());
  }
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
