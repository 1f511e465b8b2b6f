// The optimizer client's requests: the table of remembered answers and the optimization
// call, on a recording fake of the HTTPS seam.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "optimizer_test_support.h"
#include "support/temp_dir.h"
#include "sorvex/bounded_json.h"
#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"
#include "support/ems_fixture.h"
#include "support/fake_https_client.h"
#include "support/hostile_json.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using sorvex::testing::FakeHttpsClient;
using sorvex::testing::LogCapture;
using testing::mode_of;
using testing::read_file;
using sorvex::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test runs one household EMS whose optimizer client sends through a recording fake. Replies
// scripted on the fake are used one per sent request, in the order they were queued. Each sent
// request is appended to fake->requests, and its size is how the tests tell a sent request from
// one answered by the table.
class OptimizerRequests : public sorvex::testing::EmsHousehold {
 protected:
  void SetUp() override {
    EmsHousehold::SetUp();
    // These are set after the base SetUp, so this test's fake and temporary folder replace the
    // seam and folder the household gave the client, and the dumps land only in dir.
    plenar().https_client = fake;
    plenar().files_dir = dir.path();
  }
  Plenar& plenar() { return ems().plenar(); }
  // The second client shares the same fake, so one request count covers both clients.
  std::unique_ptr<Plenar> another_client() {
    return std::make_unique<Plenar>("https://optimizer.test/", "opti-user", "opti-secret", 900, ems(), false,
                                    "test_forecast_file.csv", fake);
  }
  // A refresh's request for a short period: two slots from 2025-01-15 10:00.
  void prepared() {
    testing::start_two_slot_period(ems(), plenar());
    // prepare_confs needs the period just started, since it builds the configurations whose JSON
    // update_optimization sends and dumps.
    plenar().prepare_confs();
  }

  // The client and the test share it: the client sends through it, while the test scripts replies
  // and reads what was sent.
  std::shared_ptr<FakeHttpsClient> fake = std::make_shared<FakeHttpsClient>();
  TempDir dir;
};

TEST_F(OptimizerRequests, ARepeatedRequestIsAnsweredFromTheTable) {
  fake->reply(200, R"({"n": 1})");
  EXPECT_EQ(plenar().POST("api/x", "{\"a\": 1}")->dump(), R"({"n":1})");
  LogCapture logs;
  // Only one reply is scripted, so this second identical call can succeed only from the table. The
  // empty log shows that a remembered answer writes no DEBUG or ERROR lines.
  EXPECT_EQ(plenar().POST("api/x", "{\"a\": 1}")->dump(), R"({"n":1})");
  EXPECT_EQ(fake->requests.size(), 1u);
  EXPECT_THAT(logs.lines(), IsEmpty());

  // Another flag, another body, another endpoint: a new request each.
  plenar().POST("api/x", "{\"a\": 1}", false);
  plenar().POST("api/x", "{\"a\": 2}");
  plenar().POST("api/y", "{\"a\": 1}");
  // The first request plus one each for the changed flag, body and endpoint, so all three take
  // part in finding an entry.
  EXPECT_EQ(fake->requests.size(), 4u);
}

TEST_F(OptimizerRequests, AFailureIsNotRemembered) {
  // The replies are used in queue order: a connection failure, then null, then a real answer.
  // Three sends for three identical calls show that neither the failure nor the null was kept.
  fake->fail("HTTPS POST to https://optimizer.test/api/x failed: Could not connect");
  fake->reply(200, "null");
  fake->reply(200, R"({"n": 2})");
  EXPECT_FALSE(plenar().POST("api/x", "{}").has_value());
  EXPECT_FALSE(plenar().POST("api/x", "{}").has_value());  // null: no answer either
  EXPECT_EQ(plenar().POST("api/x", "{}")->dump(), R"({"n":2})");
  EXPECT_EQ(fake->requests.size(), 3u);
}

TEST_F(OptimizerRequests, AnotherClientFindsNoneOfTheEntries) {
  fake->reply(200, R"({"n": 1})");
  plenar().POST("api/x", "{}");
  auto other = another_client();
  // The two clients' serial numbers differ, and the second client's identical POST is sent rather
  // than found, so one client's entries are not visible to another.
  EXPECT_NE(other->serial_number, plenar().serial_number);
  other->POST("api/x", "{}");
  EXPECT_EQ(fake->requests.size(), 2u);
  // A client built later at the same address is a new client too.
  const std::uint64_t serial = other->serial_number;
  other.reset();
  other = another_client();
  // Even built after the first was destroyed, the new client gets a larger serial, and it finds
  // nothing the destroyed client left.
  EXPECT_GT(other->serial_number, serial);
  other->POST("api/x", "{}");
  EXPECT_EQ(fake->requests.size(), 3u);
}

