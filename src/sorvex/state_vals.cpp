/*
 * Validates nymea's raw state mappings into the typed records declared in the header, compares a
 * record's value with a raw JSON value, and renders records as text for log lines. build_state_val
 * drives a Builder, which reads each declared field and keeps going past failures, then raises one
 * ValidationError that lists them all. read_field picks the Builder reader that matches the
 * field's C++ type. value_equals relies on equals_json and json_equal, which treat numbers and
 * mappings as decoded JSON compares them. The explicit instantiations at the end are what make
 * these templates usable from other files for the nine record types.
 */
#include "sorvex/state_vals.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"

namespace sorvex::state_vals {
namespace {

// Collects the failures of one build so that the error names every failing field.
class Builder {
 public:
  // A non-mapping fails at once with a fixed count of one, because no field can be looked up in
  // it. The Builder holds raw_ by reference, so raw must outlive it; build_state_val keeps both
  // within one call.
  Builder(const char* type_name, const Json& raw) : type_name_(type_name), raw_(raw) {
    if (!raw_.is_object()) {
      throw ValidationError(std::string("1 validation error for ") + type_name_ +
                            ": raw state value is not a mapping: " + py_format::py_json_dumps(raw_));
    }
  }

  // A missing key is recorded as a failure and yields null. The returned pointer points into raw_
  // and is valid only as long as raw_ is.
  const Json* entry(const char* field) {
    auto it = raw_.find(field);
    if (it == raw_.end()) {
      fail(field, "field required");
      return nullptr;
    }
    return &*it;
  }

  // Every reader returns a default after a failure instead of throwing, so later fields are still
  // checked and reported.
  std::string str(const char* field) {
    const Json* v = entry(field);
    if (!v) return {};
    if (!v->is_string()) {
      fail(field, "str type expected, got " + py_format::py_json_dumps(*v));
      return {};
    }
    return v->get<std::string>();
  }

  bool boolean(const char* field) {
    const Json* v = entry(field);
    if (!v) return false;
    if (!v->is_boolean()) {
      fail(field, "value is not a valid boolean: " + py_format::py_json_dumps(*v));
      return false;
    }
    return v->get<bool>();
  }

  // Unsigned JSON integers above the int64 maximum are refused. A whole float is accepted: 50.0
  // gives 50, while 50.5 fails as fractional. The 9.2e18 bound stays just under 2^63, so the cast
  // is defined. Booleans are not numbers here and fall through to the last failure.
  std::int64_t integer(const char* field) {
    const Json* v = entry(field);
    if (!v) return 0;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        fail(field, "integer out of range: " + py_format::py_json_dumps(*v));
        return 0;
      }
      return v->get<std::int64_t>();
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      fail(field, "value is not a valid integer (fractional number): " + py_format::py_json_dumps(*v));
      return 0;
    }
    fail(field, "value is not a valid integer: " + py_format::py_json_dumps(*v));
    return 0;
  }

  double number(const char* field) {
    const Json* v = entry(field);
    if (!v) return 0.0;
    // Integer JSON values are accepted and widened to double.
    if (v->is_number()) return v->get<double>();
    fail(field, "value is not a valid float: " + py_format::py_json_dumps(*v));
    return 0.0;
  }

  Json mapping(const char* field) {
    const Json* v = entry(field);
    if (!v) return Json::object();
    if (!v->is_object()) {
      fail(field, "value is not a valid dict: " + py_format::py_json_dumps(*v));
      return Json::object();
    }
    return *v;
  }

  Json any(const char* field) {
    const Json* v = entry(field);
    return v ? *v : Json();
  }

  // Called after the value fields, so their failures come first in the message.
  void common(StateValFields& r) {
    r.filter = str("filter");
    r.stateTypeId = str("stateTypeId");
  }

  // With "value" and "stateTypeId" both missing for IntStateVal, the message is "2 validation
  // errors for IntStateVal", followed by "value: field required" and "stateTypeId: field
  // required", each on its own line.
  void finish() const {
    if (failures_.empty()) return;
    std::string msg = std::to_string(failures_.size()) + " validation error" + (failures_.size() > 1 ? "s" : "") +
                      " for " + type_name_;
    for (const auto& f : failures_) msg += "\n" + f;
    throw ValidationError(msg);
  }

 private:
  void fail(const char* field, const std::string& why) { failures_.push_back(std::string(field) + ": " + why); }

  const char* type_name_;
  const Json& raw_;
  std::vector<std::string> failures_;
};

