/*
 * Holds literal inputs against the exact bytes the text helpers must return, for lossy UTF-8
 * conversion, trimming, cutting by code points, case helpers and the system error format. The last
 * test takes dump() as its reference instead and compares the hand-written JSON text with it. The
 * tests share no state, so their order does not matter.
 */
#include "common/text.h"

#include "common/json.h"
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovra::text {
namespace {

TEST(CommonText, LossyConversionReplacesEachBadSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence stays well formed: E2 82 is a correct
  // start cut short and gives one U+FFFD, while A0 may not follow ED, so ED, A0 and 80 give one
  // each.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xD9\x86\xD9\x82", "\xD9\x86\xD9\x82"},                 // Persian letters pass unchanged
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                        // a lone bad byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                             // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte bad
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ascii first \xFF then bad", "ascii first \xEF\xBF\xBD then bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    // Valid must mean exactly that the conversion changes nothing.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(CommonText, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");          // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(CommonText, TakeScalarsCountsCodePoints) {
  // Two code points are four bytes here, so a count of bytes would cut after the first letter.
  EXPECT_EQ(take_scalars("\xD8\xAA\xD9\x88x", 2), "\xD8\xAA\xD9\x88");
  EXPECT_EQ(take_scalars("ab", 5), "ab");
}

TEST(CommonText, OsErrorFormat) { EXPECT_EQ(os_error(2), "No such file or directory (os error 2)"); }

TEST(CommonText, AsciiCaseHelpers) {
  EXPECT_EQ(ascii_lower("SeTup.EXE\xC3\x89"), "setup.exe\xC3\x89");
  EXPECT_TRUE(ascii_iends_with("Setup.MSI", ".msi"));
  // The text is shorter than the suffix, which must give false rather than a compare from before
  // its start.
  EXPECT_FALSE(ascii_iends_with("msi", ".msi"));
}

// The hand-written JSON text must be the very bytes dump() writes.
TEST(CommonText, HandWrittenJsonTextIsDumpsText) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const std::string texts[] = {
      "",
      "plain name.txt",
      "quote \" and backslash \\ and slash /",
      every_control,
      std::string("nul\0inside", 10),
      "\x7F del stays",
      "\xD9\x86\xD9\x82 \xF0\x9F\x93\x81 \xE2\x80\xA8",  // letters, an emoji, a line separator
      "\"\\\n",                                          // nothing but escapes
  };
  for (const auto& t : texts) {
    std::string out = "[";
    // Appending after "[" also shows that the writer keeps what the string already holds.
    json_text::append_string(out, t);
    out += ']';
    EXPECT_EQ(out, dump(Json::array({t}))) << dump(Json(t));
  }
  // The largest value, 18446744073709551615, would come out as -1 if it passed through a signed
  // type.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1} << 40,
                                ~std::uint64_t{0}}) {
    std::string out;
    json_text::append_number(out, n);
    EXPECT_EQ(out, dump(Json(n)));
  }
}

}  // namespace
}  // namespace tovra::text
