// Copies whose destination changes under them: another user who can write
// the destination swaps a folder that the copy has just made for a link to
// a folder of theirs choosing. This program's mkdirat runs a racer's step
// right after a folder is made when one is set, which is the worst moment;
// a racer thread does the same on its own.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "file_manager/operations.h"
#include "platform/fd.h"
#include "support.h"

namespace {
std::function<void(const char*)> after_mkdirat;
}

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  using Fn = int (*)(int, const char*, mode_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "mkdirat"));
  const int r = real(dirfd, path, mode);
  if (r == 0 && after_mkdirat) {
    const auto step = after_mkdirat;  // the step may clear the hook
    step(path);
  }
  return r;
}

namespace tovra::file_manager {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Runs step once, right after the copy makes a folder named `name`.
struct AfterMkdir {
  AfterMkdir(std::string name, std::function<void()> step) {
    after_mkdirat = [name = std::move(name), step = std::move(step)](const char* made) {
      if (made != name) return;
      after_mkdirat = nullptr;
      step();
    };
  }
  ~AfterMkdir() { after_mkdirat = nullptr; }
};

// The racer's move: the folder goes aside and a link to `to` takes its name.
void swap_for_link(const fs::path& folder, const fs::path& aside, const fs::path& to) {
  fs::rename(folder, aside);
  fs::create_directory_symlink(to, folder);
}

std::size_t count_below(const fs::path& p) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(p); it != fs::end(it); ++it) ++n;
  return n;
}

struct Fixture {
  TempDir dir;
  fs::path d = dir.path();
  fs::path src = d / "src/tree";
  fs::path dest = d / "shared";
  fs::path victim = d / "victim";  // the folder the racer points the copy at
  Fixture(int files) {
    fs::create_directories(src / "sub1");
    fs::create_directories(src / "sub2/deeper");
    fs::create_directories(dest);
    fs::create_directories(victim);
    write_file(src / "sub2/deeper/f", "f");
    for (int i = 0; i < files; ++i) write_file(src / "sub1" / std::to_string(i), "x");
  }
};

TEST(CopyRace, AFolderSwappedForALinkEndsTheCopyAndNothingLeavesTheDestination) {
  struct Case {
    const char* when;  // the folder whose making lets the racer act
    std::string swapped;
  };
  const Case cases[] = {
      {"tree", "tree"},         // before the copy opened it
      {"sub2", "tree"},         // while it is being filled
      {"deeper", "tree/sub2"},  // a folder below, while it is filled
  };
  for (const auto& c : cases) {
    Fixture f(20);
    AfterMkdir racer(c.when,
                     [&] { swap_for_link(f.dest / c.swapped, f.dest / "aside", f.victim); });
    const auto got = copy_items({f.src.string()}, f.dest.string());
    ASSERT_FALSE(got) << c.when;
    EXPECT_EQ(got.error(), "No such file or directory (os error 2)") << c.when;
    EXPECT_EQ(count_below(f.victim), 0u) << c.when;
    EXPECT_TRUE(fs::is_directory(f.dest / "aside")) << c.when;  // the racer did act
  }
}

// A destination swapped for a link back into the source: the move's copy
// fails, so its source never goes to the trash.
TEST(CopyRace, AMoveAcrossVolumesKeepsItsSourceWhenTheCopyWasDiverted) {
  Fixture f(5);
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(f.d.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string tmpl = "/dev/shm/tovra-fm-race-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path other(tmpl);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};
  fs::copy(f.src, other / "tree", fs::copy_options::recursive);
  testing::BinTrash trash(other / "bin");
  AfterMkdir racer("tree",
                   [&] { swap_for_link(f.dest / "tree", f.dest / "aside", other / "tree/sub1"); });
  const auto got = move_items({(other / "tree").string()}, f.dest.string(), trash);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(trash.requests.empty());
  EXPECT_EQ(count_below(other / "tree/sub1"), 5u);  // nothing was written into the source
  EXPECT_EQ(read_file(other / "tree/sub2/deeper/f"), "f");
}

// A racer thread that swaps the copy's new folder as soon as it appears.
TEST(CopyRace, ARacerThreadCannotDivertTheCopy) {
  Fixture f(3000);
  platform::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), f.dest.c_str(), IN_CREATE | IN_ONLYDIR), 0);
  std::atomic<bool> stop{false}, swapped{false};
  std::thread racer([&] {
    alignas(inotify_event) char buf[4096];
    while (!stop && !swapped) {
      pollfd p{watch.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(watch.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::string(e->name) == "tree" && !swapped) {
          swap_for_link(f.dest / "tree", f.dest / "aside", f.victim);
          swapped = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  });
  const auto got = copy_items({f.src.string()}, f.dest.string());
  stop = true;
  racer.join();
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(count_below(f.victim), 0u);
}

}  // namespace
}  // namespace tovra::file_manager
