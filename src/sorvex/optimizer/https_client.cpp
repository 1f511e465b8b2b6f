#include "sorvex/optimizer/https_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "sorvex/url_text.h"

namespace sorvex::optimizer {
namespace {

std::string_view method_name(HttpMethod method) { return method == HttpMethod::POST ? "POST" : "GET"; }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpsError("libcurl could not be initialised");
  });
}

// Only "https://" URLs without user information pass. The URL is named in the error only
// once it is known to hold no credentials.
void check_url(const HttpsRequest& request) {
  const std::string_view method = method_name(request.method);
  constexpr std::string_view kScheme = "https://";
  bool https = request.url.size() > kScheme.size();
  for (std::size_t i = 0; https && i < kScheme.size(); ++i) {
    https = std::tolower(static_cast<unsigned char>(request.url[i])) == kScheme[i];
  }
  // A login as the logs' lenient reading finds one (an '@' anywhere after "://"), or as
  // libcurl reads the URL.
  const auto refuse_credentials = [&] {
    return HttpsError(fmt::format("HTTPS {} refused: credentials in a URL are not sent", method));
  };
  if (url_text::has_user_info(request.url)) throw refuse_credentials();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    throw HttpsError(fmt::format("HTTPS {} refused: the URL cannot be read", method));
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* value = nullptr;
    const bool present = curl_url_get(parsed.get(), part, &value, 0) == CURLUE_OK;
    curl_free(value);
    if (present) throw refuse_credentials();
  }
  if (!https) throw HttpsError(fmt::format("HTTPS {} refused: only https:// URLs are allowed, not {}", method, request.url));
}

using Steady = std::chrono::steady_clock;
constexpr long kLowSpeedBackstop = 5;  // s beyond the longest wait

struct Transfer {
  const HttpsSettings* settings;
  HttpsResponse response;
  bool status_line_seen = false;
  bool interrupted = false;
  bool too_large = false;
  // The wait for the next byte: the time of the last sign of life (the start, a byte of
  // the request sent, a byte of the reply received) and how long a silence may last.
  Steady::duration longest_wait{};
  Steady::time_point last_activity{};
  curl_off_t sent = 0;
  curl_off_t received = 0;
  bool stalled = false;
};

// Keeps the body up to the size limit; past it, a short count stops the transfer. The
// buffer grows by doubling but never beyond the limit, so an answer that is too large
// costs no more memory than the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string& body = transfer->response.body;
  const std::size_t n = size * count;
  const std::size_t limit = transfer->settings->max_answer_bytes;
  if (n > limit - std::min(limit, body.size())) {
    transfer->too_large = true;
    return 0;
  }
  if (body.size() + n > body.capacity()) body.reserve(std::min(limit, std::max(2 * body.capacity(), body.size() + n)));
  body.append(data, n);
  transfer->last_activity = Steady::now();
  return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 401 Unauthorized").
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity = Steady::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    transfer->response.reason = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
  }
  return size * count;
}

// Stops the transfer on an interrupt request, and when nothing has moved for the longest
// wait: libcurl's own low-speed check averages over a window and lets a silent server
// hold a request several seconds longer.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->settings->interrupt_requested && transfer->settings->interrupt_requested()) {
    transfer->interrupted = true;
    return 1;  // aborts the transfer
  }
  const auto now = Steady::now();
  if (received != transfer->received || sent != transfer->sent) {
    transfer->received = received;
    transfer->sent = sent;
    transfer->last_activity = now;
  }
  if (now - transfer->last_activity >= transfer->longest_wait) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

// The redirect's target as a text for an error line, without user information.
std::string redirect_target(CURL* curl) {
  char* target = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) return "an unnamed place";
  return url_text::without_user_info(target);
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl_easy_setopt with a check: an option this libcurl refuses is a build fault, not
// something to ignore silently (verification must never be off by accident).
template <class T>
void set(CURL* curl, CURLoption option, T value) {
  if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK) {
    throw HttpsError(fmt::format("libcurl refused option {}: {}", static_cast<int>(option), curl_easy_strerror(code)));
  }
}

}  // namespace

void HttpsResponse::raise_for_status() const {
  if (status < 400 || status > 599) return;
  const char* kind = status < 500 ? "Client Error" : "Server Error";
  if (reason.empty()) throw HttpStatusError(status, fmt::format("{} {} for url: {}", status, kind, url));
  throw HttpStatusError(status, fmt::format("{} {}: {} for url: {}", status, kind, reason, url));
}

