// fm_search of a 200,000-entry tree against `find <root> -iname '*q*'`,
// fm_list of a 50,000-entry folder against `find <folder> -maxdepth 1
// -printf ...` (one stat per item, as an entry needs) and `ls -f` (names
// only), and fm_copy of one 1 GiB file and of a tree of 20,000 small files
// against `cp -a`, in one run, rounds interleaved. A page in a real window
// calls the commands through __TOVRA__.core.invoke, the commands running on
// the event-loop thread as in the product; right behind each it sends a
// trivial invoke, whose round trip is how long the page's other invokes wait
// meanwhile. The baselines run between the page's calls (the page asks for
// them), their output read back through a pipe. Both sides must find the
// same items, and a copy must equal its source. Nothing is asserted.
//
//   xvfb-run -a build/bench/fm/fm_bench <data folder> [rounds]

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/bare_view.h"
#include "../common/bench_window.h"
#include "../common/ratio.h"
#include "common/json.h"
#include "file_manager/commands.h"
#include "platform/process.h"
#include "webview/app.h"

using namespace tovra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SEARCH_ENTRIES = 200'000;
constexpr int LIST_ENTRIES = 50'000;
constexpr int TOP_FOLDERS = 40;
constexpr int SUB_FOLDERS = 50;  // in each top folder
// The two version strings name empty marker files in the data folder. Raise the matching one when
// the tree constants, the seeds or the generating code change, or ensure_data finds the old marker
// and measures the old data.
constexpr const char* TREE_VERSION = "fm-bench-tree-1";
constexpr const char* COPY_VERSION = "fm-bench-copy-1";
constexpr std::size_t BIG_FILE_BYTES = std::size_t{1} << 30;
constexpr int COPY_FOLDERS = 100;
constexpr int COPY_FILES = 20'000;  // spread over the folders

// A small deterministic generator, so every run builds the same tree.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the upper 31 of the 64 state bits, so a draw lies between 0 and 2^31 - 1.
    // The low bits of a generator that wraps at 2^64 repeat after short periods, which would show
    // in the small remainders the callers take.
    return static_cast<std::uint32_t>(s >> 33);
  }
};

// A name part of lower-case letters without 'q'; one name in 50 gets a 'q'
// (or, every other time, a 'Q') somewhere.
std::string word(Lcg& g, int n) {
  static constexpr char LETTERS[] = "abcdefghijklmnoprstuvwxyz";  // no q
  std::string w;
  for (int i = 0; i < n; ++i) w += LETTERS[g.next() % 25];
  const std::uint32_t pick = g.next() % 100;
  // pick is 0 to 99, so 0 gives 'q', 1 gives 'Q' and the other 98 values leave the word alone. n
  // must be at least 1, as the position is a remainder by the word's length. The fixed parts of
  // the names and the endings hold no q, so the words alone decide how many hits a search has.
  if (pick < 2) w[g.next() % w.size()] = pick == 0 ? 'q' : 'Q';
  return w;
}

// Callers pick with `% 8`, which must follow the number of endings here. The empty one gives names
// without an extension.
const char* const EXTS[] = {".txt", ".pdf", ".JPG", ".tar.gz", ".png", "", ".md", ".cpp"};

