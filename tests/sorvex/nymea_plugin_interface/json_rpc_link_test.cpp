// The nymea link against replies a hostile or broken nymea could send, and across
// connections that nymea closes: bounded parsing, the size limit, reconnecting and the
// link-failure kind.

#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface.h"
#include "support/crafted_server.h"
#include "support/error_text.h"
#include "support/standin_fixture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using detail::parse_message;
using sorvex::testing::CraftedServer;
using sorvex::testing::error_text;

std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// {"k0": 0, "k1": 1, ...}
std::string object_with_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

// ---- parsing ----

TEST(ParseMessage, RefusesWhatExceedsItsLimitsWithoutQuotingTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"number beyond a double", R"({"pw": "s3cret", "power": 1e400})", "a number beyond the range of a double (at byte 31)"},
      {"nested 65 levels", nested(65), "nested deeper than 64 levels"},
      {"nested 20000 levels", nested(20000), "nested deeper than 64 levels"},
      {"object with 10001 keys", object_with_keys(10001), "an object with more than 10000 keys"},
      {"not JSON", R"({"pw": "s3cret", oops})", "not valid JSON (error at byte 18)"},
      {"invalid UTF-8", "{\"pw\": \"s3cret\xff\"}", "not valid JSON (error at byte 15)"},
      {"text after the value", R"({"pw": "s3cret"} x)", "not valid JSON (error at byte 18)"},
      {"empty", "", "not valid JSON (error at byte 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = error_text([&] { parse_message(c.text); });
    EXPECT_EQ(text, c.reason);
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THROW(parse_message(c.text), ValueError);
  }
}

TEST(ParseMessage, TakesWhatIsWithinItsLimits) {
  EXPECT_EQ(parse_message(nested(64)).dump().size(), 129u);
  EXPECT_EQ(parse_message(object_with_keys(10000)).size(), 10000u);
  EXPECT_EQ(parse_message(R"({"a": 1.5, "b": [true, null, "x"], "c": {"d": -2, "e": 18446744073709551615}})"),
            Json::parse(R"({"a": 1.5, "b": [true, null, "x"], "c": {"d": -2, "e": 18446744073709551615}})"));
}

TEST(ParseMessage, ARepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  // As nlohmann's own parser does, for small objects and for objects past the index.
  for (std::size_t size : {3u, 40u}) {
    SCOPED_TRACE(size);
    std::string text = object_with_keys(size);
    text.back() = ',';
    text += "\"k1\": \"again\"}";
    EXPECT_EQ(parse_message(text), Json::parse(text));
    EXPECT_EQ(parse_message(text).begin().key(), "k0");
  }
}

// ---- the client against crafted replies ----

// A client of `server`, greeted; `timeout` bounds every wait.
std::unique_ptr<NymeaClient> client_of(const CraftedServer& server, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                       std::size_t max_reply_bytes = detail::kMaxReplyBytes) {
  ClientOptions options;
  options.reply_timeout = timeout;
  options.max_reply_bytes = max_reply_bytes;
  auto client = std::make_unique<NymeaClient>("127.0.0.1", server.port(), std::nullopt, std::nullopt, options);
  client->handshake();
  return client;
}

// The reply frame to request `id` with params {"pvConfigurations": <section>}.
std::string pv_reply(std::int64_t id, const std::string& section) {
  return fmt::format(R"({{"id":{},"status":"success","params":{{"pvConfigurations":{}}}}})", id, section);
}

