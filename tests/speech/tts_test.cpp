// Speech commands: the rate and language rules, and the exact runs of
// "which" and "spd-say", through stand-in programs on PATH that record their
// argument vectors, through a scripted runner, and once with the real tool.

#include "shell/tts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "platform/fake_runner.h"
#include "webview/app.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using platform::FakeRunner;

// The expected values follow (rate - 1) * 100, rounded with halves away from zero and limited to
// -90..100. For example, 0.125 gives -87.5 and so -88, 1.125 gives 12.5 and so 13, and 0.05 gives
// -95, which is raised to -90. Infinities end at the limits, and a rate that is not a number
// counts as normal speed.
TEST(SpeechRules, RateArgument) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "0"},   {1.5f, "50"},   {2.0f, "100"},        {2.5f, "100"},  {1e30f, "100"},
      {inf, "100"},  {0.5f, "-50"},  {0.125f, "-88"},      {1.125f, "13"}, {0.875f, "-13"},
      {0.1f, "-90"}, {0.05f, "-90"}, {0.0f, "-90"},        {-3.0f, "-90"}, {-inf, "-90"},
      {1.004f, "0"}, {1.006f, "1"},  {std::nanf(""), "0"},
  };
  for (const auto& [rate, expected] : cases) {
    EXPECT_EQ(speech_rate_argument(rate), expected) << "rate " << rate;
  }
}

// The result is the part before the first "-" or "_", whichever comes first, so "sr_Latn-RS" gives
// "sr". A tag that starts with a separator gives an empty string, not an error.
TEST(SpeechRules, LanguageArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fa-IR", "fa"}, {"en_US", "en"}, {"en", "en"},         {"", ""},
      {"-IR", ""},     {"_x", ""},      {"zh-Hant-TW", "zh"}, {"sr_Latn-RS", "sr"},
  };
  for (const auto& [lang, expected] : cases) {
    EXPECT_EQ(speech_language_argument(lang), expected) << lang;
  }
}

// ---------------------------------------------------------------------------
// Stand-in "which" and "spd-say" in a private folder that becomes the whole
// PATH. Each run writes its argument vector, NUL-separated, to the next
// numbered record file; "which" exits 0 only for a program in the folder.

class StandIns {
 public:
  StandIns() {
    char tmpl[] = "/tmp/tovra-speech-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    fs::create_directory(bin());
    fs::create_directory(log());
    const char* old = std::getenv("PATH");
    old_path_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PATH", bin().c_str(), 1);
  }
  ~StandIns() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The test is the script's last command, so its status becomes the exit code. It prints no path,
  // so the code under test has to judge by the exit code alone.
  void add_which() { write_program("which", "[ -x \"" + bin().string() + "/$1\" ]\n"); }
  void add_speech_tool() { write_program("spd-say", "exit 0\n"); }
  void remove_speech_tool() { fs::remove(bin() / "spd-say"); }

  // The recorded runs, in order, once `count` of them exist.
  std::vector<Argv> runs(std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The speech is started without being waited for, so its record can appear after the handler
    // has returned. On a timeout the runs found so far are returned, and the caller's comparison
    // then shows what is missing.
    while (record_count() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_runs();
  }
  // Every run recorded so far; the caller has waited for all that can come.
  std::vector<Argv> read_runs() const {
    std::vector<Argv> out;
    // Records are numbered from 0 without gaps, so the first file that cannot be opened marks the
    // end.
    for (std::size_t n = 0;; ++n) {
      std::ifstream in(log() / std::to_string(n), std::ios::binary);
      if (!in) break;
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string data = ss.str();
      Argv argv;
      std::size_t start = 0;
      // Each argument ends with a NUL, the last one too, so empty arguments survive: "-l", NUL,
      // NUL, "--", NUL is read as "-l", "" and "--". Splitting on spaces or newlines would break
      // texts that contain them.
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
          argv.push_back(data.substr(start, i - start));
          start = i + 1;
        }
      }
      out.push_back(argv);
    }
    return out;
  }

 private:
  fs::path bin() const { return dir_ / "bin"; }
  fs::path log() const { return dir_ / "log"; }
  // A run still being written has the suffix ".tmp" and is not counted, so a counted record can be
  // read in full.
  std::size_t record_count() const {
    std::size_t n = 0;
    while (fs::exists(log() / std::to_string(n))) ++n;
    return n;
  }
  // PATH holds nothing else, so the stand-ins use shell built-ins and
  // absolute paths only. A record appears under its final name when complete.
  void write_program(const std::string& name, const std::string& tail) {
    const fs::path path = bin() / name;
    const std::string l = log().string();
    std::ofstream out(path);
    // The loop also skips a number whose ".tmp" file exists, so a run that starts while another is
    // being recorded takes the next one. printf repeats its format for each argument, which puts a
    // NUL after every one. The program name is written in literally, because $0 would hold the
    // script's path instead of the bare name.
    out << "#!/bin/sh\n"
        << "n=0\n"
        << "while [ -e \"" << l << "/$n\" ] || [ -e \"" << l << "/$n.tmp\" ]; do n=$((n+1)); done\n"
        << "printf '%s\\0' " << name << " \"$@\" > \"" << l << "/$n.tmp\"\n"
        << "/bin/mv \"" << l << "/$n.tmp\" \"" << l << "/$n\"\n"
        << tail;
    // The script must be closed before it is run: this flushes its text, and Linux refuses to
    // execute a file that is still open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path dir_;
  // Empty when PATH was not set at all, in which case the destructor removes the variable instead
  // of setting it to "".
  std::optional<std::string> old_path_;
};