// Creates an empty file. O_EXCL turns a name that already exists into a failure that ends the
// program, so the builders need a fresh folder, and a finished tree has exactly the planned number
// of entries.
void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// 40 folders of 50 folders (2,040 folders), the rest files spread over the
// 2,000 lower folders: 200,000 entries below the root.
void make_search_tree(const fs::path& root) {
  Lcg g{1};
  std::vector<fs::path> leaves;
  for (int t = 0; t < TOP_FOLDERS; ++t) {
    const fs::path top = root / ("dir-" + std::to_string(t) + "-" + word(g, 5));
    fs::create_directories(top);
    for (int s = 0; s < SUB_FOLDERS; ++s) {
      leaves.push_back(top / ("sub-" + std::to_string(s) + "-" + word(g, 5)));
      fs::create_directory(leaves.back());
    }
  }
  // Folders count as entries too: 200,000 - 40 - 2,000 leaves 197,960 files. Dealt out in turn
  // over the 2,000 lower folders, that is 99 files in each of the first 1,960 and 98 in each of
  // the last 40.
  const int files = SEARCH_ENTRIES - TOP_FOLDERS - TOP_FOLDERS * SUB_FOLDERS;
  for (int k = 0; k < files; ++k) {
    const fs::path& folder = leaves[static_cast<std::size_t>(k) % leaves.size()];
    touch(folder / ("file-" + std::to_string(k) + "-" + word(g, 8) + EXTS[g.next() % 8]));
  }
}

// One folder: 49,500 files and 500 folders.
void make_list_folder(const fs::path& dir) {
  Lcg g{2};
  fs::create_directories(dir);
  for (int k = 0; k < LIST_ENTRIES; ++k) {
    const fs::path p = dir / ("Entry-" + std::to_string(k) + "-" + word(g, 6) + EXTS[g.next() % 8]);
    if (k % 100 == 0) {
      fs::create_directory(p);
    } else {
      touch(p);
    }
  }
}

// write may take only part of the data, so the loop moves on by what was accepted until nothing is
// left. A result of 0 counts as a failure as well, which keeps the loop from spinning without
// progress.
void write_or_die(int fd, const char* data, std::size_t n, const fs::path& p) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) {
      std::perror(p.c_str());
      std::exit(1);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A file of n bytes of generated (not zero, so not sparse) content.
void make_file(const fs::path& p, std::size_t n, Lcg& g) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  // The buffer holds at most 1 MiB plus one word. The extra word covers the division's remainder:
  // 4,099 bytes need 1,024 + 1 words, and the file then goes out in a single write_or_die. The 1
  // GiB file takes 1,024 passes, the last one shorter, with new content drawn for each.
  std::vector<std::uint32_t> block(std::min<std::size_t>(n, std::size_t{1} << 20) / 4 + 1);
  while (n > 0) {
    for (auto& v : block) v = g.next();
    const std::size_t part = std::min(n, block.size() * 4);
    write_or_die(fd, reinterpret_cast<const char*>(block.data()), part, p);
    n -= part;
  }
  ::close(fd);
}

