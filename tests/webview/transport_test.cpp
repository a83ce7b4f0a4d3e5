// The invoke transport, end to end: a page in a real view calls through the
// page API and the calls reach the router.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/json_text.h"
#include "common/lone_surrogates.h"
#include "harness.h"

namespace tovra::webview {
namespace {

using testing::Harness;
using testing::local_window;
using testing::page;
using namespace std::string_literals;

TEST(WebviewTransport, InvokeReachesRouterAndAnswers) {
  Harness h;
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core, internals = window.__TOVRA_INTERNALS__;
      const results = {
        echoed: await settle(core.invoke('echo', {a: 1, b: 'x', c: [true, null]})),
        internal: await settle(internals.invoke('echo', {via: 'internals'})),
        failed: await settle(core.invoke('fail', {text: 'it broke'})),
        missing: await settle(core.invoke('no_such_command', {})),
        noArgs: await settle(core.invoke('echo')),
        bytes: await settle(core.invoke('echo', new Uint8Array([1, 2, 250]))),
        buffer: await settle(core.invoke('echo', new Uint8Array([9, 8, 7, 6]).buffer)),
        plugin: await settle(core.invoke('plugin:window|title', {})),
      };
      await report('results', results);
    })();
  )");
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(r["echoed"], Json::parse(R"({"ok":true,"value":{"a":1,"b":"x","c":[true,null]}})"));
  EXPECT_EQ(r["internal"], Json::parse(R"({"ok":true,"value":{"via":"internals"}})"));
  EXPECT_EQ(r["failed"], Json::parse(R"({"ok":false,"error":"it broke","type":"string"})"));
  EXPECT_EQ(
      r["missing"],
      Json::parse(R"({"ok":false,"error":"Command no_such_command not found","type":"string"})"));
  EXPECT_EQ(r["noArgs"], Json::parse(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(r["plugin"]["error"], "Command plugin:window|title is not available in this shell");

  auto echo = h.calls_of("echo");
  ASSERT_EQ(echo.size(), 5u);
  EXPECT_EQ(echo[0]->window_label, "main");
  EXPECT_TRUE(echo[0]->origin.local);
  EXPECT_EQ(echo[0]->origin.url, "tovra://localhost/index.html");
  EXPECT_TRUE(echo[0]->on_main_thread);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(echo[3]->payload),
            (std::vector<std::uint8_t>{1, 2, 250}));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(echo[4]->payload),
            (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_TRUE(h.calls_of("plugin:window|title").empty());
}

}  // namespace
}  // namespace tovra::webview

namespace tovra::webview {
namespace {

using namespace std::string_literals;

TEST(WebviewTransport, ArgumentsCrossAsJsonWould) {
  Harness h;
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core;
      const big = 'A'.repeat(3 << 20);
      await report('results', {
        shaped: await settle(core.invoke('echo', {
          u: undefined, d: new Date(0), n: null, nested: {x: [1, {y: 'z'}]},
          lone: 'a\uD800b', text: 'نقشه', nul: '/a\u0000/../b', inner: ['x\u0000y'],
        })),
        big: await settle(core.invoke('echo', {data: big})),
        // Heads cut short: arguments, a name and the part before a long text
        // longer than the head that is read first.
        longArgs: await settle(core.invoke('echo', {list: Array(2000).fill('abc')})),
        longName: await settle(core.invoke('n'.repeat(5000), {})),
        longBoth: await settle(core.invoke('echo', {data: big, other: 'o'.repeat(5000)})),
        array: await settle(core.invoke('echo', [1, 'two'])),
        number: await settle(core.invoke('echo', 5)),
      });
    })();
  )");
  h.handler = [](App&, Invoke&& invoke) {
    Json args = std::get<Json>(invoke.payload);
    if (args.is_object() && args.contains("data")) {
      args["data"] = args["data"].get<std::string>().size();  // answer the length only
    }
    invoke.responder->resolve(args);
    return true;
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(
      r["shaped"]["value"],
      Json::parse(R"({"d":"1970-01-01T00:00:00.000Z","inner":["x\u0000y"],"lone":"a\ufffdb",)"
                  R"("n":null,"nested":{"x":[1,{"y":"z"}]},"nul":"/a\u0000/../b","text":"نقشه"})"));
  EXPECT_EQ(r["big"]["value"]["data"], 3 << 20);
  EXPECT_EQ(r["longArgs"]["value"], Json({{"list", std::vector<std::string>(2000, "abc")}}));
  EXPECT_EQ(r["longName"]["value"], Json::object());
  EXPECT_EQ(h.calls_of(std::string(5000, 'n')).size(), 1u);
  EXPECT_EQ(r["longBoth"]["value"], Json({{"data", 3 << 20}, {"other", std::string(5000, 'o')}}));
  EXPECT_EQ(r["array"]["value"], Json::parse(R"([1,"two"])"));
  EXPECT_EQ(r["number"]["value"], 5);
}