TEST(NymeaClientHostileReplies, AreMalformedRepliesNotCrashes) {
  struct Case {
    const char* name;
    std::function<CraftedServer::Answer(std::int64_t id)> answer;
    std::string message;
  };
  const auto frame = [](std::function<std::string(std::int64_t)> f) {
    return [f](std::int64_t id) { return CraftedServer::send({f(id)}); };
  };
  const std::vector<Case> cases = {
      {"number beyond a double", frame([](auto id) { return pv_reply(id, R"([{"kwPeak": 1e400}])"); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: a number beyond the range of a double"},
      {"reply nested 20000 levels", frame([](auto id) { return pv_reply(id, nested(20000)); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: nested deeper than 64 levels"},
      {"PV entry nested 100000 levels",
       frame([](auto id) { return pv_reply(id, "[{\"pvThingId\": " + nested(100000) + "}]"); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: nested deeper than 64 levels"},
      {"object with 100000 keys", frame([](auto id) { return pv_reply(id, "[" + object_with_keys(100000) + "]"); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: an object with more than 10000 keys"},
      {"params not an object", frame([](auto id) { return fmt::format(R"({{"id":{},"status":"success","params":[]}})", id); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: \"params\" is not an object"},
      {"frame header announcing 2^62 bytes",
       [](std::int64_t) {
         CraftedServer::Answer answer;
         answer.raw = std::string("\x81\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10);
         return answer;
       },
       fmt::format("Reply from nymea to Hems.GetPvConfigs exceeds the limit of {} bytes", detail::kMaxReplyBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool hostile = true;
    CraftedServer server([&](const Json& request) {
      const auto id = request["id"].get<std::int64_t>();
      if (hostile) return c.answer(id);
      return CraftedServer::send({pv_reply(id, "[]")});
    });
    // The long reply time-out shows a wait for it as a "No reply" error instead of the reason.
    auto client = client_of(server, std::chrono::seconds(60));
    try {
      client->get_pv_configs();
      ADD_FAILURE() << "no error";
    } catch (const NymeaReplyError& e) {
      // A reply of its own kind, which ends the caller's run like a lost link.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a bad reply raised another kind of error: " << e.what();
    }
    hostile = false;
    EXPECT_EQ(client->get_pv_configs()["pvConfigurations"], Json::array());
  }
}

TEST(NymeaClientHostileReplies, AFrameOverTheLimitIsRefusedAtItsHeader) {
  CraftedServer server([](const Json& request) {
    return CraftedServer::send({pv_reply(request["id"].get<std::int64_t>(), "[\"" + std::string(5000, 'x') + "\"]")});
  });
  auto client = client_of(server, std::chrono::seconds(60), 4000);
  EXPECT_EQ(error_text([&] { client->get_pv_configs(); }),
            "Reply from nymea to Hems.GetPvConfigs exceeds the limit of 4000 bytes");
  EXPECT_FALSE(client->connected());
}

// ---- reconnecting ----

TEST(NymeaClientReconnect, AConnectionNymeaClosedWhileIdleIsReopenedWithinTheOperation) {
  CraftedServer server([](const Json& request) {
    return CraftedServer::send({CraftedServer::reply(request["id"].get<std::int64_t>(), Json{{"rootMeterThingId", "m-1"}})});
  });
  auto client = client_of(server);
  EXPECT_EQ(client->get_root_meter()["rootMeterThingId"], "m-1");
  server.close_connection();  // nymea ends the idle connection
  EXPECT_EQ(client->get_root_meter()["rootMeterThingId"], "m-1");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_THAT(server.methods(), ElementsAre("JSONRPC.Hello", "Hems.GetRootMeter", "JSONRPC.Hello", "Hems.GetRootMeter"));
}

TEST(NymeaClientReconnect, ARequestThatMayHaveReachedNymeaIsNotSentAgain) {
  int calls = 0;
  CraftedServer server([&](const Json& request) {
    if (++calls == 1) return CraftedServer::hang_up();  // read, then the connection ends
    return CraftedServer::send({CraftedServer::reply(request["id"].get<std::int64_t>(), Json::object())});
  });
  auto client = client_of(server);
  const Json state = Json{{"sorvexState", Json{{"timestamp", 1}}}};
  try {
    client->set_sorvex_state(state);
    FAIL() << "no error";
  } catch (const NymeaLinkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("lost while waiting for the reply to Hems.SetSorvexState"));
  }
  EXPECT_THAT(server.methods(), ElementsAre("JSONRPC.Hello", "Hems.SetSorvexState"));
  EXPECT_NO_THROW(client->set_sorvex_state(state));  // the next operation reconnects
  EXPECT_THAT(server.methods(),
              ElementsAre("JSONRPC.Hello", "Hems.SetSorvexState", "JSONRPC.Hello", "Hems.SetSorvexState"));
}

// ---- the link-failure kind ----

TEST(NymeaClientLinkFailure, TimeOutsLostAndRefusedLinksAreLinkErrors) {
  {
    SCOPED_TRACE("no reply within the time-out");
    CraftedServer server([](const Json&) { return CraftedServer::send({}); });
    auto client = client_of(server, std::chrono::milliseconds(100));
    try {
      client->get_root_meter();
      FAIL() << "no error";
    } catch (const NymeaReplyError& e) {
      ADD_FAILURE() << "a time-out raised a reply error: " << e.what();
    } catch (const NymeaLinkError&) {
    }
  }
  {
    SCOPED_TRACE("refused after the first connection");
    auto standin = sorvex::testing::RunningStandin::demo();
    auto client = standin->connect();
    standin->server().stop();
    try {
      client->get_root_meter();
      FAIL() << "no error";
    } catch (const NymeaLinkError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Connection to nymea at 127.0.0.1:"));
    }
  }
  {
    SCOPED_TRACE("a reply with status error is a reply error, which ends a run like a link failure");
    CraftedServer server([](const Json& request) {
      return CraftedServer::send({CraftedServer::error_reply(request["id"].get<std::int64_t>(), "No such method")});
    });
    auto client = client_of(server);
    try {
      client->get_root_meter();
      FAIL() << "no error";
    } catch (const NymeaReplyError& e) {
      EXPECT_STREQ(e.what(), "nymea answered Hems.GetRootMeter with an error: No such method");
    }
    EXPECT_TRUE(client->connected());  // nymea answered: the link itself stays
  }
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
