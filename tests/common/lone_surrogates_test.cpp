// Lone surrogates: the JSON reader that keeps them, the escape of file names
// that are not UTF-8, and the writer of answers that name files.

#include "common/lone_surrogates.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tovra::text {
namespace {

const std::string D800 = "\xED\xA0\x80";
const std::string DC80 = "\xED\xB2\x80";
const std::string DCFF = "\xED\xB3\xBF";
const std::string DFFF = "\xED\xBF\xBF";
const std::string FDD0 = "\xEF\xB7\x90";  // the reader's own stand-in marker
const std::string FFFD = "\xEF\xBF\xBD";

TEST(CommonLoneSurrogates, EscapesBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["\udc00"])", R"(["\uFFFD"])"},
      {R"({"a":"x\ud800y"})", R"({"a":"x\uFFFDy"})"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},              // a pair stays
      {R"("\ud83d\ud83d\ude00")", R"("\uFFFD\ud83d\ude00")"},  // high, then a pair
      {R"("\\ud800")", R"("\\ud800")"},                        // an escaped backslash
      {R"("\u0041\n\ud800")", R"("\u0041\n\uFFFD")"},
      {R"("\ud800)", R"("\uFFFD)"},  // at the very end
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(replace_lone_surrogate_escapes(in), out) << in;
  }
  // What a script engine writes for ["\udc00"] reads as JSON once mended.
  EXPECT_TRUE(nlohmann::json::parse(R"(["\udc00"])", nullptr, false).is_discarded());
  EXPECT_EQ(nlohmann::json::parse(replace_lone_surrogate_escapes(R"(["a\udc00"])"))[0],
            "a\xEF\xBF\xBD");
}

TEST(CommonLoneSurrogates, ReaderKeepsThemInTheirThreeByteForm) {
  const std::pair<std::string, Json> cases[] = {
      {R"(["\udc80"])", Json::array({DC80})},
      {R"({"k\ud800":"\uDFFF","n":1.5})", Json{{"k" + D800, DFFF}, {"n", 1.5}}},
      {R"("\ud83d\ude00")", Json("\xF0\x9F\x98\x80")},  // a pair is one character
      {R"("\\ud800")", Json("\\ud800")},                // an escaped backslash
      // The reader's marker, raw and escaped, next to a lone surrogate.
      {"[\"" + FDD0 + R"(\ud800\ufdd0x\ufdd0\udc80)" + FDD0 + "\"]",
       Json::array({FDD0 + D800 + FDD0 + "x" + FDD0 + DC80 + FDD0})},
      {"[\"" + FDD0 + FDD0 + "\"]", Json::array({FDD0 + FDD0})},
      {R"({"a":{"b":["\udcff",{"\udcff":[]}]}})",
       Json{{"a", {{"b", Json::array({DCFF, Json{{DCFF, Json::array()}}})}}}}},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(parse_json_keeping_lone_surrogates(in), out) << in;
    // Both readings of a page's text: U+FFFD for every one, and the exact one
    // only where there is a lone surrogate.
    const PageJson page = read_page_json(in);
    EXPECT_EQ(page.value, Json::parse(replace_lone_surrogate_escapes(in))) << in;
    EXPECT_EQ(page.exact != nullptr, has_lone_surrogate_escape(in)) << in;
    if (page.exact) {
      EXPECT_EQ(*page.exact, out) << in;
    }
  }
  // A U+0000 outside a string ends the text for the reader, and what
  // follows it counts for nothing, a lone surrogate included.
  const char cut_text[] = "[1]\0\"\\ud800\"";
  const PageJson cut = read_page_json(std::string(cut_text, sizeof cut_text - 1));
  EXPECT_EQ(cut.value, Json::array({1}));
  EXPECT_EQ(cut.exact, nullptr);
  for (const char* bad : {R"(["\ud800")", R"(["\ud800"],)", R"(\ud800)", R"(["\ud8"])", ""}) {
    EXPECT_TRUE(parse_json_keeping_lone_surrogates(bad).is_discarded()) << bad;
    EXPECT_TRUE(read_page_json(bad).value.is_discarded()) << bad;
  }
}

TEST(CommonLoneSurrogates, BadBytesOfANameEscapeAndComeBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"dup\xFF.txt", "dup" + DCFF + ".txt"},
      {"dup" + FFFD + ".txt", "dup" + FFFD + ".txt"},  // a real U+FFFD is itself
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3", "\xED\xB3\x83"},                    // a sequence cut short
      {"a\xE2\x82", "a\xED\xB3\xA2\xED\xB2\x82"},  // each of its bytes
      {D800, "\xED\xB3\xAD\xED\xB2\xA0" + DC80},   // a surrogate's own bytes in a name
      {"\x80/\xFE", DC80 + "/\xED\xB3\xBE"},
  };
  for (const auto& [bytes, escaped] : cases) {
    EXPECT_EQ(escape_bad_bytes(bytes), escaped) << bytes;
    EXPECT_EQ(unescape_bad_bytes(escaped), bytes) << bytes;
  }
  // A lone surrogate that no escape writes reads as U+FFFD.
  EXPECT_EQ(unescape_bad_bytes("a" + D800 + "\xED\xB1\x81" + DFFF), "a" + FFFD + FFFD + FFFD);
}

TEST(CommonLoneSurrogates, AnswersWriteThemAsEscapes) {
  // Values without them are written byte for byte as dump() writes them,
  // bad bytes (U+FFFD) included.
  const Json plain[] = {
      Json::parse(R"({"b":[1,-2,3.25,1e300,true,null,{}],"a":"x\"\\\n\u0001\u007f","":[]})"),
      Json(FFFD + "\xC3\xA9"),
      Json::array(),
      Json::object(),
      Json(0.1),
      Json("\xFF\xE2\x82!"),
      Json{{"k\xFF", "v"}},
  };
  for (const auto& v : plain) EXPECT_EQ(dump_keeping_lone_surrogates(v), dump(v)) << dump(v);
  EXPECT_EQ(dump_keeping_lone_surrogates(Json("\xFF" + DC80 + "\xC3")),
            "\"" + FFFD + "\\udc80" + FFFD + "\"");
  const Json named = {{"path", "/d/dup" + DCFF + ".txt"}, {"k" + D800, Json::array({DC80, 1})}};
  const std::string text = dump_keeping_lone_surrogates(named);
  EXPECT_EQ(text, R"({"k\ud800":["\udc80",1],"path":"/d/dup\udcff.txt"})");
  EXPECT_EQ(parse_json_keeping_lone_surrogates(text), named);
}

}  // namespace
}  // namespace tovra::text
