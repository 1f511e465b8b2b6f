/*
 * Backs the shared fuzz helpers: a finding prints to stderr and aborts, so the fuzzer keeps the
 * input. Input bytes become JSON only within the nymea reply limits. One server and one greeted
 * client are built on the first `client_of` call and reused for every later input.
 */
#include "fuzz_support.h"

#include "sorvex/nymea_plugin_interface/json_rpc_link.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sorvex::fuzz {

void report_finding(const char* kind, const char* text) {
  std::fprintf(stderr, "FINDING: an exception outside sorvex's errors escaped: %s: %s\n", kind, text);
  std::abort();
}

std::optional<Json> document(const std::uint8_t* data, std::size_t size) {
  try {
    return parse_bounded(std::string_view(reinterpret_cast<const char*>(data), size), kNymeaReplyLimits);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

NymeaClient& client_of(testing::CraftedServer::Responder responder) {
  // Only the first responder is kept; later calls' responders are ignored, because these statics
  // are initialised once.
  static testing::CraftedServer server(std::move(responder));
  static std::unique_ptr<NymeaClient> client = [] {
    nymea_plugin_interface::ClientOptions options;
    options.reply_timeout = std::chrono::seconds(2);
    auto c = std::make_unique<NymeaClient>("127.0.0.1", server.port(), std::nullopt, std::nullopt, options);
    c->handshake();
    return c;
  }();
  return *client;
}

}  // namespace sorvex::fuzz
