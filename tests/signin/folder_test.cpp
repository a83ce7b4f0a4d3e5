// The sign-in folder on a real file system: the stamp file and the device
// lock with its wait, staleness and release rules.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "signin/folder.h"
#include "test_util.h"

namespace tovra::signin {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets a file's last-write time `age` into the past (negative: the future).
void age_file(const std::filesystem::path& p, std::chrono::seconds age) {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Index 0 is the access time and stays at now; index 1 is the last-write time. An age of 25s
  // puts it 25 seconds back, while -60s puts it a minute ahead.
  timeval times[2] = {now, now};
  times[1].tv_sec -= age.count();
  // lutimes changes the named entry itself, even if it is a link. A failed ASSERT here leaves only
  // this helper; the calling test runs on.
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

// False for a taken lock and also for an Io error, so a test using it tells waiting in vain from a
// broken folder.
bool busy(const LockResult& r) {
  const auto* e = std::get_if<DeviceLockError>(&r);
  return e != nullptr && e->kind == DeviceLockError::Kind::Busy;
}

TEST(SigninStampFile, ReadsWhatIsThereOrZero) {
  TempDir tmp;
  const SigninFolder folder{tmp / "missing" / "deeper", false};
  EXPECT_EQ(read_signed_out_at(folder), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.path)) << "reading creates nothing";

  const SigninFolder here{tmp.path(), false};
  // Blanks around the number and a leading sign are accepted, but the whole text must be a number:
  // "1e3" gives 0, not 1. Twenty nines exceed the 64-bit range and also give 0 rather than the
  // largest value. A caller thus can't tell a bad stamp from an absent one.
  struct Case {
    std::string content;
    std::int64_t value;
  } cases[] = {
      {"42\n", 42}, {" \t42 \n", 42}, {"+7", 7}, {"-5\n", -5}, {"1e3", 0}, {"", 0},
      {"\xFF" "42", 0},  // not UTF-8
      {"99999999999999999999\n", 0},
  };
  for (const auto& c : cases) {
    write_file(tmp / "signed-out-at", c.content);
    EXPECT_EQ(read_signed_out_at(here), c.value) << c.content;
  }
}

TEST(SigninStampFile, NeverFollowsALinkNorWaitsOnAPipe) {
  TempDir tmp;
  const SigninFolder here{tmp.path(), false};
  write_file(tmp / "elsewhere", "777\n");
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "signed-out-at");
  // Following the link would give 777.
  EXPECT_EQ(read_signed_out_at(here), 0);

  // Writing replaces the link itself; the file it pointed at is untouched.
  ASSERT_TRUE(write_signed_out_at(here, 1234).ok());
  EXPECT_EQ(read_file(tmp / "elsewhere"), "777\n");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "signed-out-at"));
  EXPECT_EQ(read_file(tmp / "signed-out-at"), "1234\n");
  EXPECT_EQ(read_signed_out_at(here), 1234);

  // The name must be free, since mkfifo fails on an existing entry.
  std::filesystem::remove(tmp / "signed-out-at");
  ASSERT_EQ(::mkfifo((tmp / "signed-out-at").c_str(), 0600), 0);
  // An ordinary blocking open of a pipe for reading waits for a writer. There is none here, so
  // such a read would hang the test instead of failing it.
  EXPECT_EQ(read_signed_out_at(here), 0);
}

TEST(SigninStampFile, WriteCreatesTheFolderAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const SigninFolder folder{tmp / "a" / "b", false};
  ASSERT_TRUE(write_signed_out_at(folder, -9).ok());
  EXPECT_EQ(read_file(folder.path / "signed-out-at"), "-9\n");
  // A temporary file left beside the stamp would make this count 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(DeviceLock, CreatesTheFolderWritesThePidAndReleases) {
  TempDir tmp;
  const SigninFolder folder{tmp / "x" / "y", false};
  const auto lock_path = folder.path / "device.lock";
  {
    // The inner scope matters: the guard lives in r, and leaving the scope destroys it, which is
    // what removes the file checked below.
    auto r = acquire_device_lock(folder, 0s);
    ASSERT_TRUE(std::holds_alternative<DeviceLock>(r));
    const auto& lock = std::get<DeviceLock>(r);
    EXPECT_TRUE(lock.armed());
    EXPECT_EQ(lock.path(), lock_path);
    EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path)) << "dropping the guard removes the file";
}

