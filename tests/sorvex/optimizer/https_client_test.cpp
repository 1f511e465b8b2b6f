// The libcurl client against the optimizer stand-in, in-process on loopback, with a CA
// made for the test.

#include "sorvex/optimizer/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "optimizer_standin.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::optimizer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using optimizer_standin::OptimizerStandin;
using optimizer_standin::Reply;

constexpr const char* kUser = "sorvex-home";
constexpr const char* kPassword = "pa:ss wörd";
// base64("sorvex-home:pa:ss wörd"), the password's UTF-8 bytes as they stand.
constexpr const char* kAuthorization = "Basic c29ydmV4LWhvbWU6cGE6c3Mgd8O2cmQ=";
constexpr const char* kBody = R"({"uuid": "r", "area": 1.0, "text": "ä\n"})";

class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClientTest() : standin(ca, {"/opti/", std::make_pair(kUser, kPassword)}) {
    ca.write_ca_certificate(ca_file());
    standin.set_reply(optimizer_standin::kFloorHeating, Reply::canned(R"({"h0": 1.5})"));
  }

  std::string ca_file() const { return dir.file("ca.pem"); }
  HttpsSettings settings() const {
    HttpsSettings s;
    s.ca_file = ca_file();
    return s;
  }
  std::string url(std::string_view path = optimizer_standin::kFloorHeating) const {
    return standin.base_url() + std::string(path);
  }
  static std::optional<BasicCredentials> credentials() { return BasicCredentials{kUser, kPassword}; }

  // The text of the HttpsError that `f` raises; fails the test when it raises none.
  template <class F>
  std::string https_error(F&& f) {
    try {
      f();
    } catch (const HttpsError& e) {
      errors.push_back(e.what());
      return e.what();
    }
    ADD_FAILURE() << "no HttpsError";
    return {};
  }

  testing::TempDir dir;
  test_ca::TestCa ca;
  OptimizerStandin standin;
  std::vector<std::string> errors;  // every error text a test saw
};

TEST_F(HttpsClientTest, PostSendsTheBodyUnchangedWithBasicAuthAndNoExtraHeaders) {
  CurlHttpsClient client(settings());
  const HttpsResponse response = client.post(url(), kBody, credentials());

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"h0": 1.5})");
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests.front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/opti/api/forecast/v1/heating/floor-heating");
  EXPECT_EQ(sent.body, kBody) << "byte for byte";
  EXPECT_EQ(sent.header("Authorization"), kAuthorization);
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt) << "no form content type";
  EXPECT_EQ(sent.header("Expect"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(std::string(kBody).size()));
}

TEST_F(HttpsClientTest, LargeBodyGoesOutWithoutExpectContinue) {
  // libcurl asks "Expect: 100-continue" for bodies above 1 MiB unless told otherwise.
  const std::string big = "\"" + std::string(2 * 1024 * 1024, 'x') + "\"";
  CurlHttpsClient client(settings());
  EXPECT_EQ(client.post(url(), big, credentials()).status, 200);
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().header("Expect"), std::nullopt);
  EXPECT_EQ(requests.front().body, big);
}

TEST_F(HttpsClientTest, WithoutCredentialsNoAuthorizationHeaderAnd401) {
  CurlHttpsClient client(settings());
  const HttpsResponse response = client.post(url(), kBody);

  EXPECT_EQ(response.status, 401);
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(standin.requests().front().header("Authorization"), std::nullopt);
  try {
    response.raise_for_status();
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(std::string(e.what()), "401 Client Error: Unauthorized for url: " + url());
  }
}

TEST_F(HttpsClientTest, WrongPasswordIs401) {
  CurlHttpsClient client(settings());
  EXPECT_EQ(client.post(url(), kBody, BasicCredentials{kUser, "wrong"}).status, 401);
}

TEST_F(HttpsClientTest, GetSendsNoBody) {
  CurlHttpsClient client(settings());
  const HttpsResponse response = client.get(url(), credentials());
  EXPECT_EQ(response.status, 405) << "the stand-in serves POST only";
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(standin.requests().front().method, "GET");
  EXPECT_EQ(standin.requests().front().body, "");
  EXPECT_EQ(standin.requests().front().header("Authorization"), kAuthorization);
}

