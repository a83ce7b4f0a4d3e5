// The invoke transport: the per-run invoke key, reading a page's message,
// the answer channel back to the page, and handing an admitted call on.
// Every function here runs on the main thread unless it says otherwise.

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "common/json_text.h"
#include "common/lone_surrogates.h"
#include "common/text.h"
#include "webview/internal.h"
#include "webview/page_api_js.h"

namespace tovra::webview {

namespace {

constexpr std::string_view KEY_PLACEHOLDER = "@TOVRA_INVOKE_KEY@";
constexpr std::string_view LOCAL_PREFIX = "tovra://localhost/";
constexpr std::string_view PLUGIN_PREFIX = "plugin:";
constexpr const char* INVALID_MESSAGE_TEXT = "invalid message";
constexpr std::string_view DROPPED_TEXT = "command {} was dropped without an answer";
constexpr std::string_view INVALID_ARGS_TEXT =
    "invalid args for command `{}`: the arguments are not valid JSON";
constexpr std::string_view TOO_MANY_TEXT =
    "Command {} refused: window {} has too many calls in flight (at most 1024 calls, with at "
    "most 67108864 characters of arguments in all); it may call again once earlier calls are "
    "answered";
constexpr std::string_view TOO_DEEP_TEXT =
    "invalid args for command `{}`: the arguments are nested deeper than 1000 levels";
// How deep the arguments may nest (the page API holds the same bound): the
// JSON value's copies, comparisons and writers recurse.
constexpr std::size_t MAX_ARGS_DEPTH = 1000;
constexpr char ERROR_MARK = '!';
constexpr std::size_t KEY_LENGTH = 32;

// Made in the engine's context that messages arrive in, and called with each
// message: its head, so that the key and the command name are read without
// converting a message of many MiB first. A text of up to 4096 units is its
// own head, as it is (the usual message: nothing is copied or made for it).
// Anything else that may be the page API's gets a head behind a U+0001:
//   U+0001 <form> <length> ' ' <first text, or its first 256 units>
// form: 's' a text, 'p' a pair of texts (the page API's [head, long text]),
// 't' and 'q' the same when the first text was cut; length: all the
// message's texts in UTF-16 units. Null for anything else (an object
// message). No message of the page API starts with U+0001 (they start with
// the key); a text of another page that does is read as a head, and fails
// the key check as it would have anyway. The value is the engine's own copy
// of what the page sent, in the shell's context: no page script runs here.
constexpr const char* HEAD_FUNCTION = R"JS((function (m) {
  'use strict';
  var t, n, pair = false;
  if (typeof m === 'string') {
    if (m.length <= 4096) return m;
    t = m;
    n = m.length;
  } else if (Array.isArray(m) && m.length === 2 && typeof m[0] === 'string' &&
             typeof m[1] === 'string') {
    t = m[0];
    n = t.length + m[1].length;
    pair = true;
  } else {
    return null;
  }
  if (t.length <= 4096) return '\x01' + (pair ? 'p' : 's') + n + ' ' + t;
  return '\x01' + (pair ? 'q' : 't') + n + ' ' + t.slice(0, 256);
}))JS";

// A message's head as HEAD_FUNCTION wrote it.
struct MessageHead {
  bool pair = false;
  bool whole = false;      // text is all of the first text
  std::size_t length = 0;  // UTF-16 units of the message
  std::string_view text;
};

std::optional<MessageHead> read_head(std::string_view v) {
  MessageHead h;
  if (v.empty() || v[0] != '\x01') {
    // A short text, whole: its length in bytes is near enough.
    h.whole = true;
    h.length = v.size();
    h.text = v;
    return h;
  }
  if (v.size() < 2) return std::nullopt;
  switch (v[1]) {
    case 's':
      h.whole = true;
      break;
    case 'p':
      h.whole = h.pair = true;
      break;
    case 't':
      break;
    case 'q':
      h.pair = true;
      break;
    default:
      return std::nullopt;
  }
  std::size_t i = 2;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    h.length = h.length * 10 + static_cast<std::size_t>(v[i] - '0');
  }
  if (i == 2 || i == v.size() || v[i] != ' ') return std::nullopt;
  h.text = v.substr(i + 1);
  return h;
}

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Property `name` of a message object as a JSCValue (owned), or null.
JSCValue* property(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return nullptr;
  return jsc_value_object_get_property(object, name);
}