// ---------------------------------------------------------------------------
// Calling the handlers through a command context.

class RecordingResponder final : public webview::Responder {
 public:
  void resolve(Json value) override {
    if (claim()) outcome = "ok:" + dump(value);
  }
  void reject(std::string text) override {
    if (claim()) outcome = "err:" + text;
  }
  // Stays "" when no answer was recorded, so a handler that never answers fails the comparison
  // with "ok:null". The prefixes keep a resolved value apart from a rejection with the same text.
  std::string outcome;
};

// One App is created on first use and shared by every call in the process, so state kept in it
// would carry over from test to test.
webview::App& app() {
  static webview::App instance(webview::AppConfig{});
  return instance;
}

// Runs a handler as if a page in window "main" had invoked the command. The outcome is read as
// soon as the handler returns, so this fits only handlers that answer before returning.
std::string call(void (*handler)(webview::CommandContext&), std::string command, Json payload) {
  auto responder = std::make_shared<RecordingResponder>();
  webview::Invoke invoke;
  invoke.command = std::move(command);
  invoke.payload = std::move(payload);
  invoke.window_label = "main";
  invoke.responder = responder;
  webview::CommandContext ctx(app(), std::move(invoke));
  handler(ctx);
  return responder->outcome;
}

const Argv WHICH = {"which", "spd-say"};
const Argv CANCEL = {"spd-say", "-C"};

TEST(SpeechCommands, SpeakRunsTheExactArgumentVectors) {
  // 1000 scalars of mixed width: Persian letters (2 bytes), an emoji (4 bytes)
  std::string long_text;
  // The limit is 400 characters, not bytes. Three pieces take 2 + 4 + 1 = 7 bytes, so the expected
  // text is 133 * 7 + 2 = 933 bytes long, while a cut after 400 bytes would fall inside a two-byte
  // letter.
  std::string first_400;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = i % 3 == 0 ? "\xD8\xB3" : (i % 3 == 1 ? "\xF0\x9F\x98\x80" : "a");
    long_text += piece;
    if (i < 400) first_400 += piece;
  }
  struct Case {
    Json payload;
    Argv speech;
  };
  // A missing or null language leaves out "-l", whereas "" and "-IR" pass it with an empty value.
  // A missing or null rate counts as 1 and gives "0". The "--" keeps texts such as "--help" from
  // being taken as options, and the text itself is passed on untrimmed.
  const std::vector<Case> cases = {
      {{{"text", "-hello"}, {"lang", "fa-IR"}, {"rate", 1.5}},
       {"spd-say", "-r", "50", "-l", "fa", "--", "-hello"}},
      {{{"text", "salam"}}, {"spd-say", "-r", "0", "--", "salam"}},
      {{{"text", "--help"}, {"lang", "en_US"}, {"rate", 2}},
       {"spd-say", "-r", "100", "-l", "en", "--", "--help"}},
      {{{"text", "x"}, {"lang", ""}, {"rate", nullptr}},
       {"spd-say", "-r", "0", "-l", "", "--", "x"}},
      {{{"text", "x"}, {"lang", nullptr}, {"rate", 0.125}}, {"spd-say", "-r", "-88", "--", "x"}},
      {{{"text", "x"}, {"lang", "-IR"}, {"rate", 0}},
       {"spd-say", "-r", "-90", "-l", "", "--", "x"}},
      {{{"text", "  two words \n"}, {"rate", 0.5}},
       {"spd-say", "-r", "-50", "--", "  two words \n"}},
      {{{"text", long_text}, {"lang", "fa"}}, {"spd-say", "-r", "0", "-l", "fa", "--", first_400}},
  };
  for (const auto& c : cases) {
    StandIns stand_ins;
    stand_ins.add_which();
    stand_ins.add_speech_tool();
    EXPECT_EQ(call(tts_speak, "tts_speak", c.payload), "ok:null") << dump(c.payload);
    // The order matters: the probe comes first, and the cancel goes before the new speech so that
    // it cannot silence it.
    const std::vector<Argv> expected = {WHICH, CANCEL, c.speech};
    EXPECT_EQ(stand_ins.runs(3), expected) << dump(c.payload);
  }
}

