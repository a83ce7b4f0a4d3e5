// The invoke payload as the page can send it (its arguments as JSON text
// from the engine, a single text, or raw bytes) read back through every
// argument reader of the command context. Each reader must either give the
// value the JSON holds, within its integer range, or the framework's error
// text for that key; the optional readers take a missing key and null as
// absent. Answers built from the read values must serialise.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "common/lone_surrogates.h"
#include "common/text.h"
#include "support.h"
#include "webview/app.h"

using namespace tovra;
using fuzz::require;
using webview::CommandContext;

namespace {

class NullResponder final : public webview::Responder {
 public:
  void resolve(Json value) override {
    if (claim()) answer = dump(value);
  }
  void reject(std::string text) override {
    if (claim()) answer = std::move(text);
  }
  std::string answer;
};

webview::App& app() {
  // No display: the application is built but its loop never runs.
  static webview::App* a = [] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    return new webview::App(webview::AppConfig{});
  }();
  return *a;
}

struct Reading {
  const CommandContext& ctx;
  std::string_view key;
  const Json* value;  // nullptr: missing
  bool bytes;

  std::string prefix() const {
    return "invalid args `" + std::string(key) + "` for command `" + ctx.command() + "`: ";
  }
  // The error a reader must give when the value is unusable.
  template <class R>
  void expect_error(const R& r, std::string_view reader) const {
    require(!r.ok(), std::string(reader) + " accepted what it must refuse");
    require(r.error().rfind(prefix(), 0) == 0, std::string(reader) + ": error text without its key");
    require(text::is_valid_utf8(r.error()), std::string(reader) + ": error text is not UTF-8");
    if (bytes) {
      require(r.error().find("bytes payload") != std::string::npos, "bytes payload error text");
    } else if (value == nullptr) {
      require(r.error() == prefix() + "command " + ctx.command() + " missing required key " +
                               std::string(key),
              std::string(reader) + ": missing-key text");
    }
  }
  bool absent() const { return !bytes && (value == nullptr || value->is_null()); }
  bool present() const { return !bytes && value != nullptr; }
};

template <class T>
std::optional<T> unsigned_value(const Json& v) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

template <class T, class Req, class Opt>
void check_unsigned(const Reading& rd, Req req, Opt opt, std::string_view name) {
  auto r = (rd.ctx.*req)(rd.key);
  auto o = (rd.ctx.*opt)(rd.key);
  std::optional<T> want = rd.present() ? unsigned_value<T>(*rd.value) : std::nullopt;
  if (want) {
    require(r.ok() && *r == *want, std::string(name) + ": wrong value");
    require(o.ok() && *o && **o == *want, std::string("opt_") + std::string(name) + ": wrong value");
  } else {
    rd.expect_error(r, name);
    if (rd.absent()) {
      require(o.ok() && !*o, std::string("opt_") + std::string(name) + ": absent is not nullopt");
    } else {
      rd.expect_error(o, std::string("opt_") + std::string(name));
    }
  }
  if (r.ok()) rd.ctx.resolve(Json{{"n", *r}});
}

