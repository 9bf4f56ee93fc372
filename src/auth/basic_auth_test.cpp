#include "auth/basic_auth.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(DecodeBase64, AcceptsStrictStandardForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAA=", std::string(2, '\0')},
      // Leftover bits below the last byte are discarded: "Zh==" and "Zm9=" carry
      // set bits there.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DecodeBase64, RefusesEverythingElse) {
  const char* cases[] = {
      "Zg",         // padding missing
      "Zm8",        // padding missing
      "Zm9vY",      // incomplete group
      "Z===",       // one letter is not a byte
      "====",       // padding only
      "Zg==Zg==",   // padding before the last group
      "Zg=a",       // letter after padding
      "Z=g=",       // padding inside the group
      "Zm9v\n",     // line break
      "Zm9 v",      // blank
      " Zm9v",      // leading blank
      "Zm9v ",      // trailing blank
      "-_-_",       // URL-safe alphabet
      "Zm9v\tYmFy", // tab
      "Zm9v=",      // stray padding
  };
  for (const char* c : cases) EXPECT_FALSE(decodeBase64(c).has_value()) << c;
  EXPECT_FALSE(decodeBase64(std::string("Zm\0v", 4)).has_value());
}

TEST(ParseBasicAuth, TakesSchemeAndSplitsAtFirstColon) {
  struct Case {
    std::string value;
    bool ok;
    std::string user;
    std::string password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},         // user:pass
      {"basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"bAsIc dXNlcjpwYXNz", true, "user", "pass"},
      {"Basic dTpwOmE6Yg==", true, "u", "p:a:b"},           // u:p:a:b
      {"Basic OnB3", true, "", "pw"},                       // :pw
      {"Basic dTo=", true, "u", ""},                        // u:
      {"Basic Og==", true, "", ""},                         // :
      {"Basic  dXNlcjpwYXNz", false, "", ""},               // two blanks
      {"Basic\tdXNlcjpwYXNz", false, "", ""},
      {"Basic dXNlcjpwYXNz ", false, "", ""},               // nothing trimmed
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basics dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},                            // decodes to nothing: no colon
      {"Basic dXNlcnBhc3M=", false, "", ""},                // userpass, no colon
      {"Basic dXNlcjpwYXNz=", false, "", ""},
      {"Basic dXNlcjpwYX", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseBasicAuth(c.value);
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(got->user, c.user) << c.value;
    EXPECT_EQ(got->password, c.password) << c.value;
  }
}

}  // namespace
}  // namespace auth
