// The optimizer stand-in and its test CA: the answers it computes from a request, the
// replies a test can choose per path, and what the CA writes to disk.

#include "optimizer_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorvex/optimizer/https_client.h"
#include "sorvex/optimizer/request_model.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::optimizer_standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using optimizer::Json;

class OptimizerStandinTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so `ca` exists before `standin` takes it. The
  // standin serves under the "/base/" prefix, which the recorded request path in
  // RepliesChosenPerPath shows. The client trusts only the CA certificate written to the temp dir,
  // so HTTPS to the standin verifies against this test's own CA.
  OptimizerStandinTest() : standin(ca, {"/base/", std::nullopt}) {
    ca.write_ca_certificate(dir.file("ca.pem"));
    optimizer::HttpsSettings settings;
    settings.ca_file = dir.file("ca.pem");
    client = std::make_unique<optimizer::CurlHttpsClient>(settings);
  }
  // Appends a request path constant to the standin's base URL, so each test names only the
  // endpoint.
  optimizer::HttpsResponse post(std::string_view path, const std::string& body) {
    return client->post(standin.base_url() + std::string(path), body);
  }

  // Declaration order matters here: `standin` is initialised from `ca` in the constructor's
  // initialiser list, so `ca` must stay above it.
  testing::TempDir dir;
  test_ca::TestCa ca;
  OptimizerStandin standin;
  std::unique_ptr<optimizer::CurlHttpsClient> client;
};

// Builds quarter-hour ISO timestamps from 12:00 on 2024-05-01, four per hour: i = 5 gives hour 12
// + 5/4 = 13 and minute 15 * (5 % 4) = 15, so "2024-05-01T13:15:00+00:00". The 40-byte buffer
// holds the 25-character text.
std::vector<std::string> slots(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:00+00:00", 12 + i / 4, 15 * (i % 4));
    out.push_back(text);
  }
  return out;
}

TEST_F(OptimizerStandinTest, OptimizationAnswerFollowsTheRequest) {
  optimizer::NtpConf ntp;
  optimizer::PVConf pv;
  optimizer::ElectricDemandConf e_demand;
  optimizer::HeatpumpConf hp;
  optimizer::CpConf cp;
  // Both devices share the same four slots, and the answer is expected to echo them back in order.
  cp.timestamps = hp.timestamps = slots(4);
  cp.electric_power_max = 11;
  cp.energy_needed = 4.0;
  pv.forecast = {0.0, 1.5, 2.0};
  const std::string body = optimizer::PVOptConf(ntp, pv, e_demand, hp, cp).get_json().dump();

  const auto response = post(kSgPvOptimized, body);
  ASSERT_EQ(response.status, 200);
  const Json answer = Json::parse(response.body);
  EXPECT_EQ(answer["chargepoint"]["uuid"], cp.uuid);
  EXPECT_EQ(answer["chargepoint"]["timestamps"], Json(slots(4)));
  // At 11 kW the first quarter hour delivers 2.75 kWh, so the remaining 1.25 kWh needs 5 kW in the
  // second slot and nothing after.
  EXPECT_EQ(answer["chargepoint"]["schedule"].dump(), "[11.0,5.0,0.0,0.0]") << "4 kWh at 11 kW from the first slot";
  EXPECT_EQ(answer["heatpump"]["schedule"].dump(), "[0,3,3,0]") << "boosted while the sun shines";

  // The same request body goes to the legacy path, whose heat pump schedule uses only the full
  // level instead of the boosted one.
  const Json legacy = Json::parse(post(kLegacyPvOptimized, body).body);
  EXPECT_EQ(legacy["heatpump"]["schedule"].dump(), "[0,5,5,0]") << "full power or nothing";
}