// Lone surrogates cross as U+FFFD in every text but the path readers', which
// see them as the page sent them: in an argument's name, also where that
// argument is the longest text (sent after the rest, long or short), in a
// command's name (refused by name like any other), and in a path inside a
// long text that could otherwise go raw. An answer written with them kept
// gives the page the same lone surrogates back.
TEST(WebviewTransport, LoneSurrogatesCrossEscaped) {
  Harness h;
  h.admission = [](const AdmissionRequest& r) {
    return r.command.find('\xEF') == std::string::npos;
  };
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core;
      const long = 'x'.repeat(1 << 17);
      const paths = await settle(core.invoke('paths', {p: 'a\uDCFFb\uFFFD', ps: ['\uDC80', 'c\uD800'], n: 1}));
      await report('results', {
        shortName: await settle(core.invoke('echo', {['k\uDC80']: 'xyz', n: 1})),
        longName: await settle(core.invoke('lengths', {['k\uDC80']: long})),
        nestedName: await settle(core.invoke('echo', {o: {['\uD800']: 1}})),
        command: await settle(core.invoke('ec\uD800ho', {})),
        paths,
        same: paths.ok && paths.value.p === 'a\uDCFFb\uFFFD' && paths.value.ps[0] === '\uDC80' &&
              paths.value.ps[1] === 'c\uFFFD',
        longPath: await settle(core.invoke('paths', {p: '\uDCFF'.repeat(1 << 17), short: 'y'})),
      });
    })();
  )");
  h.handler = [](App& app, Invoke&& invoke) {
    if (invoke.command == "lengths") {
      Json out = Json::object();
      for (const auto& [k, v] : std::get<Json>(invoke.payload).items())
        out[k] = v.get<std::string>().size();
      invoke.responder->resolve(out);
      return true;
    }
    if (invoke.command != "paths") return Harness::default_handler(app, std::move(invoke));
    // What the path readers and the plain reader see, and the path again as
    // an answer that names files writes it.
    CommandContext ctx(app, std::move(invoke));
    auto p = ctx.path("p");
    auto plain = ctx.string("p");
    if (!p || !plain) {
      ctx.reject("no p");
    } else if (p->size() > 1000) {
      ctx.resolve({{"size", p->size()},
                   {"ff", std::count(p->begin(), p->end(), '\xFF')},
                   {"plain", *plain == [n = p->size()] {
                      std::string r;
                      for (std::size_t i = 0; i < n; ++i) r += "\uFFFD";
                      return r;
                    }()}});
    } else {
      auto bytes = [](const std::string& t) {
        return std::vector<unsigned char>(t.begin(), t.end());
      };
      auto ps = ctx.paths("ps");
      Json out = {{"pBytes", bytes(*p)}, {"plain", *plain}, {"p", text::escape_bad_bytes(*p)}};
      for (const auto& e : *ps) {
        out["psBytes"].push_back(bytes(e));
        out["ps"].push_back(text::escape_bad_bytes(e));
      }
      ctx.answer_json(text::dump_keeping_lone_surrogates(out));
    }
    return true;
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(r["shortName"], Json::parse(R"({"ok":true,"value":{"k\ufffd":"xyz","n":1}})"));
  EXPECT_EQ(r["longName"], Json::parse(R"({"ok":true,"value":{"k\ufffd":131072}})"));
  EXPECT_EQ(r["nestedName"], Json::parse(R"({"ok":true,"value":{"o":{"\ufffd":1}}})"));
  EXPECT_EQ(r["command"]["error"], "Command ec\uFFFDho not allowed by ACL");
  EXPECT_EQ(r["same"], true) << r["paths"];
  EXPECT_EQ(r["paths"]["value"]["pBytes"], Json::parse("[97,255,98,239,191,189]"));
  EXPECT_EQ(r["paths"]["value"]["psBytes"], Json::parse("[[128],[99,239,191,189]]"));
  EXPECT_EQ(r["paths"]["value"]["plain"], "a\uFFFDb\uFFFD");
  EXPECT_EQ(r["longPath"]["value"], Json::parse(R"({"size":131072,"ff":131072,"plain":true})"));
}

