// The optimizer client against the optimizer stand-in over real HTTPS on loopback, with a
// CA made for the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "optimizer_standin.h"
#include "optimizer_test_support.h"
#include "support/temp_dir.h"
#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"
#include "test_ca.h"

namespace sorvex::optimizer {
namespace {

using optimizer_standin::OptimizerStandin;
using optimizer_standin::Reply;
using sorvex::testing::LogCapture;
using testing::read_file;
using sorvex::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

constexpr const char* kUser = "sorvex-home";
constexpr const char* kPassword = "pa:ss wörd";
// base64("sorvex-home:pa:ss wörd")
constexpr const char* kAuthorization = "Basic c29ydmV4LWhvbWU6cGE6c3Mgd8O2cmQ=";
constexpr const char* kBase64 = "c29ydmV4LWhvbWU6cGE6c3Mgd8O2cmQ";

class OptimizerOverHttps : public sorvex::testing::EmsHousehold {
 protected:
  OptimizerOverHttps() : standin(ca, {"/opti/", std::make_pair(kUser, kPassword)}) {
    ca.write_ca_certificate(ca_file());
  }
  void SetUp() override {
    EmsHousehold::SetUp();
    plenar().user = kUser;
    plenar().password = kPassword;
    plenar().base_url = standin.base_url();
    plenar().https_client = client_trusting(ca_file());
    plenar().files_dir = dir.path();
  }
  Plenar& plenar() { return ems().plenar(); }
  std::string ca_file() const { return (dir.path() / "ca.pem").string(); }
  static std::shared_ptr<HttpsClient> client_trusting(const std::string& ca_file) {
    HttpsSettings settings;
    settings.ca_file = ca_file;
    settings.connect_timeout = std::chrono::seconds(2);
    settings.low_speed_time = std::chrono::seconds(1);
    return std::make_shared<CurlHttpsClient>(settings);
  }
  // A refresh's request for two slots from 2025-01-15 10:00, with fixed identities.
  void prepared() {
    testing::start_two_slot_period(ems(), plenar());
    plenar().ntp_conf.uuid = "ntp-uuid";
    plenar().pv_conf.uuid = "pv-uuid";
    plenar().e_demand_conf.uuid = "ed-uuid";
    plenar().hp_conf.uuid = "hp-uuid";
    plenar().cp_conf.uuid = "cp-uuid";
    plenar().prepare_confs();
    plenar().opti_conf->uuid = "request-uuid";
  }

