#pragma once
// Text to speech through the desktop's speech tool, the command-line client
// "spd-say" of speech-dispatcher, found through "which". Where either program
// is missing, speech is reported unavailable and the page keeps its own.
//
// The command handlers use the system runner; the logic below takes a Runner
// so tests can pass a fake or stand-in programs on PATH.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace tovra::webview {
class CommandContext;
}

namespace tovra::shell {

inline constexpr std::string_view SPEECH_TOOL = "spd-say";
// Longest text spoken, in Unicode scalar values.
inline constexpr std::size_t LONGEST_SPOKEN_TEXT = 400;
inline constexpr std::string_view NO_TTS_BACKEND = "no tts backend";

// "spd-say" when "which spd-say" exits 0; nullopt when it exits otherwise or
// cannot be started.
std::optional<std::string> probe_speech_tool(platform::Runner& runner);

// The "-r" value for a rate: clamped to 0.1..2, (rate - 1) * 100 in 32-bit
// floating point, rounded half away from zero, limited to -100..100.
std::string speech_rate_argument(float rate);

// The "-l" value: the language tag cut before its first '-' or '_'.
std::string speech_language_argument(std::string_view lang);

// The whole argument vector of a speaking run; the text follows "--" so that
// it is never read as an option.
std::vector<std::string> speak_command(std::string_view text,
                                       const std::optional<std::string>& lang, float rate);

// Whether speech exists, found once and then kept for the life of the object.
class SpeechAvailability {
 public:
  bool get(platform::Runner& runner);

 private:
  std::mutex mutex_;
  bool computed_ = false;
  bool available_ = false;
};

// Says the first 400 scalars of text (nothing for a blank text) after
// cancelling speech in progress; does not wait for the speaking process.
// Errors: NO_TTS_BACKEND, or the runner's text when spd-say cannot start.
Result<void> speak(platform::Runner& runner, std::string_view text,
                   const std::optional<std::string>& lang, std::optional<float> rate);

// Cancels all speech when the tool exists; failures are ignored.
void stop_speech(platform::Runner& runner);

// Command handlers; each answers exactly once.
// tts_available () -> boolean, probed once per process.
void tts_available(webview::CommandContext& ctx);
// tts_speak (text, lang?, rate?) -> null.
void tts_speak(webview::CommandContext& ctx);
// tts_stop () -> null.
void tts_stop(webview::CommandContext& ctx);

}  // namespace tovra::shell
