#pragma once
// An HttpsClient for tests: records every request and answers from a script, without a
// network. Each `send` takes the next scripted outcome; with none left it answers
// `otherwise` (200 and an empty JSON object unless set).

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sorvex/optimizer/https_client.h"

namespace sorvex::testing {

class FakeHttpsClient : public optimizer::HttpsClient {
 public:
  // A scripted failure: `send` raises it (HttpsError, Interrupted, ...).
  using Failure = std::function<void()>;

  optimizer::HttpsResponse send(const optimizer::HttpsRequest& request) override {
    requests.push_back(request);
    Outcome outcome = otherwise;
    if (!script_.empty()) {
      outcome = std::move(script_.front());
      script_.pop_front();
    }
    if (auto* failure = std::get_if<Failure>(&outcome)) {
      (*failure)();
      throw optimizer::HttpsError("scripted failure returned normally");
    }
    auto response = std::get<optimizer::HttpsResponse>(outcome);
    response.url = request.url;
    return response;
  }

  // Queues a reply.
  FakeHttpsClient& reply(long status, std::string body, std::string reason = "") {
    script_.push_back(optimizer::HttpsResponse{status, std::move(reason), std::move(body), {}});
    return *this;
  }
  // Queues a transport failure with that text.
  FakeHttpsClient& fail(std::string text) {
    script_.push_back(Failure([text] { throw optimizer::HttpsError(text); }));
    return *this;
  }
  // Queues any failure.
  FakeHttpsClient& fail_with(Failure failure) {
    script_.push_back(std::move(failure));
    return *this;
  }
  std::size_t pending() const { return script_.size(); }

  using Outcome = std::variant<optimizer::HttpsResponse, Failure>;
  std::vector<optimizer::HttpsRequest> requests;                   // in the order sent
  Outcome otherwise = optimizer::HttpsResponse{200, "OK", "{}", {}};  // once the script is empty

 private:
  std::deque<Outcome> script_;
};

}  // namespace sorvex::testing