// The sources of the copies: one 1 GiB file, and 20,000 files of 64 bytes
// to 16 KiB in 100 folders (modes and times vary, as in a real tree).
void make_copy_sources(const fs::path& dir) {
  Lcg g{3};
  fs::create_directories(dir);
  // The generator is shared with the small files below, so changing the big file's size also
  // changes the endings, sizes and contents they get.
  make_file(dir / "big.bin", BIG_FILE_BYTES, g);
  const fs::path tree = dir / "tree";
  for (int f = 0; f < COPY_FOLDERS; ++f)
    fs::create_directories(tree / ("folder-" + std::to_string(f)));
  for (int k = 0; k < COPY_FILES; ++k) {
    const fs::path p = tree / ("folder-" + std::to_string(k % COPY_FOLDERS)) /
                       ("file-" + std::to_string(k) + EXTS[g.next() % 8]);
    // The remainder is 0 to 16,320, so sizes run from 64 to 16,384 bytes, both ends included.
    make_file(p, 64 + g.next() % 16'321, g);
    if (k % 7 == 0) ::chmod(p.c_str(), 0600);
  }
}

// Builds what is missing and leaves finished data for later runs. Each marker is written after its
// data, so a build that was interrupted starts over on the next run instead of being measured half
// done.
void ensure_data(const fs::path& data) {
  const fs::path marker = data / TREE_VERSION;
  if (!fs::exists(marker)) {
    std::fprintf(stderr, "fm bench: building the trees in %s\n", data.c_str());
    // This empties the whole data folder, the copy sources and their marker included, so a new
    // tree version rebuilds both sets. The folder given on the command line must therefore hold
    // nothing else worth keeping.
    fs::remove_all(data);
    make_search_tree(data / "search-tree");
    make_list_folder(data / "list-folder");
    touch(marker);
  }
  const fs::path copy_marker = data / COPY_VERSION;
  if (!fs::exists(copy_marker)) {
    std::fprintf(stderr, "fm bench: building the copy sources in %s\n", data.c_str());
    fs::remove_all(data / "copy-sources");
    make_copy_sources(data / "copy-sources");
    touch(copy_marker);
  }
}

// Builds the page that drives the whole run. It awaits each step before the next, except for the
// echo sent behind a timed command, and collects one figure per round in `out`, which goes back
// through bench_result. An exception on the page comes back the same way, as an object with
// `error`. The path list is kept from the first round only, while the hit and entry counts are
// those of the last.
std::string page(const std::string& search_root, const std::string& list_dir, const Json& copies,
                 int rounds) {
  // The settings are dumped as JSON, which the script reads as a plain object literal after `const
  // S =`, so paths are quoted and escaped by the dump and not by hand.
  Json settings{{"root", search_root}, {"dir", list_dir}, {"copies", copies}, {"rounds", rounds}};
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const S = )" +
         dump(settings) +
         R"(;
const invoke = (cmd, args) => window.__TOVRA__.core.invoke(cmd, args);
// The command, and a trivial invoke sent right behind it.
async function timed(cmd, args) {
  const t0 = performance.now();
  const answer = invoke(cmd, args);
  const t1 = performance.now();
  await invoke('bench_echo', {});
  const waited = performance.now() - t1;
  const value = await answer;
  return {ms: performance.now() - t0, waited, value};
}
(async () => {
  try {
    const out = {search: [], find: [], wait_search: [], list: [], ls: [], find_list: [],
                 wait_list: [], echo: [], bare: [], hits: 0, entries: 0, complete: null,
                 paths: [], copy: {}};
    for (const c of S.copies) out.copy[c.kind] = {fm: [], cp: [], wait: []};
    for (let r = 0; r < S.rounds; r++) {
      out.find.push(await invoke('bench_find', {}));
      const s = await timed('fm_search', {root: S.root, query: 'q', limit: 10000000});
      out.search.push(s.ms);
      out.wait_search.push(s.waited);
      out.hits = s.value.entries.length;
      out.complete = s.value.complete;
      if (r === 0) out.paths = s.value.entries.map(e => e.path);
      out.ls.push(await invoke('bench_ls', {}));
      out.find_list.push(await invoke('bench_find_list', {}));
      const l = await timed('fm_list', {path: S.dir});
      out.list.push(l.ms);
      out.wait_list.push(l.waited);
      out.entries = l.value.entries.length;
      // Each copy starts with the last one's writes on disk and its own
      // output gone. A copy right after another is slower (for either
      // side), so each round runs cp, fm, fm, cp (or fm, cp, cp, fm) and
      // keeps each side's mean.
      for (const c of S.copies) {
        const o = out.copy[c.kind];
        const got = {fm: [], cp: [], wait: []};
        const fm = async () => {
          await invoke('bench_copy_ready', {kind: c.kind, side: 'fm'});
          const t = await timed('fm_copy', {sources: [c.source], dest: c.fm_dest});
          if (t.value.done !== 1) throw new Error('fm_copy: ' + JSON.stringify(t.value));
          got.fm.push(t.ms);
          got.wait.push(t.waited);
          await invoke('bench_copy_check', {kind: c.kind});
        };
        const cp = async () => {
          await invoke('bench_copy_ready', {kind: c.kind, side: 'cp'});
          got.cp.push(await invoke('bench_cp', {kind: c.kind}));
        };
        const order = r % 2 === 0 ? [cp, fm, fm, cp] : [fm, cp, cp, fm];
        for (const step of order) await step();
        for (const side of ['fm', 'cp', 'wait']) o[side].push((got[side][0] + got[side][1]) / 2);
      }
      out.bare.push(await invoke('bench_bare', {}));
      const t = performance.now();
      await invoke('bench_echo', {});
      out.echo.push(performance.now() - t);
    }
    await invoke('bench_result', out);
  } catch (e) {
    await invoke('bench_result', {error: String(e)});
  }
})();
</script></body></html>)";
}

