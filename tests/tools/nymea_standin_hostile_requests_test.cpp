// The nymea stand-in against requests no client of ours sends: every one is answered
// with an error reply that does not quote it, and the server goes on serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <string>

#include "support/standin_fixture.h"

namespace nymea_standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using ::testing::Not;

// A websocket client that sends any bytes, in a text or a binary frame.
class RawClient {
 public:
  // A bare TCP connect plus the websocket upgrade on path "/", without any JSON-RPC handshake, so
  // the test controls every frame that is sent.
  explicit RawClient(int port) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.handshake("127.0.0.1", "/");
  }
  // One request, one reply: sends the text as a single frame, blocks for the next message and
  // parses it; a reply that is not JSON makes Json::parse throw, failing the test.
  Json exchange(const std::string& text, bool binary = false) {
    // A binary frame carries bytes that are not valid UTF-8 to the server's JSON parser; the
    // invalid UTF-8 case uses it.
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  // Declared before ws_ so it is constructed first and destroyed last, outliving the stream built
  // on it.
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
};

// nested(2) gives "[[1]]"; the test asks for 100000 levels, far beyond the 64 the server's parser
// accepts.
std::string nested(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

TEST(StandinHostileRequests, AreAnsweredWithErrorsAndTheServerGoesOn) {
  auto standin = sorvex::testing::RunningStandin::demo();
  RawClient client(standin->port());
  // Hello comes first, since without it the server answers with an error and closes the
  // connection, which would end the loop below after its first case.
  ASSERT_EQ(client.exchange(R"({"id": 1, "method": "JSONRPC.Hello"})")["status"], "success");

  struct Case {
    const char* name;
    std::string request;
    bool binary;
    // The id the reply must carry: -1 where the request cannot be parsed and so has no known id,
    // otherwise the request's own id.
    std::int64_t id;
    // An empty text means only the error status is checked, not the wording.
    std::string error;
  };
  // Each case breaks one rule: a number or nesting the parser refuses, bytes that are not UTF-8,
  // or params of the wrong type or outside their range; 18446744073709551615 is 2^64-1, far above
  // the 268435456 byte limit.
  const std::vector<Case> cases = {
      {"number beyond a double", R"({"id": 2, "method": "Integrations.GetThings", "params": {"x": 1e400}})", false, -1,
       "Failed to parse JSON data: a number beyond the range of a double (at byte 67)"},
      {"invalid UTF-8", "{\"id\": 3, \"method\": \"JSONRPC.Hello\", \"params\": {\"locale\": \"\xff\"}}", true, -1,
       "Failed to parse JSON data: not valid JSON (error at byte 60)"},
      {"thingClassIds not a list",
       R"({"id": 4, "method": "Integrations.GetThingClasses", "params": {"thingClassIds": 5}})", false, 4,
       "Invalid params: thingClassIds is not a list of texts in Integrations.GetThingClasses"},
      {"enabled not a boolean", R"({"id": 5, "method": "JSONRPC.SetNotificationStatus", "params": {"enabled": 5}})",
       false, 5, "Invalid params: enabled is not a boolean in JSONRPC.SetNotificationStatus"},
      {"oversized fault of 2^64-1 bytes",
       R"({"id": 6, "method": "Standin.InjectFault", "params": {"method": "Hems.GetPvConfigs", "fault": "oversized", "bytes": 18446744073709551615}})",
       false, 6, "Invalid params: bytes is not an integer from 0 to 268435456 in Standin.InjectFault"},
      {"fault delay below zero",
       R"({"id": 7, "method": "Standin.InjectFault", "params": {"method": "Hems.GetPvConfigs", "fault": "delay", "delayMs": -5}})",
       false, 7, "Invalid params: delayMs is not an integer from 0 to 600000 in Standin.InjectFault"},
      {"section nested 100000 levels",
       R"({"id": 8, "method": "Standin.SetSection", "params": {"key": "pvConfigurations", "value": )" + nested(100000) + "}}",
       false, -1, "Failed to parse JSON data: nested deeper than 64 levels"},
      {"thing that is no object", R"({"id": 9, "method": "Standin.AddThing", "params": {"thing": 5}})", false, 9, ""},
      {"power logs that are no list", R"({"id": 10, "method": "Standin.SetPowerLogs", "params": {"entries": 5}})", false,
       10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.exchange(c.request, c.binary);
    // A parse failure echoes no id, while a params error echoes the request's id.
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_EQ(reply["status"], "error");
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error);
    }
    // Still serving, on the same connection.
    auto things = client.exchange(R"({"id": 100, "method": "Integrations.GetThings"})");
    // A GetThings on the same socket after each case must succeed, so the hostile request neither
    // closed the connection nor stopped the server.
    EXPECT_EQ(things["status"], "success");
  }
}

TEST(StandinHostileRequests, AParseErrorReplyDoesNotEchoTheRequest) {
  auto standin = sorvex::testing::RunningStandin::demo();
  RawClient client(standin->port());
  // The request breaks off before its closing brace, so it cannot be parsed, and the reply must
  // then contain none of the credentials it carried.
  auto reply = client.exchange(
      R"({"id": 1, "method": "JSONRPC.Authenticate", "params": {"username": "installer", "password": "pw-4e1b9c" )");
  // -1 because a request that does not parse has no id to echo.
  EXPECT_EQ(reply["id"], -1);
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("Failed to parse JSON data: not valid JSON (error at byte"));
  // Checking the whole dump covers every field of the reply, not just the error text.
  EXPECT_THAT(reply.dump(), Not(HasSubstr("pw-4e1b9c")));
  EXPECT_THAT(reply.dump(), Not(HasSubstr("installer")));
}

}  // namespace
}  // namespace nymea_standin
