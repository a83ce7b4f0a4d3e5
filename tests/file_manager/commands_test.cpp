// The twelve commands through a real command context: the framework's
// argument texts, the page guard of this (vantu) build, and each command's
// arguments reaching its work when the guard passes.

#include "file_manager/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "common/lone_surrogates.h"
#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::file_manager {
namespace {

using testing::fail;
using testing::ok;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Pairs the two entry points of a command. The handler is what the dispatcher calls and uses this
// build's own page address, whereas the other form takes its dependencies, and with them the
// address the guard looks at, from the test.
struct Command {
  const char* name;
  testing::Handler handler;
  void (*with)(webview::CommandContext&, const Deps&);
  Json args;  // well-formed
};

// Built once and kept for the whole run, so the references that find returns stay valid. The
// arguments are well-formed but point at nothing useful: missing paths, empty lists, and for
// fm_mkdir a place under /proc, where no folder can be made. A call that slipped past the guard
// would therefore change nothing on the machine.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"fm_roots", fm_roots, fm_roots_with, Json::object()},
      {"fm_list", fm_list, fm_list_with, {{"path", "/"}}},
      {"fm_search", fm_search, fm_search_with, {{"root", "/nonexistent"}, {"query", "x"}}},
      {"fm_preview", fm_preview, fm_preview_with, {{"path", "/nonexistent"}}},
      {"fm_props", fm_props, fm_props_with, {{"path", "/nonexistent"}}},
      {"fm_open", fm_open, fm_open_with, {{"path", "/nonexistent"}}},
      {"fm_new_file", fm_new_file, fm_new_file_with, {{"path", "/nonexistent/x"}}},
      {"fm_mkdir", fm_mkdir, fm_mkdir_with, {{"path", "/proc/nonexistent/x"}}},
      {"fm_rename", fm_rename, fm_rename_with, {{"path", "/nonexistent"}, {"name", "y"}}},
      {"fm_move", fm_move, fm_move_with, {{"sources", Json::array()}, {"dest", "/nonexistent"}}},
      {"fm_copy", fm_copy, fm_copy_with, {{"sources", Json::array()}, {"dest", "/nonexistent"}}},
      {"fm_trash", fm_trash, fm_trash_with, {{"paths", Json::array()}}},
  };
  return all;
}

// Offers three ways to call a command by name: over the test's dependencies, over the same with
// the arguments passed through JSON text, and through the plain handler. The answer comes back as
// JSON with either an "ok" or an "err" key.
class Commands : public ::testing::Test {
 protected:
  static const Command& find(const std::string& name) {
    for (const auto& c : commands()) {
      if (c.name == name) return c;
    }
    // There is no entry to return a reference to, and the exception makes a misspelled name fail
    // the test with that name in the message.
    throw std::runtime_error("no command " + name);
  }
  // Over the test's dependencies, whose guard passes.
  Json run(const std::string& name, Json args) {
    return testing::call_with(app, name, find(name).with, deps, std::move(args));
  }
  // With the arguments as the transport reads the page's JSON text of them.
  Json run_page(const std::string& name, const Json& args) {
    // The arguments are written out and read back as text because file names may hold lone
    // surrogates, which the ordinary JSON dump refuses with an exception. Both the parsed value
    // and the exact form from the reader travel on in the invoke.
    auto page = text::read_page_json(text::dump_keeping_lone_surrogates(args));
    auto recorder = std::make_shared<testing::Recorder>();
    webview::CommandContext ctx(
        app, webview::Invoke{name, std::move(page.value), "main", {}, recorder, page.exact});
    find(name).with(ctx, deps);
    return testing::settle(recorder, name);
  }
  // As this product's dispatcher calls it.
  Json run_here(const std::string& name, Json args) {
    return testing::call(app, name, find(name).handler, std::move(args));
  }

  webview::App app{webview::AppConfig{}};
  TempDir dir;
  platform::FakeRunner runner;
  testing::BinTrash trash{dir.path() / "bin"};
  std::map<std::string, std::string> env;
  // Must stay the last member: the lambda runs during construction and stores pointers to runner
  // and trash, which have to exist by then and to outlive it.
  Deps deps = [this] {
    Deps d;
    // Contains "app/file-manager", which is what lets calls over these dependencies through the
    // guard.
    d.panel_url = "https://panel.tovra.example/app/file-manager?standalone=1&sv=1.1.0.18";
    d.runner = &runner;
    d.trash = &trash;
    // Looks into the map at the time of the call, so a test can set a variable after the fixture
    // is built. A name that is not in the map counts as unset, whatever the real environment
    // holds.
    d.roots.env = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Names a file that is not created, which keeps the machine's own mounts out of the list of
    // drives.
    d.roots.mounts_file = (dir.path() / "no-mounts").string();
    return d;
  }();
};

