// The main loop and windows: run_on_main / call_on_main, set-up failure,
// hidden windows, window methods from other threads, closing, browsing data
// and failed loads.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace tovra::webview {
namespace {

using testing::Harness;
using testing::page;

// Must run on the GTK main thread. Returns null when nothing matches, and with duplicate titles
// the last match in GTK's list wins. The pointer is borrowed: g_list_free drops the list but takes
// no reference on the windows, so look the window up again rather than keep the result.
GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    // An untitled window has a null title, and comparing a std::string with a null pointer is
    // undefined, so the null test must come first.
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Four threads post 2000 numbered tasks each. The tasks record themselves on the main thread, and
// the records are checked for order once the loop has ended. Tasks of different producers may
// interleave freely; order matters within one producer.
TEST(WebviewMainLoop, ProducersKeepOrderAndRunOnMain) {
  static constexpr int PRODUCERS = 4;
  static constexpr int TASKS = 2000;
  struct Done {
    int producer, seq;
    bool main;
  };
  std::vector<Done> done;  // touched on the main thread only
  std::atomic<int> called{0};
  std::vector<std::thread> threads;
  bool posted_later = false;
  bool main_post_waited = false;

  AppConfig config;
  config.setup = [&](App& app) -> Result<void> {
    // A post from the main thread goes through the queue too.
    app.run_on_main([&] {
      // If run_on_main ran its task at once when called from the main thread, this inner task
      // would read posted_later before the next statement sets it. Seeing true proves that the
      // task was queued.
      app.run_on_main([&] { main_post_waited = posted_later; });
      posted_later = true;
    });
    for (int p = 0; p < PRODUCERS; ++p) {
      // The loop counter p is captured by value because it changes while the threads start. The
      // references stay valid because the threads are joined before the test reads its results and
      // returns.
      threads.emplace_back([&app, &done, &called, p] {
        for (int i = 0; i < TASKS; ++i) {
          app.run_on_main([&app, &done, p, i] { done.push_back({p, i, app.on_main_thread()}); });
          // True for i = 0, 500, 1000 and 1500, so each producer makes four blocking calls among
          // its plain posts. Capturing the local value by reference depends on call_on_main
          // returning after the task has run.
          if (i % 500 == 0) {
            int value = 0;
            EXPECT_TRUE(app.call_on_main([&] { value = app.on_main_thread() ? 1 : 2; }));
            EXPECT_EQ(value, 1);
            ++called;
          }
        }
        // This check is queued behind all of its producer's own tasks. Whichever of the four
        // checks runs last therefore finds all 8000 records and ends the loop; the earlier ones
        // may find fewer and do nothing.
        app.run_on_main([&app, &done] {
          if (done.size() == PRODUCERS * TASKS) app.exit(5);
        });
      });
    }
    return {};
  };
  App app(config);
  EXPECT_EQ(app.run(), 5);
  // Needed before the vector goes out of scope, as destroying a joinable std::thread terminates
  // the program.
  for (auto& t : threads) t.join();

  ASSERT_EQ(done.size(), static_cast<std::size_t>(PRODUCERS * TASKS));
  // Holds the sequence number expected next from each producer. The records {0,0}, {1,0}, {0,1}
  // pass, while {0,1} before {0,0} fails because next[0] is still 0.
  std::vector<int> next(PRODUCERS, 0);
  for (const auto& d : done) {
    EXPECT_TRUE(d.main);
    EXPECT_EQ(d.seq, next[d.producer]) << "producer " << d.producer;
    next[d.producer] = d.seq + 1;
  }
  // 4 * (2000 / 500) = 16 blocking calls.
  EXPECT_EQ(called.load(), PRODUCERS * (TASKS / 500));
  EXPECT_TRUE(main_post_waited);

  // The loop has ended: nothing queued from now on runs, call_on_main says so.
  std::atomic<bool> ran{false};
  std::thread late([&] {
    app.run_on_main([&] { ran = true; });
    EXPECT_FALSE(app.call_on_main([&] { ran = true; }));
  });
  late.join();
  // Turns the default GLib context by hand without blocking, so that a task wrongly left behind as
  // a pending source would get its chance to run before ran is checked.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran.load());
  // The same refusal is expected on the thread that ran the loop, where call_on_main has no other
  // thread to wait for.
  EXPECT_FALSE(app.call_on_main([&] { ran = true; }));
  EXPECT_FALSE(ran.load());
}

// The exit is requested during set-up, so a worker's call_on_main has no loop to serve it. It must
// come back false without running its task, whether it was made before or after the exit request.
TEST(WebviewMainLoop, WaitersAreReleasedWhenTheLoopNeverRuns) {
  AppConfig config;
  std::atomic<bool> ran{false};
  std::thread waiter;
  std::atomic<bool> returned{false};
  config.setup = [&](App& app) -> Result<void> {
    // Stores the negated result: returned becomes true when call_on_main reports failure, and
    // stays false if the task was accepted.
    waiter = std::thread([&] { returned = !app.call_on_main([&] { ran = true; }); });
    app.exit(3);
    return {};
  };
  App app(config);
  EXPECT_EQ(app.run(), 3);
  // A waiter that was never released would hang the test here. The join also has to precede the
  // end of the scope, because the thread uses app and the flags by reference.
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ran.load());
}

