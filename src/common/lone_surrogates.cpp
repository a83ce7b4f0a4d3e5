#include "common/lone_surrogates.h"

#include <cstring>
#include <vector>

#include "common/json_text.h"
#include "common/text.h"

namespace tovra::text {

namespace {

// While a text that holds lone surrogates is read by the JSON reader, which
// refuses them, each stands in it as this noncharacter followed by U+E000 +
// (unit - U+D800); the noncharacter itself, where the text has it, is
// written twice. The reader's strings are then put back in one pass.
constexpr std::string_view MARKER = "\xEF\xB7\x90";  // U+FDD0
constexpr long MARKER_UNIT = 0xFDD0;
constexpr char32_t STAND_IN_BASE = 0xE000;

bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-16 unit of a \uXXXX escape at json[i] (the backslash), or -1.
long escape_unit(std::string_view json, std::size_t i) {
  if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = json[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON text escape by escape, as its reader pairs backslashes (outside a
// string a backslash makes the text no JSON whatever follows): every
// \uXXXX escape of a lone surrogate goes to put(out, unit), a pair and any
// other escape or byte stays as it is, except that with keep_marker the
// marker (raw or escaped) is written twice.
template <class Put>
std::string rewrite_lone_escapes(std::string_view json, bool keep_marker, Put&& put) {
  std::string out;
  out.reserve(json.size() + 16);
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      if (keep_marker && json.substr(i, MARKER.size()) == MARKER) {
        out.append(MARKER).append(MARKER);
        i += MARKER.size();
      } else {
        out.push_back(json[i++]);
      }
      continue;
    }
    const long u = escape_unit(json, i);
    if (u < 0) {  // any other escape: both characters as they are
      out.append(json.substr(i, 2));
      i += 2;
    } else if (is_high(u) && is_low(escape_unit(json, i + 6))) {
      out.append(json.substr(i, 12));
      i += 12;
    } else {
      if (is_high(u) || is_low(u)) {
        put(out, u);
      } else if (keep_marker && u == MARKER_UNIT) {
        out.append(MARKER).append(MARKER);
      } else {
        out.append(json.substr(i, 6));
      }
      i += 6;
    }
  }
  return out;
}

// A JSON text as nlohmann's reader takes it: a U+0000 outside a string ends
// it (inside one it is an error either way), so nothing after it counts.
std::string_view until_nul(std::string_view json) { return json.substr(0, json.find('\0')); }

void append_surrogate_form(std::string& out, long unit) {
  out.push_back(static_cast<char>(0xED));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// s with the stand-ins of rewrite_lone_escapes put back.
void put_back(std::string& s) {
  std::size_t at = s.find(MARKER);
  if (at == std::string::npos) return;
  std::string out(s, 0, at);
  while (at < s.size()) {
    if (std::string_view(s).substr(at, MARKER.size()) != MARKER) {
      out.push_back(s[at++]);
      continue;
    }
    std::size_t next = at + MARKER.size();
    if (std::string_view(s).substr(next, MARKER.size()) == MARKER) {
      out.append(MARKER);
      at = next + MARKER.size();
      continue;
    }
    const char32_t c = next < s.size() ? next_scalar(s, next) : 0;
    if (c >= STAND_IN_BASE && c < STAND_IN_BASE + 0x800) {
      append_surrogate_form(out, static_cast<long>(c - STAND_IN_BASE) + 0xD800);
      at = next;
    } else {  // not written by the rewrite; kept as it is
      out.append(MARKER);
      at += MARKER.size();
    }
  }
  s = std::move(out);
}

// Every text of a value with its stand-ins put back, without recursion: a
// page may nest its arguments as deep as it likes.
void put_back_all(Json& root) {
  std::vector<Json*> stack{&root};
  while (!stack.empty()) {
    Json* j = stack.back();
    stack.pop_back();
    if (j->is_string()) {
      put_back(j->get_ref<std::string&>());
    } else if (j->is_array()) {
      for (auto& e : *j) stack.push_back(&e);
    } else if (j->is_object()) {
      auto& object = j->get_ref<Json::object_t&>();
      bool marked = false;
      for (const auto& entry : object)
        marked = marked || entry.first.find(MARKER) != std::string::npos;
      if (marked) {
        Json::object_t rebuilt;
        for (auto& [key, value] : object) {
          std::string k = key;
          put_back(k);
          rebuilt.emplace(std::move(k), std::move(value));
        }
        object = std::move(rebuilt);
      }
      for (auto& entry : object) stack.push_back(&entry.second);
    }
  }
}

// s as JSON text: well-formed UTF-8 apart from surrogate forms is written
// as it is (a form as its escape); any other bad sequence as U+FFFD.
void append_text(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) return json_text::append_string(out, s);
  std::size_t first = 0;
  while (first < s.size() && surrogate_form_at(s, first) < 0) ++first;
  if (first == s.size()) {
    out += dump(Json(std::string(s)));
    return;
  }
  std::string mended;
  std::size_t piece = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (surrogate_form_at(s, i) < 0) {
      ++i;
      continue;
    }
    mended.append(to_utf8_lossy(s.substr(piece, i - piece))).append(s.substr(i, 3));
    i += 3;
    piece = i;
  }
  mended.append(to_utf8_lossy(s.substr(piece)));
  json_text::append_string(out, mended);
}

// The value as JSON text, without recursion: a value read from a page may
// be nested as deep as it likes.
void append_value(std::string& out, const Json& root) {
  struct Open {
    const Json* value;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  const auto start = [&](const Json& j) {
    if (j.is_string()) {
      append_text(out, j.get_ref<const std::string&>());
    } else if (!j.is_structured()) {
      out += dump(j);
    } else if (j.empty()) {
      out += j.is_object() ? "{}" : "[]";
    } else {
      out += j.is_object() ? '{' : '[';
      open.push_back({&j, j.begin()});
    }
  };
  start(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.value->end()) {
      out += top.value->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.value->begin()) out += ',';
    if (top.value->is_object()) {
      append_text(out, top.next.key());
      out += ':';
    }
    const Json& item = *top.next++;
    start(item);  // may grow `open`: top is not used after this
  }
}

}  // namespace

long surrogate_form_at(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return -1;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return -1;
  return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

std::string replace_lone_surrogate_escapes(std::string_view json) {
  return rewrite_lone_escapes(json, false, [](std::string& out, long) { out += "\\uFFFD"; });
}

bool has_lone_surrogate_escape(std::string_view json) {
  json = until_nul(json);
  const char* at = json.data();
  const char* end = json.data() + json.size();
  while (
      (at = static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at))))) {
    const std::size_t i = static_cast<std::size_t>(at - json.data());
    const long u = escape_unit(json, i);
    if (u < 0) {
      at += 2;  // the escaped character is never the start of another escape
    } else if (is_high(u) && is_low(escape_unit(json, i + 6))) {
      at += 12;
    } else if (is_high(u) || is_low(u)) {
      return true;
    } else {
      at += 6;
    }
    if (at >= end) break;
  }
  return false;
}

