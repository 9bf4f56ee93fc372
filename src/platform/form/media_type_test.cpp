/*
 * Table-driven tests of parseMediaType and lastPathElement. Each table row is one input, checked
 * against the parsed type and parameter map, the exact error text, or the reduced path element.
 * Every row runs through one shared loop, and the input is streamed into each failure message so
 * the failing row can be found.
 */
#include "platform/form/media_type.h"

#include <gtest/gtest.h>

namespace platform::form {
namespace {

TEST(MediaType, Parses) {
  struct Case {
    std::string_view in;
    std::string type;
    std::map<std::string, std::string> params;
  };
  // The parameter map is compared whole, so an extra parameter fails a case too. The last row
  // shows that a repeated name with an equal value is accepted, while the Errors table shows that
  // "a=1; a=2" is rejected.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"  Multipart/Form-Data ;BOUNDARY=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
      {"form-data", "form-data", {}},
      {"form-data; name=f;", "form-data", {{"name", "f"}}},
      {"form-data; name=\"\"", "form-data", {{"name", ""}}},
      {"form-data; name=\"a\\\"b\"", "form-data", {{"name", "a\"b"}}},
      // A backslash before an ordinary character is a literal backslash.
      {"form-data; filename=\"C:\\fakepath\\a.zip\"", "form-data", {{"filename", "C:\\fakepath\\a.zip"}}},
      {"form-data; filename*=UTF-8''%E2%82%AC%20rates.zip", "form-data",
       {{"filename", "\xE2\x82\xAC rates.zip"}}},
      // The extended form wins over the plain one.
      {"form-data; filename=\"plain.zip\"; filename*=utf-8'en'ext.zip", "form-data",
       {{"filename", "ext.zip"}}},
      // An unknown charset or bad escape leaves the plain value.
      {"form-data; filename=p.zip; filename*=latin1''x.zip", "form-data", {{"filename", "p.zip"}}},
      {"form-data; filename=p.zip; filename*=utf-8''%zz", "form-data", {{"filename", "p.zip"}}},
      {"form-data; filename*0=\"a\"; filename*1=\"b.zip\"", "form-data", {{"filename", "ab.zip"}}},
      {"form-data; filename*0*=utf-8''%41; filename*1*=%42; filename*2=c", "form-data",
       {{"filename", "ABc"}}},
      {"form-data; name=a; name=a", "form-data", {{"name", "a"}}},
  };
  for (const Case& c : cases) {
    auto mt = parseMediaType(c.in);
    // ASSERT stops at the first failing row, because mt must not be dereferenced when parsing
    // failed.
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().text();
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

TEST(MediaType, Errors) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Error texts are compared exactly, so rewording a message in parseMediaType breaks these rows.
  const Case cases[] = {
      {"", "mime: no media type"},
      {"; boundary=x", "mime: no media type"},
      {"text plain", "mime: expected slash after first token"},
      {"multipart/", "mime: expected token after slash"},
      {"multipart/form-data x", "mime: unexpected content after media subtype"},
      {"text/plain; junk", "mime: invalid media parameter"},
      {"text/plain; a=\"unclosed", "mime: invalid media parameter"},
      {"text/plain; a=", "mime: invalid media parameter"},
      {"text/plain; a=1; a=2", "mime: duplicate parameter name"},
  };
  for (const Case& c : cases) {
    auto mt = parseMediaType(c.in);
    // ASSERT_FALSE guards the error() call below, which is only valid on a failed result.
    ASSERT_FALSE(mt) << c.in;
    EXPECT_EQ(mt.error().text(), c.error) << c.in;
  }
}

TEST(LastPathElement, Reduces) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Backslashes never split a name, ".." is kept as is, and the empty path gives ".".
  const Case cases[] = {
      {"a.zip", "a.zip"},         {"dir/sub/a.zip", "a.zip"}, {"dir/a.zip/", "a.zip"},
      {"a//", "a"},               {"/", "/"},                 {"///", "/"},
      {"/abs", "abs"},            {"C:\\fakepath\\a.zip", "C:\\fakepath\\a.zip"},
      {"..", ".."},               {"x/..", ".."},             {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(lastPathElement(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform::form
