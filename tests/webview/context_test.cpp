// Argument readers and managed state of the command context, over a table of
// payloads, with the framework's exact texts.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "webview/app.h"

namespace tovra::webview {
namespace {

// A responder that records the one answer it gets.
class RecordingResponder final : public Responder {
 public:
  // The answer becomes one tagged string, so a test compares a single value: resolving with 1
  // gives "ok:1".
  void resolve(Json value) override {
    // The base class's claim() gates the write, so an answer that does not get the claim leaves
    // the recorded outcome as it was. The test that resolves and then rejects depends on this.
    if (claim()) outcome = "ok:" + dump(value);
  }
  void reject(std::string text) override {
    if (claim()) outcome = "err:" + text;
  }
  // Stays empty until an answer is claimed, which differs from every recorded answer because those
  // start with "ok:" or "err:".
  std::string outcome;
};

// Built on first use and shared by all tests in the process. State that one test manages here is
// therefore still present when a later test runs.
App& app() {
  static App instance(AppConfig{});
  return instance;
}

// The command name "cmd" is part of the expected error texts below, so the two must change
// together. Without a responder argument a fresh recorder is attached, whose outcome the caller
// cannot read; pass one in to check the answer.
CommandContext context(Payload payload, std::shared_ptr<Responder> responder = nullptr) {
  Invoke invoke;
  invoke.command = "cmd";
  invoke.payload = std::move(payload);
  invoke.window_label = "main";
  invoke.responder = responder ? responder : std::make_shared<RecordingResponder>();
  return CommandContext(app(), std::move(invoke));
}

// Every reader, with its value written as JSON ("none" for an optional
// that is not given, "err:<text>" for an error).
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return "err:" + r.error();
  return dump(Json(*r));
}
// Overload resolution picks this more specialized template when the result holds an optional, so
// an absent value is handled before anything is dumped.
template <class T>
std::string show(const Result<std::optional<T>>& r) {
  if (!r) return "err:" + r.error();
  // The bare word cannot be confused with a string value, since dump would put quotes around that.
  if (!r->has_value()) return "none";
  // The first star unwraps the result and the second the optional; both were checked above.
  return dump(Json(**r));
}

// Each entry reads the key "k", so a payload in the table must use that key to supply a value. The
// map names are what a case puts in its reader field.
const std::map<std::string, std::function<std::string(const CommandContext&)>> READERS = {
    {"string", [](const CommandContext& c) { return show(c.string("k")); }},
    {"text", [](const CommandContext& c) { return show(c.text("k")); }},
    {"boolean", [](const CommandContext& c) { return show(c.boolean("k")); }},
    {"f64", [](const CommandContext& c) { return show(c.f64("k")); }},
    {"f32", [](const CommandContext& c) { return show(c.f32("k")); }},
    {"u16", [](const CommandContext& c) { return show(c.u16("k")); }},
    {"u32", [](const CommandContext& c) { return show(c.u32("k")); }},
    {"u64", [](const CommandContext& c) { return show(c.u64("k")); }},
    {"usize", [](const CommandContext& c) { return show(c.usize("k")); }},
    {"strings", [](const CommandContext& c) { return show(c.strings("k")); }},
    {"opt_string", [](const CommandContext& c) { return show(c.opt_string("k")); }},
    {"opt_boolean", [](const CommandContext& c) { return show(c.opt_boolean("k")); }},
    {"opt_f64", [](const CommandContext& c) { return show(c.opt_f64("k")); }},
    {"opt_f32", [](const CommandContext& c) { return show(c.opt_f32("k")); }},
    {"opt_u16", [](const CommandContext& c) { return show(c.opt_u16("k")); }},
    {"opt_u32", [](const CommandContext& c) { return show(c.opt_u32("k")); }},
    {"opt_u64", [](const CommandContext& c) { return show(c.opt_u64("k")); }},
    {"opt_usize", [](const CommandContext& c) { return show(c.opt_usize("k")); }},
    {"opt_strings", [](const CommandContext& c) { return show(c.opt_strings("k")); }},
};

// These strings must stay above CASES: globals in one source file are initialized from top to
// bottom, and the table copies them while it is being built.
const std::string WRAP = "err:invalid args `k` for command `cmd`: ";
const std::string MISSING = WRAP + "command cmd missing required key k";
const std::string BYTES =
    WRAP + "command cmd expected a value for key k but the IPC call used a bytes payload";

// One row: the READERS entry to run, the payload to run it on, and the exact text that show must
// return.
struct Case {
  std::string reader;
  const char* payload;  // JSON text, or nullptr for a bytes payload
  std::string expected;
};

// The texts separate two failures. For u16, 70000 is an integer above 65535 and gives "invalid
// value", while true is not an integer and gives "invalid type". A whole number is accepted as
// f64, so -3 comes back as -3.0.
const std::vector<Case> CASES = {
    // Absent key, payload without keys, and bytes: the same for every type.
    {"string", R"({"other":1})", MISSING},
    {"u16", R"([1,2])", MISSING},
    {"strings", R"("text")", MISSING},
    {"opt_string", R"({"other":1})", "none"},
    {"opt_u64", R"([1,2])", "none"},
    {"string", nullptr, BYTES},
    {"opt_string", nullptr, BYTES},
    {"opt_boolean", nullptr, BYTES},
    // Null: optional means "not given", required goes on and fails to convert.
    {"opt_f64", R"({"k":null})", "none"},
    {"opt_strings", R"({"k":null})", "none"},
    {"f64", R"({"k":null})", WRAP + "invalid type: null, expected f64"},
    {"string", R"({"k":null})", WRAP + "invalid type: null, expected a string"},
    // Right types.
    {"string", R"({"k":"ش x"})", R"("ش x")"},
    // The viewing reader answers as the copying one.
    {"text", R"({"k":"ش x"})", R"("ش x")"},
    {"text", R"({"other":1})", MISSING},
    {"text", nullptr, BYTES},
    {"text", R"({"k":7})", WRAP + "invalid type: integer `7`, expected a string"},
    {"opt_string", R"({"k":""})", R"("")"},
    {"boolean", R"({"k":false})", "false"},
    {"f64", R"({"k":1.5})", "1.5"},
    {"f64", R"({"k":-3})", "-3.0"},
    {"f32", R"({"k":0.25})", "0.25"},
    {"u16", R"({"k":65535})", "65535"},
    {"u32", R"({"k":4294967295})", "4294967295"},
    {"u64", R"({"k":18446744073709551615})", "18446744073709551615"},
    {"usize", R"({"k":0})", "0"},
    {"opt_u16", R"({"k":7})", "7"},
    {"strings", R"({"k":["a","b"]})", R"(["a","b"])"},
    {"strings", R"({"k":[]})", "[]"},
    // Wrong types.
    {"f64", R"({"k":"12"})", WRAP + "invalid type: string \"12\", expected f64"},
    {"opt_f64", R"({"k":"wide"})", WRAP + "invalid type: string \"wide\", expected f64"},
    {"boolean", R"({"k":1})", WRAP + "invalid type: integer `1`, expected a boolean"},
    {"string", R"({"k":{}})", WRAP + "invalid type: map, expected a string"},
    {"u32", R"({"k":1.5})", WRAP + "invalid type: floating point `1.5`, expected u32"},
    {"u16", R"({"k":true})", WRAP + "invalid type: boolean `true`, expected u16"},
    {"strings", R"({"k":["a",1]})", WRAP + "invalid type: integer `1`, expected a string"},
    {"strings", R"({"k":"a"})", WRAP + "invalid type: string \"a\", expected a sequence"},
    // Out of range.
    {"u16", R"({"k":70000})", WRAP + "invalid value: integer `70000`, expected u16"},
    {"opt_u16", R"({"k":65536})", WRAP + "invalid value: integer `65536`, expected u16"},
    {"u32", R"({"k":4294967296})", WRAP + "invalid value: integer `4294967296`, expected u32"},
    {"u64", R"({"k":-1})", WRAP + "invalid value: integer `-1`, expected u64"},
    {"usize", R"({"k":-5})", WRAP + "invalid value: integer `-5`, expected usize"},
};

TEST(WebviewReaders, TableOfPayloads) {
  for (const auto& c : CASES) {
    // Parsing the text gives numbers the same stored kinds as JSON that arrives as text; the null
    // pointer selects a two-byte payload instead.
    Payload payload =
        c.payload ? Payload(Json::parse(c.payload)) : Payload(std::vector<std::uint8_t>{1, 2});
    auto ctx = context(payload);
    // The lookup throws for a reader name that is not in the map, so a misspelled row fails the
    // test instead of being skipped. The streamed text names the row, as all rows share this line.
    EXPECT_EQ(READERS.at(c.reader)(ctx), c.expected)
        << c.reader << " over " << (c.payload ? c.payload : "bytes");
  }
}

// The -1 checks the other side: accepting signed storage must not let a negative number through as
// unsigned.
TEST(WebviewReaders, IntegersBuiltInCodeReadLikeParsedOnes) {
  // A payload made in code holds non-negative integers as signed values.
  auto ctx = context(Json{{"n", 3}, {"neg", -1}});
  auto n = ctx.u16("n");
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(ctx.u64("neg").ok());
}

// An empty byte vector still counts as a bytes payload, not as a missing key, so even the optional
// readers report an error instead of "none".
TEST(WebviewReaders, BytesPayloadFailsEveryReader) {
  auto ctx = context(std::vector<std::uint8_t>{});
  // Walking the whole map means a reader added to READERS is covered here without a new row.
  for (const auto& [name, read] : READERS) EXPECT_EQ(read(ctx), BYTES) << name;
}

struct Managed {
  int value = 0;
};
// Serves only as a type with no managed instance. Managing one on the shared app would break the
// missing-state check below.
struct NeverManaged {};

TEST(WebviewState, ManagedAndNotManaged) {
  app().manage(std::make_shared<Managed>(Managed{41}));
  auto ctx = context(Json::object());
  auto managed = ctx.state<Managed>("state");
  ASSERT_TRUE(managed);
  // The result is unwrapped first, then the handle inside it is followed to the managed object.
  EXPECT_EQ((*managed)->value, 41);
  // The argument appears in the error text as the field name.
  auto missing = ctx.state<NeverManaged>("slot");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `slot` on command `cmd`. You must call `.manage()` before "
            "using this "
            "command");
}

