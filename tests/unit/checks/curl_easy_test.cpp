// The security options of the checks' libcurl handles: one that libcurl
// refuses is an error that names it, never dropped.
#include "checks/curl_easy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace monitor::curl {
namespace {

using ::testing::HasSubstr;

TEST(SetSecurityOptionTest, ARefusedOptionIsAnErrorNamingIt) {
  // The library status is asserted before a handle is made, so a failed libcurl setup ends the
  // test here and isn't mistaken for a refused option.
  GlobalInit();
  ASSERT_TRUE(LibraryStatus().ok()) << LibraryStatus();
  EasyHandle curl(curl_easy_init());
  ASSERT_TRUE(curl);
  // Each option first takes a good value on this same handle, so a failure below comes from the
  // value and not from the option.
  EXPECT_TRUE(SetSecurityOption(curl.get(), CURLOPT_SSLVERSION,
                                "CURLOPT_SSLVERSION",
                                static_cast<long>(CURL_SSLVERSION_TLSv1_2))
                  .ok());
  EXPECT_TRUE(SetSecurityOption(curl.get(), CURLOPT_PROTOCOLS_STR,
                                "CURLOPT_PROTOCOLS_STR", "http,https")
                  .ok());
  // The refused calls run while this array is being initialised; the loop only reads the statuses
  // they left.
  struct Case {
    const char* name;
    absl::Status status;
  } cases[] = {
      {"a TLS version libcurl does not know",
       SetSecurityOption(curl.get(), CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION",
                         999L)},
      {"a scheme libcurl does not know",
       SetSecurityOption(curl.get(), CURLOPT_PROTOCOLS_STR,
                         "CURLOPT_PROTOCOLS_STR", "http,no-such-scheme")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.status.ok());
    // The text ends at the prefix the two option names share, so one pattern fits both rows.
    EXPECT_THAT(std::string(c.status.message()),
                HasSubstr("libcurl refused CURLOPT_"));
  }
}

}  // namespace
}  // namespace monitor::curl