// Equality by value as Python compares decoded JSON: mappings regardless of key order,
// numbers across integer and floating point (50 == 50.0), booleans apart from numbers.
bool json_equal(const Json& a, const Json& b) {
  // Booleans are checked first, so true never equals 1.
  if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
  // nlohmann compares numbers across integer and floating types, so 50 equals 50.0.
  if (a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  // Keys are looked up instead of compared in order, because ordered_json would otherwise make key
  // order matter.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

template <class V>
bool equals_json(const V& value, const Json& raw) {
  if constexpr (std::is_same_v<V, bool>) {
    return raw.is_boolean() && raw.get<bool>() == value;
  } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>) {
    if (raw.is_boolean() || !raw.is_number()) return false;
    // An unsigned value beyond the int64 range can never equal a record value.
    if (raw.is_number_unsigned() && raw.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    // Two integers are compared exactly. Any other case goes through double: an IntStateVal
    // holding 50 against raw 50.0 compares 50.0 == 50.0 and yields true.
    if (raw.is_number_integer() && std::is_same_v<V, std::int64_t>) return raw.get<std::int64_t>() == value;
    return raw.get<double>() == static_cast<double>(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return raw.is_string() && raw.get<std::string>() == value;
  } else {
    return json_equal(value, raw);
  }
}

}  // namespace

// Reads one field into the type the record declares for it.
template <class R, class T>
T read_field(Builder& b, const char* field) {
  if constexpr (std::is_same_v<T, bool>) {
    return b.boolean(field);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return b.integer(field);
  } else if constexpr (std::is_same_v<T, double>) {
    return b.number(field);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return b.str(field);
  } else if constexpr (std::is_same_v<R, DictStateVal>) {
    return b.mapping(field);
  } else {
    // A missing field still records a failure, but the record would hold null.
    return b.any(field);  // StateVal: any value, none included
  }
}

template <class R>
R build_state_val(const Json& raw) {
  Builder b(R::type_name, raw);
  R r;
  // Fields are read in the order value, maxValue, minValue, filter, stateTypeId. The requires
  // checks read a range field only when the record declares it.
  r.value = read_field<R, typename R::value_type>(b, "value");
  if constexpr (requires { r.maxValue; }) r.maxValue = read_field<R, decltype(r.maxValue)>(b, "maxValue");
  if constexpr (requires { r.minValue; }) r.minValue = read_field<R, decltype(r.minValue)>(b, "minValue");
  b.common(r);
  // Throws if any field failed, so a record is returned only when it is fully valid.
  b.finish();
  return r;
}

template <class R>
bool value_equals(const R& record, const Json& raw_value) {
  return equals_json(record.value, raw_value);
}

template <class R>
std::string to_text(const R& record) {
  // The fields appear in the same order they are read in, each rendered by py_repr.
  std::string s = std::string(R::type_name) + "(value=" + py_format::py_repr(record.value);
  if constexpr (requires { record.maxValue; }) s += ", maxValue=" + py_format::py_repr(record.maxValue);
  if constexpr (requires { record.minValue; }) s += ", minValue=" + py_format::py_repr(record.minValue);
  s += ", filter=" + py_format::py_repr(record.filter) + ", stateTypeId=" + py_format::py_repr(record.stateTypeId) + ")";
  return s;
}

// The templates are defined in this file, so only the records listed below can be built, compared
// or printed elsewhere. A new record type needs its own line here.
#define SORVEX_STATE_VAL_INSTANTIATE(R)                 \
  template R build_state_val<R>(const Json&);           \
  template bool value_equals<R>(const R&, const Json&); \
  template std::string to_text<R>(const R&);
SORVEX_STATE_VAL_INSTANTIATE(StateVal)
SORVEX_STATE_VAL_INSTANTIATE(BoolStateVal)
SORVEX_STATE_VAL_INSTANTIATE(IntStateVal)
SORVEX_STATE_VAL_INSTANTIATE(IntMinStateVal)
SORVEX_STATE_VAL_INSTANTIATE(IntRangeStateVal)
SORVEX_STATE_VAL_INSTANTIATE(FloatStateVal)
SORVEX_STATE_VAL_INSTANTIATE(FloatRangeStateVal)
SORVEX_STATE_VAL_INSTANTIATE(StrStateVal)
SORVEX_STATE_VAL_INSTANTIATE(DictStateVal)
#undef SORVEX_STATE_VAL_INSTANTIATE

}  // namespace sorvex::state_vals
