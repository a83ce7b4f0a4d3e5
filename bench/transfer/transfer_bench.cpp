// Chunk throughput through the real invoke channel: a page in a real window
// sends an installer in 2 MiB chunks of base64 through __TOVRA__.core.invoke
// to the transfer commands, and the same bytes are then decoded by
// `base64 -d` as the baseline, in the same run. Nothing is asserted.
//
//   xvfb-run -a build/bench/transfer/transfer_bench [MiB] [rounds]

#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/bare_view.h"
#include "../common/bench_window.h"
#include "common/text.h"
#include "durvel/commands.h"
#include "durvel/transfer.h"
#include "platform/process.h"
#include "webview/app.h"

using namespace tovra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both pages make their chunks alike: random bytes as base64.
constexpr const char* RANDOM_CHUNK_JS = R"(
function randomChunk(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(b.subarray(i, Math.min(n, i + 65536)));
  let s = '';
  for (let i = 0; i < n; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
  return btoa(s);
}
)";

// Builds the main page, with `mib` and `rounds` spliced in as script constants. Loading it only
// defines benchGo; for 64 MiB that call prepares 32 chunks before any clock starts, then runs the
// three series in turn within each round. series() awaits each reply before sending the next
// chunk, and a null `begin` skips the opening command. The answer holds one time in ms per round
// and series, or an `error` text.
std::string page(int mib, int rounds) {
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const invoke = (cmd, args) => window.__TOVRA__.core.invoke(cmd, args);
const MIB = )" +
         std::to_string(mib) + R"(, ROUNDS = )" + std::to_string(rounds) + R"(, CHUNK = 2 << 20;
)" + std::string(RANDOM_CHUNK_JS) + R"(async function series(begin, chunk, filename) {
  if (begin) await invoke(begin, {filename, total: MIB << 20});
  const t0 = performance.now();
  for (const data of chunks) await invoke(chunk, {data});
  return performance.now() - t0;
}
const chunks = [];
// Started by the program once the bare page has run its series.
window.benchGo = async () => {
  try {
    for (let i = 0; i < (MIB << 20) / CHUNK; i++) chunks.push(randomChunk(CHUNK));
    const out = {echo: [], durvel: [], update: []};
    for (let r = 0; r < ROUNDS; r++) {
      out.echo.push(await series(null, 'bench_echo', ''));
      out.durvel.push(await series('tovra_durvel_begin', 'tovra_durvel_chunk', 'bench.exe'));
      out.update.push(await series('tovra_update_begin', 'tovra_update_chunk', 'bench.exe'));
    }
    await invoke('bench_result', out);
  } catch (e) {
    await invoke('bench_result', {error: String(e)});
  }
};
</script></body></html>)";
}

// The true limit of the channel: a bare WebKit message with reply carrying
// the same chunk text, answered at once with a number (the text's length in
// bytes as the handler reads it). Same chunk size, rounds and timing.
std::string bare_page(int mib, int rounds) {
  // Unlike the main page, this one starts as soon as it loads. Awaiting a number for each chunk
  // keeps one message in flight at a time, and the closing object with `kind` is what tells the
  // handler that the series is over.
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const bare = window.webkit.messageHandlers.bare;
const MIB = )" +
         std::to_string(mib) + R"(, ROUNDS = )" + std::to_string(rounds) + R"(, CHUNK = 2 << 20;
)" + std::string(RANDOM_CHUNK_JS) + R"((async () => {
  const chunks = [];
  for (let i = 0; i < (MIB << 20) / CHUNK; i++) chunks.push(randomChunk(CHUNK));
  const ms = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    for (const data of chunks) {
      if (typeof await bare.postMessage(data) !== 'number') throw new Error('no number');
    }
    ms.push(performance.now() - t0);
  }
  bare.postMessage({kind: 'result', ms});
})();
</script></body></html>)";
}

// Shared by main, the setup step and the message handler, which gets its address as user data, so
// it must outlive the view.
struct Bare {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  Json ms = Json::array();
  webview::App* app = nullptr;
};

// Answers the bare page. A string is a chunk and gets its byte count back; anything else is taken
// as the closing report, which stores the times and starts the main page's series.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  JSCContext* context = jsc_value_get_context(value);
  if (jsc_value_is_string(value)) {
    // Reading the text out as bytes makes the handler really fetch the chunk. Base64 is ASCII, so
    // bytes equal characters: a 2 MiB chunk arrives as 699051 groups of 4, or 2796204 bytes.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    JSCValue* answer = jsc_value_new_number(context, static_cast<double>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  JSCValue* answer = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  char* text = jsc_value_to_json(value, 0);
  // Parsing runs with exceptions off, so text that is not JSON gives a value that fails the
  // is_object test and is ignored.
  Json message = Json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (message.is_object() && message.value("kind", "") == "result") {
    bare->ms = message["ms"];
    // The main page may still be loading at this point, so benchGo is called at once if it exists
    // and otherwise on the load event. Starting it from here keeps the two pages from timing their
    // series at the same moment.
    if (auto main = bare->app->window("main")) (void)main->eval(
          "window.benchGo ? benchGo() : addEventListener('load', () => benchGo())");
  }
  return TRUE;
}

