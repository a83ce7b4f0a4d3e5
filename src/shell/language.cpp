/*
 * Finds the recorded installer language by running the registry tool once per publisher candidate
 * and parsing what it prints. A failed query or unreadable number moves on to the next candidate,
 * while a number for an unlisted language ends the search with an empty string.
 */
#include "shell/language.h"

#include <charconv>

#include "common/text.h"

namespace tovra::shell {

std::vector<std::string> language_key_candidates(std::string_view identifier,
                                                 std::string_view publisher) {
  std::vector<std::string> out;
  if (!publisher.empty()) out.emplace_back(publisher);
  const auto first = identifier.find('.');
  if (first != std::string_view::npos) {
    // "com.example.app" leaves "example.app" and yields "example"; "com.example" has no second dot
    // and yields "example" too. An identifier without a dot adds nothing.
    const auto rest = identifier.substr(first + 1);
    out.emplace_back(rest.substr(0, rest.find('.')));
  }
  return out;
}

std::optional<std::string> language_from_reg_output(std::string_view output) {
  const std::string text = text::to_utf8_lossy(output);
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  // The last word: walk back over non-space ASCII bytes.
  std::size_t start = t.size();
  while (start > 0 && !(t[start - 1] == ' ' || (t[start - 1] >= '\t' && t[start - 1] <= '\r'))) {
    --start;
  }
  std::string_view word = t.substr(start);
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The number must fill the whole word: "1065x" is refused, as is a value too large for 32 bits.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  // The low ten bits of a Windows language identifier hold the primary language, so regional
  // variants fall together: 1065 is 0x429 and leaves 0x29, "fa"; 1033 is 0x409 and leaves 0x09,
  // "en".
  switch ((value & 0xFFFF) & 0x3FF) {
    case 0x29: return std::string("fa");
    case 0x09: return std::string("en");
    case 0x01: return std::string("ar");
    default: return std::string();
  }
}

std::string installer_language(platform::Runner& runner, std::string_view identifier,
                               std::string_view publisher, std::string_view product_name) {
  for (const auto& candidate : language_key_candidates(identifier, publisher)) {
    platform::RunOptions run;
    const std::string key =
        "HKCU\\Software\\" + candidate + "\\" + std::string(product_name);
    run.argv = {"reg", "query", key, "/v", "Installer Language"};
    run.capture_stderr = false;
    auto out = runner.run(run);
    if (!out.ok()) continue;
    if (auto lang = language_from_reg_output(out->out)) return *lang;
  }
  return {};
}

}  // namespace tovra::shell