void read_key(const CommandContext& ctx, std::string_view key, const Json* value, bool bytes) {
  const Reading rd{ctx, key, value, bytes};
  const bool present = rd.present();

  auto s = ctx.string(key);
  auto os = ctx.opt_string(key);
  if (present && value->is_string()) {
    require(s.ok() && *s == value->get<std::string>(), "string: wrong value");
    require(os.ok() && *os && **os == *s, "opt_string: wrong value");
    // Texts reach handlers as the engine gave them: one JSON round trip.
    require(Json::parse(dump(Json(*s))) == Json(*s), "string does not survive an answer");
  } else {
    rd.expect_error(s, "string");
    if (rd.absent()) require(os.ok() && !*os, "opt_string: absent is not nullopt");
    else rd.expect_error(os, "opt_string");
  }

  auto b = ctx.boolean(key);
  auto ob = ctx.opt_boolean(key);
  if (present && value->is_boolean()) {
    require(b.ok() && *b == value->get<bool>(), "boolean: wrong value");
    require(ob.ok() && *ob && **ob == *b, "opt_boolean: wrong value");
  } else {
    rd.expect_error(b, "boolean");
    if (rd.absent()) require(ob.ok() && !*ob, "opt_boolean: absent is not nullopt");
    else rd.expect_error(ob, "opt_boolean");
  }

  auto d = ctx.f64(key);
  auto od = ctx.opt_f64(key);
  auto f = ctx.f32(key);
  auto of = ctx.opt_f32(key);
  if (present && value->is_number()) {
    require(d.ok() && (*d == value->get<double>() || *d != *d), "f64: wrong value");
    require(od.ok() && *od, "opt_f64: no value");
    require(f.ok() && of.ok() && *of, "f32: no value");
    rd.ctx.resolve(Json{{"f", *f}, {"d", *d}});
  } else {
    rd.expect_error(d, "f64");
    rd.expect_error(f, "f32");
    if (rd.absent()) {
      require(od.ok() && !*od && of.ok() && !*of, "opt_f64/opt_f32: absent is not nullopt");
    } else {
      rd.expect_error(od, "opt_f64");
      rd.expect_error(of, "opt_f32");
    }
  }

  check_unsigned<std::uint16_t>(rd, &CommandContext::u16, &CommandContext::opt_u16, "u16");
  check_unsigned<std::uint32_t>(rd, &CommandContext::u32, &CommandContext::opt_u32, "u32");
  check_unsigned<std::uint64_t>(rd, &CommandContext::u64, &CommandContext::opt_u64, "u64");
  check_unsigned<std::size_t>(rd, &CommandContext::usize, &CommandContext::opt_usize, "usize");

  auto v = ctx.strings(key);
  auto ov = ctx.opt_strings(key);
  bool all_strings = present && value->is_array();
  if (all_strings) {
    for (const auto& e : *value) all_strings = all_strings && e.is_string();
  }
  if (all_strings) {
    require(v.ok() && v->size() == value->size(), "strings: wrong count");
    for (std::size_t i = 0; i < v->size(); ++i)
      require((*v)[i] == (*value)[i].get<std::string>(), "strings: wrong element");
    require(ov.ok() && *ov && **ov == *v, "opt_strings: wrong value");
    rd.ctx.resolve(Json(*v));
  } else {
    rd.expect_error(v, "strings");
    if (rd.absent()) require(ov.ok() && !*ov, "opt_strings: absent is not nullopt");
    else rd.expect_error(ov, "opt_strings");
  }
}

// The arguments as the transport takes them from the engine's JSON text
// (where a lone surrogate is an escape): with U+FFFD for each, and exactly.
// nullopt where the transport refuses them as nested too deeply.
constexpr std::size_t MAX_ARGS_DEPTH = 1000;

// The deepest nesting of a value, walked without recursion.
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [j, depth] = stack.back();
    stack.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& e : *j) stack.push_back({&e, depth + 1});
  }
  return deepest;
}

std::optional<text::PageJson> engine_json(std::string_view text) {
  std::string utf8 = text::is_valid_utf8(text) ? std::string(text) : text::to_utf8_lossy(text);
  const std::size_t depth = json_text::nesting_depth(utf8);
  if (depth > MAX_ARGS_DEPTH) return std::nullopt;
  text::PageJson j = text::read_page_json(utf8);
  require(j.value.is_discarded() || depth_of(j.value) == depth,
          "the nesting read without parsing is not the value's");
  require(j.value == Json::parse(text::replace_lone_surrogate_escapes(utf8), nullptr, false) ||
              j.value.is_discarded(),
          "the page's JSON is not read with U+FFFD for its lone surrogates");
  // Mending the escapes never turns JSON the reader took into other JSON.
  if (const Json plain = Json::parse(utf8, nullptr, false); !plain.is_discarded()) {
    require(j.value == plain, "mending surrogate escapes changed valid JSON");
    require(!j.exact, "JSON without lone surrogates read twice");
  }
  const Json kept = text::parse_json_keeping_lone_surrogates(utf8);
  require(kept.is_discarded() == j.value.is_discarded(), "the two readings disagree on JSON");
  require(j.exact == nullptr || *j.exact == kept, "the exact reading is not the kept one");
  if (!kept.is_discarded()) {
    // What an answer naming files writes reads back the same, and is valid
    // UTF-8 whatever the value holds.
    const std::string written = text::dump_keeping_lone_surrogates(kept);
    require(text::is_valid_utf8(written), "an answer that names files is not UTF-8");
    require(text::parse_json_keeping_lone_surrogates(written) == kept,
            "an answer that names files does not read back");
  }
  return j;
}

