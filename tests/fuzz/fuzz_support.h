#pragma once
// What the fuzz targets share: the verdict on an exception, the input as JSON, and a
// client of an in-process server that answers from the current input.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface.h"
#include "support/crafted_server.h"

namespace sorvex::fuzz {

using Json = nlohmann::ordered_json;

// Aborts with the exception's type and text: a finding.
[[noreturn]] void report_finding(const char* kind, const char* text);

// Runs `body`. Our own error kinds are the expected answer to bad input; any other
// exception (of the JSON library, Asio, the standard library) is a finding.
template <class F>
void expect_only_our_errors(F&& body) {
  try {
    body();
  } catch (const Error&) {
  } catch (const std::exception& e) {
    report_finding(typeid(e).name(), e.what());
  } catch (...) {
    report_finding("an exception of no standard type", "");
  }
}

// The input as one JSON document, parsed within the link's limits (what a reply from
// nymea can hold after the client read it), or none when it is no such document.
std::optional<Json> document(const std::uint8_t* data, std::size_t size);

// A client, greeted, of one server that lives as long as the process and answers every
// request but JSONRPC.Hello through `responder` (called on the server's thread).
NymeaClient& client_of(testing::CraftedServer::Responder responder);

}  // namespace sorvex::fuzz
