#pragma once
// JSON that a peer sent (nymea's replies, the answers of the optimizer and the PV
// forecast service, and texts those carry), parsed within limits: whatever a broken or
// hostile peer sends, the tree it builds is small enough for a home controller's memory
// and shallow enough for recursive code over it (copies, dumps, comparisons).
//
// Every peer's answer goes through `parse_bounded` with that peer's limits; an answer
// beyond a limit is a bad answer of that peer (the caller says what follows).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvex {

using Json = nlohmann::ordered_json;

struct JsonLimits {
  std::size_t max_depth;         // nested arrays and objects; the outermost counts as 1
  std::size_t max_values;        // values of every kind, arrays and objects included
  std::size_t max_object_keys;   // keys of one object
  // Everything but the structure ({ } [ ] , : and the quotes around strings) together:
  // strings and keys as written (escapes included), numbers, literals and whitespace.
  std::size_t max_text_bytes;
};

// nymea's replies (at most 8 MiB, see json_rpc_link.h). The largest real one, the
// unfiltered Integrations.GetThingClasses of an installation with every plugin, is 1 to
// 2 MB (about 20 bytes a value, some 100,000 values; four fifths of the bytes are text
// in the sense of `max_text_bytes`) and 8 levels deep.
inline constexpr JsonLimits kNymeaReplyLimits{
    .max_depth = 64, .max_values = 250'000, .max_object_keys = 10'000, .max_text_bytes = 4 * 1024 * 1024};

// Answers of the outside services (at most 16 MiB, see optimizer/https_client.h). The
// optimizer's and the PV forecast service's answers are a few hundred kB at most: some
// thousands of numbers, time labels and a few short messages, 4 levels deep. With these
// limits an answer that is taken is at most about 1.5 MB long.
inline constexpr JsonLimits kServiceAnswerLimits{
    .max_depth = 64, .max_values = 100'000, .max_object_keys = 10'000, .max_text_bytes = 1024 * 1024};

// Parses one JSON text within `limits`, in time linear in its length. Text that is not
// JSON, a number beyond the range of a double and every limit passed raise ValueError
// with the reason and the byte offset where it applies; the text never quotes the input.
// The limits are checked while the tree is built, so a refused text costs little more
// memory than what was read before the limit was reached; text over its limit is refused
// before the parse starts. A repeated key keeps its first place and takes its last value.
Json parse_bounded(std::string_view text, const JsonLimits& limits);

// Roughly the memory a tree holds, in bytes (its nodes, strings, keys and containers'
// spare room): what keeping it costs. Recursive; for trees of bounded depth.
std::size_t json_footprint(const Json& value);

}  // namespace sorvex