TEST(WebviewAnswers, FirstAnswerWinsAndGuardTurnsExceptionsIntoText) {
  struct Row {
    std::function<void(const CommandContext&)> act;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {[](const CommandContext& c) {
         // The keys are inserted as b, a but expected as a, b, so the row also fixes the sorted
         // key order of the output.
         c.answer(Json{{"b", 1}, {"a", 2}});
       },
       R"(ok:{"a":2,"b":1})"},
      {[](const CommandContext& c) { c.answer(err("no such file")); }, "err:no such file"},
      {[](const CommandContext& c) {
         // The resolve claims the responder, so the outcome stays "ok:1" and "late" is dropped.
         c.resolve(1);
         c.reject("late");
       },
       "ok:1"},
      {[](const CommandContext& c) { c.guard([] { throw std::runtime_error("disk on fire"); }); },
       "err:disk on fire"},
      {[](const CommandContext& c) { c.guard([&] { c.resolve("fine"); }); }, R"(ok:"fine")"},
  };
  for (const auto& row : rows) {
    // Each row needs its own responder, since a claimed one records nothing more. The test keeps a
    // pointer to it in order to read the outcome after the action.
    auto responder = std::make_shared<RecordingResponder>();
    auto ctx = context(Json::object(), responder);
    row.act(ctx);
    EXPECT_EQ(responder->outcome, row.expected);
  }
}

TEST(WebviewTexts, FillReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill(NOT_FOUND_TEXT, "fm_list"), "Command fm_list not found");
  EXPECT_EQ(fill(NOT_ALLOWED_TEXT, "status"), "Command status not allowed by ACL");
  EXPECT_EQ(fill(NOT_AVAILABLE_TEXT, "plugin:menu|new"),
            "Command plugin:menu|new is not available in this shell");
  // Inserted text is not searched again: the third argument brings its own braces, and they remain
  // in the result.
  EXPECT_EQ(fill("invalid args `{}` for command `{}`: {}", "path", "fm_list", "inner {}"),
            "invalid args `path` for command `fm_list`: inner {}");
  // With fewer arguments than placeholders, the surplus placeholder is left as written.
  EXPECT_EQ(fill("{} and {}", "a"), "a and {}");
}

}  // namespace
}  // namespace tovra::webview
