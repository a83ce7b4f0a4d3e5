// Command context: argument readers with the framework's texts, answers,
// fill() and fatal().

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "common/lone_surrogates.h"
#include "webview/app.h"

namespace tovra::webview {

namespace {

// Copies format up to the next `{}`, then the value, and shortens format to what follows, so
// successive calls fill successive places. The value is never searched itself: with "a {} b {}"
// and the values "{}" and "x", the first call leaves " b {}" to do and the result is "a {} b x".
void fill_into(std::string& out, std::string_view& format, std::string_view value) {
  auto at = format.find("{}");
  // With no place left the rest of the text goes out and format becomes empty, so the value is
  // dropped and the caller's final append adds nothing.
  if (at == std::string_view::npos) {
    out.append(format);
    format = {};
    return;
  }
  out.append(format.substr(0, at));
  out.append(value);
  format.remove_prefix(at + 2);
}

// How the reader names a JSON value it did not expect.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + dump(v) + "`";
    case Json::value_t::number_float:
      return "floating point `" + dump(v) + "`";
    case Json::value_t::string:
      // dump() supplies the quotes and escapes, so a text holding quotes or line breaks stays on
      // one line of the message.
      return "string " + dump(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return err("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Converters: JSON value -> T or the reader's own message.
Result<std::string_view> to_string_view(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::string_view(v.get_ref<const std::string&>());
}
Result<std::string> to_string_value(const Json& v) {
  auto view = to_string_view(v);
  if (!view) return std::move(view).take_error();
  return std::string(*view);
}
Result<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}
// Integers pass too: 3 reads as 3.0. A number written as text does not: "3" gives "invalid type:
// string "3", expected f64".
Result<double> to_f64(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}
Result<float> to_f32(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}
// Range and type faults get different texts. For u16, 70000 gives "invalid value: integer `70000`,
// expected u16", while 1.5 is no integer at all and gives "invalid type: floating point `1.5`,
// expected u16".
template <class T>
Result<T> to_unsigned(const Json& v, std::string_view name) {
  // Parsed JSON keeps non-negative integers unsigned; a value built in code
  // may hold one as signed.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    // The sign was checked above, so widening to 64 bits keeps the number; the limit must be
    // tested before the cast to T, which would wrap 70000 to 4464 for u16.
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return err("invalid value: integer `" + dump(v) + "`, expected " + std::string(name));
    }
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {  // negative
    return err("invalid value: integer `" + dump(v) + "`, expected " + std::string(name));
  }
  return invalid_type(v, name);
}
// The first element that is no string fails the whole list, and the message describes that
// element, not the array. An empty array gives an empty vector.
Result<std::vector<std::string>> to_strings(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string fill(std::string_view format, std::string_view a) {
  std::string out;
  fill_into(out, format, a);
  out.append(format);
  return out;
}

std::string fill(std::string_view format, std::string_view a, std::string_view b) {
  std::string out;
  fill_into(out, format, a);
  fill_into(out, format, b);
  out.append(format);
  return out;
}

std::string fill(std::string_view format, std::string_view a, std::string_view b,
                 std::string_view c) {
  std::string out;
  fill_into(out, format, a);
  fill_into(out, format, b);
  fill_into(out, format, c);
  out.append(format);
  return out;
}

// The precision argument bounds the print because a string_view need not end in a zero byte. The
// flush comes first since abort() does not promise to write out buffered output.
void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// Only the address of app is kept, so the App must outlive the context; the invoke is owned.
CommandContext::CommandContext(App& app, Invoke invoke) : app_(&app), invoke_(std::move(invoke)) {}

// Looked up by label at each call, not held. The result can be null once the window is gone, which
// run_core_plugin tests for before it listens.
std::shared_ptr<Window> CommandContext::window() const {
  return app_->window(invoke_.window_label);
}

void Responder::resolve_json(std::string json) {
  // An answer that names files may hold the escape of a lone surrogate.
  Json value = text::parse_json_keeping_lone_surrogates(json);
  if (value.is_discarded()) {
    reject("command answer is not valid JSON");
  } else {
    resolve(std::move(value));
  }
}

// For answers already in JSON text: success goes through the responder's parser, which may still
// turn it into a rejection, while an error is passed on as its bare text.
void CommandContext::answer_json(Result<std::string> r) const {
  if (r.ok()) {
    invoke_.responder->resolve_json(std::move(r).value());
  } else {
    reject(std::move(r).take_error().text);
  }
}

void CommandContext::answer(Result<Json> r) const {
  if (r.ok()) {
    resolve(std::move(r).value());
  } else {
    reject(std::move(r).take_error().text);
  }
}

// Runs a command body so that no exception leaves it. The failure is logged in either case, but
// the page is told only if the body had not answered yet, which keeps it to one answer per call.
void CommandContext::guard(const std::function<void()>& body) const {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webview: command %s failed: %s\n", invoke_.command.c_str(), e.what());
    if (!invoke_.responder->answered()) reject(e.what());
  } catch (...) {
    // Something thrown that is no std::exception carries no text to show, so the command name
    // stands in.
    std::fprintf(stderr, "webview: command %s failed\n", invoke_.command.c_str());
    if (!invoke_.responder->answered()) reject("command " + invoke_.command + " failed");
  }
}

// Wraps a reader's message with key and command: a missing `id` of command `open` reads "invalid
// args `id` for command `open`: command open missing required key id".
Error CommandContext::invalid_args(std::string_view key, std::string_view inner) const {
  return err(fill("invalid args `{}` for command `{}`: {}", key, invoke_.command, inner));
}

// Finds key in the payload. Bytes payloads are an error for every reader;
// a payload that is no object has no keys.
// exact looks in the arguments with their lone surrogates kept, where the
// page's held one.
Result<const Json*> CommandContext::lookup(std::string_view key, bool exact) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(invoke_.payload)) {
    return invalid_args(key, fill("command {} expected a value for key {} but the IPC call used a "
                                  "bytes payload",
                                  invoke_.command, key));
  }
  const auto& json =
      exact && invoke_.exact_args ? *invoke_.exact_args : std::get<Json>(invoke_.payload);
  // A null pointer in a successful result means "no such key", kept apart from an error so that
  // required() and optional() can each decide what absence means.
  if (!json.is_object()) return static_cast<const Json*>(nullptr);
  auto it = json.find(key);
  if (it == json.end()) return static_cast<const Json*>(nullptr);
  // Points into the invoke's own arguments, with no copy made; this is what lets text() hand out a
  // view.
  return &*it;
}

