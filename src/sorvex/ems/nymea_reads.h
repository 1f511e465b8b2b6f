#pragma once
// How the hub treats a failure of what it reads from nymea outside a pass's refresh (at
// construction, in the first pass): as the refresh of a pass does, it ends at most the
// run. What nymea sent that cannot be used (a state value, a section, a plugin entry)
// counts as a bad reply.

#include "sorvex/errors.h"

namespace sorvex::ems_detail {

// Runs `read`; an error of ours other than a lost link (which stays as it is), a thing
// nymea does not know, a changed device set or a broken precondition leaves as a
// NymeaReplyError with the same text.
template <class F>
void read_like_a_pass(F&& read) {
  try {
    read();
  } catch (const NymeaLinkError&) {
    throw;
  } catch (const ThingNotFoundError&) {
    throw;
  } catch (const DeviceAddedRemovedError&) {
    throw;
  } catch (const AssertionError&) {
    throw;
  } catch (const Error& e) {
    throw NymeaReplyError(e.what());
  }
}

}  // namespace sorvex::ems_detail