// Set-up can fail by returning an error or by throwing. Both must give exit code 1 and the same
// form of message on stderr.
TEST(WebviewMainLoop, SetupFailureIsReported) {
  struct Row {
    std::function<Result<void>(App&)> setup;
    std::string line;
  };
  const std::vector<Row> rows = {
      {[](App&) -> Result<void> { return err("no panel address"); },
       "Failed to setup app: no panel address\n"},
      {[](App&) -> Result<void> { throw std::runtime_error("boom"); },
       "Failed to setup app: boom\n"},
  };
  for (const auto& row : rows) {
    AppConfig config;
    config.setup = row.setup;
    App app(config);
    ::testing::internal::CaptureStderr();
    int code = app.run();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // Searches for the line instead of comparing the whole text, since GTK and other libraries may
    // write to stderr as well.
    EXPECT_NE(out.find(row.line), std::string::npos) << out;
  }
}

// The page counts animation frames and reports the count every 30 ms with a random id made at load
// time. The handler shows the window once frames are seen to advance while it is hidden;
// afterwards the same id and a growing count prove that the page was kept.
TEST(WebviewWindow, HiddenWindowPageRunsAndKeepsRunningWhenShown) {
  Harness h;
  h.assets["/index.html"] = page(R"(
    const id = Math.random();
    let frames = 0;
    const tick = () => { frames++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    setInterval(() => report('frames', {id, frames, visibility: document.visibilityState}), 30);
  )");
  std::shared_ptr<Window> window;
  bool shown = false;
  bool visible_before = true;
  int frames_at_show = 0;
  std::size_t reports_before_show = 0;
  h.handler = [&](App& app, Invoke&& invoke) {
    const Json& v = std::get<Json>(invoke.payload)["value"];
    // Five frames with a visible state prove that the hidden page is really being drawn. The shown
    // flag makes this block run once, although reports keep arriving.
    if (!shown && v["frames"].get<int>() >= 5 && v["visibility"] == "visible") {
      shown = true;
      frames_at_show = v["frames"];
      reports_before_show = h.reports("frames").size();
      visible_before = *window->is_visible();
      GtkWindow* gtk = toplevel_titled("hidden-test");
      // The page believes it is visible while its GTK window is not on screen. Both halves are
      // needed to show that the hidden window works as intended.
      EXPECT_TRUE(gtk && !gtk_widget_get_mapped(GTK_WIDGET(gtk)));
      // The worker gets its own shared_ptr copy, so the window object outlives the call whatever
      // happens to the outer variable.
      app.spawn([w = window] { EXPECT_TRUE(w->show()); });  // from another thread
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [&](App& app) {
    WindowOptions o;
    o.label = "main";
    o.title = "hidden-test";
    o.url = "tovra://localhost/index.html";
    o.visible = false;
    // Maximizing is combined with hiding on purpose for the mapped check in the handler: it would
    // fail if the maximize request put the window on screen.
    o.maximized = true;
    auto w = app.create_window(o);
    // ASSERT_TRUE returns from this lambda alone, not from the test. If creation fails, window
    // stays null.
    ASSERT_TRUE(w);
    window = *w;
  };
  // Waits for real progress after the show: with frames_at_show at 7, the last report must carry
  // at least 13 frames. The window must also be mapped and the page visible again.
  ASSERT_TRUE(h.run_until([&] {
    auto frames = h.reports("frames");
    if (!shown || frames.empty()) return false;
    GtkWindow* gtk = toplevel_titled("hidden-test");
    const Json& last = frames.back()["value"];
    return gtk && gtk_widget_get_mapped(GTK_WIDGET(gtk)) &&
           last["frames"].get<int>() > frames_at_show + 5 && last["visibility"] == "visible";
  }));
  EXPECT_FALSE(visible_before);
  // Until show() the page ran as a visible page. Moving the view into the
  // real window unmaps it for a moment, and a report sent in that moment may
  // read "hidden"; the page then runs on, visible, without being loaded again.
  auto frames = h.reports("frames");
  ASSERT_GE(frames.size(), reports_before_show);
  int last_frames = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Json& f = frames[i]["value"];
    EXPECT_EQ(f["id"], frames[0]["value"]["id"]) << "the page was reloaded";
    // The counter starts at zero on a load, so a drop would be a second sign of a reload besides a
    // changed id.
    EXPECT_GE(f["frames"].get<int>(), last_frames) << i;
    last_frames = f["frames"];
    if (i < reports_before_show) {
      EXPECT_EQ(f["visibility"], "visible") << i;
    }
  }
}

// The page's report starts a worker that reads the address, renames and resizes the window. When
// the polled condition sees the new title and size, a second worker closes the window and tries to
// use it again.
TEST(WebviewWindow, MethodsFromOtherThreadsAndClosing) {
  Harness h;
  h.assets["/index.html"] = page("report('ready', location.href);");
  // Both results start as errors, so a worker that never ran cannot pass for success: the later
  // checks want a value in url and the exact text "window closed" here.
  Result<void> after_close = err("not tried");
  Result<std::string> url = err("not tried");
  bool registry_empty = false;
  bool closed_called = false;
  bool resized = false;
  h.handler = [&](App& app, Invoke&& invoke) {
    auto w = app.window("main");
    app.spawn([&, w] {
      url = w->current_url();
      EXPECT_TRUE(w->set_title("renamed"));
      EXPECT_TRUE(w->set_size(321, 234));
    });
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) {
    WindowOptions o;
    o.label = "main";
    o.title = "first";
    o.url = "tovra://localhost/index.html";
    ASSERT_TRUE(app.create_window(o));
  };
  // Once the X server has the new size, a worker closes the window; the loop
  // then ends by itself, as the last window has gone.
  auto seen_resized = [&] {
    GtkWindow* gtk = toplevel_titled("renamed");
    int width = 0, height = 0;
    if (gtk) gtk_window_get_size(gtk, &width, &height);
    // The size stays 0x0 until a window titled "renamed" exists, so this waits for the title and
    // the size together. The resized flag keeps later polls from starting a second closing worker.
    if (resized || width != 321 || height != 234) return false;
    resized = true;
    App& app = *h.app;
    auto w = app.window("main");
    app.spawn([&, w] {
      // Registered before close() so that the callback is in place when the window goes.
      w->on_closed([&](Window&) { closed_called = true; });
      EXPECT_TRUE(w->close());
      after_close = w->set_title("again");
      registry_empty = app.window_labels().empty() && !app.window("main");
    });
    return false;
  };
  // The condition returns false on every path, so the wait can't succeed by it. False is the
  // expected result here, with the loop ended by the last window closing.
  EXPECT_FALSE(h.run_until(seen_resized));
  EXPECT_TRUE(resized);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "tovra://localhost/index.html");
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error(), "window closed");
  EXPECT_TRUE(registry_empty);
  EXPECT_TRUE(closed_called);
}