// Only absence is handled here. A key present with null goes on to the converter, so string()
// reports "invalid type: null, expected a string".
template <class T, class Convert>
Result<T> CommandContext::required(std::string_view key, Convert convert, bool exact) const {
  auto found = lookup(key, exact);
  if (!found) return std::move(found).take_error();
  if (*found == nullptr) {
    return invalid_args(key, fill("command {} missing required key {}", invoke_.command, key));
  }
  // The first star opens the Result, the second follows the pointer, which the test above has
  // shown to be non-null.
  Result<T> r = convert(**found);
  if (!r) return invalid_args(key, r.error());
  return r;
}

// An absent key and a null both give an empty optional; a value of the wrong type is still an
// error, not treated as absent.
template <class T, class Convert>
Result<std::optional<T>> CommandContext::optional(std::string_view key, Convert convert) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  Result<T> r = convert(**found);
  if (!r) return invalid_args(key, r.error());
  return std::optional<T>(std::move(r).value());
}

Result<std::string> CommandContext::string(std::string_view key) const {
  return required<std::string>(key, to_string_value);
}
// No copy is made: the view must not be used after this context or its arguments are gone. Use
// string() for text that is kept.
Result<std::string_view> CommandContext::text(std::string_view key) const {
  return required<std::string_view>(key, to_string_view);
}
Result<bool> CommandContext::boolean(std::string_view key) const {
  return required<bool>(key, to_bool);
}
Result<double> CommandContext::f64(std::string_view key) const {
  return required<double>(key, to_f64);
}
Result<float> CommandContext::f32(std::string_view key) const {
  return required<float>(key, to_f32);
}
Result<std::uint16_t> CommandContext::u16(std::string_view key) const {
  return required<std::uint16_t>(
      key, [](const Json& v) { return to_unsigned<std::uint16_t>(v, "u16"); });
}
Result<std::uint32_t> CommandContext::u32(std::string_view key) const {
  return required<std::uint32_t>(
      key, [](const Json& v) { return to_unsigned<std::uint32_t>(v, "u32"); });
}
Result<std::uint64_t> CommandContext::u64(std::string_view key) const {
  return required<std::uint64_t>(
      key, [](const Json& v) { return to_unsigned<std::uint64_t>(v, "u64"); });
}
// The upper limit is that of the platform's size_t, so the range accepted follows the build.
Result<std::size_t> CommandContext::usize(std::string_view key) const {
  return required<std::size_t>(key,
                               [](const Json& v) { return to_unsigned<std::size_t>(v, "usize"); });
}
Result<std::vector<std::string>> CommandContext::strings(std::string_view key) const {
  return required<std::vector<std::string>>(key, to_strings);
}