TEST(DeviceLock, ASecondTakerWaitsThenGivesBusy) {
  TempDir tmp;
  const SigninFolder folder{tmp.path(), false};
  auto first = acquire_device_lock(folder, 0s);
  // The guard in first must live to the end of the test; destroying it earlier would free the lock
  // and let the later takers in.
  ASSERT_TRUE(std::holds_alternative<DeviceLock>(first));

  const auto t0 = std::chrono::steady_clock::now();
  auto second = acquire_device_lock(folder, 300ms);
  EXPECT_TRUE(busy(second));
  // Only the lower bound is checked, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "the whole wait is used";
  EXPECT_TRUE(busy(acquire_device_lock(folder, 0s))) << "a zero wait still makes one attempt";
  EXPECT_TRUE(std::filesystem::exists(tmp / "device.lock")) << "busy takers leave the lock alone";
}

TEST(DeviceLock, TakenOnceTheHolderReleasesWithinTheWait) {
  TempDir tmp;
  const SigninFolder folder{tmp.path(), false};
  auto first = acquire_device_lock(folder, 0s);
  ASSERT_TRUE(std::holds_alternative<DeviceLock>(first));
  // The thread works on first by reference, so the main thread leaves that variable alone until
  // the join.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    std::get<DeviceLock>(first).release();
  });
  // 10s is a ceiling far above the 200ms hold, so a slow machine still gets the lock in time.
  auto second = acquire_device_lock(folder, 10s);
  // Joined before the check, because destroying a thread that is still joinable ends the program.
  releaser.join();
  EXPECT_TRUE(std::holds_alternative<DeviceLock>(second));
}

TEST(DeviceLock, StalenessFollowsTheLastWriteTime) {
  TempDir tmp;
  const SigninFolder folder{tmp.path(), false};
  const auto lock_path = tmp / "device.lock";
  // The content is the same in each case, so only the age decides. Taken at 25s and refused at 5s
  // puts the limit between the two; a time in the future counts as fresh, not stale.
  struct Case {
    std::chrono::seconds age;
    bool taken;
  } cases[] = {{25s, true}, {5s, false}, {-60s, false}};
  for (const auto& c : cases) {
    write_file(lock_path, "1\n");
    age_file(lock_path, c.age);
    auto r = acquire_device_lock(folder, 0s);
    EXPECT_EQ(std::holds_alternative<DeviceLock>(r), c.taken) << c.age.count();
    if (c.taken) {
      EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n");
    }
    // Runs while r still holds its guard, so in the taken case the guard's release finds no file.
    // The next case then writes a new one.
    std::filesystem::remove(lock_path);
  }
}

TEST(DeviceLock, AStaleLockThatCannotBeDeletedIsWaitedOn) {
  TempDir tmp;
  const SigninFolder folder{tmp.path(), false};
  // A non-empty folder under the lock's name: old, but unlink fails.
  std::filesystem::create_directory(tmp / "device.lock");
  write_file(tmp / "device.lock" / "keep", "x");
  // Set after "keep" is written, because adding an entry to a folder renews the folder's own
  // last-write time and would make the lock look fresh.
  age_file(tmp / "device.lock", 60s);
  // The failed delete is reported as Busy after the wait, not as an Io error.
  EXPECT_TRUE(busy(acquire_device_lock(folder, 200ms)));
  EXPECT_TRUE(std::filesystem::exists(tmp / "device.lock" / "keep"));
}