// Goes through the plain handlers with arguments that parse, so the guard is the only thing that
// can answer, and it must do so with the same text for all twelve.
TEST_F(Commands, ThisBuildRefusesEveryWellFormedCall) {
  EXPECT_FALSE(require_file_manager_app());
  for (const auto& c : commands()) {
    EXPECT_EQ(run_here(c.name, c.args),
              fail("file commands are only available in the File Manager app"))
        << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "bin"));
}

TEST_F(Commands, GuardLooksForTheToolPath) {
  // The guard searches the whole address for "app/file-manager" and respects case. The text may
  // therefore stand in the query as well, but one missing letter or a capital is enough to fail.
  const std::pair<std::string, bool> cases[] = {
      {"https://panel.tovra.example/app/file-manager?standalone=1", true},
      {"https://panel.tovra.example/x?next=app/file-manager", true},
      {"https://panel.tovra.example/app/vantu?standalone=1", false},
      {"https://panel.tovra.example/app/file-manage", false},
      {"https://panel.tovra.example/App/File-Manager", false},
  };
  for (const auto& [url, passes] : cases) {
    const auto r = require_file_manager_app(url);
    EXPECT_EQ(r.ok(), passes) << url;
    if (!r) {
      EXPECT_EQ(r.error(), std::string(GUARD_REFUSAL));
    }
  }
}

