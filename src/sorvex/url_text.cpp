#include "sorvex/url_text.h"

namespace sorvex::url_text {

namespace {

struct Authority {
  std::size_t begin = std::string_view::npos;  // npos: the URL has no authority
  std::size_t end = std::string_view::npos;
};

Authority authority_of(std::string_view url) {
  Authority found;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    found.begin = scheme_end + 3;
  } else if (url.substr(0, 2) == "//") {
    found.begin = 2;
  } else {
    return found;
  }
  found.end = url.find_first_of("/?#", found.begin);
  if (found.end == std::string_view::npos) found.end = url.size();
  return found;
}

}  // namespace

bool has_user_info(std::string_view url) {
  const Authority authority = authority_of(url);
  if (authority.begin == std::string_view::npos) return false;
  return url.substr(authority.begin, authority.end - authority.begin).find('@') != std::string_view::npos;
}

std::string without_user_info(std::string_view url) {
  const Authority authority = authority_of(url);
  if (authority.begin == std::string_view::npos) return std::string(url);
  const std::size_t at = url.substr(authority.begin, authority.end - authority.begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, authority.begin));
  shown += url.substr(authority.begin + at + 1);
  return shown;
}

}  // namespace sorvex::url_text