// The path readers: the text the page sent, its lone surrogates U+DC80..
// U+DCFF as the bytes they stand for; anything else as string() has it.
void read_path(const CommandContext& ctx, std::string_view key, const Json* value,
               const Json* exact_args, bool bytes) {
  const Reading rd{ctx, key, value, bytes};
  const Json* exact = value;
  if (exact_args != nullptr) {
    auto it = exact_args->find(key);
    exact = it == exact_args->end() ? nullptr : &*it;
  }
  auto p = ctx.path(key);
  if (rd.present() && exact != nullptr && exact->is_string()) {
    require(p.ok() && *p == text::unescape_bad_bytes(exact->get<std::string>()),
            "path: wrong value");
    // Escaped again, the bytes are the page's text once more (with U+FFFD
    // for every other lone surrogate) and always well-formed once written.
    require(text::is_valid_utf8(text::dump_keeping_lone_surrogates(text::escape_bad_bytes(*p))),
            "path: not written as UTF-8");
  } else {
    rd.expect_error(p, "path");
  }
  auto ps = ctx.paths(key);
  bool all_strings = rd.present() && exact != nullptr && exact->is_array();
  if (all_strings) {
    for (const auto& e : *exact) all_strings = all_strings && e.is_string();
  }
  if (all_strings) {
    require(ps.ok() && ps->size() == exact->size(), "paths: wrong count");
    for (std::size_t i = 0; i < ps->size(); ++i)
      require((*ps)[i] == text::unescape_bad_bytes((*exact)[i].get<std::string>()),
              "paths: wrong element");
  } else {
    rd.expect_error(ps, "paths");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  // First piece: the command name; second: the arguments; a third piece
  // that is present makes the payload raw bytes of it.
  std::string command = text::to_utf8_lossy(fuzz::next_piece(rest));
  std::string_view args_text = fuzz::next_piece(rest);
  const bool bytes = rest.data() != nullptr && !rest.empty();

  // A name's bytes escaped come back as they were.
  require(text::unescape_bad_bytes(text::escape_bad_bytes(args_text)) == args_text,
          "escaped bytes do not come back");

  webview::Payload payload;
  std::shared_ptr<Json> exact;
  if (bytes) {
    payload = std::vector<std::uint8_t>(rest.begin(), rest.end());
  } else {
    auto read = engine_json(args_text);
    if (!read) return 0;
    text::PageJson args = std::move(*read);
    // Not JSON: a page passing a single text as its arguments.
    if (args.value.is_discarded()) args.value = Json(text::to_utf8_lossy(args_text));
    payload = std::move(args.value);
    exact = std::move(args.exact);
  }

  auto responder = std::make_shared<NullResponder>();
  CommandContext ctx(app(), webview::Invoke{command, payload, "main", {}, responder, exact});
  const Json* exact_args = exact && exact->is_object() ? exact.get() : nullptr;

  std::vector<std::string> keys = {"path", "", "absent\x01key"};
  if (const Json* j = std::get_if<Json>(&ctx.payload()); j && j->is_object()) {
    for (const auto& [k, v] : j->items()) keys.push_back(k);
  }
  for (const auto& key : keys) {
    const Json* value = nullptr;
    if (const Json* j = std::get_if<Json>(&ctx.payload()); j && j->is_object()) {
      auto it = j->find(key);
      if (it != j->end()) value = &*it;
    }
    read_key(ctx, key, value, bytes);
    read_path(ctx, key, value, exact_args, bytes);
  }
  ctx.answer(err(std::string("done")));
  require(text::is_valid_utf8(responder->answer), "the answer is not UTF-8");
  return 0;
}
