/*
 * Checks parseUrlencoded's splitting, unescaping and skipping of malformed pairs against a table.
 * It also checks that the two-argument form appends to existing pairs, so firstValue sees the
 * earlier pair first.
 */
#include "platform/form/urlencoded.h"

#include <gtest/gtest.h>

namespace platform::form {
namespace {

TEST(Urlencoded, PairsInOrder) {
  struct Case {
    std::string_view text;
    Values want;
  };
  const Case cases[] = {
      {"", {}},
      {"name=demo", {{"name", "demo"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"x=%41%2f%2B%00y", {{"x", std::string("A/+\0y", 5)}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"&&a=1&", {{"a", "1"}}},
      // A bad escape or a ";" spoils its own pair only.
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=%4&b=2", {{"b", "2"}}},
      {"%g1=x&b=%", {}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"name=x%3By", {{"name", "x;y"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUrlencoded(c.text), c.want) << c.text;
  }
}

TEST(Urlencoded, AppendsAndFirstValue) {
  Values v = parseUrlencoded("name=body");
  parseUrlencoded("name=query&other=1", v);
  ASSERT_EQ(v.size(), 3u);
  // The body's pair was added first, so it wins over the query's.
  EXPECT_EQ(firstValue(v, "name"), "body");
  EXPECT_EQ(firstValue(v, "other"), "1");
  EXPECT_FALSE(firstValue(v, "missing"));
  EXPECT_FALSE(firstValue(v, "Name"));
}

}  // namespace
}  // namespace platform::form
