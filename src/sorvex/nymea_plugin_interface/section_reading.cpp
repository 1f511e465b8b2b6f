#include "sorvex/nymea_plugin_interface/section_reading.h"

#include "sorvex/py_format.h"

namespace sorvex::nymea_plugin_interface::section_reading {

std::string where(const char* section, std::optional<std::size_t> index) {
  std::string text = py_repr(section);
  if (index) text += " entry " + std::to_string(*index);
  return text;
}

const Json& required_key(const Json& reply, const char* operation, const char* key) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  throw KeyError(std::string(operation) + ": reply lacks " + py_repr(key));
}

const Json& section_list(const Json& reply, const char* operation, const char* key) {
  const Json& list = required_key(reply, operation, key);
  if (!list.is_array()) {
    throw ValidationError(std::string(operation) + ": " + py_repr(key) + " is not a list: " +
                          configurations::detail::describe(list));
  }
  return list;
}

const Json* optional_list(const Json& reply, const char* operation, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    throw ValidationError(std::string(operation) + ": " + py_repr(key) + " is not a list: " +
                          configurations::detail::describe(*it));
  }
  return &*it;
}

std::optional<std::string> optional_text(const Json& reply, const char* operation, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ValidationError(std::string(operation) + ": " + py_repr(key) + " is not a text: " +
                          configurations::detail::describe(*it));
  }
  return it->get<std::string>();
}

std::optional<double> optional_number(const Json& reply, const char* operation, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    throw ValidationError(std::string(operation) + ": " + py_repr(key) + " is not a number: " +
                          configurations::detail::describe(*it));
  }
  return it->get<double>();
}

void fail_entry(const char* section, std::size_t index, const char* expected, const Json& value) {
  throw ValidationError(where(section, index) + ": " + expected + ", got " + configurations::detail::describe(value));
}

const Json& section_object(const Json& entry, const char* section, std::size_t index) {
  if (!entry.is_object()) fail_entry(section, index, "expected a JSON object", entry);
  return entry;
}

std::string entry_key(const Json& entry, const char* key_field, const char* section, std::size_t index) {
  auto it = entry.find(key_field);
  if (it == entry.end()) throw KeyError(where(section, index) + ": missing key " + py_repr(key_field));
  if (!it->is_string()) {
    throw ValidationError(where(section, index) + ": key " + py_repr(key_field) + ": expected a thing id, got " +
                          configurations::detail::describe(*it));
  }
  return it->get<std::string>();
}

bool has_text_key(const Json& entry, const char* key_field, const char* section, std::size_t index) {
  auto it = entry.find(key_field);
  if (it == entry.end() || it->is_null()) return false;
  if (!it->is_string()) {
    throw ValidationError(where(section, index) + ": key " + py_repr(key_field) + ": expected a thing id, got " +
                          configurations::detail::describe(*it));
  }
  return true;
}

}  // namespace sorvex::nymea_plugin_interface::section_reading
