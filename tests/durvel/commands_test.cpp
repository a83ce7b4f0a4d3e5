// The commands as the dispatcher calls them: a real command context, the
// user's download folders under $TMPDIR, the production signature check.

#include "durvel/commands.h"

#include <gtest/gtest.h>

#include "command_context.h"
#include "durvel/transfer.h"
#include "test_support.h"

namespace tovra::durvel {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::outcome;

Json ok(Json v) { return {{"ok", std::move(v)}}; }
Json fail(std::string text) { return {{"err", std::move(text)}}; }

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir = old;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  Json run(const std::string& command, void (*handler)(webview::CommandContext&),
           Json args = Json::object()) {
    return outcome(call(app, command, handler, std::move(args)));
  }

  testing::TempDir tmp;
  std::optional<std::string> old_tmpdir;
  webview::App app{webview::AppConfig{}};
};

TEST_F(Commands, RecordsMustBeRegistered) {
  const std::string tail = "`. You must call `.manage()` before using this command";
  EXPECT_EQ(run("tovra_durvel_chunk", tovra_durvel_chunk, {{"data", "QUJD"}}),
            fail("state not managed for field `slot` on command `tovra_durvel_chunk" + tail));
  EXPECT_EQ(run("tovra_update_install", tovra_update_install),
            fail("state not managed for field `slot` on command `tovra_update_install" + tail));
  register_transfer_records(app);
  EXPECT_NE(app.try_state<UpdateSlot>(), nullptr);
  EXPECT_NE(app.try_state<DurvelSlot>(), nullptr);
}

TEST_F(Commands, SelfUpdateTransfer) {
  register_transfer_records(app);
  const fs::path file = tmp.path() / "tovra-update" / "Setup.exe";
  const Json cases[][2] = {
      {{"tovra_update_chunk", {{"data", "QUJD"}}}, fail("no download in progress")},
      {{"tovra_update_install", Json::object()}, fail("no download in progress")},
      {{"tovra_update_begin", {{"filename", "a/Setup.exe"}, {"total", 3u}}}, ok(file.string())},
      {{"tovra_update_install", Json::object()}, fail("incomplete download")},
      {{"tovra_update_chunk", {{"data", "QUJD"}}}, ok(3)},
      {{"tovra_update_chunk", {{"data", "QU*"}}}, fail("bad base64")},
      // Three bytes are no installer: the system trust store refuses them.
      {{"tovra_update_install", Json::object()}, fail("installer signature not trusted")},
      {{"tovra_update_begin", {{"filename", "notes.txt"}}}, fail("unsupported installer kind")},
      {{"tovra_update_begin", Json::object()},
       fail("invalid args `filename` for command `tovra_update_begin`: command tovra_update_begin "
            "missing required key filename")},
  };
  for (const auto& [request, expected] : cases) {
    const std::string name = request[0];
    auto handler = name == "tovra_update_begin"   ? tovra_update_begin
                   : name == "tovra_update_chunk" ? tovra_update_chunk
                                                  : tovra_update_install;
    EXPECT_EQ(run(name, handler, request[1]), expected) << request.dump();
  }
  EXPECT_EQ(testing::read_file(file), "ABC");  // the update file stays
  EXPECT_TRUE(run("tovra_update_begin", tovra_update_begin, {{"filename", "S.exe"}, {"total", -1}})
                  .at("err")
                  .get<std::string>()
                  .starts_with("invalid args `total` for command `tovra_update_begin`: "));
}

