#pragma once
// Addresses as they may be shown: a URL's user information ("user:password@") never
// reaches a log line or a message.

#include <string>
#include <string_view>

namespace sorvex::url_text {

// True when the URL's authority (after "scheme://" or "//", up to the first '/', '?' or
// '#') holds an '@', that is user information.
bool has_user_info(std::string_view url);

// The URL with the user information and its '@' removed; anything else unchanged.
// "https://u:pw@host/x" -> "https://host/x".
std::string without_user_info(std::string_view url);

}  // namespace sorvex::url_text