  TempDir dir;
  test_ca::TestCa ca;
  OptimizerStandin standin;
};

TEST_F(OptimizerOverHttps, TheOptimizationRequestOnTheWire) {
  prepared();
  plenar().update_optimization();

  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/opti/api/hems-pv/v1/sg-pv-optimized/");
  EXPECT_EQ(sent.header("Authorization"), kAuthorization);
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent.body, read_file(dir.path() / "last_sorvex_opti_pv_data.json"));
  // Python's json.dumps form, keys in the records' order, integers and floats apart.
  EXPECT_EQ(sent.body,
            R"({"uuid": "request-uuid", )"
            R"("ntp": {"uuid": "ntp-uuid", "priority": 1, )"
            R"("timestamps": ["2025-01-15T10:00:00+00:00", "2025-01-15T10:15:00+00:00"], )"
            R"("electric_power_in": [40, 40], "electric_power_out": [40, 40], "price": [20, 20]}, )"
            R"("photovoltaic": {"uuid": "pv-uuid", "priority": 1, "p_max": 0.1, )"
            R"("timestamps": ["2025-01-15T10:00:00+00:00", "2025-01-15T10:15:00+00:00"], "forecast": []}, )"
            R"("electric_demand": {"uuid": "ed-uuid", "priority": 1, "annual_demand": 5000, )"
            R"("timestamps": ["2025-01-15T10:00:00+00:00", "2025-01-15T10:15:00+00:00"], "start": null, )"
            R"("forecast": []}, )"
            R"("heatpump": {"uuid": "hp-uuid", "priority": 1, )"
            R"("timestamps": ["2025-01-15T10:00:00+00:00", "2025-01-15T10:15:00+00:00"], "is_on": false, )"
            R"("electric_power_max": 5, "soc": 0.5, "thermal_energy_max": 20, "thermal_demand_forecast": [], )"
            R"("cop_forecast": [3, 3]}, )"
            R"("chargepoint": {"uuid": "cp-uuid", "priority": 1, )"
            R"("timestamps": ["2025-01-15T10:00:00+00:00", "2025-01-15T10:15:00+00:00"], )"
            R"("electric_power_max": 0, "electric_power_min": 0, "energy_needed": 0, )"
            R"("finished_until": "2100-01-01T00:00:00+00:00"}})");
  ASSERT_TRUE(plenar().opti_out.has_value());
  EXPECT_NO_THROW(plenar().opti_out->chargepoint());
}

TEST_F(OptimizerOverHttps, FailuresOfEveryKindGiveNoAnswerAndNeverShowThePassword) {
  test_ca::TestCa other_ca;
  const std::string other_ca_file = (dir.path() / "other.pem").string();
  other_ca.write_ca_certificate(other_ca_file);
  test_ca::TestCa wrong_name_ca({"optimizer.example"}, {});
  OptimizerStandin wrong_name(wrong_name_ca, {"/opti/", std::make_pair(kUser, kPassword)});
  const std::string wrong_name_ca_file = (dir.path() / "wrong-name.pem").string();
  wrong_name_ca.write_ca_certificate(wrong_name_ca_file);
  int closed_port = 0;
  {
    OptimizerStandin gone(ca);
    closed_port = gone.port();
  }
  const std::string path(value(PlenarUrls::SG_PV_OPTIMIZED));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool answered;
    const char* error;       // part of the error line; none for no error line
    const char* reply_text;  // the reply's body logged after a failed decoding
    const char* kind = "HttpsError";  // the error's kind, named on the line after it
  };
  const std::vector<Case> cases = {
      {"ok", [] {}, true, nullptr, nullptr},
      {"wrong password", [&] { plenar().password = "wrong"; }, false, "401 Client Error: Unauthorized for url: ",
       nullptr, "HttpStatusError"},
      {"status 500", [&] { standin.set_reply(path, Reply::with_status(500)); }, false,
       "500 Server Error: Internal Server Error for url: ", nullptr, "HttpStatusError"},
      {"not JSON", [&] { standin.set_reply(path, Reply::non_json()); }, false, "cannot be used: not valid JSON",
       "<html>Service temporarily unavailable</html>", "ValueError"},
      {"null", [&] { standin.set_reply(path, Reply::null()); }, false, nullptr, nullptr},
      {"held past the time-out", [&] { standin.set_reply(path, Reply::held()); }, false, "failed: nothing arrived for 1000 ms",
       nullptr, "HttpsTimeout"},
      {"redirected", [&] { standin.set_reply(path, Reply::redirect("https://elsewhere.example/opti/")); }, false,
       "the server redirects (302 Found) to https://elsewhere.example/opti/; redirects are not followed", nullptr,
       "RedirectNotFollowed"},
      {"refused port", [&] { plenar().base_url = "https://localhost:" + std::to_string(closed_port) + "/opti/"; },
       false, "failed: ", nullptr},
      {"another CA", [&] { plenar().https_client = client_trusting(other_ca_file); }, false,
       "SSL certificate problem", nullptr},
      {"another host name",
       [&] {
         plenar().base_url = wrong_name.base_url();
         plenar().https_client = client_trusting(wrong_name_ca_file);
       },
       false, "host name", nullptr},
      {"plain http", [&] { plenar().base_url = "http://localhost:" + std::to_string(standin.port()) + "/opti/"; },
       false, "only https:// URLs are allowed", nullptr},
  };
  prepared();
  const std::string base_url = plenar().base_url;
  const auto client = plenar().https_client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plenar().base_url = base_url;
    plenar().https_client = client;
    plenar().password = kPassword;
    standin.set_reply(path, Reply::from_request());
    c.arrange();
    // The answer of a success is remembered; each case sends a body of its own.
    plenar().opti_conf->uuid = c.name;
    const std::string case_body = py_json_dumps(plenar().opti_conf->get_json());

    LogCapture logs;
    const auto answer = plenar().POST(path, case_body);
    standin.release_held();
    EXPECT_EQ(answer.has_value(), c.answered);
    const auto lines = logs.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sorvex.optimizer DEBUG - HTTP POST URL:  " + plenar().base_url + path);
    EXPECT_EQ(lines[1], "sorvex.optimizer DEBUG - data:");
    EXPECT_EQ(lines[2], case_body);
    std::vector<std::string> rest(lines.begin() + 3, lines.end());
    if (c.error == nullptr) {
      EXPECT_THAT(rest, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(rest.size(), c.reply_text ? 4u : 3u);
      EXPECT_THAT(rest[0], HasSubstr("sorvex.optimizer ERROR - "));
      EXPECT_THAT(rest[0], HasSubstr(c.error));
      EXPECT_THAT(rest[0], EndsWith(": POST request failed."));
      EXPECT_THAT(rest[1], StartsWith(std::string(c.kind) + ": "));
      EXPECT_THAT(rest[1], HasSubstr(c.error));
      EXPECT_EQ(rest[2], "sorvex.optimizer DEBUG - Data " + case_body);
      if (c.reply_text) {
        EXPECT_EQ(rest[3], std::string("sorvex.optimizer DEBUG - ") + c.reply_text);
      }
    }
    for (const auto& line : lines) {
      EXPECT_THAT(line, Not(HasSubstr(kPassword)));
      EXPECT_THAT(line, Not(HasSubstr(kBase64)));
    }
  }
}

}  // namespace
}  // namespace sorvex::optimizer