TEST_F(OptimizerRequests, TheTableDropsTheLeastRecentlyUsedOf32) {
  // Each i gives a distinct body and so a distinct entry.
  const auto post = [&](int i) { return plenar().POST("api/x", "{\"i\": " + std::to_string(i) + "}"); };
  post(0);
  for (int i = 1; i <= 32; ++i) post(i);  // 33 different requests: 0 is dropped
  ASSERT_EQ(fake->requests.size(), 33u);
  post(0);
  EXPECT_EQ(fake->requests.size(), 34u);  // sent again; that dropped 1

  // Used in between, an entry stays: 2 is used, so 3 is the one dropped next.
  post(2);
  EXPECT_EQ(fake->requests.size(), 34u);
  // After 0 was added again, the table holds 2 to 32 and 0. Touching 2 leaves 3 as the oldest, so
  // the new entry 100 (35 sent) drops 3. Then 2 still answers from the table, and 3 has to go out
  // again (36).
  post(100);
  post(2);
  EXPECT_EQ(fake->requests.size(), 35u);
  post(3);
  EXPECT_EQ(fake->requests.size(), 36u);
}

TEST_F(OptimizerRequests, CredentialsOnlyWhenBothAreSet) {
  plenar().POST("api/x", "{\"c\": 1}");
  // With both user and password set on the client, the fake records them as the request's
  // credentials.
  ASSERT_TRUE(fake->requests.back().credentials.has_value());
  EXPECT_EQ(fake->requests.back().credentials->user, "opti-user");
  EXPECT_EQ(fake->requests.back().credentials->password, "opti-secret");
  plenar().password.reset();
  // A new body, so the table cannot answer, and the fake shows whether credentials were attached
  // after the password was cleared.
  plenar().POST("api/x", "{\"c\": 2}");
  EXPECT_FALSE(fake->requests.back().credentials.has_value());
}

TEST_F(OptimizerRequests, TheCallDumpsTheBodiesSendsAndKeepsTheAnswer) {
  prepared();
  // An empty chargepoint plan; it is only checked as the kept answer.
  fake->reply(200, R"({"chargepoint": {"timestamps": [], "schedule": []}})");
  LogCapture logs;
  plenar().update_optimization();

  ASSERT_EQ(fake->requests.size(), 1u);
  const auto& sent = fake->requests[0];
  EXPECT_EQ(sent.method, HttpMethod::POST);
  EXPECT_EQ(sent.url, "https://optimizer.test/api/hems-pv/v1/sg-pv-optimized/");
  // The body is the Python-style JSON text of opti_conf, so it can be compared with what the
  // client produces from the same configuration.
  EXPECT_EQ(sent.body, py_json_dumps(plenar().opti_conf->get_json()));
  // The PV dump holds exactly the bytes that were sent, while the heat demand and electric demand
  // dumps hold their own configurations' JSON.
  EXPECT_EQ(read_file(dir.path() / "last_sorvex_opti_pv_data.json"), sent.body);
  EXPECT_EQ(read_file(dir.path() / "last_sorvex_opti_heatdemand_data.json"),
            R"({"house_type": "Since1984", "area": 1, "temperature_past": {}, "temperature_forecast": {}})");
  EXPECT_EQ(read_file(dir.path() / "last_sorvex_opti_edemand_data.json"),
            R"({"uuid": ")" + plenar().e_demand_conf.uuid +
                R"(", "priority": 1, "annual_demand": 5000, "timestamps": ["2025-01-15T10:00:00+00:00", )"
                R"("2025-01-15T10:15:00+00:00"], "forecast": []})");
  for (const char* name : {"last_sorvex_opti_pv_data.json", "last_sorvex_opti_heatdemand_data.json",
                           "last_sorvex_opti_edemand_data.json"}) {
    // Each dump can be read and written only by its owner.
    EXPECT_EQ(mode_of(dir.path() / name), 0600u) << name;
  }
  // A successful answer is kept in opti_out, re-dumped here in compact form.
  ASSERT_TRUE(plenar().opti_out.has_value());
  EXPECT_EQ(plenar().opti_out->answer.dump(), R"({"chargepoint":{"timestamps":[],"schedule":[]}})");
  EXPECT_EQ(logs.lines().back(), "sorvex.optimizer DEBUG - Updated optimization");

  // The next refresh builds a new request, so it is sent; the service is gone now.
  plenar().prepare_confs();
  // prepare_confs above built a new body, so the table cannot answer and the scripted failure
  // reaches update_optimization.
  fake->fail("HTTPS POST to https://optimizer.test/api/hems-pv/v1/sg-pv-optimized/ failed: Could not connect");
  logs.clear();
  plenar().update_optimization();
  EXPECT_EQ(fake->requests.size(), 2u);
  // The failure clears the earlier answer rather than keeping it. Yet the PV dump is still
  // rewritten with the new body, and the same DEBUG line ends the step.
  EXPECT_FALSE(plenar().opti_out.has_value());
  EXPECT_EQ(read_file(dir.path() / "last_sorvex_opti_pv_data.json"), fake->requests[1].body);
  EXPECT_EQ(logs.lines().back(), "sorvex.optimizer DEBUG - Updated optimization");
}

