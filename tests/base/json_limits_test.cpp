// The bounds on JSON from outside: nesting and the count of values and
// names, read before any tree is built, whatever strings hold.
#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.h"

namespace brisol {
namespace {

std::string Nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string Repeated(const std::string& item, size_t times) {
  std::string out = "[";
  for (size_t i = 0; i < times; ++i) out += (i == 0 ? "" : ",") + item;
  return out + "]";
}

TEST(JsonLimits, NestingAndSizeAreBoundedWhateverStringsHold) {
  const JsonLimits small{.MaxDepth = 4, .MaxElements = 10};
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // empty: within the bounds
  } cases[] = {
      {"at the depth", Nested(4), ""},
      {"past the depth", Nested(5), "JSON nested deeper than 4 levels"},
      {"objects count as levels", R"({"a":{"b":{"c":{"d":{}}}}})", "JSON nested deeper than 4 levels"},
      {"depth is what is open at once", "[[[[]]],[[[]]],[[[]]]]", ""},
      {"brackets inside strings", R"(["[[[[[[", "{{{{{{\"[[[["])", ""},
      {"an escaped backslash ends before the quote", R"(["\\", [[[[]]]]])", "JSON nested deeper than 4 levels"},
      {"at the count", Repeated("1", 9), ""},
      {"past the count", Repeated("1", 10), "JSON of more than 10 values and names"},
      {"names count", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", "JSON of more than 10 values and names"},
      {"a number or literal is one", Repeated("-12.5e+3", 4) + Repeated("true", 4), ""},
      {"long strings are one each", Repeated("\"" + std::string(100000, 'x') + "\"", 9), ""},
      {"not JSON is left to the parser", "{not json", ""},
      {"empty", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = CheckJsonLimits(tc.text, small);
    if (*tc.refusal == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.refusal);
    }
  }
}

TEST(JsonLimits, TheDefaultsRefuseADeepBodyOfAMegabyteAtOnce) {
  EXPECT_TRUE(CheckJsonLimits(Nested(64)));
  auto st = CheckJsonLimits(Nested(520000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "JSON nested deeper than 64 levels");
  EXPECT_FALSE(CheckJsonLimits(Repeated("0", 300000)));
  EXPECT_TRUE(CheckJsonLimits(Repeated("0", 300000), kCloudAnswerLimits));
}

}  // namespace
}  // namespace brisol