TEST(SpeechCommands, BlankTextSpeaksNothing) {
  // The last text holds no ASCII byte, so trimming only ASCII white space would leave something to
  // speak.
  for (const std::string text : {"   ", "", "\t\r\n", "\xE3\x80\x80\xC2\xA0"}) {
    StandIns stand_ins;
    stand_ins.add_which();
    stand_ins.add_speech_tool();
    EXPECT_EQ(call(tts_speak, "tts_speak", {{"text", text}}), "ok:null");
    // The probe is the only run: no cancel, no speech.
    const std::vector<Argv> expected = {WHICH};
    EXPECT_EQ(stand_ins.read_runs(), expected);
  }
}

// The arguments are checked before the probe, so not even "which" runs. A missing text and a null
// text give different messages, and neither a numeric string as rate nor a number as language is
// converted.
TEST(SpeechCommands, ArgumentErrorsRunNothing) {
  struct Case {
    Json payload;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {Json::object(),
       "err:invalid args `text` for command `tts_speak`: command tts_speak missing required key "
       "text"},
      {{{"text", nullptr}},
       "err:invalid args `text` for command `tts_speak`: invalid type: null, expected a string"},
      {{{"text", "x"}, {"rate", "1.5"}},
       "err:invalid args `rate` for command `tts_speak`: invalid type: string \"1.5\", expected "
       "f32"},
      {{{"text", "x"}, {"lang", 5}},
       "err:invalid args `lang` for command `tts_speak`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    StandIns stand_ins;
    stand_ins.add_which();
    stand_ins.add_speech_tool();
    EXPECT_EQ(call(tts_speak, "tts_speak", c.payload), c.outcome) << dump(c.payload);
    EXPECT_EQ(stand_ins.read_runs(), std::vector<Argv>{});
  }
}

// Stopping succeeds even when there is nothing to stop with, while speaking is rejected. A PATH
// without "which" must look to the caller just like a missing speech tool.
TEST(SpeechCommands, WithoutTheToolEveryCallProbesAndNothingSpeaks) {
  for (const bool with_which : {true, false}) {
    StandIns stand_ins;
    if (with_which) stand_ins.add_which();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(call(tts_speak, "tts_speak", {{"text", "hello"}}), "err:no tts backend");
      EXPECT_EQ(call(tts_stop, "tts_stop", Json::object()), "ok:null");
    }
    // Two rounds of one speak and one stop make four probes, which shows that neither command
    // remembers an earlier negative answer.
    const std::vector<Argv> expected =
        with_which ? std::vector<Argv>{WHICH, WHICH, WHICH, WHICH} : std::vector<Argv>{};
    EXPECT_EQ(stand_ins.read_runs(), expected) << (with_which ? "which present" : "no which");
  }
}

TEST(SpeechCommands, StopCancelsAndProbesOnEveryCall) {
  StandIns stand_ins;
  stand_ins.add_which();
  stand_ins.add_speech_tool();
  EXPECT_EQ(call(tts_stop, "tts_stop", Json::object()), "ok:null");
  EXPECT_EQ(call(tts_stop, "tts_stop", Json::object()), "ok:null");
  const std::vector<Argv> expected = {WHICH, CANCEL, WHICH, CANCEL};
  // Reading without a wait relies on tts_stop returning only after its cancel run has ended.
  EXPECT_EQ(stand_ins.read_runs(), expected);
}