TEST(WebviewWindow, ClearBrowsingDataFromWorkerAndMainThread) {
  // Each load reports what it finds in localStorage and then stores a value.
  // Reload plainly (kept), clear from a worker (gone), clear on the main
  // thread (gone).
  Harness h;
  h.assets["/store.html"] = page(R"(
    const found = localStorage.getItem('k');
    localStorage.setItem('k', 'v');
    report('found', found);
  )");
  h.handler = [&](App& app, Invoke&& invoke) {
    auto w = app.window("main");
    // The report being handled is already counted. Load 1 finds null and leads to ?2, load 2 finds
    // "v", loads 3 and 4 find null again because the data was cleared in between. At 4 no branch
    // matches and the chain stops.
    std::size_t loads = h.reports("found").size();
    if (loads == 1) {
      (void)w->navigate("tovra://localhost/store.html?2");
    } else if (loads == 2) {
      app.spawn([w] {
        // The clearing has to be complete when this returns. Navigating first, or clearing in the
        // background, could let the next page still read the old value.
        EXPECT_TRUE(w->clear_browsing_data());
        EXPECT_TRUE(w->navigate("tovra://localhost/store.html?3"));
      });
    } else if (loads == 3) {
      EXPECT_TRUE(w->clear_browsing_data());
      (void)w->navigate("tovra://localhost/store.html?4");
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) {
    WindowOptions o;
    o.label = "main";
    o.url = "tovra://localhost/store.html?1";
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_TRUE(h.run_until([&] { return h.reports("found").size() == 4; }));
  std::vector<Json> found;
  for (const auto& r : h.reports("found")) found.push_back(r["value"]);
  // getItem gives null for a missing key, which arrives as JSON null. The query strings differ but
  // the origin is the same, so the stored "v" is visible to the second load.
  EXPECT_EQ(found, (std::vector<Json>{nullptr, "v", nullptr, nullptr}));
}

TEST(WebviewWindow, FailedLoadGoesToTheHandler) {
  Harness h;
  std::vector<LoadFailure> failures;
  std::vector<std::string> finished;
  const std::string offline = page("report('offline', location.href);");
  h.setup = [&](App& app) {
    WindowOptions o;
    o.label = "main";
    // The .invalid top-level domain is reserved and never resolves, so the load fails without
    // depending on any real host.
    o.url = "https://offline.invalid/start";
    auto w = app.create_window(o);
    ASSERT_TRUE(w);
    (*w)->on_load_finished([&](Window&, const std::string& uri) { finished.push_back(uri); });
    (*w)->on_load_failed([&](Window& window, const LoadFailure& failure) {
      failures.push_back(failure);
      // Loads a replacement page from inside the failure callback. Its script reports its own
      // address, which is what ends the wait below.
      EXPECT_TRUE(window.load_alternate_html(offline, "about:blank", "about:blank"));
      return true;
    });
  };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("offline").empty(); }));
  // Exactly one failure: showing the replacement page must not count as another failed load.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].failing_uri, "https://offline.invalid/start");
  EXPECT_FALSE(failures[0].domain.empty());
  EXPECT_FALSE(failures[0].message.empty());
  const auto& call = *h.calls_of("report")[0];
  // The replacement page can still call the app, but its calls must carry about:blank as their
  // origin and not be treated as coming from local content.
  EXPECT_FALSE(call.origin.local);
  EXPECT_EQ(call.origin.url, "about:blank");
  EXPECT_EQ(h.reports("offline")[0]["value"], "about:blank");
}

