#pragma once
// Taking configuration sections out of energy-plugin replies, with errors that name the
// operation and the section. Used by the configuration handlers.
//
//   missing required key            -> NymeaReplyError
//   a section that is no list       -> NymeaReplyError
// Both are replies nymea sent that cannot be used: they end at most the caller's run.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "sorvex/errors.h"

namespace sorvex::nymea_plugin_interface::section_reading {

using Json = nlohmann::ordered_json;

// The value under `key` of the reply of `operation`; absent -> NymeaReplyError.
const Json& required_key(const Json& reply, const char* operation, const char* key);
const Json& required_key(Json&& reply, const char* operation, const char* key) = delete;

// The list under `key`; absent or not a list -> NymeaReplyError.
const Json& section_list(const Json& reply, const char* operation, const char* key);
const Json& section_list(Json&& reply, const char* operation, const char* key) = delete;

// The list under `key`, or nullptr when the key is absent or null; not a list -> NymeaReplyError.
const Json* optional_list(const Json& reply, const char* operation, const char* key);
const Json* optional_list(Json&& reply, const char* operation, const char* key) = delete;

// The value under `key`, or nullptr when the reply is no object, the key is absent or null.
const Json* optional_value(const Json& reply, const char* key);
const Json* optional_value(Json&& reply, const char* key) = delete;

// "'heatingConfigurations' entry 2" or "'devConfigPvSurplus'".
std::string where(const char* section, std::optional<std::size_t> index);

}  // namespace sorvex::nymea_plugin_interface::section_reading