void make_bare_view(Bare& bare, const std::string& html) {
  const bench::BareView v = bench::open_bare_view("bare", on_bare_message, &bare, html);
  bare.view = v.view;
  bare.window = v.window;
}


// The fastest round counts, as the one least disturbed by other work: 120, 98 and 101 ms give 98.
// An empty list gives 1e300, which shows up as a rate of 0.0.
double best(const Json& ms) {
  double b = 1e300;
  for (const auto& v : ms) b = std::min(b, v.get<double>());
  return b;
}

// A file that can't be opened reads as an empty string; main's size check then reports it, since
// at least 2 MiB is expected.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Base64 with padding, three bytes to four characters. The single byte "M" (0x4D) gives v =
// 0x4D0000, so indexes 19 and 16, then two pads: "TQ==".
std::string encode(std::string_view bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Positions past the end read as 0, so the last group needs no special case. The cast to
  // unsigned char matters: a sign-extended byte of 0x80 or more would set high bits in v and index
  // outside A.
  auto at = [&](std::size_t i) -> unsigned {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {A[v >> 18], A[(v >> 12) & 63], i + 1 < bytes.size() ? A[(v >> 6) & 63] : '=',
            i + 2 < bytes.size() ? A[v & 63] : '='};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Rounded down to an even number, at least 2, so that the size is a whole number of 2 MiB
  // chunks: 65 becomes 64, while 1 or a word becomes 2.
  const int mib = argc > 1 ? std::max(2, std::atoi(argv[1]) / 2 * 2) : 64;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  const bench::BenchHome home("transfer-bench");
  if (!home.made()) return 1;
  // Set before the application starts, because the landed file is looked for under this directory
  // afterwards.
  setenv("TMPDIR", home.path().c_str(), 1);

  const std::string bare_html = bare_page(mib, rounds);
  Bare bare;
  Json result;
  webview::AppConfig config = bench::page_app_config("io.tovra.bench.transfer",
                                                     "Tovra-transfer-bench", page(mib, rounds));
  config.router = [&](webview::App& app, webview::Invoke&& invoke) {
    using Handler = void (*)(webview::CommandContext&);
    static const std::pair<std::string_view, Handler> routes[] = {
        {"tovra_durvel_begin", durvel::tovra_durvel_begin},
        {"tovra_durvel_chunk", durvel::tovra_durvel_chunk},
        {"tovra_update_begin", durvel::tovra_update_begin},
        {"tovra_update_chunk", durvel::tovra_update_chunk},
    };
    if (invoke.command == "bench_echo") {
      // The channel alone: the chunk arrives as JSON and a count goes back.
      const Json* args = std::get_if<Json>(&invoke.payload);
      // A payload that is not JSON counts as 0. Only the length goes back, so the reply stays
      // small whatever the chunk size.
      invoke.responder->resolve(args ? args->value("data", "").size() : 0);
      return true;
    }
    if (invoke.command == "bench_result") {
      // The report is kept before exit() ends the loop, since main reads it once run() has
      // returned.
      result = std::get<Json>(invoke.payload);
      invoke.responder->resolve(nullptr);
      app.exit(0);
      return true;
    }
    for (const auto& [name, handler] : routes) {
      if (invoke.command == name) {
        // `invoke` is moved from here on, so the name has to be matched first and nothing may read
        // it after this line.
        webview::CommandContext ctx(app, std::move(invoke));
        handler(ctx);
        return true;
      }
    }
    return false;
  };
  // The order counts: the transfer records are registered before any page can send a chunk, and
  // bare.app is set before the bare view opens, because its handler reaches the main window
  // through it. If the bench window fails to open, no bare view is made and the error goes back to
  // the application.
  config.setup = [&](webview::App& app) -> Result<void> {
    durvel::register_transfer_records(app);
    bare.app = &app;
    auto opened = bench::open_bench_window(app, "transfer bench", 600);
    if (opened) make_bare_view(bare, bare_html);
    return opened;
  };
  int code = 0;
  {
    // The inner scope ends the application before the baselines below are timed, so its pages
    // don't compete with them. The bare window is destroyed first, while the application still
    // exists.
    webview::App app(config);
    code = app.run();
    if (bare.window) gtk_widget_destroy(bare.window);
  }
  // `result` is still null if the loop ended without a report, and holds `error` if the page's
  // series threw.
  if (code != 0 || !result.is_object() || result.contains("error")) {
    std::fprintf(stderr, "transfer bench failed (code %d): %s\n", code, dump(result).c_str());
    return 1;
  }

  const fs::path landed = home.path() / "tovra-durvel" / "bench.exe";
  const std::string bytes = read_file(landed);
  const double total_mib = static_cast<double>(bytes.size()) / (1 << 20);
  // Each round sends the whole installer under the same name, yet the file must hold just one
  // copy: 67108864 bytes for 64 MiB, however many rounds ran.
  if (bytes.size() != static_cast<std::size_t>(mib) << 20) {
    std::fprintf(stderr, "landed %zu bytes, expected %d MiB\n", bytes.size(), mib);
    return 1;
  }

  // Baseline: base64 -d of the same bytes, encoded the same way, best of rounds.
  constexpr std::size_t CHUNK = 2u << 20;
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK) {
    // Cut at the same 2 MiB steps as in the page, so each piece carries its own padding: 2097152
    // leaves 2 over when divided by 3, hence one "=" at the end.
    chunks.push_back(encode(std::string_view(bytes).substr(at, CHUNK)));
  }
  const fs::path encoded = home.path() / "encoded.b64";
  {
    // The scope closes the stream, so the whole text is written out before base64 opens the file.
    std::ofstream out(encoded, std::ios::binary);
    for (const auto& c : chunks) out << c << '\n';
  }
  // Once with its output read back through a pipe, once into /dev/null.
  double base64_ms = 1e300;
  double base64_null_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    for (bool capture : {true, false}) {
      platform::RunOptions o;
      o.argv = {"base64", "-d", "-i", encoded.string()};
      o.capture_stdout = capture;
      // Leaves 1 MiB of room above the expected output, so the limit doesn't cut off a correct
      // result.
      o.max_output = bytes.size() + (1 << 20);
      const auto t0 = Clock::now();
      auto run = platform::system_runner().run(o);
      const auto t1 = Clock::now();
      // Only the captured run has output to compare with the landed bytes. The comparison comes
      // after t1 and doesn't count in the time, whereas starting the process does.
      if (!run || !run->success() || (capture && run->out != bytes)) {
        std::fprintf(stderr, "base64 -d failed\n");
        return 1;
      }
      double& slot = capture ? base64_ms : base64_null_ms;
      slot = std::min(slot, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }

  // The same decode and write in-process, without the channel.
  double local_ms = 1e300;
  // A fresh record each round. Here begin_transfer falls inside the timed span, while the page
  // starts its clock after the begin command has answered.
  for (int r = 0; r < rounds; ++r) {
    durvel::DurvelSlot record;
    durvel::DownloadFolders folders{home.path() / "local", true};
    const auto t0 = Clock::now();
    if (!durvel::begin_transfer(record, folders, durvel::DURVEL_FOLDER, "local.exe", 0)) return 1;
    for (const auto& c : chunks) {
      if (!durvel::append_chunk(record, c)) return 1;
    }
    const auto t1 = Clock::now();
    local_ms = std::min(local_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  // MiB per second from milliseconds: 64 MiB in 320 ms is 200 MiB/s.
  auto rate = [&](double ms) { return total_mib / (ms / 1000.0); };
  const double echo = best(result["echo"]), dl = best(result["durvel"]),
               up = best(result["update"]), bare_ms = best(bare.ms);
  std::printf("transfer bench: %d MiB in %zu chunks of 2 MiB, best of %d rounds\n", mib,
              chunks.size(), rounds);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "base64 -d of the same text (baseline)",
              rate(base64_ms), base64_ms);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "base64 -d into /dev/null", rate(base64_null_ms),
              base64_null_ms);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "in-process decode + append (no channel)",
              rate(local_ms), local_ms);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "bare WebKit message, text in, number out",
              rate(bare_ms), bare_ms);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "invoke channel, chunk echoed (no decode)",
              rate(echo), echo);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "tovra_durvel_chunk through the channel",
              rate(dl), dl);
  std::printf("  %-44s %9.1f MiB/s  (%.0f ms)\n", "tovra_update_chunk (+ progress event)", rate(up),
              up);
  // Above 1 means faster than the baseline: 200 against 400 MiB/s prints 0.50.
  std::printf("  ratio to base64 -d: durvel chunk %.2f, update chunk %.2f, channel alone %.2f\n",
              rate(dl) / rate(base64_ms), rate(up) / rate(base64_ms), rate(echo) / rate(base64_ms));
  std::printf("  ratio to the bare message: durvel chunk %.2f, channel alone %.2f\n",
              rate(dl) / rate(bare_ms), rate(echo) / rate(bare_ms));
  // For run.sh: one line per measure, ours and the baseline in MiB/s.
  // A script reads these lines (GTK has set the user's LC_NUMERIC).
  using tovra::text::fixed_decimal;
  // Tab-separated fields: name, our rate, baseline rate, unit. The numbers go in as ready-made
  // text because %.1f would follow the locale and could write a decimal comma.
  std::printf("MEASURE\tdurvel_chunk_vs_bare\t%s\t%s\tMiB/s\n", fixed_decimal(rate(dl), 1).c_str(),
              fixed_decimal(rate(bare_ms), 1).c_str());
  std::printf("MEASURE\tdurvel_chunk_vs_base64\t%s\t%s\tMiB/s\n",
              fixed_decimal(rate(dl), 1).c_str(), fixed_decimal(rate(base64_ms), 1).c_str());
  return 0;
}