// The handler's answer is kept for the process; this is the only test that
// calls it.
TEST(SpeechCommands, AvailabilityIsProbedOncePerProcess) {
  StandIns stand_ins;
  stand_ins.add_which();
  stand_ins.add_speech_tool();
  EXPECT_EQ(call(tts_available, "tts_available", Json::object()), "ok:true");
  // With the tool gone, a second probe would answer false, so the two answers of true below must
  // come from the kept one.
  stand_ins.remove_speech_tool();
  EXPECT_EQ(call(tts_available, "tts_available", Json::object()), "ok:true");
  EXPECT_EQ(call(tts_available, "tts_available", Json::object()), "ok:true");
  EXPECT_EQ(stand_ins.read_runs(), std::vector<Argv>{WHICH});
}

// A negative answer is kept as well: the tool added after the first call goes unnoticed by this
// object, and only one probe is recorded. The cache belongs to the object, so a new one probes
// again.
TEST(SpeechAvailabilityCache, KeepsTheFirstAnswer) {
  StandIns stand_ins;
  stand_ins.add_which();
  SpeechAvailability availability;
  EXPECT_FALSE(availability.get(platform::system_runner()));
  stand_ins.add_speech_tool();
  EXPECT_FALSE(availability.get(platform::system_runner()));
  EXPECT_EQ(stand_ins.read_runs(), std::vector<Argv>{WHICH});
  // A fresh cache sees the tool.
  SpeechAvailability fresh;
  EXPECT_TRUE(fresh.get(platform::system_runner()));
}

// ---------------------------------------------------------------------------
// Failures of the runs themselves, through a scripted runner.

TEST(SpeechRuns, StartFailuresAndBoundedWaits) {
  // The probe's output names a full path, yet the runs expected below use the bare "spd-say".
  const Result<platform::RunOutput> found = FakeRunner::exited(0, "/usr/bin/spd-say\n");
  struct Case {
    std::string what;
    Result<platform::RunOutput> cancel;
    Result<platform::RunOutput> speech;
    std::string outcome;
  };
  // Only a speech run that cannot start is reported to the caller. The cancel is a best effort:
  // whether it cannot start or exits with 1, the speech still follows and the call succeeds.
  const std::vector<Case> cases = {
      {"speech cannot start", FakeRunner::exited(0), err("Permission denied (os error 13)"),
       "Permission denied (os error 13)"},
      {"speech tool gone", FakeRunner::exited(0), err("program not found"), "program not found"},
      {"cancel fails", err("program not found"), FakeRunner::exited(0), ""},
      {"cancel exits non-zero", FakeRunner::exited(1, "", "no server"), FakeRunner::exited(0), ""},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.on({"which", "spd-say"}, found).on(CANCEL, c.cancel).on({"spd-say", "-r"}, c.speech);
    auto r = speak(fake, "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.outcome) << c.what;
    // The runner lists the runs that are waited for apart from those merely started, so this also
    // proves that speak() does not wait for the speech to end.
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{WHICH, CANCEL})) << c.what;
    ASSERT_EQ(fake.spawns().size(), 1u) << c.what;
    EXPECT_EQ(fake.spawns()[0].argv, (Argv{"spd-say", "-r", "0", "--", "hello"}));
    // The runs we wait for on the event loop are bounded and read nothing.
    for (const auto& run : fake.calls()) {
      EXPECT_TRUE(run.timeout.has_value()) << c.what;
      EXPECT_FALSE(run.capture_stdout || run.capture_stderr || run.stdin_data) << c.what;
    }
  }

  // A "which" that cannot be started and one that exits with 1 both count as "no tool"; the probe
  // passes no error on.
  FakeRunner which_fails;
  which_fails.on({"which"}, err("Too many open files (os error 24)"));
  EXPECT_EQ(probe_speech_tool(which_fails), std::nullopt);
  FakeRunner which_says_no;
  which_says_no.on({"which"}, FakeRunner::exited(1));
  EXPECT_EQ(probe_speech_tool(which_says_no), std::nullopt);
}

// ---------------------------------------------------------------------------
// The desktop's own speech tool (speech-dispatcher's spd-say is installed by
// the bootstrap).

TEST(SpeechTool, TheInstalledToolIsFound) {
  // Uses the real PATH, which each StandIns object has put back by the time it is destroyed.
  SpeechAvailability availability;
  EXPECT_TRUE(availability.get(platform::system_runner()))
      << "spd-say (Debian package speech-dispatcher) and which must be on PATH";
  // The result is the bare program name, not the path that the real "which" prints.
  EXPECT_EQ(probe_speech_tool(platform::system_runner()), std::optional<std::string>("spd-say"));
}

}  // namespace
}  // namespace tovra::shell
