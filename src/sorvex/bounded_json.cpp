#include "sorvex/bounded_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorvex/errors.h"

namespace sorvex {

namespace {

// Builds the document from nlohmann's SAX events, checking the limits as it goes.
// Objects are filled at the end of their key vector (ordered_json's own insert looks
// every key up linearly, which makes a large object quadratic); repeated keys are found
// through an index once an object has more than a handful of keys.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BoundedBuilder(Json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary data"); }  // JSON text has none

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    auto& frame = stack_.back();
    auto& object = frame.value->get_ref<Json::object_t&>();
    constexpr std::size_t kIndexFrom = 8;
    if (object.size() < kIndexFrom) {
      for (auto& [k, v] : object) {
        if (k == key) return target(&v);
      }
    } else {
      if (frame.index.empty()) {
        std::size_t i = 0;
        for (const auto& entry : object) frame.index.emplace(entry.first, i++);
      }
      auto it = frame.index.find(key);
      if (it != frame.index.end()) return target(&std::next(object.begin(), static_cast<std::ptrdiff_t>(it->second))->second);
    }
    if (object.size() >= limits_.max_object_keys) {
      return fail(fmt::format("an object with more than {} keys", limits_.max_object_keys));
    }
    if (object.size() >= kIndexFrom) frame.index.emplace(key, object.size());
    object.emplace_back(std::move(key), nullptr);
    return target(&object.back().second);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann's own text quotes the input: keep only the position.
    if (reason_.empty()) {
      reason_ = e.id == 406 ? fmt::format("a number beyond the range of a double (at byte {})", position)
                            : fmt::format("not valid JSON (error at byte {})", position);
    }
    return false;
  }

  const std::string& reason() const { return reason_; }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects with many keys only
  };

  bool fail(std::string why) {
    reason_ = std::move(why);
    return false;
  }

  bool target(Json* slot) {
    slot_ = slot;
    return true;
  }

  // Places a finished value: the root, the next element of an array, or the value of
  // the key just read. False (with the reason) past the value limit.
  Json* place(Json&& value) {
    if (++values_ > limits_.max_values) {
      fail(fmt::format("more than {} values", limits_.max_values));
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* top = stack_.back().value;
    if (top->is_array()) {
      auto& array = top->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json&& value) { return place(std::move(value)) != nullptr; }

  bool open(Json&& container) {
    if (stack_.size() >= limits_.max_depth) {
      return fail(fmt::format("nested deeper than {} levels", limits_.max_depth));
    }
    Json* value = place(std::move(container));
    if (value == nullptr) return false;
    stack_.push_back(Frame{value, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  const JsonLimits& limits_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;
  std::size_t values_ = 0;
  std::string reason_;
};

// Where the text passes `limit` bytes besides its structure (the brackets, braces, commas,
// colons and the quotes around strings): strings and keys as written, numbers, literals
// and whitespace. Returns the byte offset of the first byte over the limit (for a string,
// of its opening quote); npos when the text stays within. nlohmann's reader holds a whole
// string or number twice, and every byte since the last one, whitespace included, once,
// before the builder hears of it, so the text is measured before the parse. Text that is
// not JSON may be measured wrongly here; it is refused either way.
std::size_t text_over_limit_at(std::string_view text, std::size_t limit) {
  std::size_t total = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    switch (text[i]) {
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
        ++i;
        continue;
      case '"':
        break;
      default:
        if (++total > limit) return i;
        ++i;
        continue;
    }
    const std::size_t open = i;
    std::size_t j = open + 1;
    for (;;) {
      j = text.find_first_of("\"\\", j);
      if (j == std::string_view::npos) j = n;
      if (total + (j - open - 1) > limit) return open;
      if (j >= n || text[j] == '"') break;
      j += 2;  // the escaped character never ends the string
    }
    total += std::min(j, n) - open - 1;
    i = j + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Json parse_bounded(std::string_view text, const JsonLimits& limits) {
  if (const std::size_t at = text_over_limit_at(text, limits.max_text_bytes); at != std::string_view::npos) {
    throw ValueError(fmt::format("more than {} bytes of strings, keys, numbers and whitespace (at byte {})",
                                 limits.max_text_bytes, at + 1));
  }
  Json root;
  BoundedBuilder builder(root, limits);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok) {
    throw ValueError(builder.reason().empty() ? std::string("not valid JSON") : builder.reason());
  }
  return root;
}

namespace {

// Heap bytes of a string beyond the object itself (short strings live inside it).
std::size_t string_heap(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace

std::size_t json_footprint(const Json& value) {
  std::size_t bytes = sizeof(Json);
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      return bytes + sizeof(Json::string_t) + string_heap(text);
    }
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      bytes += sizeof(Json::array_t) + (array.capacity() - array.size()) * sizeof(Json);
      for (const auto& element : array) bytes += json_footprint(element);
      return bytes;
    }
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      bytes += sizeof(Json::object_t) + (object.capacity() - object.size()) * sizeof(Json::object_t::value_type);
      for (const auto& [key, element] : object) bytes += sizeof(key) + string_heap(key) + json_footprint(element);
      return bytes;
    }
    default:
      return bytes;
  }
}

}  // namespace sorvex