// UTF-8 validity with a fast walk over ASCII, eight bytes at a time: a chunk
// of base64 is several MiB of it. A byte below 0x80 always ends a sequence,
// so the check goes on from the first other byte.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || text::is_valid_utf8(s.substr(i));
}

// A text of the engine, whole, read in place: it is taken with its length,
// since a text may hold U+0000, at which a C string would end. Well-formed
// UTF-8 in practice, checked all the same; a text that is not is held in its
// repaired form.
class EngineText {
 public:
  explicit EngineText(JSCValue* v) : bytes_(jsc_value_to_string_as_bytes(v)) {
    gsize size = 0;
    const auto* data = bytes_ ? static_cast<const char*>(g_bytes_get_data(bytes_, &size)) : nullptr;
    view_ = std::string_view(data ? data : "", data ? size : 0);
    if (!valid_utf8(view_)) {
      repaired_ = text::to_utf8_lossy(view_);
      view_ = repaired_;
    }
  }
  ~EngineText() {
    if (bytes_) g_bytes_unref(bytes_);
  }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;

  std::string_view view() const { return view_; }

 private:
  GBytes* bytes_;
  std::string repaired_;
  std::string_view view_;
};

std::string engine_text(JSCValue* v) { return std::string(EngineText(v).view()); }

// The bytes of a base64 text, decoded as g_base64_decode does, without the
// terminating U+0000 that it needs.
std::vector<std::uint8_t> decode_base64(std::string_view encoded) {
  std::vector<std::uint8_t> out(encoded.size() / 4 * 3 + 3);
  gint state = 0;
  guint save = 0;
  out.resize(g_base64_decode_step(encoded.data(), encoded.size(), out.data(), &state, &save));
  return out;
}

// A JSON text of the page API's message. The two that nearly every call
// has are read without the JSON reader: a string without a backslash, a
// quote or a control character inside (JSON.stringify wrote no escape in
// it, so its value is the bytes between its quotes: a command name), and
// the empty object. Anything else is read by the JSON reader.
text::PageJson read_json(std::string_view json) {
  if (json == "{}") return {Json::object(), nullptr};
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    const std::string_view inner = json.substr(1, json.size() - 2);
    bool plain = true;
    for (const char c : inner) {
      if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) {
        plain = false;
        break;
      }
    }
    if (plain) return {Json(std::string(inner)), nullptr};
  }
  return text::read_page_json(json);
}

// The same for a C string the engine made (JSON it wrote, a property name).
std::string engine_text(const char* s) {
  std::string_view v(s);
  return text::is_valid_utf8(v) ? std::string(v) : text::to_utf8_lossy(v);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = property(object, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) out = engine_text(v);
  g_object_unref(v);
  return out;
}

