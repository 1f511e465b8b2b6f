// The HTTPS seam: status handling of a reply.

#include "sorvex/optimizer/https_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvex::optimizer {
namespace {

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