TEST(WebviewWindow, OptionsGiveTheWindowItsSizeAndDropHandling) {
  struct Row {
    const char* title;
    double width, height;
    std::optional<double> min_width, min_height;
    bool resizable, drag_drop;
    int expect_width, expect_height;
  };
  // The third row asks for 200x100 with a minimum of 400x300, so the minimum wins. The second
  // shows that a window that can't be resized still gets the size asked for.
  const std::vector<Row> rows = {
      {"plain", 640, 480, {}, {}, true, true, 640, 480},
      {"fixed", 500, 300, {}, {}, false, true, 500, 300},
      {"floor", 200, 100, 400, 300, true, false, 400, 300},
  };
  Harness h;
  h.assets["/index.html"] = page("");
  h.setup = [&](App& app) {
    for (const auto& row : rows) {
      WindowOptions o;
      o.label = row.title;
      o.title = row.title;
      o.url = "tovra://localhost/index.html";
      o.width = row.width;
      o.height = row.height;
      o.min_width = row.min_width;
      o.min_height = row.min_height;
      o.resizable = row.resizable;
      o.drag_drop = row.drag_drop;
      ASSERT_TRUE(app.create_window(o));
    }
  };
  // Gives 0x0 for a window that is missing or not yet mapped. That matches no row, so the caller
  // keeps polling until the window is really on screen.
  auto size_of = [](const char* title) {
    GtkWindow* gtk = toplevel_titled(title);
    int w = 0, h = 0;
    if (gtk && gtk_widget_get_mapped(GTK_WIDGET(gtk))) gtk_window_get_size(gtk, &w, &h);
    return std::pair(w, h);
  };
  std::map<std::string, bool> accepts_drops;
  ASSERT_TRUE(h.run_until(
      [&] {
        for (const auto& row : rows) {
          if (size_of(row.title) != std::pair(row.expect_width, row.expect_height)) return false;
        }
        for (const auto& row : rows) {
          // The lookup can't give null here, because the loop above has just matched a nonzero
          // size for every title. The web view is the window's single child.
          GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel_titled(row.title)));
          // GTK returns a null target list for a widget that is not a drop destination. The row
          // with drag_drop off must have one too.
          accepts_drops[row.title] = view && gtk_drag_dest_get_target_list(view) != nullptr;
        }
        return true;
      },
      std::chrono::seconds(30)))
      << size_of("plain").first << "x" << size_of("plain").second << " " << size_of("fixed").first
      << "x" << size_of("fixed").second << " " << size_of("floor").first << "x"
      << size_of("floor").second;
  // The file-drop handling never takes WebKit's own drop target away.
  for (const auto& row : rows) EXPECT_TRUE(accepts_drops[row.title]) << row.title;
}

}  // namespace
}  // namespace tovra::webview