// One value as JSON: texts are taken as they are (a chunk of several MiB
// would otherwise be written out as JSON text and read back), anything else
// through the engine's JSON serialisation. nullopt when the value has no JSON
// form (undefined, a function), which JSON leaves out of an object too.
std::optional<Json> json_of(JSCValue* v) {
  if (jsc_value_is_string(v)) return Json(engine_text(v));
  char* json = jsc_value_to_json(v, 0);
  if (!json) return std::nullopt;
  // The page API sends nothing deeper as an object.
  if (json_text::nesting_depth(json) >= MAX_ARGS_DEPTH) {
    g_free(json);
    return std::nullopt;
  }
  // The engine writes a lone surrogate as its escape, which JSON readers
  // refuse: it becomes U+FFFD, as in every other text from the page.
  Json out = Json::parse(text::replace_lone_surrogate_escapes(engine_text(json)), nullptr, false);
  g_free(json);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

// The arguments object of an invoke, property by property.
std::optional<Json> args_of(JSCValue* a) {
  if (!jsc_value_is_object(a) || jsc_value_is_array(a) || jsc_value_is_function(a)) {
    return json_of(a);
  }
  if (jsc_value_object_has_property(a, "toJSON")) return json_of(a);
  Json out = Json::object();
  gchar** names = jsc_value_object_enumerate_properties(a);
  for (gchar** n = names; n != nullptr && *n != nullptr; ++n) {
    JSCValue* v = jsc_value_object_get_property(a, *n);
    if (v == nullptr) continue;
    if (auto j = json_of(v)) out[engine_text(*n)] = std::move(*j);
    g_object_unref(v);
  }
  g_strfreev(names);
  return out;
}

// The bytes of a raw payload: the page API sends them base64-encoded (a typed
// array would cross as a plain object of indices).
std::optional<std::vector<std::uint8_t>> bytes_of(JSCValue* v) {
  if (!jsc_value_is_string(v)) return std::nullopt;
  // The page API's base64 holds no U+0000; a text that does is no base64.
  const EngineText encoded(v);
  if (encoded.view().find('\0') != std::string_view::npos) return std::nullopt;
  return decode_base64(encoded.view());
}

}  // namespace

std::string make_invoke_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("cannot read random bytes for the invoke key: " + text::os_error(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* HEX = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += HEX[b >> 4];
    key += HEX[b & 15];
  }
  return key;
}

std::string page_api_script_with_key(std::string_view key) {
  std::string script(PAGE_API_JS);
  auto at = script.find(KEY_PLACEHOLDER);
  if (at == std::string::npos) fatal("the page API script has no invoke-key placeholder");
  script.replace(at, KEY_PLACEHOLDER.size(), key);
  return script;
}

// ReplyResponder

