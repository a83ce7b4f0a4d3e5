/*
 * Gives the process its desktop identity and works out the language of its user interface. The
 * identifier is kept in a static guarded by a mutex, because a GDK signal handler has to apply it
 * again later. The language functions keep no state: ui_language reduces the locale variables to a
 * short code, which primary_language_id can map to a number, with "" giving 0.
 */
#include "platform/identity.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "common/text.h"

namespace tovra::platform {
namespace {

// Plain ranges rather than isalpha, whose answer depends on the current locale.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "fa_IR.UTF-8@x" -> "fa"; "" for C/POSIX and for anything that is not a
// language subtag.
std::string language_of(std::string_view locale) {
  // Without any separator find_first_of gives npos and the whole text is the tag. "fil_PH" gives
  // "fil", while "english" is too long and ends as "".
  const std::string_view tag = locale.substr(0, locale.find_first_of("_-.@"));
  if (tag == "C" || tag == "POSIX") return "";
  if (tag.size() < 2 || tag.size() > 3) return "";
  for (char c : tag) {
    if (!ascii_alpha(c)) return "";
  }
  return text::ascii_lower(tag);
}

// Skips empty entries: for "::fa:en" pos moves from 0 to 1 to 2, and then "fa" is returned. The
// result points into the caller's text.
std::string_view first_entry(std::string_view list) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(':', pos);
    if (end == std::string_view::npos) end = list.size();
    if (end > pos) return list.substr(pos, end - pos);
    pos = end + 1;
  }
  return {};
}

// Primary language identifiers (the low ten bits of a Windows language id).
constexpr std::pair<std::string_view, unsigned> PRIMARY_IDS[] = {
    {"af", 0x36}, {"am", 0x5e}, {"ar", 0x01}, {"as", 0x4d}, {"az", 0x2c},  {"be", 0x23},
    {"bg", 0x02}, {"bn", 0x45}, {"bo", 0x51}, {"bs", 0x1a}, {"ca", 0x03},  {"cs", 0x05},
    {"cy", 0x52}, {"da", 0x06}, {"de", 0x07}, {"el", 0x08}, {"en", 0x09},  {"es", 0x0a},
    {"et", 0x25}, {"eu", 0x2d}, {"fa", 0x29}, {"fi", 0x0b}, {"fil", 0x64}, {"fo", 0x38},
    {"fr", 0x0c}, {"ga", 0x3c}, {"gl", 0x56}, {"gu", 0x47}, {"he", 0x0d},  {"hi", 0x39},
    {"hr", 0x1a}, {"hu", 0x0e}, {"hy", 0x2b}, {"id", 0x21}, {"is", 0x0f},  {"it", 0x10},
    {"iw", 0x0d}, {"ja", 0x11}, {"ka", 0x37}, {"kk", 0x3f}, {"km", 0x53},  {"kn", 0x4b},
    {"ko", 0x12}, {"ky", 0x40}, {"lo", 0x54}, {"lt", 0x27}, {"lv", 0x26},  {"mk", 0x2f},
    {"ml", 0x4c}, {"mn", 0x50}, {"mr", 0x4e}, {"ms", 0x3e}, {"mt", 0x3a},  {"nb", 0x14},
    {"ne", 0x61}, {"nl", 0x13}, {"nn", 0x14}, {"no", 0x14}, {"or", 0x48},  {"pa", 0x46},
    {"pl", 0x15}, {"ps", 0x63}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19},  {"sa", 0x4f},
    {"si", 0x5b}, {"sk", 0x1b}, {"sl", 0x24}, {"sq", 0x1c}, {"sr", 0x1a},  {"sv", 0x1d},
    {"sw", 0x41}, {"ta", 0x49}, {"te", 0x4a}, {"tg", 0x28}, {"th", 0x1e},  {"tk", 0x42},
    {"tr", 0x1f}, {"tt", 0x44}, {"ug", 0x80}, {"uk", 0x22}, {"ur", 0x20},  {"uz", 0x43},
    {"vi", 0x2a}, {"zh", 0x04},
};

// GDK's initialisation replaces the program class with one made from the
// program name ("Io.tovra..."), so the class is set again once a display has
// opened, which comes after that step and before any window is realised.
std::mutex class_mutex;
// Read and written only under class_mutex; holds the last non-empty identifier.
std::string program_class;

void on_display_opened(GdkDisplayManager*, GdkDisplay*, gpointer) {
  std::lock_guard lock(class_mutex);
  gdk_set_program_class(program_class.c_str());
}

}  // namespace

void set_process_identity(std::string_view identifier) {
  if (identifier.empty()) return;
  const std::string id(identifier);
  g_set_prgname(id.c_str());
  {
    std::lock_guard lock(class_mutex);
    // Stored before the handler is connected, so the handler finds the class already set.
    program_class = id;
    gdk_set_program_class(id.c_str());
  }
  // Later calls only replace the stored class; the one handler reads it afresh whenever a display
  // opens.
  static std::once_flag connected;
  std::call_once(connected, [] {
    g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(on_display_opened),
                     nullptr);
  });
}

std::optional<std::string> default_getenv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty comes back as "", not nullopt; ui_language passes over both.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ui_language(const std::function<std::optional<std::string>(const char*)>& getenv) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = getenv(name);
    if (!value) continue;
    // The view points into value, which lives for this round of the loop; language_of returns a
    // text of its own.
    const std::string_view v =
        std::string_view(name) == "LANGUAGE" ? first_entry(*value) : std::string_view(*value);
    // Also reached when LANGUAGE holds nothing but colons, so LC_ALL is tried next.
    if (v.empty()) continue;
    return language_of(v);
  }
  return "";
}

unsigned primary_language_id(std::string_view language) {
  const std::string key = text::ascii_lower(language);
  // Whole subtags are compared, so "fa-IR" gives 0. Ids are not unique (hr, bs and sr share 0x1a),
  // so an id cannot be turned back into a tag.
  for (const auto& [tag, id] : PRIMARY_IDS) {
    if (tag == key) return id;
  }
  return 0;
}

}  // namespace tovra::platform