// Arguments nest at most 1000 levels (the arguments themselves the first):
// deeper, the call is rejected, whether the engine could still write them as
// JSON (refused on the native side), could not (80,000 levels, where the
// engine gives up and an object message would never be answered), or they
// hold a value JSON has no form for.
TEST(WebviewTransport, DeepNestingRejects) {
  Harness h;
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core;
      const nest = (n, wrap) => { let v = 1; for (let i = 0; i < n; ++i) v = wrap(v); return v; };
      await report('results', {
        deepest: await settle(core.invoke('depth', {deep: nest(999, (v) => [v])})),
        oneDeeper: await settle(core.invoke('depth', {deep: nest(1000, (v) => [v]), x: 'y'})),
        inArgs: await settle(core.invoke('depth', {deep: nest(80000, (v) => [v]), x: 'y'})),
        asArgs: await settle(core.invoke('depth', nest(100000, (v) => ({v})))),
        withBigInt: await settle(core.invoke('depth', {n: 1n, deep: nest(2000, (v) => [v])})),
        after: await settle(core.invoke('depth', {x: 1})),
      });
    })();
  )");
  h.handler = [](App& app, Invoke&& invoke) {
    if (invoke.command != "depth") return Harness::default_handler(app, std::move(invoke));
    invoke.responder->resolve(json_text::nesting_depth(dump(std::get<Json>(invoke.payload))));
    return true;
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(r["deepest"], Json::parse(R"({"ok":true,"value":1000})"));
  for (const char* name : {"oneDeeper", "inArgs", "asArgs", "withBigInt"}) {
    EXPECT_EQ(r[name], Json({{"ok", false},
                             {"error",
                              "invalid args for command `depth`: the arguments are nested deeper "
                              "than 1000 levels"},
                             {"type", "string"}}))
        << name;
  }
  EXPECT_EQ(r["after"], Json::parse(R"({"ok":true,"value":1})"));
  EXPECT_EQ(h.calls_of("depth").size(), 2u);  // the refused ones reach no handler
}

