#pragma once
// How the hub logs an error "with its trace": the message line as it stands, then a line
// naming the error's kind and its text, in the same log record; and how it names a
// controller in such lines.

#include <exception>
#include <string>
#include <typeinfo>

#include "sorvex/controllers/base_controller.h"

namespace sorvex::ems_detail {

// "<message>\n<ErrorKind>: <error text>"
inline std::string with_trace(const std::string& message, const std::exception& error) {
  return message + "\n" + controllers::detail::unqualified_type_name(typeid(error)) + ": " + error.what();
}

// "<ControllerClass>(<thing id>)"
inline std::string controller_name(const controllers::BaseController& controller) {
  return controller.class_name() + "(" + controller.base_device().nymea_thing_id + ")";
}

}  // namespace sorvex::ems_detail