TEST_F(OptimizerStandinTest, ForecastAnswersFollowTheRequest) {
  optimizer::PVForecastConf peak;
  peak.start = "2024-05-01T22:00:00+00:00";
  peak.end = "2024-05-02T22:00:00+00:00";
  // A 24-hour span cut into quarter hours gives 96 keys, starting at the requested start.
  const Json peak_answer = Json::parse(post(kExpectedPvPeak, peak.field_map().dump()).body);
  ASSERT_EQ(peak_answer.size(), 96u);
  EXPECT_EQ(peak_answer.begin().key(), "2024-05-01T22:00:00+00:00");
  EXPECT_EQ(peak_answer["2024-05-02T12:00:00+00:00"], 0.8);

  optimizer::ElectricDemandConf demand(8760);
  // Eight slots give eight load entries keyed by the slot timestamps.
  demand.set_slots(slots(8));
  const Json load = Json::parse(post(kStandardElectricLoadProfile, demand.to_dict().dump()).body);
  ASSERT_EQ(load.size(), 8u);
  EXPECT_EQ(load.begin().key(), "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(load.begin().value(), 1.0) << "1 kW on average by day";

  optimizer::FloorHeatingConf floor{optimizer::HouseConf()};
  floor.set_temperature_forecast({{"t0", 10}, {"t1", 25.5}});
  // The colder forecast entry gets a positive value and the 25.5 °C entry gets 0.0, keyed by the
  // same names as the request.
  EXPECT_EQ(post(kFloorHeating, floor.to_dict().dump()).body, R"({"t0":5.0,"t1":0.0})");
}

TEST_F(OptimizerStandinTest, UnreadableRequestsAndUnknownPaths) {
  struct Case {
    std::string_view path;
    std::string body;
    int status;
    const char* detail;
  };
  // A bad body on a known path gets 422 with a reason, while an unknown path gets 404. Each case's
  // detail only needs to appear somewhere in the reply body.
  for (const auto& c : std::vector<Case>{{kSgPvOptimized, "not json", 422, "unreadable body"},
                                         {kSgPvOptimized, "{}", 422, "missing field: chargepoint"},
                                         {kExpectedPvPeak, R"({"start": "x", "end": "y", "freq": "0"})", 422,
                                          "not a time: x"},
                                         {"api/other", "{}", 404, "Not Found"}}) {
    SCOPED_TRACE(c.body);
    const auto response = client->post(standin.base_url() + std::string(c.path), c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(response.body, HasSubstr(c.detail));
  }
}

TEST_F(OptimizerStandinTest, RepliesChosenPerPath) {
  standin.set_reply(kSgPvOptimized, Reply::with_status(500));
  standin.set_reply(kExpectedPvPeak, Reply::non_json());
  standin.set_reply(kStandardElectricLoadProfile, Reply::null());
  standin.set_reply(kFloorHeating, Reply::canned(R"({"a": 1})"));

  EXPECT_EQ(post(kSgPvOptimized, "{}").status, 500);
  EXPECT_FALSE(Json::accept(post(kExpectedPvPeak, "{}").body));
  EXPECT_EQ(post(kStandardElectricLoadProfile, "{}").body, "null");
  EXPECT_EQ(post(kFloorHeating, "{}").body, R"({"a": 1})");
  // Only the four paths given replies change: the legacy path still parses "{}" and fails on the
  // missing field.
  EXPECT_EQ(post(kLegacyPvOptimized, "{}").status, 422) << "other paths keep answering from the request";
  // An unknown path is refused when the reply is set, not when a request arrives.
  EXPECT_THROW(standin.set_reply("api/unknown", Reply::null()), std::invalid_argument);

  // from_request() goes back to computing the answer, so "{}" again yields 422.
  standin.set_reply(kSgPvOptimized, Reply::from_request());
  EXPECT_EQ(post(kSgPvOptimized, "{}").status, 422);
  // Six posts were made (five before, one after), and each was recorded, including those answered
  // with a chosen reply. The refused set_reply adds none.
  EXPECT_EQ(standin.requests().size(), 6u);
  // The recorded path keeps the "/base/" prefix from the constructor.
  EXPECT_EQ(standin.requests().back().path, "/base/api/hems-pv/v1/sg-pv-optimized/");
}

TEST_F(OptimizerStandinTest, HeldAnswerGoesOutWhenReleased) {
  standin.set_reply(kFloorHeating, Reply::held());
  optimizer::FloorHeatingConf floor{optimizer::HouseConf()};
  floor.set_temperature_forecast({{"t0", 18}});
  optimizer::HttpsResponse response;
  // The post blocks until the held answer is released, so it runs on its own thread. `response` is
  // read only after join().
  std::thread caller([&] { response = post(kFloorHeating, floor.to_dict().dump()); });

  // Waits until the request has actually arrived and is held, so that release_held() does not run
  // before there is anything to release.
  ASSERT_TRUE(standin.wait_for_held(1, 10000));
  standin.release_held();
  caller.join();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"t0":1.0})");
  EXPECT_EQ(standin.held_count(), 0u);
}