Json HttpsResponse::json() const {
  try {
    return parse_bounded(body, kServiceAnswerLimits);
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("The answer of {} cannot be used: {}", url, e.what()));
  }
}

CurlHttpsClient::CurlHttpsClient(HttpsSettings settings) : settings_(std::move(settings)) { global_init(); }

HttpsResponse CurlHttpsClient::send(const HttpsRequest& request) {
  check_url(request);
  const std::string_view method = method_name(request.method);

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw HttpsError(fmt::format("HTTPS {} to {} failed: libcurl could not start a transfer", method, request.url));
  CURL* c = curl.get();
  Transfer transfer{&settings_, {}, false, false, false};
  transfer.response.url = request.url;
  char error_buffer[CURL_ERROR_SIZE] = {};

  set(c, CURLOPT_URL, request.url.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, "https");
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(c, CURLOPT_FOLLOWLOCATION, 0L);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.ca_file) set(c, CURLOPT_CAINFO, settings_.ca_file->c_str());
  set(c, CURLOPT_NOSIGNAL, 1L);
  const auto connect_timeout = request.timeout.value_or(settings_.connect_timeout);
  const auto low_speed_time = request.timeout ? std::chrono::ceil<std::chrono::seconds>(*request.timeout)
                                              : settings_.low_speed_time;
  set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  transfer.longest_wait = request.timeout ? Steady::duration(*request.timeout) : Steady::duration(settings_.low_speed_time);
  transfer.last_activity = Steady::now();
  set(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A backstop only: the progress callback ends a silence at the longest wait.
  set(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time.count()) + kLowSpeedBackstop);
  const auto deadline = request.deadline ? std::min(*request.deadline, settings_.deadline) : settings_.deadline;
  set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, deadline.count())));
  set(c, CURLOPT_ERRORBUFFER, error_buffer);
  set(c, CURLOPT_WRITEFUNCTION, &on_body);
  set(c, CURLOPT_WRITEDATA, &transfer);
  set(c, CURLOPT_HEADERFUNCTION, &on_header);
  set(c, CURLOPT_HEADERDATA, &transfer);
  set(c, CURLOPT_NOPROGRESS, 0L);
  set(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(c, CURLOPT_XFERINFODATA, &transfer);

  if (request.credentials) {
    set(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(c, CURLOPT_USERNAME, request.credentials->user.c_str());
    set(c, CURLOPT_PASSWORD, request.credentials->password.c_str());
  }

  // An empty "Content-Type:" removes the form type libcurl adds to a POST; an empty
  // "Expect:" its "100-continue" for larger bodies.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.method == HttpMethod::POST) {
    for (const char* header : {"Content-Type:", "Expect:"}) {
      curl_slist* grown = curl_slist_append(headers.get(), header);
      if (grown == nullptr) throw HttpsError("libcurl could not build the request headers");
      headers.release();
      headers.reset(grown);
    }
    set(c, CURLOPT_HTTPHEADER, headers.get());
    set(c, CURLOPT_POST, 1L);
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    set(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(c);
  if (transfer.interrupted) throw Interrupted{};
  if (transfer.too_large) {
    throw AnswerTooLarge(fmt::format("HTTPS {} to {} failed: the answer exceeds {} bytes; reading stopped", method,
                                     request.url, settings_.max_answer_bytes));
  }
  if (transfer.stalled) {
    throw HttpsTimeout(fmt::format("HTTPS {} to {} failed: nothing arrived for {} ms", method, request.url,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(transfer.longest_wait).count()));
  }
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    const std::string text = fmt::format("HTTPS {} to {} failed: {}", method, request.url, detail);
    if (code == CURLE_OPERATION_TIMEDOUT) throw HttpsTimeout(text);
    throw HttpsError(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  const long status = transfer.response.status;
  if (status >= 300 && status <= 399 && status != 304) {
    const std::string reason = transfer.response.reason.empty() ? "" : " " + transfer.response.reason;
    throw RedirectNotFollowed(fmt::format("HTTPS {} to {} failed: the server redirects ({}{}) to {}; redirects are "
                                          "not followed",
                                          method, request.url, status, reason, redirect_target(c)));
  }
  return std::move(transfer.response);
}

}  // namespace sorvex::optimizer
