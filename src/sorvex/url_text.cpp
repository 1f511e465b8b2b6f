#include "sorvex/url_text.h"

namespace sorvex::url_text {

namespace {

// Where the authority starts, and the last '@' after it; npos for either when absent.
struct UserInfo {
  std::size_t begin = std::string_view::npos;
  std::size_t at = std::string_view::npos;
};

UserInfo user_info_of(std::string_view url) {
  UserInfo found;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    found.begin = scheme_end + 3;
  } else if (url.substr(0, 2) == "//") {
    found.begin = 2;
  } else {
    return found;
  }
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos && at >= found.begin) found.at = at;
  return found;
}

}  // namespace

bool has_user_info(std::string_view url) { return user_info_of(url).at != std::string_view::npos; }

std::string without_user_info(std::string_view url) {
  const UserInfo info = user_info_of(url);
  if (info.at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, info.begin));
  shown += url.substr(info.at + 1);
  return shown;
}

}  // namespace sorvex::url_text