TEST(WebviewTransport, DropsMessagesWithoutTheKey) {
  Harness h;
  std::string key;
  h.assets["/index.html"] = page(R"(
    (async () => {
      const channel = window.webkit.messageHandlers.tovra;
      const post = (m) => settle(channel.postMessage(m).catch((e) => { throw e.message; }));
      const direct = {
        noKey: await post({cmd: 'echo', args: {}}),
        wrongKey: await post({key: '0123456789abcdef0123456789abcdef', cmd: 'echo', args: {}}),
        notObject: await post('echo'),
        keyNotString: await post({key: 1, cmd: 'echo'}),
        long: await post('x'.repeat(16 << 20)),
        longPair: await post(['x'.repeat(5000), 'y'.repeat(1 << 20)]),
        pair: await post(['0123456789abcdef0123456789abcdefa"echo"\n{}', 'y']),
        number: await post(5),
      };
      const api = window.__TOVRA__;
      const sealed = {
        frozen: Object.isFrozen(api) && Object.isFrozen(api.core) && Object.isFrozen(window.__TOVRA_INTERNALS__),
        deleted: delete window.__TOVRA__,
        replaced: (() => { try { window.__TOVRA__ = {}; } catch (e) {} return window.__TOVRA__ === api; })(),
      };
      const visible = [String(api.core.invoke), String(api.event.listen), JSON.stringify(api),
                       document.documentElement.outerHTML, Object.getOwnPropertyNames(window).join(',')].join('\n');
      await report('results', {direct, sealed, visible});
    })();
  )");
  h.setup = [&](App& app) {
    key = app.invoke_key();
    ASSERT_TRUE(app.create_window(local_window("main", "/index.html")));
  };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  for (const char* name :
       {"noKey", "wrongKey", "notObject", "keyNotString", "long", "longPair", "pair", "number"}) {
    EXPECT_EQ(r["direct"][name],
              Json::parse(R"({"ok":false,"error":"invalid message","type":"string"})"))
        << name;
  }
  EXPECT_TRUE(h.calls_of("echo").empty());
  EXPECT_EQ(h.calls.size(), 1u);  // the report only
  EXPECT_EQ(r["sealed"], Json::parse(R"({"frozen":true,"deleted":false,"replaced":true})"));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(r["visible"].get<std::string>().find(key), std::string::npos);
}

TEST(WebviewTransport, AdmissionRunsFirstAndRefusalSkipsTheRouter) {
  Harness h;
  struct Seen {
    std::string command, window, webview, url;
    bool local;
  };
  std::vector<Seen> seen;
  h.admission = [&](const AdmissionRequest& r) {
    seen.push_back({std::string(r.command), std::string(r.window_label),
                    std::string(r.webview_label), r.origin.url, r.origin.local});
    return r.command != "secret" && r.command != "plugin:event|emit";
  };
  h.assets["/index.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core;
      await report('results', {
        secret: await settle(core.invoke('secret', {})),
        plugin: await settle(window.__TOVRA__.event.emit('news', 1)),
        echo: await settle(core.invoke('echo', {x: 1})),
        nulName: await settle(core.invoke('secret\u0000', {})),
        nulError: await settle(core.invoke('fail', {text: 'a\u0000b'})),
      });
    })();
  )");
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(r["secret"]["error"], "Command secret not allowed by ACL");
  EXPECT_EQ(r["plugin"]["error"], "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(r["echo"]["value"], Json::parse(R"({"x":1})"));
  // A name is taken whole: "secret" and a U+0000 is another key.
  EXPECT_EQ(r["nulName"]["error"], "Command secret\0 not found"s);
  EXPECT_EQ(r["nulError"]["error"], "a\0b"s);
  EXPECT_TRUE(h.calls_of("secret").empty());
  ASSERT_EQ(h.calls_of("secret\0"s).size(), 1u);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[3].command, "secret\0"s);
  EXPECT_EQ(seen[0].command, "secret");
  EXPECT_EQ(seen[0].window, "main");
  EXPECT_EQ(seen[0].webview, "main");
  EXPECT_EQ(seen[0].url, "tovra://localhost/index.html");
  EXPECT_TRUE(seen[0].local);
}

TEST(WebviewTransport, RemoteOriginCarriesTheAddress) {
  Harness h;
  const std::string html = page("report('where', location.href);");
  h.setup = [&](App& app) {
    WindowOptions o = local_window("main", "");
    o.url = "about:blank";
    auto w = app.create_window(o);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->load_alternate_html(html, "https://panel.tovra.example/app/vantu?x=1", ""));
  };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("where").empty(); }));
  const auto& call = *h.calls_of("report")[0];
  EXPECT_FALSE(call.origin.local);
  EXPECT_EQ(call.origin.url, "https://panel.tovra.example/app/vantu?x=1");
}