TEST_F(HttpsClientTest, VerificationFailuresAndRefusedUrlsSendNothing) {
  testing::TempDir other_dir_holder;
  test_ca::TestCa other_ca;
  const std::string other_ca_file = other_dir_holder.file("other.pem");
  other_ca.write_ca_certificate(other_ca_file);
  test_ca::TestCa wrong_name_ca({"optimizer.example"}, {});
  OptimizerStandin wrong_name(wrong_name_ca);
  const std::string wrong_name_ca_file = other_dir_holder.file("wrong-name.pem");
  wrong_name_ca.write_ca_certificate(wrong_name_ca_file);

  struct Case {
    const char* name;
    std::string ca_file;
    std::string url;
    const char* error;
  };
  const std::string path(optimizer_standin::kFloorHeating);
  const std::vector<Case> cases = {
      {"another CA", other_ca_file, url(), "SSL certificate problem"},
      {"another host name", wrong_name_ca_file, wrong_name.base_url() + path, "target host name"},
      {"another host name by address", wrong_name_ca_file, wrong_name.base_url("127.0.0.1") + path,
       "target host name"},
      {"plain http", ca_file(), "http://localhost:" + std::to_string(standin.port()) + "/opti/" + path,
       "only https:// URLs are allowed, not http://localhost:"},
      {"other scheme", ca_file(), "ftp://localhost/x", "only https:// URLs are allowed"},
      {"credentials in the URL", ca_file(),
       "https://" + std::string(kUser) + ":pa%3Ass%20w%C3%B6rd@localhost:" + std::to_string(standin.port()) + "/opti/" + path,
       "credentials in a URL are not sent"},
      // A password may hold what ends a URL's authority; every '@' after "://" counts.
      {"a password with '#' in the URL", ca_file(),
       "https://" + std::string(kUser) + ":pa#ss@localhost:" + std::to_string(standin.port()) + "/opti/" + path,
       "credentials in a URL are not sent"},
      {"a password with '/' in the URL", ca_file(),
       "https://" + std::string(kUser) + ":pa/ss@localhost:" + std::to_string(standin.port()) + "/opti/" + path,
       "credentials in a URL are not sent"},
      {"not a URL", ca_file(), "https://", "the URL cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsSettings s;
    s.ca_file = c.ca_file;
    CurlHttpsClient client(s);
    EXPECT_THAT(https_error([&] { client.post(c.url, kBody, credentials()); }), HasSubstr(c.error));
  }
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_TRUE(wrong_name.requests().empty());

  // The right CA and name, by address too (the certificate names 127.0.0.1).
  CurlHttpsClient client(settings());
  EXPECT_EQ(client.post(standin.base_url("127.0.0.1") + path, kBody, credentials()).status, 200);

  for (const auto& text : errors) {
    SCOPED_TRACE(text);
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_THAT(text, Not(HasSubstr("pa%3Ass")));
    EXPECT_THAT(text, Not(HasSubstr(":pa")));
    EXPECT_THAT(text, Not(HasSubstr("c29ydmV4LWhvbWU6cGE6c3Mgd8O2cmQ")));
  }
}

TEST_F(HttpsClientTest, TransportFailuresBecomeHttpsErrors) {
  int closed_port = 0;
  {
    OptimizerStandin gone(ca);
    closed_port = gone.port();
  }
  standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::dropped());

  CurlHttpsClient client(settings());
  EXPECT_THAT(https_error([&] { client.post("https://localhost:" + std::to_string(closed_port) + "/x", kBody); }),
              HasSubstr("HTTPS POST to https://localhost:" + std::to_string(closed_port) + "/x failed: "));
  EXPECT_THAT(https_error([&] { client.post(url(optimizer_standin::kSgPvOptimized), kBody, credentials()); }),
              HasSubstr("transfer closed with 64 bytes remaining"));
  for (const auto& text : errors) EXPECT_THAT(text, Not(HasSubstr(kPassword)));
}