Json parse_json_keeping_lone_surrogates(std::string_view json) {
  json = until_nul(json);
  if (!has_lone_surrogate_escape(json)) return Json::parse(json, nullptr, false);
  Json value = Json::parse(
      rewrite_lone_escapes(json, true,
                           [](std::string& out, long unit) {
                             out.append(MARKER);
                             append_utf8(out, STAND_IN_BASE + static_cast<char32_t>(unit - 0xD800));
                           }),
      nullptr, false);
  if (!value.is_discarded()) put_back_all(value);
  return value;
}

PageJson read_page_json(std::string_view json) {
  json = until_nul(json);
  PageJson out;
  if (!has_lone_surrogate_escape(json)) {
    out.value = Json::parse(json, nullptr, false);
    return out;
  }
  out.value = Json::parse(replace_lone_surrogate_escapes(json), nullptr, false);
  if (!out.value.is_discarded()) {
    out.exact = std::make_shared<Json>(parse_json_keeping_lone_surrogates(json));
  }
  return out;
}

std::string escape_bad_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const std::size_t start = i;
    const char32_t c = next_scalar(bytes, i);
    const std::string_view seq = bytes.substr(start, i - start);
    if (c != 0xFFFD || seq == "\xEF\xBF\xBD") {
      out.append(seq);
    } else {
      for (const char b : seq) append_surrogate_form(out, 0xDC00 + static_cast<unsigned char>(b));
    }
  }
  return out;
}

std::string unescape_bad_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const long unit = surrogate_form_at(text, i);
    if (unit < 0) {
      out.push_back(text[i++]);
    } else {
      if (unit >= 0xDC80 && unit <= 0xDCFF) {
        out.push_back(static_cast<char>(unit - 0xDC00));
      } else {
        out.append("\xEF\xBF\xBD");
      }
      i += 3;
    }
  }
  return out;
}

std::string dump_keeping_lone_surrogates(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tovra::text
