/*
 * Reads pieces out of a nymea reply and turns an unusable shape into a NymeaReplyError whose text
 * names the operation and the key. The required readers return references into the reply, so the
 * reply must outlive what they hand back. The optional readers return nullptr for an absent or
 * null key instead of throwing.
 */
#include "sorvex/nymea_plugin_interface/section_reading.h"

#include "sorvex/configurations.h"
#include "sorvex/py_format.h"

namespace sorvex::nymea_plugin_interface::section_reading {

// With index 2 this gives the header's "'heatingConfigurations' entry 2"; with no index, only the
// quoted name.
std::string where(const char* section, std::optional<std::size_t> index) {
  std::string text = py_repr(section);
  if (index) text += " entry " + std::to_string(*index);
  return text;
}

const Json& required_key(const Json& reply, const char* operation, const char* key) {
  // A reply that is not an object is treated as one that lacks the key.
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  throw NymeaReplyError(std::string(operation) + ": reply lacks " + py_repr(key));
}

const Json& section_list(const Json& reply, const char* operation, const char* key) {
  const Json& list = required_key(reply, operation, key);
  if (!list.is_array()) {
    throw NymeaReplyError(std::string(operation) + ": " + py_repr(key) + " is not a list: " +
                          configurations::detail::describe(list));
  }
  return list;
}

const Json* optional_list(const Json& reply, const char* operation, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  // Null counts as absent here; required_key instead returns a null it finds.
  if (it == reply.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    throw NymeaReplyError(std::string(operation) + ": " + py_repr(key) + " is not a list: " +
                          configurations::detail::describe(*it));
  }
  return &*it;
}

const Json* optional_value(const Json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace sorvex::nymea_plugin_interface::section_reading