// The floor of the channel: a plain view whose script message handler with
// reply answers the very text of the fm_list answer, which the page parses
// as the page API parses fm_list's. (An ArrayBuffer answer would reach the
// page as an empty object: the reply carries no binary data.)
constexpr const char* BARE_PAGE =
    R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const bare = window.webkit.messageHandlers.bare;
window.benchRun = async () => {
 try {
  const t0 = performance.now();
  const text = await bare.postMessage('text');
  const t1 = performance.now();
  const entries = JSON.parse(text).entries.length;
  const t2 = performance.now();
  bare.postMessage({kind: 'result', text_ms: t1 - t0, parse_ms: t2 - t1, entries});
 } catch (e) {
  bare.postMessage({kind: 'result', error: String(e)});
 }
};
addEventListener('load', () => bare.postMessage({kind: 'loaded'}));
</script></body></html>)";

// What the bare page's message handler, the router and the set-up share. One bench_bare call is
// open at a time: the router stores its responder in `waiting`, run() starts the page's
// measurement, and the result message resolves that responder.
struct Bare {
  std::string answer;  // the text fm_list answers
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  bool loaded = false;
  std::shared_ptr<webview::Responder> waiting;  // the page's bench_bare call

  void run() {
    // Called both when the page reports that it has loaded and when bench_bare arrives, since
    // either can come first. The later of the two finds both conditions met and starts the script;
    // the earlier call does nothing.
    if (loaded && waiting) {
      webkit_web_view_evaluate_javascript(view, "benchRun()", -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }
};

// Tells the page's messages apart by type: a string asks for the listing text and gets it as the
// reply, while an object is a report, answered with null and then acted on. A string leaves
// `message` null, so neither branch at the end runs for it.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer = nullptr;
  Json message;
  if (jsc_value_is_string(value)) {
    // The bytes are wrapped without a copy, so the text must stay unchanged and alive while they
    // are in use. It belongs to main's `bare`, is filled before the app starts and is not modified
    // afterwards.
    GBytes* bytes = g_bytes_new_static(bare->answer.data(), bare->answer.size());
    answer = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
  } else {
    char* text = jsc_value_to_json(value, 0);
    // With exceptions switched off, text that does not parse gives a discarded value, which is not
    // an object and is therefore ignored below.
    message = Json::parse(text ? text : "null", nullptr, false);
    g_free(text);
  }
  if (!answer) answer = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (message.is_object() && message.value("kind", "") == "loaded") {
    bare->loaded = true;
    bare->run();
  } else if (message.is_object() && bare->waiting) {
    // The slot is emptied before the call is resolved, so it is free for the next round's
    // bench_bare. The message is handed on whole, an `error` included; main finds that out later,
    // when it compares the entry counts.
    std::exchange(bare->waiting, nullptr)->resolve(std::move(message));
  }
  return TRUE;
}

struct Timed {
  double ms;
  std::string out;
};

// Runs a baseline to its end and gives its wall time, which includes starting the process and
// collecting its output. The caller is blocked meanwhile. A non-zero exit status ends the
// benchmark, and the copy check relies on that: diff and cmp report a difference through their
// status.
Timed run_timed(std::vector<std::string> argv) {
  platform::RunOptions o;
  o.argv = std::move(argv);
  o.max_output = std::size_t{256} << 20;
  const auto t0 = Clock::now();
  auto r = platform::system_runner().run(o);
  const auto t1 = Clock::now();
  if (!r || !r->success()) {
    std::fprintf(stderr, "fm bench: %s failed\n", o.argv.front().c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), std::move(r->out)};
}

// A final newline adds no empty element and empty text gives an empty list, so the size is the
// number of lines. Names with a newline would be split, but the generated ones have none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

using bench::median;

std::vector<double> doubles(const Json& a) {
  std::vector<double> v;
  for (const auto& x : a) v.push_back(x.get<double>());
  return v;
}

// RATIO line: per-round ratios base/ours (higher is better).
void ratio_line(const char* name, const char* goal, const std::vector<double>& ours,
                const std::vector<double>& base, const std::string& note) {
  std::vector<double> r;
  // Times are paired within a round, so a slow spell of the machine weighs on both sides of a
  // ratio. With find at 100 ms and ours at 80 ms the ratio is 1.25. `base` needs at least as many
  // rounds as `ours`.
  for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(base[i] / ours[i]);
  bench::print_ratio("fm", name, goal, r, note);
}

}  // namespace