TEST(WebviewTransport, SubframesGetNoPageApi) {
  // The frame tells its parent what it sees; the top frame reports it.
  Harness h;
  h.assets["/frame.html"] = R"(<!doctype html><script>
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovra;
    const tell = (direct) => parent.postMessage({api: typeof window.__TOVRA__, internals: typeof window.__TOVRA_INTERNALS__,
                                                 init: window.__INIT_SAW_API || null, direct}, '*');
    if (channel) {
      channel.postMessage({cmd: 'echo', args: {from: 'frame'}}).then(() => tell('resolved'), (e) => tell(String(e.message || e)));
    } else {
      tell('no channel');
    }
  </script>)";
  h.assets["/index.html"] = page(R"(
    window.addEventListener('message', (e) => report('frame', {frame: e.data, top: window.__INIT_SAW_API}));
  )",
                                 "<iframe src=\"frame.html\"></iframe>");
  h.setup = [](App& app) {
    // The init script notes whether the page API was already there.
    const char* init = "window.__INIT_SAW_API = typeof window.__TOVRA__;";
    WindowOptions all = local_window("all", "/index.html");
    all.init_script = init;
    all.init_script_all_frames = true;
    WindowOptions top = local_window("top", "/index.html");
    top.init_script = init;
    ASSERT_TRUE(app.create_window(all));
    ASSERT_TRUE(app.create_window(top));
  };
  ASSERT_TRUE(h.run_until([&] { return h.reports("frame").size() == 2; }));
  std::map<std::string, Json> by_window;
  for (const auto* c : h.calls_of("report")) by_window[c->window_label] = c->args()["value"];
  EXPECT_EQ(by_window["all"],
            Json::parse(R"({"frame":{"api":"undefined","internals":"undefined","init":"undefined",
                                              "direct":"invalid message"},"top":"object"})"));
  EXPECT_EQ(by_window["top"],
            Json::parse(R"({"frame":{"api":"undefined","internals":"undefined","init":null,
                                              "direct":"invalid message"},"top":"object"})"));
  EXPECT_TRUE(h.calls_of("echo").empty());
}

