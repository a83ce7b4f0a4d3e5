// The local page scheme: assets by key, MIME types by extension, 404 for a
// missing key, and relative loads from a local page.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace tovra::webview {
namespace {

using testing::Harness;
using testing::page;

// Encodes a 3x2 image at run time. Unequal sides make swapped dimensions visible in the page's
// answer.
std::string tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  // Copied with its size, since PNG data contains zero bytes, and before g_free releases the
  // buffer.
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// One page loads everything itself, by fetch, image, iframe and script element, and sends a single
// report at the end. Failures are turned into values on the way, so a refused load shows up in the
// checks below instead of stopping the page before it reports.
TEST(WebviewScheme, ServesAssetsByKeyWithTheirTypes) {
  Harness h;
  h.assets["/style.css"] = "body { margin: 0 }";
  h.assets["/app.js"] = "window.loadedScript = 7;";
  h.assets["/data.json"] = R"({"a":1})";
  // The explicit length keeps the two trailing zero bytes; a body cut at the first zero would
  // arrive with 4 bytes and miss the size check.
  h.assets["/font.woff2"] = std::string("wOF2\0\0", 6);
  h.assets["/pic.svg"] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="5"></svg>)";
  h.assets["/icon.png"] = tiny_png();
  h.assets["/plain.html"] =
      "<p id=t>\xd8\xb4\xd9\x86\xd8\xa8\xd9\x87</p>";  // no charset in the page itself
  h.assets["/index.html"] = page(R"(
    (async () => {
      const probe = async (key) => {
        try {
          const r = await fetch(key);
          return {status: r.status, type: r.headers.get('content-type'), size: (await r.arrayBuffer()).byteLength};
        } catch (e) {
          return {error: String(e)};
        }
      };
      const image = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
        img.onerror = () => resolve('error');
        img.src = src;
      });
      const frameText = await new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.onload = () => { try { resolve(f.contentDocument.getElementById('t').textContent); } catch (e) { resolve(String(e)); } };
        f.src = 'plain.html';
        document.body.appendChild(f);
      });
      const script = await new Promise((resolve) => {
        const s = document.createElement('script');
        s.onload = () => resolve(window.loadedScript);
        s.onerror = () => resolve('error');
        s.src = 'app.js';
        document.head.appendChild(s);
      });
      const keys = ['style.css', 'app.js', 'data.json', 'font.woff2', 'pic.svg', 'icon.png', 'missing.png',
                    '/index.html'];
      const fetched = {};
      for (const k of keys) fetched[k] = await probe(k);
      await report('results', {fetched, png: await image('icon.png'), svg: await image('pic.svg'),
                               missingImage: await image('nope.png'), frameText, script,
                               otherHost: await probe('tovra://elsewhere/index.html')});
    })();
  )");
  h.setup = [](App& app) {
    WindowOptions o;
    o.label = "main";
    o.url = "tovra://localhost/index.html";
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_TRUE(h.run_until([&] { return !h.reports("results").empty(); }));
  Json r = h.reports("results")[0]["value"];
  struct Row {
    const char* key;
    int status;
    const char* type;
  };
  const Row rows[] = {
      {"style.css", 200, "text/css; charset=utf-8"},
      {"app.js", 200, "text/javascript; charset=utf-8"},
      {"data.json", 200, "application/json"},
      {"font.woff2", 200, "font/woff2"},
      {"pic.svg", 200, "image/svg+xml"},
      {"icon.png", 200, "image/png"},
      {"/index.html", 200, "text/html; charset=utf-8"},
  };
  for (const auto& row : rows) {
    const Json& f = r["fetched"][row.key];
    // A fetch that threw has no status and counts as 0, so the row fails and prints the error
    // text.
    EXPECT_EQ(f.value("status", 0), row.status) << row.key << " " << f.dump();
    EXPECT_EQ(f["type"], row.type) << row.key;
    // Both spellings lead to one key: "style.css" gains a slash, while "/index.html" first loses
    // its own. The size compared is in bytes, as the page measured it.
    EXPECT_EQ(f.value("size", 0u),
              h.assets["/" + std::string(row.key[0] == '/' ? row.key + 1 : row.key)].size())
        << row.key;
  }
  // A missing key must be answered with a real 404 response; a fetch that merely fails would give
  // 0 here.
  EXPECT_EQ(r["fetched"]["missing.png"].value("status", 0), 404)
      << r["fetched"]["missing.png"].dump();
  // Either outcome passes, an error status or a failed fetch, as long as another host does not get
  // the page.
  EXPECT_NE(r["otherHost"].value("status", 0), 200) << r["otherHost"].dump();
  // Width and height as decoded by the page, so the image bytes arrived usable and not just with
  // the right type.
  EXPECT_EQ(r["png"], Json::parse("[3,2]"));
  EXPECT_EQ(r["svg"], Json::parse("[4,5]"));
  EXPECT_EQ(r["missingImage"], "error");
  // Four letters in eight UTF-8 bytes. The page names no charset, so they read correctly only if
  // the encoding comes from the response's content type.
  EXPECT_EQ(r["frameText"], "\xd8\xb4\xd9\x86\xd8\xa8\xd9\x87");
  // The value is set by app.js itself, which shows that the script ran and was not only fetched.
  EXPECT_EQ(r["script"], 7);
}

}  // namespace
}  // namespace tovra::webview
