#pragma once
// Addresses as they may be shown: a URL's user information ("user:password@") never
// reaches a log line or a message.
//
// User information is taken as a lenient URL parser would find it: everything from the
// start of the authority (after "scheme://" or a leading "//") to the last '@' of the
// URL. A password may hold '/', '?' or '#', so the authority's usual end does not count;
// the addresses sorvex takes are https:// base URLs, where no '@' belongs anywhere.

#include <string>
#include <string_view>

namespace sorvex::url_text {

// True when an '@' follows the start of the authority anywhere in the URL.
bool has_user_info(std::string_view url);

// The URL without what stands between the start of the authority and its last '@', that
// '@' included; anything else unchanged.
// "https://u:pw@host/x" -> "https://host/x", "https://u:p/w#@host/" -> "https://host/".
std::string without_user_info(std::string_view url);

}  // namespace sorvex::url_text