TEST(WebviewTransport, BoundsWhatAWindowHasInFlight) {
  // Main's page has 1,025 calls held: the last waits in the page, and window
  // other is answered meanwhile. Main's next document, whose page API has
  // nothing in flight, is refused by the shell while the old calls are
  // held (the page shows it in its address: it can call nothing then); once they
  // are answered its long calls go one bound at a time: the second waits in
  // the page until the first is answered, while window third loads and
  // calls.
  Harness h;
  const auto args_name = [](const Invoke& invoke) {
    return std::get<Json>(invoke.payload).value("name", std::string());
  };
  std::vector<std::shared_ptr<Responder>> held;
  std::size_t holds_when_other_called = 0;
  bool third_called = false;
  struct Arrival {
    std::size_t length;
    bool after_third;
  };
  std::vector<Arrival> long_calls;
  const auto release = [&] {
    for (auto& r : held) r->resolve(nullptr);
    held.clear();
  };
  h.handler = [&](App& app, Invoke&& invoke) {
    const std::string& from = invoke.window_label;
    if (invoke.command == "hold") {
      const Json& args = std::get<Json>(invoke.payload);
      held.push_back(invoke.responder);
      if (args.contains("t")) {
        long_calls.push_back({args["t"].get_ref<const std::string&>().size(), third_called});
        if (long_calls.size() == 1) {
          EXPECT_TRUE(app.create_window(local_window("third", "/other.html")));
        } else {
          release();
        }
      } else if (held.size() == 1024) {
        EXPECT_TRUE(app.create_window(local_window("other", "/other.html")));
      }
      return true;
    }
    if (invoke.command == "report" && from == "other" && args_name(invoke) == "other") {
      holds_when_other_called = h.calls_of("hold").size();
      EXPECT_TRUE(app.window("main")->navigate("tovra://localhost/second.html"));
    }
    if (invoke.command == "report" && from == "third") {
      third_called = true;
      release();
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.assets["/index.html"] = page(R"(
    for (let i = 0; i <= 1024; i++) window.__TOVRA__.core.invoke('hold', {i});
  )");
  h.assets["/second.html"] = page(R"(
    (async () => {
      const core = window.__TOVRA__.core;
      const refused = await settle(core.invoke('hold', {t: 'x'}));
      location.hash = encodeURIComponent(refused.error);
      while (!(await settle(report('go', {}))).ok) await new Promise((go) => setTimeout(go, 20));
      const long = await Promise.all([
        settle(core.invoke('hold', {t: 'a'.repeat(40 << 20)})),
        settle(core.invoke('hold', {t: 'b'.repeat(30 << 20)})),
        settle(core.invoke('hold', {t: 'c'}))]);
      await report('results', {long});
    })();
  )");
  h.assets["/other.html"] = page(
      "(async () => report('other', await settle(window.__TOVRA__.core.invoke('echo', {x: "
      "1}))))();");
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  std::string refused;
  ASSERT_TRUE(h.run_until([&] {
    if (refused.empty() && h.app && h.app->window("main")) {
      auto url = h.app->window("main")->current_url();
      if (url && url->find('#') != std::string::npos) {
        refused = url->substr(url->find('#') + 1);
        release();
      }
    }
    return !h.reports("results").empty();
  }));
  EXPECT_EQ(holds_when_other_called, 1024u);
  EXPECT_EQ(h.reports("other")[0]["value"], Json::parse(R"({"ok":true,"value":{"x":1}})"));
  char* text = g_uri_unescape_string(refused.c_str(), nullptr);
  EXPECT_STREQ(text,
               "Command hold refused: window main has too many calls in flight (at most 1024 "
               "calls, with at most 67108864 characters of arguments in all); it may call again "
               "once earlier calls are answered");
  g_free(text);
  EXPECT_EQ(h.reports("results")[0]["value"]["long"],
            Json::parse(R"([{"ok":true,"value":null},{"ok":true,"value":null},)"
                        R"({"ok":true,"value":null}])"));
  ASSERT_EQ(long_calls.size(), 3u);
  EXPECT_EQ(long_calls[0].length, 40u << 20);
  EXPECT_FALSE(long_calls[0].after_third);
  EXPECT_EQ(long_calls[1].length, 30u << 20);
  EXPECT_TRUE(long_calls[1].after_third);
  EXPECT_EQ(long_calls[2].length, 1u);
}

}  // namespace
}  // namespace tovra::webview