// Differs from string() in two ways that belong together: it reads the exact arguments, where a
// lone surrogate survives, and then runs the text through unescape_bad_bytes. A file name should
// be read here, or it may not come out the same.
Result<std::string> CommandContext::path(std::string_view key) const {
  return required<std::string>(
      key,
      [](const Json& v) -> Result<std::string> {
        auto view = to_string_view(v);
        if (!view) return std::move(view).take_error();
        return text::unescape_bad_bytes(*view);
      },
      true);
}
Result<std::vector<std::string>> CommandContext::paths(std::string_view key) const {
  return required<std::vector<std::string>>(
      key,
      [](const Json& v) -> Result<std::vector<std::string>> {
        auto texts = to_strings(v);
        // The error leaves before the loop, which opens the result without a further test.
        if (!texts) return texts;
        for (auto& t : *texts) t = text::unescape_bad_bytes(t);
        return texts;
      },
      true);
}

Result<std::optional<std::string>> CommandContext::opt_string(std::string_view key) const {
  return optional<std::string>(key, to_string_value);
}
Result<std::optional<bool>> CommandContext::opt_boolean(std::string_view key) const {
  return optional<bool>(key, to_bool);
}
Result<std::optional<double>> CommandContext::opt_f64(std::string_view key) const {
  return optional<double>(key, to_f64);
}
Result<std::optional<float>> CommandContext::opt_f32(std::string_view key) const {
  return optional<float>(key, to_f32);
}
Result<std::optional<std::uint16_t>> CommandContext::opt_u16(std::string_view key) const {
  return optional<std::uint16_t>(
      key, [](const Json& v) { return to_unsigned<std::uint16_t>(v, "u16"); });
}
Result<std::optional<std::uint32_t>> CommandContext::opt_u32(std::string_view key) const {
  return optional<std::uint32_t>(
      key, [](const Json& v) { return to_unsigned<std::uint32_t>(v, "u32"); });
}
Result<std::optional<std::uint64_t>> CommandContext::opt_u64(std::string_view key) const {
  return optional<std::uint64_t>(
      key, [](const Json& v) { return to_unsigned<std::uint64_t>(v, "u64"); });
}
Result<std::optional<std::size_t>> CommandContext::opt_usize(std::string_view key) const {
  return optional<std::size_t>(key,
                               [](const Json& v) { return to_unsigned<std::size_t>(v, "usize"); });
}
// Null or no key gives an empty optional, but [] gives one holding an empty vector. A null inside
// the array is an error, as to_strings takes only strings.
Result<std::optional<std::vector<std::string>>> CommandContext::opt_strings(
    std::string_view key) const {
  return optional<std::vector<std::string>>(key, to_strings);
}

}  // namespace tovra::webview