// Prepares the data and the listing text, runs the app until the page reports, checks that both
// sides did the same work, and only then prints figures. Returns 2 for a missing argument, 1 for a
// failed run or check, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fm_bench <data folder> [rounds]\n");
    return 2;
  }
  // find prints its matches starting with the root it was given. An absolute root makes them full
  // paths, which are compared below with the paths from fm_search as plain strings.
  const fs::path data = fs::absolute(argv[1]);
  // Text that is not a number gives 0 from atoi and is raised to one round, because a median or a
  // minimum needs at least one value.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ensure_data(data);
  const std::string search_root = (data / "search-tree").string();
  const std::string list_dir = (data / "list-folder").string();
  // Each side copies into a folder of its own, emptied before each copy.
  struct CopyJob {
    std::string kind;
    fs::path source;
    bool checked = false;
    // The kind is the folder suffix here, the key of the page's results and a part of the measure
    // name. For side "fm" and kind "big" the folder is copy-out/fm-big under the data folder.
    fs::path out(const std::string& side, const fs::path& data) const {
      return data / "copy-out" / (side + "-" + kind);
    }
  };
  std::vector<CopyJob> jobs = {{"big", data / "copy-sources/big.bin"},
                               {"tree", data / "copy-sources/tree"}};
  Json copies = Json::array();
  for (const auto& j : jobs) {
    copies.push_back(
        {{"kind", j.kind}, {"source", j.source.string()}, {"fm_dest", j.out("fm", data).string()}});
  }
  // Returns a reference into `jobs`, so that the copy check can set `checked` on the job itself.
  // The vector must not grow once the app runs.
  const auto job = [&jobs](const Json& args) -> CopyJob& {
    const std::string kind = args.value("kind", "");
    for (auto& j : jobs) {
      if (j.kind == kind) return j;
    }
    std::fprintf(stderr, "fm bench: no copy %s\n", kind.c_str());
    std::exit(1);
  };

  // Must come before the app, as WebKit takes its folders and rendering switches from the
  // environment set here. The app sits in an inner scope further down, so it is gone before this
  // folder is removed.
  const bench::BenchHome home("fm-bench");
  if (!home.made()) return 1;

  Bare bare;
  if (auto text = file_manager::list_folder_json(list_dir)) {
    bare.answer = std::move(*text);
  } else {
    std::fprintf(stderr, "fm bench: %s\n", text.error().c_str());
    return 1;
  }
  file_manager::Deps deps = file_manager::system_deps();
  deps.panel_url = "https://panel.tovra.example/app/file-manager";
  Json result;
  // Overwritten in every round, so the comparison after the run sees the last round's output. That
  // works because the trees do not change during a run.
  std::string find_out, ls_out, find_list_out;
  webview::AppConfig config = bench::page_app_config("io.tovra.bench.fm", "Tovra-fm-bench",
                                                     page(search_root, list_dir, copies, rounds));
  // Everything is captured by reference and has to outlive the app, which is why these variables
  // are declared ahead of it. The baselines block this function while they run; the page is
  // awaiting that very answer, so no timed call is held up.
  config.router = [&](webview::App& app, webview::Invoke&& invoke) {
    if (invoke.command == "bench_echo") {
      invoke.responder->resolve(nullptr);
    } else if (invoke.command == "bench_find") {
      Timed t = run_timed({"find", search_root, "-iname", "*q*"});
      find_out = std::move(t.out);
      invoke.responder->resolve(t.ms);
    } else if (invoke.command == "bench_ls") {
      Timed t = run_timed({"ls", "-f", list_dir});
      ls_out = std::move(t.out);
      invoke.responder->resolve(t.ms);
    } else if (invoke.command == "bench_find_list") {
      Timed t = run_timed({"find", list_dir, "-maxdepth", "1", "-printf", "%f %s %T@ %m %y\n"});
      find_list_out = std::move(t.out);
      invoke.responder->resolve(t.ms);
    } else if (invoke.command == "bench_copy_ready") {
      const Json& args = std::get<Json>(invoke.payload);
      const fs::path out = job(args).out(args.value("side", ""), data);
      fs::remove_all(out);
      // Both sides need the destination to exist before they copy into it. The sync comes after
      // the removal and this step, so that their disk writes, too, are done before the timed copy
      // starts.
      fs::create_directories(out);
      ::sync();
      invoke.responder->resolve(nullptr);
    } else if (invoke.command == "bench_cp") {
      const CopyJob& j = job(std::get<Json>(invoke.payload));
      // With the trailing slash cp puts the source inside the folder under its own name, for
      // example cp-big/big.bin, the same layout that the check below expects from fm_copy.
      Timed t = run_timed({"cp", "-a", j.source.string(), j.out("cp", data).string() + "/"});
      invoke.responder->resolve(t.ms);
    } else if (invoke.command == "bench_copy_check") {
      // The first copy of each kind must equal its source.
      CopyJob& j = job(std::get<Json>(invoke.payload));
      if (!j.checked) {
        const fs::path copy = j.out("fm", data) / j.source.filename();
        // diff -r compares the names and contents of a tree, cmp the bytes of one file. The "--"
        // merely ends cmp's options, so both commands fit the same four-part list. The page asks
        // for this after its timing has stopped, so it adds nothing to the figures.
        run_timed({fs::is_directory(j.source) ? "diff" : "cmp",
                   fs::is_directory(j.source) ? "-r" : "--", j.source.string(), copy.string()});
        j.checked = true;
      }
      invoke.responder->resolve(nullptr);
    } else if (invoke.command == "bench_bare") {
      // The call stays unanswered when the router returns. The responder is kept here until
      // on_bare_message resolves it with the page's measurement.
      bare.waiting = invoke.responder;
      bare.run();
    } else if (invoke.command == "bench_result") {
      result = std::get<Json>(invoke.payload);
      invoke.responder->resolve(nullptr);
      app.exit(0);
    } else if (invoke.command == "fm_search" || invoke.command == "fm_list" ||
               invoke.command == "fm_copy") {
      // The invoke is moved into the context, so from here on the command name has to be read from
      // ctx.
      webview::CommandContext ctx(app, std::move(invoke));
      if (ctx.command() == "fm_search") {
        file_manager::fm_search_with(ctx, deps);
      } else if (ctx.command() == "fm_list") {
        file_manager::fm_list_with(ctx, deps);
      } else {
        file_manager::fm_copy_with(ctx, deps);
      }
    } else {
      return false;
    }
    return true;
  };
  config.setup = [&bare](webview::App& app) -> Result<void> {
    const bench::BareView v = bench::open_bare_view("bare", on_bare_message, &bare, BARE_PAGE);
    bare.view = v.view;
    bare.window = v.window;
    // The limit is 20 minutes for all rounds together. When it passes, the exit code becomes 124
    // and the check after the run reports a failure, so many rounds on a slow disk may need more.
    return bench::open_bench_window(app, "fm bench", 1200);
  };
  int code = 0;
  {
    webview::App app(config);
    code = app.run();
    // The bare window is not created by the app, so it is destroyed here, while the app still
    // exists. It is null if the set-up did not get as far as opening it.
    if (bare.window) gtk_widget_destroy(bare.window);
  }
  fs::remove_all(data / "copy-out");
  // `result` is still null if the page never reported, for example after the time limit, so the
  // type is tested before looking for an error.
  if (code != 0 || !result.is_object() || result.contains("error")) {
    std::fprintf(stderr, "fm bench failed (code %d): %s\n", code, dump(result).c_str());
    return 1;
  }

  // Both sides must have found the same items.
  std::vector<std::string> found = lines(find_out);
  std::vector<std::string> ours;
  for (const auto& p : result["paths"]) ours.push_back(p.get<std::string>());
  // The two walks may visit folders in different orders, so both lists are sorted before they are
  // compared item by item.
  std::sort(found.begin(), found.end());
  std::sort(ours.begin(), ours.end());
  const std::size_t ls_entries = lines(ls_out).size() - 2;  // without . and ..
  if (found != ours || result["complete"] != true) {
    std::fprintf(stderr, "fm bench: fm_search found %zu items, find %zu\n", ours.size(),
                 found.size());
    return 1;
  }
  const std::size_t find_list_entries = lines(find_list_out).size() - 1;  // without the folder
  if (result["entries"].get<std::size_t>() != ls_entries || find_list_entries != ls_entries) {
    std::fprintf(stderr, "fm bench: fm_list gave %zu entries, ls -f %zu, find %zu\n",
                 result["entries"].get<std::size_t>(), ls_entries, find_list_entries);
    return 1;
  }

  // The same work in-process, without the channel: the command's own walk,
  // and its listing with the JSON text of its answer.
  std::vector<double> local_search, local_list;
  // Runs after the app is gone, so no page competes for the processor. Both results live until the
  // end of the round, which keeps the time for freeing them out of the figures.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    const Json s = file_manager::search_names(search_root, "q", 10'000'000);
    auto t1 = Clock::now();
    local_search.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t0 = Clock::now();
    auto l = file_manager::list_folder_json(list_dir);
    t1 = Clock::now();
    if (!l) return 1;
    local_list.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (s.at("entries").size() != ours.size()) return 1;
  }

  const auto search = doubles(result["search"]), find = doubles(result["find"]),
             list = doubles(result["list"]), ls = doubles(result["ls"]),
             find_list = doubles(result["find_list"]), wait_search = doubles(result["wait_search"]),
             wait_list = doubles(result["wait_list"]), echo = doubles(result["echo"]);
  std::printf("fm bench: %d rounds; search tree %d entries (%zu hits), list folder %zu entries\n",
              rounds, SEARCH_ENTRIES, ours.size(), ls_entries);
  std::printf("  fm_search %.1f ms, find -iname %.1f ms (medians)\n", median(search), median(find));
  std::printf("  fm_list   %.1f ms, find -maxdepth 1 -printf %.1f ms, ls -f %.1f ms (medians)\n",
              median(list), median(find_list), median(ls));
  for (const auto& j : jobs) {
    // Each number in these arrays is already the mean of the two copies a side made in that round.
    const Json& c = result["copy"][j.kind];
    std::printf("  fm_copy of %s %.1f ms, cp -a %.1f ms; another invoke waits %.1f ms (medians)\n",
                j.source.filename().c_str(), median(doubles(c["fm"])), median(doubles(c["cp"])),
                median(doubles(c["wait"])));
  }
  std::printf(
      "  another invoke sent meanwhile waits %.1f ms during fm_search, %.1f ms during "
      "fm_list (an invoke alone: %.2f ms)\n",
      median(wait_search), median(wait_list), median(echo));
  std::printf("  in-process, no channel: search %.1f ms, list with its JSON text %.1f ms\n",
              median(local_search), median(local_list));
  // The floor: a bare message with reply answering fm_list's own text.
  std::vector<double> bare_text, bare_parse, bare_whole;
  for (const auto& b : result["bare"]) {
    // An error report has no `entries`, so the null default differs from the count and the run
    // stops here with the report printed.
    if (b.value("entries", Json()) != result["entries"]) {
      std::fprintf(stderr, "fm bench: the bare answer differs: %s\n", dump(b).c_str());
      return 1;
    }
    bare_text.push_back(b.at("text_ms").get<double>());
    bare_parse.push_back(b.at("parse_ms").get<double>());
    // Added up per round, so the median of the sums can differ from the sum of the two medians
    // printed below. Text times 10, 20, 30 with parse times 5, 1, 3 give a median of 21, while the
    // separate medians add up to 23.
    bare_whole.push_back(bare_text.back() + bare_parse.back());
  }
  std::printf(
      "  bare message with reply answering fm_list's %.1f MB text: %.1f ms + JSON.parse "
      "%.1f ms\n",
      static_cast<double>(bare.answer.size()) / 1e6, median(bare_text), median(bare_parse));
  // Reused for every line: each call gets a std::string made from it, so the next snprintf may
  // overwrite it. Longer text is cut to 255 characters. A tab in it would break the tab-separated
  // RATIO line.
  char note[256];
  std::snprintf(note, sizeof note, "fm_search %.1f ms, find %.1f ms, %zu hits; others wait %.1f ms",
                median(search), median(find), ours.size(), median(wait_search));
  // The goal is only printed beside the ratio. 0.8 means that fm_search may take up to 1.25 times
  // as long as find, such as 250 ms against 200 ms.
  ratio_line("search_vs_find", ">=0.8", search, find, note);
  std::snprintf(note, sizeof note,
                "fm_list %.1f ms, ls -f %.1f ms, %zu entries; others wait %.1f ms", median(list),
                median(ls), ls_entries, median(wait_list));
  ratio_line("list_vs_ls", "-", list, ls, note);
  std::snprintf(note, sizeof note, "fm_list %.1f ms, find -maxdepth 1 -printf %.1f ms, %zu entries",
                median(list), median(find_list), ls_entries);
  ratio_line("list_vs_find_stat", ">=0.8", list, find_list, note);
  for (const auto& j : jobs) {
    const Json& c = result["copy"][j.kind];
    const auto fm = doubles(c["fm"]), cp = doubles(c["cp"]);
    std::snprintf(note, sizeof note, "fm_copy %.1f ms, cp -a %.1f ms; others wait %.1f ms",
                  median(fm), median(cp), median(doubles(c["wait"])));
    ratio_line(("copy_" + j.kind + "_vs_cp").c_str(), ">=0.9", fm, cp, note);
  }
  std::snprintf(note, sizeof note,
                "floor: bare reply of the same text + JSON.parse %.1f ms, ls -f %.1f ms",
                median(bare_whole), median(ls));
  ratio_line("bare_list_text_vs_ls", "-", bare_whole, ls, note);
  std::snprintf(note, sizeof note,
                "fm_list %.1f ms, bare reply of the same text + JSON.parse %.1f ms", median(list),
                median(bare_whole));
  // Here the bare reply is the base, so the ratio is the share of fm_list's time that moving and
  // parsing the text would take anyway: 40 ms against 100 ms gives 0.4. The bare side reads no
  // folder, as its text was prepared before the run.
  ratio_line("list_vs_bare_text", "-", list, bare_whole, note);
  return 0;
}