// A server that reads the request and sends nothing ends at the longest wait (the
// client's, or the request's own), as a time-out, not seconds later.
TEST_F(HttpsClientTest, HeldAnswerTimesOutAfterTheLongestWait) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> request_wait;
    const char* text;
  };
  const Case cases[] = {
      {"the client's", std::nullopt, "failed: nothing arrived for 1000 ms"},
      {"the request's own", std::chrono::milliseconds(500), "failed: nothing arrived for 500 ms"},
  };
  standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::held());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsSettings s = settings();
    s.low_speed_time = std::chrono::seconds(1);
    CurlHttpsClient client(s);
    HttpsRequest request{HttpMethod::POST, url(optimizer_standin::kSgPvOptimized), "{}", credentials(),
                         c.request_wait, std::nullopt};
    try {
      client.send(request);
      ADD_FAILURE() << "no error";
    } catch (const HttpsTimeout& e) {
      EXPECT_EQ(std::string(e.what()), "HTTPS POST to " + url(optimizer_standin::kSgPvOptimized) + " " + c.text);
    }
    EXPECT_EQ(standin.held_count(), 1u) << "the answer is still held when the client gives up";
    standin.release_held();
  }
}

TEST_F(HttpsClientTest, InterruptStopsATransfer) {
  standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::held());
  HttpsSettings s = settings();
  s.interrupt_requested = [this] { return standin.held_count() > 0; };
  CurlHttpsClient client(s);

  bool interrupted = false;
  try {
    client.post(url(optimizer_standin::kSgPvOptimized), "{}", credentials());
  } catch (const Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  standin.release_held();
}

// A server that keeps sending one byte at a time never trips the per-wait time-out; the
// overall deadline ends the request all the same, as a time-out. The request's own
// deadline counts when it is shorter than the client's.
TEST_F(HttpsClientTest, TrickleEndsByTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds client_deadline;
    std::optional<std::chrono::milliseconds> request_deadline;
    const char* text;
  };
  const Case cases[] = {
      {"the client's deadline", std::chrono::milliseconds(300), std::nullopt, "Operation timed out after 3"},
      {"a shorter one of the request", std::chrono::seconds(40), std::chrono::milliseconds(200),
       "Operation timed out after 2"},
  };
  constexpr std::size_t kBodySize = 4096;  // 80 s at 20 ms a byte
  standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::trickle(std::chrono::milliseconds(20), kBodySize));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsSettings s = settings();
    s.low_speed_time = std::chrono::seconds(20);
    s.deadline = c.client_deadline;
    CurlHttpsClient client(s);
    HttpsRequest request{HttpMethod::POST, url(optimizer_standin::kSgPvOptimized), "{}", credentials(),
                         std::nullopt, c.request_deadline};
    try {
      client.send(request);
      ADD_FAILURE() << "no error";
    } catch (const HttpsTimeout& e) {
      EXPECT_THAT(e.what(), HasSubstr("HTTPS POST to " + url(optimizer_standin::kSgPvOptimized) + " failed: "));
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
  EXPECT_LT(standin.streamed_bytes(), kBodySize) << "the answer was still coming";
}

// A silent service ends at the per-wait time-out, as a time-out too. The overall deadline
// lies far beyond that wait, so only the per-wait check can end the request.
TEST_F(HttpsClientTest, SilentServiceIsATimeout) {
  standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::silent());
  HttpsSettings s = settings();
  s.deadline = std::chrono::seconds(30);
  CurlHttpsClient client(s);
  HttpsRequest request{HttpMethod::POST, url(optimizer_standin::kSgPvOptimized), "{}", credentials(),
                       std::chrono::milliseconds(500), std::nullopt};
  try {
    client.send(request);
    ADD_FAILURE() << "no error";
  } catch (const HttpsTimeout& e) {
    EXPECT_EQ(std::string(e.what()),
              "HTTPS POST to " + url(optimizer_standin::kSgPvOptimized) + " failed: nothing arrived for 500 ms");
  }
  EXPECT_EQ(standin.held_count(), 1u);
  standin.release_held();
}

