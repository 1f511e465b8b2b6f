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
#include "support/hostile_json.h"
#include "support/standin_fixture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using sorvex::testing::CraftedServer;
using sorvex::testing::array_of;
using sorvex::testing::error_text;
using sorvex::testing::long_text;
using sorvex::testing::nested;
using sorvex::testing::object_with_keys;

// ---- the client against crafted replies ----

// A client of `server`, greeted; `timeout` bounds every wait.
std::unique_ptr<NymeaClient> client_of(const CraftedServer& server, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                       std::size_t max_reply_bytes = detail::kMaxReplyBytes) {
  // Every crafted-server test sets a reply time-out and a reply size cap, with the cap defaulting
  // to the library's limit.
  ClientOptions options;
  options.reply_timeout = timeout;
  options.max_reply_bytes = max_reply_bytes;
  // No user or password, so the client connects unauthenticated to the crafted server on loopback.
  auto client = std::make_unique<NymeaClient>("127.0.0.1", server.port(), std::nullopt, std::nullopt, options);
  // The greeting runs before the client is returned, which is why JSONRPC.Hello is the first
  // method each server sees.
  client->handshake();
  return client;
}

// The reply frame to request `id` with params {"pvConfigurations": <section>}.
std::string pv_reply(std::int64_t id, const std::string& section) {
  // Doubled braces are literal braces in fmt. The id and section are inserted raw, so section can
  // be any crafted JSON text.
  return fmt::format(R"({{"id":{},"status":"success","params":{{"pvConfigurations":{}}}}})", id, section);
}

TEST(NymeaClientHostileReplies, AreMalformedRepliesNotCrashes) {
  struct Case {
    const char* name;
    std::function<CraftedServer::Answer(std::int64_t id)> answer;
    std::string message;
  };
  // Turns a function that builds one text frame into an answer that sends it, for the cases that
  // differ only in their frame.
  const auto frame = [](std::function<std::string(std::int64_t)> f) {
    return [f](std::int64_t id) { return CraftedServer::send({f(id)}); };
  };
  // Each case breaks one bound of the reply reader: the range of a double, a depth of 64, 10000
  // keys in an object, 250000 values, 4194304 bytes of text, the length of an error text, the
  // shape of params, or the announced frame length.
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
      // Wide: 2.6 million empty arrays within the size limit once took 222 MB to read.
      {"2.6 million empty arrays", frame([](auto id) { return pv_reply(id, array_of(2'600'000)); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: more than 250000 values"},
      {"texts of more than 4 MiB",
       frame([](auto id) { return pv_reply(id, array_of(5, long_text(1024 * 1024))); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: more than 4194304 bytes of strings, keys, numbers and whitespace"},
      // nymea's error text goes into the log: cut to its start and its length.
      {"an error text of 100000 bytes",
       frame([](auto id) { return CraftedServer::error_reply(id, std::string(100'000, 'e')); }),
       "nymea answered Hems.GetPvConfigs with an error: " + std::string(4096, 'e') + "... (100000 bytes in all)"},
      {"params not an object", frame([](auto id) { return fmt::format(R"({{"id":{},"status":"success","params":[]}})", id); }),
       "Malformed reply from nymea to Hems.GetPvConfigs: \"params\" is not an object"},
      {"frame header announcing 2^62 bytes",
       [](std::int64_t) {
         CraftedServer::Answer answer;
         // Sent as raw bytes with no body, so the client must refuse on the header alone.
         answer.raw = std::string("\x81\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10);
         return answer;
       },
       fmt::format("Reply from nymea to Hems.GetPvConfigs exceeds the limit of {} bytes", detail::kMaxReplyBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first request of each case gets the crafted answer; after that, the same client
    // must be served normally again.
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
      // Reached only if the crafted reply was accepted.
      ADD_FAILURE() << "no error";
    } catch (const NymeaReplyError& e) {
      // A reply of its own kind, which ends the caller's run like a lost link.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a bad reply raised another kind of error: " << e.what();
    }
    hostile = false;
    // Recovery check: after the error, the same client object must read an empty PV list.
    EXPECT_EQ(client->get_pv_configs()["pvConfigurations"], Json::array());
  }
}

TEST(NymeaClientHostileReplies, AFrameOverTheLimitIsRefusedAtItsHeader) {
  CraftedServer server([](const Json& request) {
    // 5000 x's push the reply past the 4000-byte cap passed below.
    return CraftedServer::send({pv_reply(request["id"].get<std::int64_t>(), "[\"" + std::string(5000, 'x') + "\"]")});
  });
  auto client = client_of(server, std::chrono::seconds(60), 4000);
  EXPECT_EQ(error_text([&] { client->get_pv_configs(); }),
            "Reply from nymea to Hems.GetPvConfigs exceeds the limit of 4000 bytes");
  // Refusing an oversized frame also closes the link.
  EXPECT_FALSE(client->connected());
}

// ---- reconnecting ----

TEST(NymeaClientReconnect, AConnectionNymeaClosedWhileIdleIsReopenedWithinTheOperation) {
  CraftedServer server([](const Json& request) {
    return CraftedServer::send({CraftedServer::reply(request["id"].get<std::int64_t>(), Json{{"rootMeterThingId", "m-1"}})});
  });
  auto client = client_of(server);
  EXPECT_EQ(client->get_root_meter()["rootMeterThingId"], "m-1");
  // Closes the idle connection between two operations.
  server.close_connection();  // nymea ends the idle connection
  EXPECT_EQ(client->get_root_meter()["rootMeterThingId"], "m-1");
  // Inside the second get_root_meter, the client opened a new connection and greeted again before
  // sending the request.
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
    // The first attempt was read and then dropped, so its effect is unknown.
    client->set_sorvex_state(state);
    FAIL() << "no error";
  } catch (const NymeaLinkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("lost while waiting for the reply to Hems.SetSorvexState"));
  }
  // Hems.SetSorvexState appears once: the request was not sent a second time on a new connection.
  EXPECT_THAT(server.methods(), ElementsAre("JSONRPC.Hello", "Hems.SetSorvexState"));
  EXPECT_NO_THROW(client->set_sorvex_state(state));  // the next operation reconnects
  EXPECT_THAT(server.methods(),
              ElementsAre("JSONRPC.Hello", "Hems.SetSorvexState", "JSONRPC.Hello", "Hems.SetSorvexState"));
}

// ---- the link-failure kind ----

TEST(NymeaClientLinkFailure, TimeOutsLostAndRefusedLinksAreLinkErrors) {
  {
    SCOPED_TRACE("no reply within the time-out");
    // An answer with no frames: the request is read but never replied to.
    CraftedServer server([](const Json&) { return CraftedServer::send({}); });
    // A 100 ms time-out keeps the wait short.
    auto client = client_of(server, std::chrono::milliseconds(100));
    try {
      client->get_root_meter();
      FAIL() << "no error";
    } catch (const NymeaReplyError& e) {
      // A time-out must be a NymeaLinkError, not a reply error.
      ADD_FAILURE() << "a time-out raised a reply error: " << e.what();
    } catch (const NymeaLinkError&) {
    }
  }
  {
    SCOPED_TRACE("refused after the first connection");
    auto standin = sorvex::testing::RunningStandin::demo();
    auto client = standin->connect();
    // Stopped after a first working connection, so the next call's attempt to connect is refused.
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
      // nymea's error text is quoted whole after the method name.
      EXPECT_STREQ(e.what(), "nymea answered Hems.GetRootMeter with an error: No such method");
    }
    EXPECT_TRUE(client->connected());  // nymea answered: the link itself stays
  }
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