TEST(TestCa, WritesOnlyThePublicCaCertificate) {
  testing::TempDir dir;
  test_ca::TestCa ca;
  ca.write_ca_certificate(dir.file("ca.pem"));
  std::ifstream in(dir.file("ca.pem"));
  std::stringstream text;
  text << in.rdbuf();

  EXPECT_EQ(text.str(), ca.ca_certificate_pem());
  EXPECT_THAT(text.str(), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(text.str(), Not(HasSubstr("PRIVATE KEY")));
  // A second TestCa makes a different certificate, so tests never share a CA by accident.
  EXPECT_NE(test_ca::TestCa().ca_certificate_pem(), text.str()) << "every CA is new";
  // A file in a directory that does not exist makes the write throw TestCaError rather than fail
  // silently.
  EXPECT_THROW(ca.write_ca_certificate(dir.file("missing/ca.pem")), test_ca::TestCaError);
}

// The misbehaving answers still carry JSON of the size asked for, so that a client that
// waits long enough or takes enough gets a readable answer; the command line names them.
TEST_F(OptimizerStandinTest, TrickleAndHugeAnswersAreJsonOfTheirSize) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t size;
  };
  // The body is a JSON object whose "pad" string fills it to the asked size. Eleven bytes is the
  // wrapper with an empty pad, so 64 gives 53 'x's, and a request for 3 still comes out as 11.
  const Case cases[] = {
      {"trickle", Reply::trickle(std::chrono::milliseconds(1), 64), 64},
      {"huge", Reply::huge(300'000), 300'000},
      {"smaller than the padding", Reply::huge(3), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.set_reply(kFloorHeating, c.reply);
    const auto response = post(kFloorHeating, "{}");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), c.size);
    const Json parsed = Json::parse(response.body);
    EXPECT_EQ(parsed.at("pad").get<std::string>(), std::string(c.size - 11, 'x'));
  }
  // The counter sums all bodies streamed for the three cases: 64 + 300000 + 11.
  EXPECT_EQ(standin.streamed_bytes(), 64u + 300'000u + 11u);

  // These names are the ones the command line accepts. Any other name, such as "slow", gives no
  // reply.
  for (const char* name : {"trickle", "silent", "huge"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Reply::named(name).has_value());
  }
  EXPECT_EQ(Reply::named("trickle")->kind, Reply::Kind::Trickle);
  EXPECT_EQ(Reply::named("silent")->kind, Reply::Kind::Silent);
  EXPECT_EQ(Reply::named("huge")->kind, Reply::Kind::Huge);
  // "huge" by name defaults to 50,000,000 bytes.
  EXPECT_EQ(Reply::named("huge")->size, 50'000'000u);
  EXPECT_FALSE(Reply::named("slow").has_value());
}

}  // namespace
}  // namespace sorvex::optimizer_standin