TEST_F(Commands, CatalogueTransferAndInstall) {
  register_transfer_records(app);
  const fs::path file = tmp.path() / "tovra-durvel" / "tool.exe";
  EXPECT_EQ(
      run("tovra_durvel_begin", tovra_durvel_begin, {{"filename", "tool.exe"}, {"total", nullptr}}),
      ok(file.string()));
  EXPECT_EQ(run("tovra_durvel_chunk", tovra_durvel_chunk, {{"data", "QUJD"}}), ok(3));
  EXPECT_EQ(run("tovra_durvel_cancel", tovra_durvel_cancel), ok(nullptr));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run("tovra_durvel_chunk", tovra_durvel_chunk, {{"data", "QUJD"}}),
            fail("no download in progress"));
  EXPECT_EQ(run("tovra_durvel_cancel", tovra_durvel_cancel), ok(nullptr));

  run("tovra_durvel_begin", tovra_durvel_begin, {{"filename", "tool.exe"}});
  run("tovra_durvel_chunk", tovra_durvel_chunk, {{"data", "QUJD"}});
  // A kind of the wrong type is refused before the record is touched.
  EXPECT_EQ(run("tovra_durvel_install", tovra_durvel_install, {{"kind", 5}}),
            fail("invalid args `kind` for command `tovra_durvel_install`: invalid type: integer "
                 "`5`, expected a string"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(run("tovra_durvel_install", tovra_durvel_install, {{"kind", "exe"}}),
            fail("installer signature not trusted"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(file.parent_path()));
  EXPECT_EQ(run("tovra_durvel_install", tovra_durvel_install), fail("no download in progress"));
}

TEST_F(Commands, InstallsCheckSignaturesOffTheEventLoop) {
  // A signature tool that takes its time (a revocation fetch): it waits for
  // the test to let it go, then refuses.
  testing::StandIns standins(tmp.path(), {});
  const fs::path release = tmp.path() / "release";
  testing::write_file(standins.bin() / "osslsigncode",
                      "#!/bin/sh\n"
                      "{ printf '%s\\0' \"${0##*/}\" \"$@\"; printf '\\n'; } >> "
                      "\"$TOVRA_STANDIN_LOG\"\n"
                      "i=0; while [ ! -e '" +
                          release.string() +
                          "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                          "exit 1\n");
  fs::permissions(standins.bin() / "osslsigncode", fs::perms::owner_all);
  register_transfer_records(app);

  struct Family {
    const char* begin;
    void (*begin_handler)(webview::CommandContext&);
    const char* chunk;
    void (*chunk_handler)(webview::CommandContext&);
    const char* install;
    void (*install_handler)(webview::CommandContext&);
    Json chunk_while_checking;
  };
  const Family families[] = {
      {"tovra_update_begin", tovra_update_begin, "tovra_update_chunk", tovra_update_chunk,
       "tovra_update_install", tovra_update_install, ok(6)},
      {"tovra_durvel_begin", tovra_durvel_begin, "tovra_durvel_chunk", tovra_durvel_chunk,
       "tovra_durvel_install", tovra_durvel_install, fail("no download in progress")},
  };
  std::size_t checks = 0;
  for (const auto& f : families) {
    run(f.begin, f.begin_handler, {{"filename", "Setup.exe"}});
    run(f.chunk, f.chunk_handler, {{"data", "QUJD"}});
    auto responder = std::make_shared<testing::RecordingResponder>();
    webview::CommandContext ctx(
        app, webview::Invoke{f.install, webview::Payload(Json::object()), "main", {}, responder});
    f.install_handler(ctx);
    // The handler has handed the check over and returned; the tool runs.
    ASSERT_EQ(standins.wait_for_calls(++checks).size(), checks) << f.install;
    EXPECT_EQ(responder->answers(), 0) << f.install;
    // Meanwhile the loop answers the family's commands; the record is free.
    EXPECT_EQ(run(f.chunk, f.chunk_handler, {{"data", "QUJD"}}), f.chunk_while_checking)
        << f.install;
    testing::write_file(release, "");
    EXPECT_EQ(outcome(responder->wait()), fail("installer signature not trusted")) << f.install;
    fs::remove(release);
  }
}

TEST_F(Commands, InstalledAndLaunch) {
  testing::StandIns standins(tmp.path(), {"powershell", "explorer.exe"});
  testing::write_file(tmp.path() / "out",
                      "[{\"key\":\"k\",\"icon\":\"C:\\\\P\\\\Tovra\\\\a.exe,0\"}]");
  ::setenv("TOVRA_STANDIN_OUT", (tmp.path() / "out").c_str(), 1);
  EXPECT_EQ(
      run("tovra_durvel_installed", tovra_durvel_installed),
      ok(Json::parse(R"([{"icon":"C:\\P\\Tovra\\a.exe,0","key":"k","location":"C:\\P\\Tovra"}])")));
  ::unsetenv("TOVRA_STANDIN_OUT");

  register_transfer_records(app);
  auto path = run("tovra_durvel_begin", tovra_durvel_begin, {{"filename", "tovra.exe"}});
  EXPECT_EQ(run("tovra_durvel_launch", tovra_durvel_launch, {{"path", path.at("ok")}}),
            fail("not a Tovra program"));
  EXPECT_EQ(run("tovra_durvel_launch", tovra_durvel_launch, {{"path", "/opt/Other"}}),
            fail("not a Tovra program"));
  const fs::path program = tmp.path() / "apps" / "Tovra" / "Tovra.exe";
  fs::create_directories(program.parent_path());
  testing::write_file(program, "x");
  EXPECT_EQ(
      run("tovra_durvel_launch", tovra_durvel_launch, {{"path", program.parent_path().string()}}),
      ok(nullptr));
  auto calls = standins.wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"explorer.exe", program.string()}));
}

}  // namespace
}  // namespace tovra::durvel