// Reading stops at the size limit: an answer of exactly the limit is whole, one byte more
// fails as too large without being kept; a 50 MB answer stops early on.
TEST_F(HttpsClientTest, AnswerSizeLimit) {
  struct Case {
    std::size_t limit;
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {{4096, 4096, true}, {4096, 4097, false}, {std::size_t{16} * 1024 * 1024, 50'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::huge(c.size));
    HttpsSettings s = settings();
    s.max_answer_bytes = c.limit;
    CurlHttpsClient client(s);
    const std::size_t streamed_before = standin.streamed_bytes();
    if (c.fits) {
      const HttpsResponse response = client.post(url(optimizer_standin::kSgPvOptimized), "{}", credentials());
      EXPECT_EQ(response.body.size(), c.size);
      EXPECT_TRUE(response.body.starts_with(R"({"pad": "xx)") && response.body.ends_with(R"(xx"})"));
      continue;
    }
    try {
      client.post(url(optimizer_standin::kSgPvOptimized), "{}", credentials());
      ADD_FAILURE() << "no error";
    } catch (const AnswerTooLarge& e) {
      EXPECT_THAT(e.what(), HasSubstr("failed: the answer exceeds " + std::to_string(c.limit) +
                                      " bytes; reading stopped"));
    }
    if (c.size > 2 * c.limit) {
      // What the server got out before the client hung up: the limit and what the socket
      // buffers held, far from the whole answer.
      EXPECT_LT(standin.streamed_bytes() - streamed_before, c.size / 2);
    }
  }
}

// A redirect is reported as one that was not followed, naming the status and the target
// without its user information, and nothing is sent to the target.
TEST_F(HttpsClientTest, RedirectIsReportedAsNotFollowed) {
  const std::string target = standin.base_url() + std::string(optimizer_standin::kFloorHeating);
  const std::string with_user = "https://mallory:secret@localhost:" + std::to_string(standin.port()) + "/opti/" +
                                std::string(optimizer_standin::kFloorHeating);
  struct Case {
    std::string location;
    std::string named;
  };
  for (const Case& c : {Case{target, target}, Case{with_user, target}}) {
    SCOPED_TRACE(c.location);
    standin.set_reply(optimizer_standin::kSgPvOptimized, Reply::redirect(c.location));
    CurlHttpsClient client(settings());
    const std::size_t before = standin.requests().size();
    try {
      client.post(url(optimizer_standin::kSgPvOptimized), "{}", credentials());
      ADD_FAILURE() << "no error";
    } catch (const RedirectNotFollowed& e) {
      EXPECT_EQ(std::string(e.what()), "HTTPS POST to " + url(optimizer_standin::kSgPvOptimized) +
                                           " failed: the server redirects (302 Found) to " + c.named +
                                           "; redirects are not followed");
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
    EXPECT_EQ(standin.requests().size(), before + 1);
  }
}

TEST(HttpsResponse, RaiseForStatusOnlyFor400To599) {
  struct Case {
    long status;
    const char* reason;
    const char* error;  // none: no error
  };
  for (const auto& c : std::vector<Case>{{200, "OK", nullptr},
                                         {399, "", nullptr},
                                         {400, "Bad Request", "400 Client Error: Bad Request for url: https://h/p"},
                                         {500, "Internal Server Error",
                                          "500 Server Error: Internal Server Error for url: https://h/p"},
                                         {599, "", "599 Server Error for url: https://h/p"},
                                         {600, "", nullptr}}) {
    SCOPED_TRACE(c.status);
    const HttpsResponse response{c.status, c.reason, "{}", "https://h/p"};
    if (c.error == nullptr) {
      EXPECT_NO_THROW(response.raise_for_status());
      continue;
    }
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.status, c.status);
    }
  }
}

}  // namespace
}  // namespace sorvex::optimizer
