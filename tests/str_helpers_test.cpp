#include "lib/str_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vellumtide {
namespace {

TEST(SizeToStr, Table) {
  // The test environment's locale is C, so the separator is ".".
  const struct {
    std::int64_t size;
    const char* text;
  } cases[] = {
      {0, "0b"},
      {999, "999b"},
      {-5, "-5b"},
      {-5000, "-5000b"},
      {1000, "0.98K"},
      {1152, "1.13K"},  // 1.125: an exact half of a hundredth rounds up
      {1536, "1.50K"},
      {10240, "10.0K"},
      {10342, "10.1K"},  // 10.0996: one decimal
      {10496, "10.3K"},  // 10.25: an exact half of a tenth rounds up
      {100 * 1024, "100K"},
      {102912, "100K"},  // 100.5 rounds to the even 100
      {103936, "102K"},  // 101.5 rounds to the even 102
      {1000 * 1024 - 1, "1000K"},
      {1048576, "1.00M"},
      {1073741824, "1.00G"},
      {std::int64_t{1} << 40, "1.00T"},
      {std::int64_t{1} << 50, "1024T"},
      {INT64_MAX, "8388608T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SizeToStr(c.size), c.text) << c.size;
  }
}

TEST(Split, Table) {
  const struct {
    const char* sep;
    std::string text;
    StringArr pieces;
  } cases[] = {
      {";", "57;abc", {"57", "abc"}},
      {";", "a;;b", {"a", "", "b"}},
      {";", ";", {"", ""}},
      {";", "abc", {"abc"}},
      {";", "", {}},
      {"\r\n", "1;a\r\n2;b\r\n", {"1;a", "2;b", ""}},
      {"\r\n", "\r\r\n\n", {"\r", "\n"}},
      {"aa", "aaa", {"", "a"}},  // matches do not overlap
      {"long separator", "short", {"short"}},
      {"", "abc", {"abc"}},
      {";", std::string("a\0;b", 4), {std::string("a\0", 2), "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.sep, c.text), c.pieces) << c.text;
  }
}

TEST(TrimSpaces, Table) {
  EXPECT_EQ(TrimSpaces("\t \r\n \t"), "");
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(TrimSpaces("\x01host:80\r\n"), "host:80");
  EXPECT_EQ(TrimSpaces("a\tb"), "a\tb");
  EXPECT_EQ(TrimSpaces("\xA0x\xA0"), "\xA0x\xA0");  // code above 32 stays
  EXPECT_EQ(TrimSpaces(""), "");
}

TEST(StrToIntDef, Table) {
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -1},
      {"", -1},
      {"-", -1},
      {"+-1", -1},
      {" 1", -1},
      {"1 ", -1},
      {"12a", -1},
      {"0x10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToIntDef(c.text, -1), c.value) << c.text;
  }
}

}  // namespace
}  // namespace vellumtide
