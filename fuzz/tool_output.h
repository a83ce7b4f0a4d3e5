#pragma once
// Shared by the tool-output fuzz programs: a runner that answers every
// program from the input, and the checks every parsed answer must pass.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::fuzz {

// What an answer must be before it crosses to the page: a JSON value whose
// text parses back to the same value.
inline void check_answer(const Json& answer, std::string_view what) {
  const std::string text = dump(answer);
  require(text::is_valid_utf8(text), std::string(what) + ": answer is not UTF-8");
  const Json back = Json::parse(text, nullptr, false);
  require(!back.is_discarded(), std::string(what) + ": answer text does not parse");
  require(dump(back) == text, std::string(what) + ": answer text changes on re-parse");
}

// A runner where a call whose argv starts with prefix prints output.
inline void answer_with(platform::FakeRunner& runner, std::vector<std::string> prefix,
                        std::string_view output) {
  runner.on(std::move(prefix), platform::FakeRunner::exited(0, std::string(output)));
}

}  // namespace tovra::fuzz
