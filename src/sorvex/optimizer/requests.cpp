// Requests to the optimizer service, and the process-wide table of remembered answers.

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "sorvex/bounded_json.h"
#include "sorvex/ems/error_trace.h"
#include "sorvex/optimizer.h"
#include "sorvex/url_text.h"

namespace sorvex::optimizer {

namespace {

// Remembered answers of `POST`, shared by every client of the process and kept across
// rebuilds of the EMS: at most 32 holding at most 8 MiB together, the least recently used
// dropped first; an answer larger than that alone is not remembered. A key holds the
// client's serial number, so a client never finds the entries of another, also not of one
// that lived before it at the same address.
class AnswerTable {
 public:
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::size_t kMaxBytes = std::size_t{8} * 1024 * 1024;

  struct Key {
    std::uint64_t client;
    std::string endpoint;
    std::string data;
    bool debug;
    auto operator<=>(const Key&) const = default;
  };

  std::optional<Json> find(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);  // most recently used last
    return it->second->answer;
  }

  void store(const Key& key, const Json& answer) {
    const std::size_t cost = json_footprint(answer) + 2 * key.data.size();  // the key is held twice
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) drop(it->second);
    if (cost > kMaxBytes) return;
    while (!order_.empty() && (order_.size() >= kCapacity || bytes_ + cost > kMaxBytes)) drop(order_.begin());
    order_.push_back(Entry{key, answer, cost});
    index_.emplace(key, std::prev(order_.end()));
    bytes_ += cost;
  }

 private:
  struct Entry {
    Key key;
    Json answer;
    std::size_t cost;
  };
  using Entries = std::list<Entry>;

  void drop(Entries::iterator entry) {
    bytes_ -= entry->cost;
    index_.erase(entry->key);
    order_.erase(entry);
  }

  std::mutex mutex_;  // clients of separate threads (benchmarks, tools) may share it
  Entries order_;
  std::map<Key, Entries::iterator> index_;
  std::size_t bytes_ = 0;
};

AnswerTable& answer_table() {
  static AnswerTable table;
  return table;
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

}  // namespace

std::uint64_t Plenar::next_serial_number() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

void Plenar::no_answer(std::string_view what) const {
  throw AssertionError(fmt::format("No answer from the optimizer to the {} request ({})", what,
                                   last_request_failure.value_or("none was received")));
}

std::optional<BasicCredentials> Plenar::credentials() const {
  if (!user || !password) return std::nullopt;
  return BasicCredentials{*user, *password};
}

std::optional<Json> Plenar::POST(std::string_view endpoint, const std::string& data, bool debug) {
  const AnswerTable::Key key{serial_number, std::string(endpoint), data, debug};
  if (auto remembered = answer_table().find(key)) return remembered;

  std::optional<HttpsResponse> reply;
  std::optional<Json> result;
  last_request_failure.reset();
  try {
    const std::string url = endpoint_url(base_url, endpoint);
    if (debug) {
      log_.debug("HTTP POST URL:  {}", url_text::without_user_info(url));
      log_.debug("data:\n{}", data);
    }
    reply = https_client->post(url, data, credentials());
    reply->raise_for_status();
    Json decoded = reply->json();
    if (!decoded.is_null()) result = std::move(decoded);
  } catch (const std::exception& e) {
    log_.error("{}", ems_detail::with_trace(std::string(e.what()) + ": POST request failed.", e));
    last_request_failure = controllers::detail::unqualified_type_name(typeid(e)) + ": " + e.what();
    log_.debug("Data {}", data);
    if (reply && !is_error_status(reply->status)) log_.debug("{}", excerpt(reply->body));
    return std::nullopt;
  }
  reply.reset();  // the body may be large; the answer is kept as read
  // Only answers are remembered: a failure is tried again at the next attempt.
  if (result) answer_table().store(key, *result);
  return result;
}

std::optional<Json> Plenar::GET(std::string_view endpoint) {
  const HttpsResponse reply = https_client->get(endpoint_url(base_url, endpoint), credentials());
  try {
    reply.raise_for_status();
    Json decoded = reply.json();
    if (decoded.is_null()) return std::nullopt;
    return decoded;
  } catch (const std::exception& e) {
    log_.error("{}: GET request failed.", e.what());
    return std::nullopt;
  }
}

}  // namespace sorvex::optimizer
