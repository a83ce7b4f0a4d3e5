/*
 * Speaks text by starting the speech tool as a separate process and answers the page's speech
 * commands. Each handler reads its arguments and passes the system runner to the logic, which
 * looks for the tool, builds an argument vector and runs or spawns it. Short helper runs are
 * waited for under a time limit; the speaking run is only started. The one lasting state is the
 * availability answer kept by tts_available.
 */
#include "shell/tts.h"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "common/text.h"
#include "webview/app.h"

namespace tovra::shell {

namespace {

// "which" and the cancel run are short, but they run on the event loop: a
// speech service that hangs must not hang every window with it.
constexpr std::chrono::milliseconds SHORT_RUN_LIMIT{5000};

platform::RunOptions quiet_run(std::vector<std::string> argv) {
  platform::RunOptions options;
  options.argv = std::move(argv);
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.timeout = SHORT_RUN_LIMIT;
  return options;
}

// The outcome is dropped on purpose: a failed cancel must not keep new speech from starting.
void cancel_speech(platform::Runner& runner) {
  (void)runner.run(quiet_run({std::string(SPEECH_TOOL), "-C"}));
}

// A float converted to int32 as a saturating cast does: NaN gives 0.
std::int32_t saturate_i32(float v) {
  // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
  if (std::isnan(v)) return 0;
  // 2147483648 is exact as a float, whereas INT32_MAX is not and would round up to it; so the test
  // is >= against the power of two.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::optional<std::string> probe_speech_tool(platform::Runner& runner) {
  auto r = runner.run(quiet_run({"which", std::string(SPEECH_TOOL)}));
  if (r.ok() && r->success()) return std::string(SPEECH_TOOL);
  return std::nullopt;
}

// A rate of 1 gives "0", 1.5 gives "50", 0.1 gives "-90" and 5 is first cut to 2 and gives "100".
// NaN passes both clamps and ends as "0".
std::string speech_rate_argument(float rate) {
  float r = rate;
  if (r < 0.1f) r = 0.1f;
  if (r > 2.0f) r = 2.0f;
  const float scaled = (r - 1.0f) * 100.0f;
  std::int32_t n = saturate_i32(std::round(scaled));
  if (n < -100) n = -100;
  if (n > 100) n = 100;
  return std::to_string(n);
}

std::string speech_language_argument(std::string_view lang) {
  // "fa-IR" gives "fa"; without a separator find_first_of returns npos and substr keeps the whole
  // tag.
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

std::vector<std::string> speak_command(std::string_view text,
                                       const std::optional<std::string>& lang, float rate) {
  std::vector<std::string> argv{std::string(SPEECH_TOOL), "-r", speech_rate_argument(rate)};
  if (lang) {
    argv.emplace_back("-l");
    argv.push_back(speech_language_argument(*lang));
  }
  argv.emplace_back("--");
  argv.emplace_back(text);
  return argv;
}

bool SpeechAvailability::get(platform::Runner& runner) {
  // The lock is held during the probe, so simultaneous first callers wait for one result. A
  // negative answer is kept too.
  std::lock_guard lock(mutex_);
  if (!computed_) {
    available_ = probe_speech_tool(runner).has_value();
    computed_ = true;
  }
  return available_;
}

Result<void> speak(platform::Runner& runner, std::string_view text,
                   const std::optional<std::string>& lang, std::optional<float> rate) {
  if (!probe_speech_tool(runner)) return err(std::string(NO_TTS_BACKEND));
  const std::string whole = text::to_utf8_lossy(text);
  // cut is a view into whole, which must therefore live until speak_command has copied the text.
  const std::string_view cut = text::take_scalars(whole, LONGEST_SPOKEN_TEXT);
  // Blankness is judged after the cut, so 400 leading spaces count as blank whatever follows. This
  // return comes before the cancel, so a blank text leaves current speech running.
  if (text::trim(cut).empty()) return {};

  // Cancelling after the spawn could silence the new text as well.
  cancel_speech(runner);

  platform::RunOptions options;
  options.argv = speak_command(cut, lang, rate.value_or(1.0f));
  options.capture_stdout = false;
  options.capture_stderr = false;
  // These options skip quiet_run and its five-second limit, since reading a long text can take
  // longer.
  auto started = runner.spawn(options);
  if (!started) return std::move(started).take_error();
  return {};
}

void stop_speech(platform::Runner& runner) {
  if (probe_speech_tool(runner)) cancel_speech(runner);
}

void tts_available(webview::CommandContext& ctx) {
  static SpeechAvailability availability;
  ctx.resolve(Json(availability.get(platform::system_runner())));
}

void tts_speak(webview::CommandContext& ctx) {
  auto text = ctx.string("text");
  if (!text) return ctx.reject(text.error());
  auto lang = ctx.opt_string("lang");
  if (!lang) return ctx.reject(lang.error());
  auto rate = ctx.opt_f32("rate");
  if (!rate) return ctx.reject(rate.error());
  // Each argument is a Result around an optional; the star removes the Result and leaves an absent
  // value for speak to handle.
  auto spoken = speak(platform::system_runner(), *text, *lang, *rate);
  if (!spoken) return ctx.reject(spoken.error());
  ctx.resolve(Json(nullptr));
}

void tts_stop(webview::CommandContext& ctx) {
  stop_speech(platform::system_runner());
  ctx.resolve(Json(nullptr));
}

}  // namespace tovra::shell