struct ReplyResponder::Channel {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~Channel() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

ReplyResponder::ReplyResponder(std::shared_ptr<MainQueue> queue, std::string command,
                               WebKitScriptMessageReply* reply, JSCContext* context,
                               std::shared_ptr<CallLoad> load, std::size_t length)
    : queue_(std::move(queue)),
      command_(std::move(command)),
      load_(std::move(load)),
      length_(length) {
  channel_.reset(
      new Channel{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
}

ReplyResponder::~ReplyResponder() {
  if (claim()) send(take_channel(), false, fill(DROPPED_TEXT, command_));
}

std::unique_ptr<ReplyResponder::Channel> ReplyResponder::take_channel() {
  std::lock_guard lock(mu_);
  return std::move(channel_);
}

bool ReplyResponder::claim_once() {
  if (claim()) return true;
  log_line("command " + command_ + " was answered twice; the later answer is dropped");
  return false;
}

void ReplyResponder::resolve(Json value) {
  if (claim_once()) send(take_channel(), true, dump(value));
}

void ReplyResponder::resolve_json(std::string json) {
  if (claim_once()) send(take_channel(), true, std::move(json));
}

void ReplyResponder::reject(std::string text) {
  if (claim_once()) send(take_channel(), false, std::move(text));
}

void ReplyResponder::answer_now(MainQueue& queue, WebKitScriptMessageReply* reply,
                                JSCContext* context, bool ok, std::string_view text) {
  // Events emitted before this answer reach the page before it.
  queue.send_events();
  // The answer crosses as one text, which the engine carries far faster
  // than any other value: a value as its JSON text, which the page API
  // parses (a value built by the engine from JSON would not keep the keys'
  // order); an error as its text behind a '!', which no JSON text starts
  // with. Taken with its length: an error text may hold U+0000. The answer
  // of a command that answers nothing, null, crosses as null itself: no
  // text to make here or to parse in the page.
  if (ok && text == "null") {
    JSCValue* null = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return;
  }
  GBytes* bytes = nullptr;
  if (ok) {
    // Read only while the engine makes its text from it, below: a large
    // answer is not copied first.
    bytes = g_bytes_new_static(text.data(), text.size());
  } else {
    auto* marked = static_cast<char*>(g_malloc(text.size() + 1));
    marked[0] = ERROR_MARK;
    std::memcpy(marked + 1, text.data(), text.size());
    bytes = g_bytes_new_take(marked, text.size() + 1);
  }
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void ReplyResponder::send(std::unique_ptr<Channel> channel, bool ok, std::string text) {
  if (!channel) return;
  // The call is answered: its share of the window's load goes back now, on
  // whatever thread answers.
  if (load_) load_->give_back(length_);
  auto deliver = [queue = queue_](Channel* c, bool ok, const std::string& text) {
    answer_now(*queue, c->reply, c->context, ok, text);
    delete c;
  };
  if (queue_->on_main_thread()) {
    if (!queue_->ended()) {
      deliver(channel.release(), ok, text);
      return;
    }
  }
  Channel* raw = channel.release();
  // After the loop has ended the WebKit references cannot be released off
  // the main thread any more; the process is ending, so they are left.
  (void)queue_->post([raw, ok, text = std::move(text), deliver] { deliver(raw, ok, text); });
}

JSCValue* App::Impl::message_head(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  if (context != head_context) {
    // WebKit makes a new context for messages after an idle while.
    if (head_function) g_object_unref(head_function);
    if (head_context) g_object_unref(head_context);
    head_context = JSC_CONTEXT(g_object_ref(context));
    head_function = jsc_context_evaluate(context, HEAD_FUNCTION, -1);
    if (!jsc_value_is_function(head_function)) fatal("the message head function did not build");
  }
  JSCValue* head = jsc_value_function_callv(head_function, 1, &value);
  if (head && jsc_value_is_string(head)) return head;
  if (head) g_object_unref(head);
  return nullptr;
}

// Transport. Called on the main thread for every message the page posts to
// window.webkit.messageHandlers.tovra; see WindowImpl::build for who can.
void App::Impl::handle_message(WindowImpl& window, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
  JSCValue* head = message_head(value);
  if (!head) return handle_object_message(window, value, reply);
  {
    const EngineText text(head);
    handle_text_message(window, value, text.view(), reply);
  }
  g_object_unref(head);
}

// The page API's message as one text: the engine carries a text between its
// processes several times faster than an object. Its form:
//   <key> 'a' <command name as JSON> '\n' <arguments as JSON>
//         ['\n' <name as JSON> '\n' <the text argument of that name, as it is>]
//   <key> 'b' <command name as JSON> '\n' <raw bytes in base64>
// JSON as JSON.stringify writes it holds no raw line feed. The longest text
// argument travels as it is, after the rest, so that a chunk of several MiB
// is neither escaped nor parsed. A long one comes as the second text of a
// two-text array instead, the first ending after its name's line feed: the
// page then never joins the two, which would copy the long one.
//
// Only the head of the message is read until the key, the name, the
// admission check and the window's load have passed: a message that fails
// one costs no more than reading its first few hundred characters.
void App::Impl::handle_text_message(WindowImpl& window, JSCValue* value, std::string_view head,
                                    WebKitScriptMessageReply* reply) {
  const auto h = read_head(head);
  if (!h || h->text.size() <= KEY_LENGTH + 1 ||
      !same_key(h->text.substr(0, KEY_LENGTH), invoke_key)) {
    // Not from the page API: no routing, nothing said about why.
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }
  // The first text whole, read only when the head holds a part of it.
  std::string_view text = h->text;
  std::optional<EngineText> whole;
  auto read_whole = [&] {
    if (whole) return;
    if (h->pair) {
      JSCValue* first = jsc_value_object_get_property_at_index(value, 0);
      whole.emplace(first);
      g_object_unref(first);
    } else {
      whole.emplace(value);
    }
    text = whole->view();
  };
  std::size_t name_end = text.find('\n', KEY_LENGTH + 1);
  if (name_end == std::string_view::npos && !h->whole) {
    read_whole();
    name_end = text.find('\n', KEY_LENGTH + 1);
  }
  const char kind = text[KEY_LENGTH];
  // A lone surrogate in the name is U+FFFD there, as in every other text.
  Json name = name_end == std::string_view::npos
                  ? Json()
                  : read_json(text.substr(KEY_LENGTH + 1, name_end - KEY_LENGTH - 1)).value;
  if ((kind != 'a' && kind != 'b') || !name.is_string()) {
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }

  Invoke invoke;
  invoke.command = std::move(name.get_ref<std::string&>());
  invoke.responder = admit(window, invoke, h->length, reply, jsc_value_get_context(value));
  if (!invoke.responder) return;
  // From here on the responder answers on every path, exactly once.
  if (!h->whole) {
    read_whole();
    name_end = text.find('\n', KEY_LENGTH + 1);
  }
  const std::string_view rest = text.substr(name_end + 1);
  if (kind == 'b') {
    // The page API's base64 holds no U+0000; a text that does is no base64.
    if (h->pair || rest.find('\0') != std::string_view::npos) {
      return invoke.responder->reject(INVALID_MESSAGE_TEXT);
    }
    invoke.payload = decode_base64(rest);
    return route(window, std::move(invoke));
  }
  const std::size_t args_end = rest.find('\n');
  if (json_text::nesting_depth(rest.substr(0, args_end)) > MAX_ARGS_DEPTH) {
    return invoke.responder->reject(fill(TOO_DEEP_TEXT, invoke.command));
  }
  auto [args, exact] = read_json(rest.substr(0, args_end));
  if (args.is_discarded()) {
    return invoke.responder->reject(fill(INVALID_ARGS_TEXT, invoke.command));
  }
  if (h->pair && args_end == std::string_view::npos) {
    return invoke.responder->reject(INVALID_MESSAGE_TEXT);
  }
  if (args_end != std::string_view::npos) {
    const std::string_view tail = rest.substr(args_end + 1);
    const std::size_t key_end = tail.find('\n');
    auto key = key_end == std::string_view::npos
                   ? tovra::text::PageJson{}
                   : tovra::text::read_page_json(tail.substr(0, key_end));
    if (!key.value.is_string() || !args.is_object()) {
      return invoke.responder->reject(INVALID_MESSAGE_TEXT);
    }
    // The text argument is the end of the message, or the second text: it
    // is copied once, out of the engine's bytes.
    const std::size_t from = static_cast<std::size_t>(tail.data() - text.data()) + key_end + 1;
    if (h->pair && from != text.size()) return invoke.responder->reject(INVALID_MESSAGE_TEXT);
    std::optional<EngineText> second;
    if (h->pair) {
      JSCValue* long_text = jsc_value_object_get_property_at_index(value, 1);
      second.emplace(long_text);
      g_object_unref(long_text);
    }
    const std::string_view argument = second ? second->view() : text.substr(from);
    // The page API sends a text that holds a lone surrogate inside the JSON,
    // never as this one; its name may hold one.
    if (exact || key.exact) {
      if (!exact) exact = std::make_shared<Json>(args);
      (*exact)[(key.exact ? *key.exact : key.value).get_ref<const std::string&>()] =
          std::string(argument);
    }
    args[key.value.get_ref<const std::string&>()] = std::string(argument);
  }
  invoke.exact_args = std::move(exact);
  invoke.payload = std::move(args);
  route(window, std::move(invoke));
}

// The message as an object {key, cmd, args} or {key, cmd, bytes}: what the
// page API sends for arguments that JSON.stringify cannot write.
void App::Impl::handle_object_message(WindowImpl& window, JSCValue* value,
                                      WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }
  auto key = string_property(value, "key");
  if (!key || !same_key(*key, invoke_key)) {
    // Not from the page API: no routing, nothing said about why.
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }
  auto command = string_property(value, "cmd");
  if (!command) {
    webkit_script_message_reply_return_error_message(reply, INVALID_MESSAGE_TEXT);
    return;
  }

  Invoke invoke;
  invoke.command = *command;
  // The length of an object's texts is not known before they are read: the
  // call counts, its arguments do not.
  invoke.responder = admit(window, invoke, 0, reply, jsc_value_get_context(value));
  if (!invoke.responder) return;
  // From here on the responder answers on every path, exactly once.
  const auto& responder = invoke.responder;

  if (JSCValue* bytes = property(value, "bytes")) {
    auto data = bytes_of(bytes);
    g_object_unref(bytes);
    if (!data) {
      responder->reject(INVALID_MESSAGE_TEXT);
      return;
    }
    invoke.payload = std::move(*data);
  } else {
    Json args = Json::object();
    if (JSCValue* a = property(value, "args")) {
      std::optional<Json> read;
      if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
        read = args_of(a);
        if (!read) {
          g_object_unref(a);
          responder->reject(fill(INVALID_ARGS_TEXT, *command));
          return;
        }
      }
      g_object_unref(a);
      args = read ? std::move(*read) : Json(nullptr);
    }
    invoke.payload = std::move(args);
  }

  route(window, std::move(invoke));
}

// The calling page's committed address is the call's origin, and the
// admission check comes before anything else looks at the call: a refused
// call is answered here, before its arguments are read.
std::shared_ptr<ReplyResponder> App::Impl::admit(WindowImpl& window, Invoke& invoke,
                                                 std::size_t length,
                                                 WebKitScriptMessageReply* reply,
                                                 JSCContext* context) {
  invoke.window_label = window.label();
  const std::string& uri = window.committed_uri();
  invoke.origin.url = uri;
  invoke.origin.local = uri.compare(0, LOCAL_PREFIX.size(), LOCAL_PREFIX) == 0;

  if (app.config().admission) {
    AdmissionRequest request{invoke.command, invoke.window_label, invoke.window_label,
                             invoke.origin};
    bool admitted = false;
    try {
      admitted = app.config().admission(request);
    } catch (const std::exception& e) {
      log_line("admission check of " + invoke.command + " failed: " + e.what());
    }
    if (!admitted) {
      ReplyResponder::answer_now(*queue, reply, context, false,
                                 fill(NOT_ALLOWED_TEXT, invoke.command));
      return nullptr;
    }
  }
  if (!window.load()->take(length)) {
    ReplyResponder::answer_now(*queue, reply, context, false,
                               fill(TOO_MANY_TEXT, invoke.command, invoke.window_label));
    return nullptr;
  }
  return std::make_shared<ReplyResponder>(queue, invoke.command, reply, context, window.load(),
                                          length);
}

void App::Impl::route(WindowImpl& window, Invoke invoke) {
  (void)window;
  auto responder = invoke.responder;
  std::string command = invoke.command;
  if (command.compare(0, PLUGIN_PREFIX.size(), PLUGIN_PREFIX) == 0) {
    try {
      run_core_plugin(std::move(invoke));
    } catch (const std::exception& e) {
      log_line("command " + command + " failed: " + e.what());
      if (!responder->answered()) responder->reject(e.what());
    }
    return;
  }
  bool matched = false;
  if (app.config().router) {
    try {
      matched = app.config().router(app, std::move(invoke));
    } catch (const std::exception& e) {
      log_line("command " + command + " failed: " + e.what());
      if (!responder->answered()) responder->reject(e.what());
      return;
    } catch (...) {
      log_line("command " + command + " failed");
      if (!responder->answered()) responder->reject("command " + command + " failed");
      return;
    }
  }
  if (!matched && !responder->answered()) responder->reject(fill(NOT_FOUND_TEXT, command));
}

}  // namespace tovra::webview
