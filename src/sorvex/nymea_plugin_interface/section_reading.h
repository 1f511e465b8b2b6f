#pragma once
// Taking configuration sections out of energy-plugin replies, with errors that name the
// operation, the section, the entry and the key. Used by the configuration handlers.
//
//   missing required key            -> KeyError
//   wrong JSON kind, bad record     -> ValidationError

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "sorvex/configurations.h"
#include "sorvex/errors.h"

namespace sorvex::nymea_plugin_interface::section_reading {

using Json = nlohmann::ordered_json;

// The value under `key` of the reply of `operation`; absent -> KeyError.
const Json& required_key(const Json& reply, const char* operation, const char* key);
const Json& required_key(Json&& reply, const char* operation, const char* key) = delete;

// The list under `key`; absent -> KeyError, not a list -> ValidationError.
const Json& section_list(const Json& reply, const char* operation, const char* key);
const Json& section_list(Json&& reply, const char* operation, const char* key) = delete;

// The list under `key`, or nullptr when the key is absent or null; not a list -> ValidationError.
const Json* optional_list(const Json& reply, const char* operation, const char* key);
const Json* optional_list(Json&& reply, const char* operation, const char* key) = delete;

// The text under `key`, none when absent or null; another kind -> ValidationError.
std::optional<std::string> optional_text(const Json& reply, const char* operation, const char* key);
// The number under `key`, none when absent or null; another kind -> ValidationError.
std::optional<double> optional_number(const Json& reply, const char* operation, const char* key);

// Entry `index` of section `section`, which must be a JSON object.
const Json& section_object(const Json& entry, const char* section, std::size_t index);

// The thing id under `key_field`; absent -> KeyError, not a text -> ValidationError.
std::string entry_key(const Json& entry, const char* key_field, const char* section, std::size_t index);

// True when `key_field` holds a text, false when it is absent or null; else ValidationError.
bool has_text_key(const Json& entry, const char* key_field, const char* section, std::size_t index);

[[noreturn]] void fail_entry(const char* section, std::size_t index, const char* expected, const Json& value);

// "'heatingConfigurations' entry 2" or "'devConfigPvSurplus'".
std::string where(const char* section, std::optional<std::size_t> index);

// Builds a record from an entry; a ValidationError is raised again with the section and
// entry in front of the record's own message.
template <class R>
R build_record(const Json& entry, const char* section, std::optional<std::size_t> index) {
  try {
    if constexpr (std::is_same_v<R, configurations::EmsConfiguration>) {
      return R::from_nymea_data(entry);
    } else {
      return configurations::from_nymea<R>(entry);
    }
  } catch (const ValidationError& e) {
    throw ValidationError(where(section, index) + ": " + e.what());
  }
}

}  // namespace sorvex::nymea_plugin_interface::section_reading
