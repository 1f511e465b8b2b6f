// The demo's report of the actions the stand-in books: the household re-sends its
// set-points on every pass, so only an action that changes the state it writes (or one
// that fails) gets a line; the unchanged ones are counted for the next balance line.
#pragma once

#include "standin_household.h"

#include <cstddef>
#include <string>
#include <vector>

namespace nymea_standin {

class ActionDisplay {
 public:
  // `roles`: role name -> thing id; an action is shown by the role of its thing.
  explicit ActionDisplay(Json roles);

  // The lines for the actions booked since the last call; `log` is the whole action log
  // (Household::actions()), which stays complete.
  std::vector<std::string> take(const std::vector<ActionRecord>& log);

  // `line` followed by ", N unchanged actions": those booked since the last call.
  std::string with_unchanged(const std::string& line);

  std::size_t unchanged() const { return unchanged_; }

 private:
  std::string role_of(const std::string& thing_id) const;

  Json roles_;
  std::size_t seen_ = 0;
  std::size_t unchanged_ = 0;
};

// The power model's balance (Household::model_balance()) as one line: "balance pv ... W,
// battery ... W, consumers ... W, base load ... W, meter ... W".
std::string balance_line(const Json& balance);

}  // namespace nymea_standin