namespace tovra::webview {
namespace {

// The web processes this test program started (direct children by name).
std::vector<int> web_processes() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; process directories have purely
    // numeric names.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in a stat line may itself contain spaces or parentheses, so its end is the last ')'
    // in the line. A process that vanished after being listed gives an empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    const std::string name = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    // Skips ") " to reach the state and the parent id: "12 (name) S 7 ..." leaves "S 7 ...", so
    // ppid becomes 7.
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    // Linux cuts process names to 15 characters, so "WebKitWebProcess" appears without its final
    // "s". The parent check spares web processes that belong to other programs.
    if (ppid == ::getpid() && name.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(pid));
  }
  return out;
}

TEST(WebviewWindow, PageIsLoadedAgainWhenItsProcessDies) {
  testing::Harness h;
  h.assets["/index.html"] = testing::page("report('loaded', {});");
  bool killed = false;
  h.setup = [](App& app) {
    WindowOptions o;
    o.label = "main";
    o.url = "tovra://localhost/index.html";
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_TRUE(h.run_until([&] {
    if (h.reports("loaded").size() == 1 && !killed) {
      // SIGKILL can't be caught, so the process gets no chance to shut down in an orderly way. A
      // second "loaded" report can then come only from the page being loaded again.
      for (int pid : web_processes()) ::kill(pid, SIGKILL);
      killed = true;
    }
    return h.reports("loaded").size() >= 2;
  }));
  EXPECT_TRUE(killed);
}


// A loopback HTTP server that leaves the first request it gets unanswered
// and answers every later one with a small page; keeps each request's path.
class HoldingServer {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname. The thread starts last, once the socket is listening and port_ is set.
  HoldingServer() {
    // Close-on-exec keeps the socket out of programs started while the server lives, such as the
    // web processes.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    // The join comes before the closes: until serve() has returned, it may still use fd_ and add
    // to held_, which has no lock for this.
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string address(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, because the tests poll this while the server thread
  // appends.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // Runs on the server thread and handles one connection at a time, until the destructor's
  // shutdown makes accept4 fail.
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or an error occurs.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const auto start = head.find(' ');
      const auto end = head.find(' ', start + 1);
      // A connection that closed without sending a request line ends up here. It is not recorded,
      // so it can't take the place of the first request.
      if (start == std::string::npos || end == std::string::npos) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        // For "GET /first HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from
        // position 4: "/first".
        paths_.push_back(head.substr(start + 1, end - start - 1));
        if (paths_.size() == 1) {
          // The socket stays open without an answer, so the client keeps waiting and its load
          // can't commit. The destructor closes it.
          held_.push_back(c);
          continue;
        }
      }
      const std::string body = "<!doctype html><p>loaded</p>";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<int> held_;  // the server thread's, until it has ended
};

// The page process dies while the view's first load is still under way, so
// no document has committed yet: the view's address is loaded again in a new
// process, as a reload would load nothing then and leave the view blank.
TEST(WebviewWindow, FirstLoadStartsAgainWhenItsProcessDiesBeforeItCommits) {
  // Declared before the harness so that it is destroyed after it: the load callback refers to the
  // server.
  HoldingServer server;
  testing::Harness h;
  // A load finished once the second request was answered: the new page
  // has loaded (not the end of the first, dead load).
  bool finished = false;
  h.setup = [&](App& app) {
    WindowOptions o;
    o.label = "main";
    o.url = server.address("/first");
    auto w = app.create_window(o);
    ASSERT_TRUE(w);
    w.value()->on_load_finished([&](Window&, const std::string&) {
      if (server.paths().size() >= 2) finished = true;
    });
  };
  bool killed = false;
  ASSERT_TRUE(h.run_until(
      [&] {
        // The held request has reached the server: the page process is up
        // and its load has not committed.
        if (!killed && server.paths().size() == 1) {
          // Killing here, with one request recorded and unanswered, places the death before the
          // commit. The killed flag keeps later polls from hitting the replacement process.
          for (int pid : web_processes()) ::kill(pid, SIGKILL);
          killed = true;
        }
        return finished;
      },
      std::chrono::seconds(30)))
      << "requests: " << server.paths().size();
  EXPECT_TRUE(killed);
  // The second request must be for the original address, which shows that the load itself was
  // started again.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/first", "/first"}));
}

// An async command is still working when its page's process dies: its late
// answer is dropped without harm, the page is loaded again, and the new
// page's own call gets its own answer.
TEST(WebviewWindow, AnswerInFlightWhenThePageProcessDiesIsDropped) {
  testing::Harness h;
  h.assets["/index.html"] = testing::page(
      "report('loaded', {});"
      "settle(window.__TOVRA__.core.invoke('slow', {})).then((r) => report('slow', r));");
  // The size tells the stage: 0 before the first call, 1 while the first page's answer is held
  // back, 2 once the late answer has been started.
  std::vector<std::shared_ptr<Responder>> held;  // main thread
  h.handler = [&held](App& app, Invoke&& invoke) {
    if (invoke.command != "slow") return testing::Harness::default_handler(app, std::move(invoke));
    if (held.empty()) {
      held.push_back(invoke.responder);  // answered only after the kill
    } else {
      auto responder = invoke.responder;
      // The list is no longer empty when the reloaded page calls, so its call is answered straight
      // away, from a worker.
      app.spawn([responder] { responder->resolve("second"); });
    }
    return true;
  };
  h.setup = [](App& app) {
    WindowOptions o;
    o.label = "main";
    o.url = "tovra://localhost/index.html";
    ASSERT_TRUE(app.create_window(o));
  };
  bool killed = false;
  std::atomic<bool> late_answer_delivered{false};
  ASSERT_TRUE(h.run_until([&] {
    if (!killed && held.size() == 1) {
      for (int pid : web_processes()) ::kill(pid, SIGKILL);
      killed = true;
    }
    // Two "loaded" reports prove that the new page is running, so the late answer arrives when
    // there is a live page it could wrongly reach.
    if (killed && h.reports("loaded").size() == 2 && held.size() == 1) {
      // The first page is gone: answer its call now, from a worker, as an
      // async body would; the marker runs on the main loop after that answer.
      auto responder = held.front();
      // The null entry is a marker: it raises the size to 2, so later polls don't answer the first
      // call again.
      held.push_back(nullptr);
      h.app->spawn([&late_answer_delivered, responder, app = h.app] {
        responder->resolve("first");
        app->run_on_main([&late_answer_delivered] { late_answer_delivered = true; });
      });
    }
    // Waits for both, in either order: the late answer has been processed and the new page has its
    // own. Stopping at the latter alone could miss a stray "first".
    return late_answer_delivered && !h.reports("slow").empty();
  }));
  EXPECT_EQ(h.calls_of("slow").size(), 2u);
  ASSERT_EQ(h.reports("slow").size(), 1u) << "only the page loaded again reported an answer";
  // A late answer given to the wrong page would show up as the value "first" or as an additional
  // report.
  EXPECT_EQ(h.reports("slow")[0]["value"], (Json{{"ok", true}, {"value", "second"}}));
}

}  // namespace
}  // namespace tovra::webview
