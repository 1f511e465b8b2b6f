#include "sorvex/py_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace sorvex::py_format {
namespace {

void append_hex4(std::string& out, unsigned v) {
  char buf[16];  // room for any unsigned, though callers pass at most 0xFFFF
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

// Decodes one UTF-8 sequence at text[i]; advances i. Invalid bytes come back as U+FFFD.
unsigned decode_utf8(std::string_view text, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the count of continuation bytes: 0xC0–0xDF one, 0xE0–0xEF two,
  // 0xF0 and above three.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // A byte 0x80–0xBF cannot start a sequence, so it is consumed alone and the caller's loop still
  // moves forward.
  if (c >= 0x80 && extra == 0) {
    ++i;
    return 0xFFFD;
  }
  // For C3 A9 the lead keeps 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
  unsigned cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  for (int k = 0; k < extra; ++k) {
    // On a missing or non-continuation byte, i stays on that byte, so the caller reads it again as
    // the start of the next sequence.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    ++i;
  }
  return cp;
}

void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    unsigned cp = decode_utf8(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_hex4(out, 0xD800 + (cp >> 10));
      append_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

std::string json_float(double v) {
  // NaN and the infinities get the bare tokens json.dumps writes by default, not the repr forms
  // nan and inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return float_repr(v);
}

void dump(std::string& out, const Json& value, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  // With an indent the item separator drops its trailing space because a newline follows. Indent 2
  // turns [1, 2] into "[\n  1,\n  2\n]", while indent 0 keeps "[1, 2]" on one line.
  const char* item_sep = indent > 0 ? "," : ", ";
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += json_float(value.get<double>()); break;
    case Json::value_t::string: json_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += item_sep;
        first = false;
        if (indent > 0) newline(depth + 1);
        dump(out, item, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += item_sep;
        first = false;
        if (indent > 0) newline(depth + 1);
        json_string(out, k);
        // The key separator ": " keeps its space even with an indent.
        out += ": ";
        dump(out, v, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values do not occur in our data
  }
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Zero is handled here because the digit handling below has no sign of zero; -0.0 keeps its
  // minus.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  char buf[64];
  // Without a precision, to_chars gives the shortest scientific text that reads back to the same
  // double, e.g. 123.45 as "1.2345e+02"; the steps below reformat its digits and exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. "-1.2345e+01"
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  // The digits lose their point, so the example leaves digits "12345" and exponent 2.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

  // Scientific form for an exponent below -4 or at 16 and above, with the exponent padded to two
  // digits: 1e-05 stays "1e-05" and 1e16 becomes "1e+16".
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + ebuf;
  }
  std::string out;
  if (exponent < 0) {
    // For 0.001 the exponent is -3, giving "0." plus two zeros plus "1".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // int_len digits lie before the point, so 123.45 gives "123" + "." + "45". For 16.0
    // ("1.6e+01") the digits "16" fit in int_len 2, so no zeros are padded and ".0" is appended.
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return sign + out;
}

std::string str_repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes only when the text has a single quote and no double quote, so it's gives "it's";
  // with both kinds, single quotes are used and the inner one is escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Only the chosen quote and the backslash are escaped; bytes at or above 0x80 are copied
    // unchanged.
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

std::string py_repr(bool value) { return value ? "True" : "False"; }
std::string py_repr(std::int64_t value) { return std::to_string(value); }
std::string py_repr(int value) { return std::to_string(value); }
std::string py_repr(double value) { return float_repr(value); }
std::string py_repr(std::string_view value) { return str_repr(value); }

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return py_repr(value.get<bool>());
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(value.get<double>());
    case Json::value_t::string: return str_repr(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Object keys are quoted with str_repr and pairs joined by ", ", as a dict literal.
        out += str_repr(k) + ": " + py_repr(v);
      }
      return out + "}";
    }
    default: return "None";
  }
}

std::string py_str(const Json& value) {
  // Only a top-level string comes back bare; strings nested in containers stay quoted through
  // py_repr.
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

std::string py_json_dumps(const Json& value, int indent) {
  std::string out;
  dump(out, value, indent, 0);
  return out;
}

}  // namespace sorvex::py_format