namespace tovra::webview {
namespace {

TEST(WebviewEvents, PagesAndAppEmitToListeners) {
  // Windows a and b listen to "news", c to "other". Once all three listen:
  // the app emits from a worker, emits to b only, page a emits, then a
  // unlistens and the app emits once more. A worker emits "seq" 0..49.
  Harness h;
  h.assets["/index.html"] = page(R"(
    const win = new URLSearchParams(location.search).get('w');
    const got = [];
    (async () => {
      if (win === 'c') {
        await window.__TOVRA__.event.listen('other', (e) => report('got', {win, payload: e.payload}));
      } else {
        window.stopNews = await window.__TOVRA__.event.listen('news', (e) => report('got', {win, payload: e.payload}));
        if (win === 'a') await window.__TOVRA__.event.listen('seq', (e) => {
          got.push(e.payload);
          if (got.length === 50) report('seq', got);
        });
      }
      await report('listening', win);
    })();
  )");
  h.handler = [&](App& app, Invoke&& invoke) {
    Json args = std::get<Json>(invoke.payload);
    if (invoke.command == "report" && args["name"] == "listening" &&
        h.reports("listening").size() == 3) {
      app.spawn([&app] {
        app.emit("news", Json{{"n", 1}});
        for (int i = 0; i < 50; ++i) app.emit("seq", Json(i));
      });
      app.emit_to("b", "news", Json{{"n", 2}});
      (void)app.window("a")->eval("window.__TOVRA__.event.emit('news', {n: 3});");
    }
    if (invoke.command == "report" && args["name"] == "got" && h.reports("got").size() == 5) {
      (void)app.window("a")->eval("window.stopNews().then(() => report('stopped', 1));");
    }
    if (invoke.command == "report" && args["name"] == "stopped") app.emit("news", Json{{"n", 4}});
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) {
    for (const char* w : {"a", "b", "c"}) {
      ASSERT_TRUE(app.create_window(local_window(w, std::string("/index.html?w=") + w)));
    }
  };
  ASSERT_TRUE(
      h.run_until([&] { return h.reports("got").size() == 6 && h.reports("seq").size() == 1; }));
  std::map<std::string, std::set<int>> got;
  for (const auto& r : h.reports("got"))
    got[r["value"]["win"]].insert(r["value"]["payload"]["n"].get<int>());
  EXPECT_EQ(got["a"], (std::set<int>{1, 3}));
  EXPECT_EQ(got["b"], (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(got.count("c"), 0u);
  Json expected = Json::array();
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(h.reports("seq")[0]["value"], expected);
}

// The page's own policy forbids eval; events still reach it, as they come
// through the engine's call, not through script text the page would run.
TEST(WebviewEvents, ReachAPageThatForbidsEval) {
  Harness h;
  h.assets["/index.html"] =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta "
      "http-equiv=\"Content-Security-Policy\" "
      "content=\"script-src 'unsafe-inline'\"></head><body><script>\n"
      "let blocked = false;\n"
      "try { eval('1'); } catch (e) { blocked = true; }\n"
      "window.__TOVRA__.event.listen('news', (e) => window.__TOVRA__.core.invoke('report', "
      "{name: 'got', value: e.payload}))\n"
      "  .then(() => window.__TOVRA__.core.invoke('report', {name: 'listening', value: "
      "blocked}));\n"
      "</script></body></html>";
  h.handler = [&](App& app, Invoke&& invoke) {
    Json args = std::get<Json>(invoke.payload);
    if (invoke.command == "report" && args["name"] == "listening") {
      app.emit("news", Json{{"text", "a \"quoted\" line\n"}, {"n", 1}});
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("a", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return h.reports("got").size() == 1; }));
  EXPECT_EQ(h.reports("listening")[0]["value"], true);  // the policy is in force
  EXPECT_EQ(h.reports("got")[0]["value"], (Json{{"text", "a \"quoted\" line\n"}, {"n", 1}}));
}

// A page slow with its events gets the later ones in fewer batches; still,
// an answer never overtakes an event emitted before it.
TEST(WebviewEvents, AnAnswerComesAfterTheEventsBeforeIt) {
  constexpr int ROUNDS = 5, TICKS = 200;
  Harness h;
  h.assets["/index.html"] = page(R"(
    let ticks = 0;
    (async () => {
      await window.__TOVRA__.event.listen('tick', () => {
        ticks++;
        const until = performance.now() + 0.2;  // a page busy with each event
        while (performance.now() < until) {}
      });
      const seen = [];
      for (let r = 0; r < 5; r++) {
        const before = ticks;
        await window.__TOVRA__.core.invoke('burst', {});
        seen.push(ticks - before);
      }
      report('seen', seen);
    })();
  )");
  h.handler = [&](App& app, Invoke&& invoke) {
    if (invoke.command == "burst") {
      app.spawn([&app, responder = invoke.responder] {
        for (int i = 0; i < TICKS; ++i)
          app.emit("tick", Json{{"i", i}, {"pad", std::string(512, 'x')}});
        responder->resolve(nullptr);
      });
      return true;
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("a", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return h.reports("seen").size() == 1; }));
  EXPECT_EQ(h.reports("seen")[0]["value"], Json(std::vector<int>(ROUNDS, TICKS)));
}

TEST(WebviewAnswers, EveryInvokeIsAnsweredOnce) {
  Harness h;
  h.handler = [](App& app, Invoke&& invoke) {
    auto responder = invoke.responder;
    const std::string& cmd = invoke.command;
    if (cmd == "async") {
      app.spawn([responder, args = std::get<Json>(invoke.payload), &app] {
        responder->resolve(
            Json{{"doubled", args["n"].get<int>() * 2}, {"main", app.on_main_thread()}});
      });
      return true;
    }
    if (cmd == "blocking") {
      app.spawn_blocking([responder] { responder->reject("slow failure"); });
      return true;
    }
    if (cmd == "throws") throw std::runtime_error("handler blew up");
    if (cmd == "drop") return true;  // the invoke and its responder go out of scope unanswered
    if (cmd == "drop_async") {
      app.spawn([invoke = std::move(invoke)]() mutable { Invoke gone = std::move(invoke); });
      return true;
    }
    if (cmd == "twice") {
      responder->resolve("first");
      responder->reject("second");
      responder->resolve("third");
      return true;
    }
    if (cmd == "answered_then_not_found") {
      responder->resolve("answered");
      return false;
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.assets["/index.html"] = page(R"(
    (async () => {
      const invoke = window.__TOVRA__.core.invoke;
      const names = ['async', 'blocking', 'throws', 'drop', 'drop_async', 'twice', 'answered_then_not_found'];
      const settled = await Promise.all(names.map((n) => settle(invoke(n, {n: 21}))));
      const out = {};
      names.forEach((n, i) => out[n] = settled[i]);
      await report('results', out);
    })();
  )");
  h.setup = [](App& app) { ASSERT_TRUE(app.create_window(local_window("main", "/index.html"))); };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  EXPECT_EQ(r["async"], Json::parse(R"({"ok":true,"value":{"doubled":42,"main":false}})"));
  EXPECT_EQ(r["blocking"]["error"], "slow failure");
  EXPECT_EQ(r["throws"]["error"], "handler blew up");
  EXPECT_EQ(r["drop"]["error"], "command drop was dropped without an answer");
  EXPECT_EQ(r["drop_async"]["error"], "command drop_async was dropped without an answer");
  EXPECT_EQ(r["twice"]["value"], "first");
  EXPECT_EQ(r["answered_then_not_found"]["value"], "answered");
}

TEST(WebviewAnswers, AnswerAfterTheWindowHasGone) {
  // Window a's call is held while a closes; the answer then comes from a
  // worker and must be harmless. Window b keeps the loop alive.
  Harness h;
  std::shared_ptr<Responder> held;
  bool answered_late = false;
  h.handler = [&](App& app, Invoke&& invoke) {
    if (invoke.command == "hold") {
      held = invoke.responder;
      (void)app.window("a")->close();
      app.spawn([&app, &answered_late, r = std::move(held)] {
        r->resolve("too late");
        app.run_on_main([&answered_late] { answered_late = true; });
      });
      return true;
    }
    return Harness::default_handler(app, std::move(invoke));
  };
  h.assets["/a.html"] = page("window.__TOVRA__.core.invoke('hold', {});");
  h.assets["/b.html"] = page("");
  h.setup = [](App& app) {
    ASSERT_TRUE(app.create_window(local_window("a", "/a.html")));
    ASSERT_TRUE(app.create_window(local_window("b", "/b.html")));
  };
  ASSERT_TRUE(h.run_until([&] { return answered_late; }));
  ASSERT_EQ(h.calls_of("hold").size(), 1u);
}

}  // namespace
}  // namespace tovra::webview