TEST_F(OptimizerRequests, LegacyPathAndNoDumps) {
  prepared();
  // legacy_endpoint only changes the path to pv-optimized; the body stays the same.
  plenar().legacy_endpoint = true;
  plenar().dump_opti_data = false;
  plenar().update_optimization();
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->requests[0].url, "https://optimizer.test/api/hems-pv/v1/pv-optimized/");
  EXPECT_EQ(fake->requests[0].body, py_json_dumps(plenar().opti_conf->get_json()));
  // With dump_opti_data off, no file is written at all.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(OptimizerRequests, ADumpThatCannotBeWrittenOnlyWarns) {
  prepared();
  // A directory at the heat demand dump's name makes only that one write fail.
  std::filesystem::create_directory(dir.path() / "last_sorvex_opti_heatdemand_data.json");
  LogCapture logs;
  plenar().update_optimization();
  EXPECT_EQ(fake->requests.size(), 1u);
  // The failed dump costs a warning with the system's reason. The request is still sent, the other
  // two dumps are written and the answer is kept.
  EXPECT_TRUE(logs.contains("sorvex.optimizer WARNING WSORVEX0036 Could not write " +
                            (dir.path() / "last_sorvex_opti_heatdemand_data.json").string() + ": Is a directory"));
  EXPECT_EQ(read_file(dir.path() / "last_sorvex_opti_pv_data.json"), fake->requests[0].body);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "last_sorvex_opti_edemand_data.json"));
  EXPECT_TRUE(plenar().opti_out.has_value());
}

TEST_F(OptimizerRequests, FailuresAreLoggedWithTheBodyAndGiveNoAnswer) {
  const std::string url = "https://optimizer.test/api/x";
  // A failing POST logs these two DEBUG lines and the body when debug is on. Then come an ERROR
  // line ending in ": POST request failed.", a line with the exception's kind and text, and a
  // DEBUG line with the body. A reply that is not JSON adds its own text, and null logs only the
  // leading DEBUG lines.
  const std::string start[] = {"sorvex.optimizer DEBUG - HTTP POST URL:  " + url, "sorvex.optimizer DEBUG - data:"};
  struct Case {
    const char* name;
    std::function<void()> script;
    bool debug;
    std::vector<std::string> after_body;  // the lines after the body's line
  };
  const Case cases[] = {
      {"status 500", [&] { fake->reply(500, "<html>oops</html>", "Internal Server Error"); }, true,
       {"sorvex.optimizer ERROR - 500 Server Error: Internal Server Error for url: " + url + ": POST request failed.",
        "HttpStatusError: 500 Server Error: Internal Server Error for url: " + url,
        "sorvex.optimizer DEBUG - Data {\"k\": 1}"}},
      {"status 401 without debug lines", [&] { fake->reply(401, "", "Unauthorized"); }, false,
       {"sorvex.optimizer ERROR - 401 Client Error: Unauthorized for url: " + url + ": POST request failed.",
        "HttpStatusError: 401 Client Error: Unauthorized for url: " + url,
        "sorvex.optimizer DEBUG - Data {\"k\": 1}"}},
      {"no connection", [&] { fake->fail("HTTPS POST to " + url + " failed: Could not connect"); }, true,
       {"sorvex.optimizer ERROR - HTTPS POST to " + url + " failed: Could not connect: POST request failed.",
        "HttpsError: HTTPS POST to " + url + " failed: Could not connect",
        "sorvex.optimizer DEBUG - Data {\"k\": 1}"}},
      {"deadline passed",
       [&] {
         // fail_with runs the given callable in place of the send, so a case can raise a chosen
         // type such as HttpsTimeout, whose name then shows in the log.
         fake->fail_with([&] {
           throw HttpsTimeout("HTTPS POST to " + url + " failed: Operation timed out after 40000 milliseconds");
         });
       },
       true,
       {"sorvex.optimizer ERROR - HTTPS POST to " + url +
            " failed: Operation timed out after 40000 milliseconds: POST request failed.",
        "HttpsTimeout: HTTPS POST to " + url + " failed: Operation timed out after 40000 milliseconds",
        "sorvex.optimizer DEBUG - Data {\"k\": 1}"}},
      {"not JSON: the body follows", [&] { fake->reply(200, "<html>busy</html>"); }, true,
       {"sorvex.optimizer ERROR - The answer of " + url +
            " cannot be used: not valid JSON (error at byte 1): POST request failed.",
        "ValueError: The answer of " + url + " cannot be used: not valid JSON (error at byte 1)",
        "sorvex.optimizer DEBUG - Data {\"k\": 1}", "sorvex.optimizer DEBUG - <html>busy</html>"}},
      {"null: no answer, no error", [&] { fake->reply(200, "null"); }, true, {}},
  };
  // The same body is posted in every case. Since failures are not remembered, each call is sent
  // and takes the next scripted reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    LogCapture logs;
    EXPECT_FALSE(plenar().POST("api/x", "{\"k\": 1}", c.debug).has_value());
    std::vector<std::string> expected;
    // The debug flag adds only the URL, "data:" and body lines; the 401 case shows that the ERROR
    // line and the Data line are written without it.
    if (c.debug) expected = {start[0], start[1], "{\"k\": 1}"};
    expected.insert(expected.end(), c.after_body.begin(), c.after_body.end());
    EXPECT_EQ(logs.lines(), expected);
  }
}