TEST(DeviceLock, ReleaseLeavesALockFileThatIsNotOurs) {
  TempDir tmp;
  const SigninFolder folder{tmp.path(), false};
  auto r = acquire_device_lock(folder, 0s);
  ASSERT_TRUE(std::holds_alternative<DeviceLock>(r));
  // Another taker found ours stale, deleted it and took the lock.
  std::filesystem::remove(tmp / "device.lock");
  write_file(tmp / "device.lock", "999999\n");
  // The guard is still armed and the path is unchanged, so only a look at the file itself can keep
  // release() from deleting the other taker's lock.
  std::get<DeviceLock>(r).release();
  EXPECT_EQ(read_file(tmp / "device.lock"), "999999\n");
}

TEST(DeviceLock, MovedGuardReleasesOnce) {
  TempDir tmp;
  const SigninFolder folder{tmp.path(), false};
  auto r = acquire_device_lock(folder, 0s);
  DeviceLock moved = std::move(std::get<DeviceLock>(r));
  // After the move the variant still holds a DeviceLock, only a disarmed one, so std::get keeps
  // working on it.
  EXPECT_FALSE(std::get<DeviceLock>(r).armed());
  EXPECT_TRUE(moved.armed());
  // Releasing the emptied guard must do nothing; the file has to stay until moved lets it go.
  std::get<DeviceLock>(r).release();
  EXPECT_TRUE(std::filesystem::exists(tmp / "device.lock"));
  moved.release();
  EXPECT_FALSE(std::filesystem::exists(tmp / "device.lock"));
}

TEST(DeviceLock, FolderErrorsAreIo) {
  TempDir tmp;
  write_file(tmp / "file", "");
  // "file" is a regular file, so no folder can be made beneath it. That is an error of its own
  // kind, not a lock to wait for.
  auto r = acquire_device_lock({tmp / "file" / "sub", false}, 1s);
  const auto* e = std::get_if<DeviceLockError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, DeviceLockError::Kind::Io);
  EXPECT_NE(e->text.find("(os error "), std::string::npos) << e->text;
}

TEST(PrivateSigninFolder, CreatedPrivateAndCheckedWhenItExists) {
  TempDir tmp;
  const SigninFolder fresh{tmp / "tovra-signin-1", true};
  auto r = acquire_device_lock(fresh, 0s);
  ASSERT_TRUE(std::holds_alternative<DeviceLock>(r));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::get<DeviceLock>(r).release();

  // Ours but too open: tightened.
  const SigninFolder loose{tmp / "tovra-signin-2", true};
  // Creating a folder applies the umask, so the open mode is set by a separate chmod.
  std::filesystem::create_directory(loose.path);
  ::chmod(loose.path.c_str(), 0777);
  ASSERT_TRUE(write_signed_out_at(loose, 5).ok());
  ASSERT_EQ(::stat(loose.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted under the folder's name is refused, for reading too.
  const SigninFolder linked{tmp / "tovra-signin-3", true};
  std::filesystem::create_symlink(loose.path, linked.path);
  auto refused = acquire_device_lock(linked, 0s);
  EXPECT_FALSE(std::holds_alternative<DeviceLock>(refused));
  EXPECT_EQ(read_signed_out_at(linked), 0);
  EXPECT_FALSE(write_signed_out_at(linked, 6).ok());
  EXPECT_EQ(read_signed_out_at(loose), 5);
}

TEST(PrivateSigninFolder, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir tmp;
  const SigninFolder foreign{tmp / "tovra-signin-4", true};
  std::filesystem::create_directory(foreign.path);
  ::chmod(foreign.path.c_str(), 0777);
  // Written before the folder is handed over. The stamp is there and root can read it, so the 0
  // below comes from the ownership rule and not from a missing file or a denied read.
  write_file(foreign.path / "signed-out-at", "88\n");
  ASSERT_EQ(::chown(foreign.path.c_str(), 65534, 65534), 0);
  auto r = acquire_device_lock(foreign, 0s);
  const auto* e = std::get_if<DeviceLockError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, DeviceLockError::Kind::Io);
  EXPECT_EQ(read_signed_out_at(foreign), 0);
  EXPECT_FALSE(std::filesystem::exists(foreign.path / "device.lock"));
  // The same folder without the private rule is used as it is.
  EXPECT_EQ(read_signed_out_at({foreign.path, false}), 88);
}

}  // namespace
}  // namespace tovra::signin
