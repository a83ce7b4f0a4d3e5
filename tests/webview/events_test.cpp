// Events under load on real pages: they reach only the document they were
// made for, the pieces of a stream join while they wait, and a producer's
// share of its pace comes back on every path (run, new document, deadline).

#include <atomic>
#include <string>
#include <thread>

#include "harness.h"

namespace tovra::webview {
namespace {

using testing::Harness;
using testing::local_window;
using testing::page;

// A paced event {"data": text, "id": id} whose data joins the waiting event
// of the same id.
PacedEvent piece(const std::string& text, int id, const std::shared_ptr<EventPace>& pace) {
  PacedEvent e;
  e.payload_json = R"({"data":")" + text + R"(","id":)" + std::to_string(id) + "}";
  e.text_begin = 9;
  e.text_end = 9 + text.size();
  e.merge_key = std::to_string(id);
  e.share = std::make_shared<EventPace::Share>(pace, e.payload_json.size());
  return e;
}

// Emits "0,", "1,", ... as pieces of stream 1 until stopped, as fast as the
// pace (64 KiB, 32 events) lets it. It looks for room instead of waiting for
// it, so that the main thread may stop it at any time.
class Producer {
 public:
  Producer(App& app, std::shared_ptr<EventPace> pace) : pace_(std::move(pace)) {
    thread_ = std::thread([this, &app] {
      for (int n = 0; !stop_;) {
        if (pace_->bytes_in_flight() >= 64 * 1024 || pace_->events_in_flight() >= 32) {
          std::this_thread::yield();
          continue;
        }
        app.emit_paced("out", piece(std::to_string(n++) + ",", 1, pace_));
      }
    });
  }
  ~Producer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<EventPace> pace_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The panel's document listens, checks that its numbers come in order with
// none missing, and after a few hundred of them, with events still coming,
// moves the view to another document of the same window. That one is
// refused `listen`; it watches for events either through the public listen
// or by replacing Map's iteration (as a page that calls nothing would),
// and reports what it got after its first second.
TEST(WebviewEvents, StayWithTheDocumentTheyWereMadeFor) {
  for (const std::string watch : {"listen", "trap"}) {
    SCOPED_TRACE(watch);
    Harness h;
    h.assets["/panel.html"] = page(R"(
      let next = 0, seen = 0, carry = '', moved = false;
      window.__TOVRA__.event.listen('out', (e) => {
        const until = performance.now() + 1;  // a page busy with each event
        while (performance.now() < until) {}
        const parts = (carry + e.payload.data).split(',');
        carry = parts.pop();
        for (const p of parts) {
          if (p !== String(next)) report('bad', {want: next, got: p});
          next = Number(p) + 1;
          seen++;
        }
        if (seen >= 300 && !moved) {
          moved = true;
          report('moving', seen).then(() => { location.href = '/other.html?watch=)" +
                                   watch + R"('; });
        }
      }).then(() => report('listening', true));
    )");
    h.assets["/other.html"] = page(R"(
      const got = [];
      let refused = null;
      const watch = new URLSearchParams(location.search).get('watch');
      if (watch === 'listen') {
        window.__TOVRA__.event.listen('out', (e) => got.push(e.payload))
          .catch((e) => { refused = String(e); });
      } else {
        // Every Map this document iterates hands its "entries" a handler of ours.
        const fake = () => [[1, {event: 'out', handler: (e) => got.push(e.payload)}]];
        Map.prototype[Symbol.iterator] = function () { return fake()[Symbol.iterator](); };
        Map.prototype.entries = Map.prototype[Symbol.iterator];
        Map.prototype.forEach = function (f) { for (const [k, v] of fake()) f(v, k, this); };
      }
      setTimeout(() => report('foreign', {got: got.length, refused}), 1000);
    )");
    h.admission = [](const AdmissionRequest& r) {
      return !(r.command == "plugin:event|listen" &&
               r.origin.url.find("/other.html") != std::string::npos);
    };
    auto pace = std::make_shared<EventPace>(64 * 1024, 32);
    std::unique_ptr<Producer> producer;
    h.handler = [&](App& app, Invoke&& invoke) {
      const Json args = std::get<Json>(invoke.payload);
      if (invoke.command == "report" && args["name"] == "listening") {
        producer = std::make_unique<Producer>(app, pace);
      }
      if (invoke.command == "report" && args["name"] == "foreign") producer->stop();
      return Harness::default_handler(app, std::move(invoke));
    };
    h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/panel.html"))); };
    // Once the old document's events are gone, nothing holds the pace.
    ASSERT_TRUE(h.run_until([&] {
      return !h.reports("foreign").empty() && pace->bytes_in_flight() == 0 &&
             pace->events_in_flight() == 0;
    }));
    producer.reset();
    EXPECT_TRUE(h.reports("bad").empty()) << h.reports("bad")[0].dump();
    ASSERT_EQ(h.reports("moving").size(), 1u);
    const Json foreign = h.reports("foreign")[0]["value"];
    EXPECT_EQ(foreign["got"], 0);
    if (watch == "listen") {
      EXPECT_EQ(foreign["refused"], "Command plugin:event|listen not allowed by ACL");
    }
  }
}

// A page that takes a millisecond per event, two streams flooding it: each
// batch holds at most one event per stream, whose data is its pieces in
// order; the page's calls are answered meanwhile, and every piece's share
// comes back.
TEST(WebviewEvents, PiecesOfAStreamJoinWhileTheyWait) {
  constexpr int PIECES = 20000;
  Harness h;
  h.assets["/index.html"] = page(R"(
    const text = {1: '', 2: ''}, events = {1: 0, 2: 0};
    let inBatch = null, most = 0, answers = 0, flooding = true;
    window.__TOVRA__.event.listen('out', (e) => {
      const until = performance.now() + 1;
      while (performance.now() < until) {}
      text[e.payload.id] += e.payload.data;
      events[e.payload.id]++;
      // The events of one batch run in one task: count them until it ends.
      if (!inBatch) {
        inBatch = {1: 0, 2: 0};
        queueMicrotask(() => {
          most = Math.max(most, inBatch[1], inBatch[2]);
          inBatch = null;
        });
      }
      inBatch[e.payload.id]++;
    }).then(() => window.__TOVRA__.event.listen('done', () => {
      flooding = false;
      setTimeout(() => report('result', {text, events, most, answers}), 0);
    })).then(async () => {
      await report('listening', true);
      while (flooding) {
        await window.__TOVRA__.core.invoke('echo', {});
        answers++;
      }
    });
  )");
  auto pace = std::make_shared<EventPace>(std::size_t{1} << 20, 256);
  std::thread producer;
  h.handler = [&](App& app, Invoke&& invoke) {
    const Json args = std::get<Json>(invoke.payload);
    if (invoke.command == "report" && args["name"] == "listening") {
      producer = std::thread([&app, pace] {
        for (int n = 0; n < PIECES; ++n) {
          pace->wait_for_room();
          app.emit_paced("out", piece(std::to_string(n) + ",", 1 + n % 2, pace));
        }
        app.emit("done", Json(nullptr));
      });
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("result").empty(); }, std::chrono::seconds(120)));
  producer.join();
  const Json r = h.reports("result")[0]["value"];
  std::string want[3];
  for (int n = 0; n < PIECES; ++n) want[1 + n % 2] += std::to_string(n) + ",";
  EXPECT_EQ(r["text"]["1"], want[1]);
  EXPECT_EQ(r["text"]["2"], want[2]);
  EXPECT_EQ(r["most"], 1);
  // Joined: far fewer events than pieces reached the page.
  EXPECT_LE(r["events"]["1"].get<int>() + r["events"]["2"].get<int>(), PIECES / 4) << r["events"];
  EXPECT_GE(r["answers"].get<int>(), 1);
  EXPECT_EQ(pace->bytes_in_flight(), 0u);
  EXPECT_EQ(pace->events_in_flight(), 0u);
}

// A page that does not get to run a batch (here: busy for seconds with the
// one before) has its share given back at the deadline; the page still
// gets the events when it comes back.
TEST(WebviewEvents, AShareComesBackWhenThePageDoesNotRunItsBatchInTime) {
  Harness h;
  h.config.event_batch_deadline = std::chrono::milliseconds(300);
  h.assets["/index.html"] = page(R"(
    const got = [];
    window.__TOVRA__.event.listen('out', (e) => {
      got.push(e.payload.data);
      if (got.length === 1) {
        const until = performance.now() + 4000;
        while (performance.now() < until) {}
      }
      if (got.length === 2) report('ran', got);
    }).then(() => report('listening', true));
  )");
  auto pace = std::make_shared<EventPace>(std::size_t{1} << 20, 256);
  bool released_first = false;
  h.handler = [&](App& app, Invoke&& invoke) {
    const Json args = std::get<Json>(invoke.payload);
    if (invoke.command == "report" && args["name"] == "listening") {
      app.emit_paced("out", piece("a", 1, pace));
      app.emit_paced("out", piece("b", 2, pace));
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] {
    if (pace->bytes_in_flight() == 0 && h.reports("ran").empty() &&
        !h.reports("listening").empty()) {
      released_first = true;
    }
    return !h.reports("ran").empty();
  }));
  EXPECT_TRUE(released_first);
  EXPECT_EQ(h.reports("ran")[0]["value"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(pace->events_in_flight(), 0u);
}

// A page process that ends with a batch in flight (here: ended by the
// shell while the page is busy with it) gives its share back at once, long
// before the deadline; the new document listens again.
TEST(WebviewEvents, AShareComesBackWhenThePageProcessEnds) {
  Harness h;
  h.config.event_batch_deadline = std::chrono::minutes(10);
  h.assets["/index.html"] = page(R"(
    window.__TOVRA__.event.listen('out', () => {
      const until = performance.now() + 4000;
      while (performance.now() < until) {}
    }).then(() => report('listening', true));
  )");
  auto pace = std::make_shared<EventPace>(std::size_t{1} << 20, 256);
  h.handler = [&](App& app, Invoke&& invoke) {
    const Json args = std::get<Json>(invoke.payload);
    if (invoke.command == "report" && args["name"] == "listening" &&
        h.reports("listening").size() == 1) {
      app.emit_paced("out", piece("a", 1, pace));
      // Queued after the event, so the batch has gone to the page by then.
      app.run_on_main([&app] { ASSERT_TRUE(app.window("main")->restart_page()); });
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] {
    return h.reports("listening").size() == 2 && pace->bytes_in_flight() == 0 &&
           pace->events_in_flight() == 0;
  }));
}

}  // namespace
}  // namespace tovra::webview
