/*
 * Turns the household's action log into report lines. take resumes the log where its previous call
 * stopped, keeps a line for each action that failed or changed its state, and counts the rest;
 * with_unchanged appends that count to a balance line and resets it.
 */
#include "action_display.h"

#include <sstream>
#include <utility>

namespace nymea_standin {

ActionDisplay::ActionDisplay(Json roles) : roles_(std::move(roles)) {}

// Searches the role map in order. A thing with no role, or a role map that is not an object, is
// shown by its own id. When two roles name one thing, the first role found wins.
std::string ActionDisplay::role_of(const std::string& thing_id) const {
  if (roles_.is_object()) {
    for (const auto& [role, thing] : roles_.items()) {
      if (thing == thing_id) return role;
    }
  }
  return thing_id;
}

std::vector<std::string> ActionDisplay::take(const std::vector<ActionRecord>& log) {
  // A log that was cleared meanwhile starts over.
  if (seen_ > log.size()) seen_ = 0;
  std::vector<std::string> lines;
  for (; seen_ < log.size(); ++seen_) {
    const auto& a = log[seen_];
    const bool failed = a.thing_error != "ThingErrorNoError";
    if (!failed && !a.changed) {
      ++unchanged_;
      continue;
    }
    std::string line = "action " + role_of(a.thing_id) + " " + (a.state_name.empty() ? a.state_type_id : a.state_name) +
                       " = " + a.value.dump();
    if (failed) line += " (" + a.thing_error + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ActionDisplay::with_unchanged(const std::string& line) {
  auto out = line + ", " + std::to_string(unchanged_) + " unchanged actions";
  unchanged_ = 0;
  return out;
}

std::string balance_line(const Json& balance) {
  std::ostringstream out;
  out << "balance pv " << balance.value("pv", 0.0) << " W, battery " << balance.value("battery", 0.0)
      << " W, consumers " << balance.value("consumers", 0.0) << " W, base load " << balance.value("baseLoad", 0.0)
      << " W, meter " << balance.value("meter", 0.0) << " W";
  return out.str();
}

}  // namespace nymea_standin