// Answers beyond what a service's answer may hold are failures of the request like any
// other: no answer, the failure's kind and reason kept for the step that needs it, nothing
// remembered, and the body's DEBUG line cut to its first 4096 bytes with its length named.
TEST_F(OptimizerRequests, HostileAnswersAreFailuresOfTheRequest) {
  const std::string url = "https://optimizer.test/api/x";
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"100000 nested arrays", sorvex::testing::nested(100'000), "nested deeper than 64 levels"},
      {"200000 empty arrays", sorvex::testing::array_of(200'000), "more than 100000 values"},
      {"an object of 20000 keys", sorvex::testing::object_with_keys(20'000), "an object with more than 10000 keys"},
      {"a text of 2 MiB", sorvex::testing::long_text(2 << 20), "more than 1048576 bytes of strings, keys, numbers and whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->reply(200, c.body);
    // Two replies per case, because the same POST is made twice: once to see the refusal and once
    // to see that it was not remembered.
    fake->reply(200, c.body);
    LogCapture logs;
    EXPECT_FALSE(plenar().POST("api/x", "{\"k\": 1}").has_value());
    const std::string failure = "ValueError: The answer of " + url + " cannot be used: " + c.reason;
    // last_request_failure keeps the kind and reason for a later step's error, e.g. "ValueError:
    // The answer of <url> cannot be used: nested deeper than 64 levels".
    EXPECT_THAT(plenar().last_request_failure.value_or(""), ::testing::StartsWith(failure));
    EXPECT_TRUE(logs.contains("ERROR - The answer of " + url + " cannot be used: " + c.reason));
    // For the text of 2 << 20 = 2097152 bytes, which is over the 1048576-byte limit, only the
    // first 4096 bytes are logged, followed by "... (" and the body's full size.
    const std::string shown = "sorvex.optimizer DEBUG - " + c.body.substr(0, 4096) + "... (" +
                              std::to_string(c.body.size()) + " bytes in all)";
    EXPECT_EQ(logs.lines().back(), shown);
    const std::size_t sent = fake->requests.size();
    EXPECT_FALSE(plenar().POST("api/x", "{\"k\": 1}").has_value());
    EXPECT_EQ(fake->requests.size(), sent + 1) << "a refused answer is not remembered";
  }
}

// The remembered answers hold at most 8 MiB together: large answers push the older ones
// out before 32 are kept.
TEST_F(OptimizerRequests, TheTableHoldsAtMost8MiB) {
  const std::string answer = sorvex::testing::array_of(20'000);
  const std::size_t cost = json_footprint(parse_bounded(answer, kServiceAnswerLimits));
  // fitting is how many such answers fit in 8 MiB; if one answer cost 1 MiB, fitting would be 8.
  const int fitting = static_cast<int>((8u << 20) / cost);
  // Below 31, the byte budget rather than the count of 32 is what pushes entries out here.
  ASSERT_LT(fitting, 31);
  // otherwise answers every request that has no scripted reply queued.
  fake->otherwise = HttpsResponse{200, "OK", answer, {}};
  const auto post = [&](int i) { return plenar().POST("api/x", "{\"i\": " + std::to_string(i) + "}"); };
  // fitting + 1 distinct answers overflow the budget, so the oldest one, 0, has to be dropped.
  for (int i = 0; i <= fitting; ++i) ASSERT_TRUE(post(i).has_value());
  const std::size_t sent = fake->requests.size();
  post(fitting);  // the latest is remembered
  EXPECT_EQ(fake->requests.size(), sent);
  post(0);  // the oldest made room
  EXPECT_EQ(fake->requests.size(), sent + 1);
}

// A step that cannot go on without the optimizer's answer says which request got none and
// why, so that the rescheduling's error line is never empty.
TEST_F(OptimizerRequests, AStepWithoutAnAnswerNamesTheFailure) {
  const std::string url = "https://optimizer.test/api/forecast/v1/electric/standard-load-profile";
  testing::start_two_slot_period(ems(), plenar());
  // With test_forecast off, the electric demand step asks the service, so its request goes through
  // the fake.
  plenar().test_forecast = false;
  fake->fail_with([&] { throw HttpsTimeout("HTTPS POST to " + url + " failed: Operation timed out"); });
  try {
    plenar().update_electric_demand();
    // Reaching this line means the step returned without throwing.
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_EQ(std::string(e.what()), "No answer from the optimizer to the electric demand request (HttpsTimeout: "
                                     "HTTPS POST to " + url + " failed: Operation timed out)");
  }
  // The failure stays recorded after the step has thrown.
  EXPECT_EQ(plenar().last_request_failure, "HttpsTimeout: HTTPS POST to " + url + " failed: Operation timed out");

  // An answer clears it; `null` is no failure of the request.
  fake->reply(200, R"({"a": 1})");
  // A real answer resets last_request_failure to nullopt.
  plenar().update_electric_demand();
  EXPECT_EQ(plenar().last_request_failure, std::nullopt);
  fake->reply(200, "null");
  plenar().e_demand_conf.set_annual_demand(Number(4000));  // another body, not answered from the table
  try {
    plenar().update_electric_demand();
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    // With null there is no recorded failure, so the message says that none was received instead
    // of naming a kind.
    EXPECT_EQ(std::string(e.what()), "No answer from the optimizer to the electric demand request (none was received)");
  }
}

// Unlike POST, GET lets a connection failure escape as HttpsError without logging it. A status
// error is logged and yields no value, and a good reply is parsed.
TEST_F(OptimizerRequests, GetRaisesWhenNothingAnswersAndLogsOnlyABadAnswer) {
  fake->fail("HTTPS GET to https://optimizer.test/api/g failed: Could not connect");
  fake->reply(503, "", "Service Unavailable");
  fake->reply(200, R"({"g": 1})");
  LogCapture logs;
  EXPECT_THROW(plenar().GET("api/g"), HttpsError);
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_FALSE(plenar().GET("api/g").has_value());
  EXPECT_THAT(logs.lines(), ElementsAre("sorvex.optimizer ERROR - 503 Server Error: Service Unavailable for url: "
                                        "https://optimizer.test/api/g: GET request failed."));
  EXPECT_EQ(plenar().GET("api/g")->dump(), R"({"g":1})");
  EXPECT_EQ(fake->requests.back().method, HttpMethod::GET);
}

TEST_F(OptimizerRequests, TheEmsHandsItsClientTheSeamOfItsEnvironment) {
  // randint always returns its lower bound, so every random choice in this EMS is fixed.
  EmsEnvironment environment{.clock = clock,
                             .sleeper = sleeper,
                             .randint = [](int lo, int) { return lo; },
                             .opti_base_url = "https://optimizer.test/",
                             .opti_https_client = fake};
  EMS other("127.0.0.1", running_standin().port(), std::nullopt, std::nullopt, "opti-user", "opti-secret", false,
            "test_forecast_file.csv", false, std::move(environment));
  // The client gets the environment's opti_https_client itself, and its POST lands in the same
  // fake.
  EXPECT_EQ(other.plenar().https_client, fake);
  other.plenar().POST("api/e", "{}");
  EXPECT_EQ(fake->requests.size(), 1u);
}

TEST_F(OptimizerRequests, AnInterruptPassesThrough) {
  // Timeouts and connection errors end as a missing answer, but Interrupted leaves POST unchanged.
  fake->fail_with([] { throw Interrupted{}; });
  bool interrupted = false;
  try {
    plenar().POST("api/x", "{}");
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace sorvex::optimizer