// Arguments are read before the guard is asked. A page in the wrong product thus still gets the
// precise argument error, and the guard's refusal shows up only for calls that parse.
TEST_F(Commands, ArgumentErrorsComeBeforeTheGuard) {
  const std::string bytes_inner =
      "expected a value for key path but the IPC call used a bytes payload";
  struct Case {
    const char* command;
    Json args;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // Arguments are read in a fixed order and the first bad one is named: fm_move without any
  // reports sources and not dest. The limit of fm_search may be left out, but when given it must
  // be a whole number that is not negative, so -1, 1.5 and "5" all fail.
  const Case cases[] = {
      {"fm_list", Json::object(),
       "invalid args `path` for command `fm_list`: command fm_list missing required key path"},
      {"fm_list", {{"path", nullptr}}, "invalid args `path` for command `fm_list`: "},
      {"fm_rename",
       {{"path", "/x"}},
       "invalid args `name` for command `fm_rename`: command fm_rename missing required key name"},
      {"fm_move", Json::object(),
       "invalid args `sources` for command `fm_move`: command fm_move missing required key "
       "sources"},
      {"fm_copy",
       {{"sources", {"/a"}}},
       "invalid args `dest` for command `fm_copy`: command fm_copy missing required key dest"},
      {"fm_search",
       {{"query", "x"}},
       "invalid args `root` for command `fm_search`: command fm_search missing required key root"},
      {"fm_search",
       {{"root", "/"}, {"query", "x"}, {"limit", -1}},
       "invalid args `limit` for command `fm_search`: "},
      {"fm_search",
       {{"root", "/"}, {"query", "x"}, {"limit", 1.5}},
       "invalid args `limit` for command `fm_search`: "},
      {"fm_search",
       {{"root", "/"}, {"query", "x"}, {"limit", "5"}},
       "invalid args `limit` for command `fm_search`: "},
      {"fm_trash", {{"paths", "/a"}}, "invalid args `paths` for command `fm_trash`: "},
      {"fm_trash", {{"paths", {1}}}, "invalid args `paths` for command `fm_trash`: "},
  };
  for (const auto& c : cases) {
    // The same text is expected from the refusing handler and from the passing dependencies, which
    // is what proves the order.
    for (const bool vantu : {true, false}) {
      const Json got = vantu ? run_here(c.command, c.args) : run(c.command, c.args);
      ASSERT_TRUE(got.contains("err")) << c.command << " " << c.args.dump();
      const std::string text = got.at("err");
      // A missing key has a fixed wording and is compared in full. For a wrong type only the start
      // is fixed, and some explanation must follow it.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
    }
  }
  // A bytes payload fails every command that takes an argument and runs the one without.
  auto recorder = std::make_shared<testing::Recorder>();
  // Built by hand because the helpers of the fixture take JSON arguments only, while this invoke
  // carries raw bytes.
  webview::CommandContext ctx(
      app, webview::Invoke{
               "fm_list", webview::Payload(std::vector<std::uint8_t>{1, 2}), "main", {}, recorder});
  fm_list_with(ctx, deps);
  // The answer is read straight after the call, so an argument error has to be given before the
  // command function returns.
  EXPECT_EQ(recorder->answer,
            fail("invalid args `path` for command `fm_list`: command fm_list " + bytes_inner));
  auto roots = std::make_shared<testing::Recorder>();
  webview::CommandContext roots_ctx(
      app, webview::Invoke{
               "fm_roots", webview::Payload(std::vector<std::uint8_t>{1}), "main", {}, roots});
  fm_roots(roots_ctx);
  // With no argument to read, the bytes are ignored and the call gets as far as the guard. Its
  // refusal here shows that the argument stage was passed.
  EXPECT_EQ(roots->answer, fail(std::string(GUARD_REFUSAL)));
}

TEST_F(Commands, EachCommandWorksWhenTheGuardPasses) {
  const std::string d = dir.path().string();
  // Scripts the outcome of the opener in advance, so that fm_open sees a successful exit without a
  // real program being started.
  runner.on({"xdg-open"}, platform::FakeRunner::exited(0));
  env["HOME"] = d;

  EXPECT_EQ(run("fm_mkdir", {{"path", d + "/work"}}), ok({{"path", d + "/work"}}));
  EXPECT_EQ(run("fm_new_file", {{"path", d + "/work/a.txt"}}), ok({{"path", d + "/work/a.txt"}}));
  // A name already in use is not an error and does not overwrite: the number goes in before the
  // extension and the answer carries the path really used.
  EXPECT_EQ(run("fm_new_file", {{"path", d + "/work/a.txt"}}),
            ok({{"path", d + "/work/a (2).txt"}}));
  EXPECT_EQ(run("fm_rename", {{"path", d + "/work/a (2).txt"}, {"name", "B.md"}}),
            ok({{"path", d + "/work/B.md"}}));
  write_file(dir.path() / "work/B.md", "# title");

  const Json listing = run("fm_list", {{"path", d + "/work"}});
  ASSERT_TRUE(listing.contains("ok")) << listing;
  EXPECT_EQ(listing.at("ok").at("entries").size(), 2u);
  // "B.md" comes second, after "a.txt", which shows an order that ignores case. By byte value the
  // capital B (66) would come before the small a (97).
  EXPECT_EQ(listing.at("ok").at("entries").at(1).at("name"), "B.md");
  EXPECT_EQ(listing.at("ok").at("parent"), d);

  // Null means that the key is left out altogether, not sent as null.
  for (const Json& limit : {Json(nullptr), Json(1u)}) {
    Json args = {{"root", d}, {"query", ".MD"}};
    if (!limit.is_null()) args["limit"] = limit;
    const Json found = run("fm_search", args);
    EXPECT_EQ(found.at("ok").at("entries").size(), 1u) << args;
    // Only one file matches, yet with a limit of 1 the search reports itself as incomplete:
    // reaching the limit ends it before it can know that nothing else follows. The query ".MD"
    // finds "B.md", so case is ignored here too.
    EXPECT_EQ(found.at("ok").at("complete"), limit.is_null()) << args;
  }
  EXPECT_EQ(run("fm_preview", {{"path", d + "/work/B.md"}}),
            ok({{"kind", "text"}, {"text", "# title"}, {"truncated", false}}));
  // The empty a.txt and the 7 bytes of "# title" make up the total. The folder itself is not
  // counted among the dirs.
  EXPECT_EQ(run("fm_props", {{"path", d + "/work"}}).at("ok").at("contains"),
            (Json{{"bytes", 7}, {"dirs", 0}, {"files", 2}}));
  EXPECT_EQ(run("fm_props", {{"path", d + "/nope"}}), fail("not found"));

  // Copying into the folder the file already lies in makes a second copy under a numbered name,
  // which the next line reads back.
  EXPECT_EQ(run("fm_copy", {{"sources", {d + "/work/B.md"}}, {"dest", d + "/work"}}),
            ok({{"done", 1}}));
  EXPECT_EQ(testing::read_file(dir.path() / "work/B (2).md"), "# title");
  // Needed twice: as the target of the move, and at the end as the folder that makes fm_roots list
  // a desktop place.
  fs::create_directory(dir.path() / "Desktop");
  EXPECT_EQ(run("fm_move", {{"sources", {d + "/work/B (2).md"}}, {"dest", d + "/Desktop"}}),
            ok({{"done", 1}}));
  EXPECT_TRUE(fs::exists(dir.path() / "Desktop/B (2).md"));
  // The target does not exist, so the refusal must come from comparing the paths and not from a
  // failed move.
  EXPECT_EQ(run("fm_move", {{"sources", {d + "/work"}}, {"dest", d + "/work/x"}}),
            fail("cannot move a folder into itself"));
  EXPECT_EQ(run("fm_trash", {{"paths", {d + "/work/a.txt"}}}), ok({{"done", 1}}));
  EXPECT_EQ(trash.requests, (std::vector<std::vector<std::string>>{{d + "/work/a.txt"}}));

  EXPECT_EQ(run("fm_open", {{"path", d + "/work/B.md"}}), ok(nullptr));
  ASSERT_EQ(runner.spawns().size(), 1u);
  // The path is an argument of its own and not part of a command line, so blanks in a name need no
  // quoting.
  EXPECT_EQ(runner.spawns()[0].argv, (std::vector<std::string>{"xdg-open", d + "/work/B.md"}));

  const Json roots = run("fm_roots", Json::object());
  // Just the two places whose folders exist under the test's HOME are expected, with home first.
  EXPECT_EQ(roots.at("ok").at("places"),
            (Json{{{"id", "home"}, {"path", d}}, {{"id", "desktop"}, {"path", d + "/Desktop"}}}));
  EXPECT_EQ(roots.at("ok").at("sep"), "/");
  EXPECT_EQ(roots.at("ok").at("drives").at(0), (Json{{"name", "/"}, {"path", "/"}}));
}

// A name that is not UTF-8 next to the same name with a real U+FFFD: both
// list, each under its own path (the bad byte as the lone surrogate U+DCFF),
// and the path the page got back names that file and no other.
TEST_F(Commands, NamesThatAreNotUtf8ComeBackWhole) {
  const fs::path folder = dir.path() / "names";
  const std::string d = folder.string();
  const std::string bad = "dup\xFF.txt", real = "dup\xEF\xBF\xBD.txt";
  // A byte that is not valid UTF-8 is shown as U+DC00 plus its value, so FF becomes U+DCFF,
  // written here in its three-byte form ED B3 BF.
  const std::string bad_shown = "dup\xED\xB3\xBF.txt";  // U+DCFF
  // The extra folder is the target of the later copy and also the third entry of the listing.
  fs::create_directories(folder / "dest");
  write_file(folder / bad, "ff");
  write_file(folder / real, "fffd");

  const Json listing = run_page("fm_list", {{"path", d}});
  // The message replaces invalid sequences, because a strict dump of a listing with lone
  // surrogates would throw instead of showing the failure.
  ASSERT_TRUE(listing.contains("ok"))
      << listing.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::map<std::string, std::string> paths;  // by listed name
  for (const auto& e : listing.at("ok").at("entries")) paths[e.at("name")] = e.at("path");
  // Keyed by name, the map would shrink to two entries if both files were listed under the same
  // replacement character.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[bad_shown], d + "/" + bad_shown);
  EXPECT_EQ(paths[real], d + "/" + real);

  // The contents differ in length, 2 and 4 bytes, so the size tells which of the two files the
  // path really reached.
  for (const auto& [name, size] : {std::pair{bad_shown, 2}, std::pair{real, 4}}) {
    const Json props = run_page("fm_props", {{"path", paths[name]}});
    EXPECT_EQ(props.at("ok").at("size"), size) << name;
    EXPECT_EQ(props.at("ok").at("name"), name);
  }
  EXPECT_EQ(run_page("fm_copy", {{"sources", {paths[bad_shown]}}, {"dest", d + "/dest"}}),
            ok({{"done", 1}}));
  // Checked under the raw name: the copy must have the byte FF again and not the three bytes of
  // its shown form.
  EXPECT_EQ(testing::read_file(folder / "dest" / bad), "ff");
  // The mapping also works for a new name typed by the page: U+DCFE goes in and the file on disk
  // is called "r" followed by the byte FE.
  EXPECT_EQ(run_page("fm_rename", {{"path", d + "/dest/" + bad_shown}, {"name", "r\xED\xB3\xBE"}}),
            ok({{"path", d + "/dest/r\xED\xB3\xBE"}}));
  EXPECT_EQ(testing::read_file(folder / "dest" / "r\xFE"), "ff");

  EXPECT_EQ(run_page("fm_trash", {{"paths", {paths[real]}}}), ok({{"done", 1}}));
  EXPECT_EQ(run_page("fm_trash", {{"paths", {paths[bad_shown]}}}), ok({{"done", 1}}));
  // The trash gets names as they are on disk. The real U+FFFD passes through unchanged, and the
  // shown surrogate has been turned back into FF.
  EXPECT_EQ(trash.requests,
            (std::vector<std::vector<std::string>>{{d + "/" + real}, {d + "/" + bad}}));
}

}  // namespace
}  // namespace tovra::file_manager
