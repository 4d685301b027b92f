// What the request trace shows of a URL: its place, never its credentials or secret values.
#include <gtest/gtest.h>

#include "net/http.h"

namespace {

TEST(Trace, URLsKeepNoSecret) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1/paas", "https://api.example.com/v1/paas"},
      {"https://ann:pw@api.example.com/x", "https://[hidden]@api.example.com/x"},
      {"http://127.0.0.1:8080/cb?code=abc&state=s1",
       "http://127.0.0.1:8080/cb?code=[hidden]&state=s1"},
      {"https://idp/token?Refresh_Token=r&client_secret=c&page=2",
       "https://idp/token?Refresh_Token=[hidden]&client_secret=[hidden]&page=2"},
      {"https://idp/x?access_token=t", "https://idp/x?access_token=[hidden]"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(net::TracedURL(url), shown) << url;
}

}  // namespace
