#pragma once
// The text of the error that `f` raises, or "(no error)".

#include <exception>
#include <string>

namespace sorvex::testing {

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace sorvex::testing
