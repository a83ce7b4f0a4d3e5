// The async runtime's pools and the main loop's task queue under many
// threads at once: every task runs or is destroyed unrun exactly once, the
// queue keeps each producer's order, and stopping or ending races cleanly
// with producers. Built for ThreadSanitizer as well as the normal build.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "webview/main_queue.h"
#include "webview/pool.h"

namespace tovra::webview {
namespace {

// Counts its own destruction, to show what a dropped task held is released.
struct Token {
  explicit Token(std::atomic<int>& released) : released_(released) {}
  ~Token() { released_.fetch_add(1); }
  std::atomic<int>& released_;
};

// Runs the default main context until done() or a generous limit.
template <class F>
bool iterate_until(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadPoolThreads, ManyProducersEveryTaskRunsOnceWithinTheThreadLimit) {
  constexpr int PRODUCERS = 8;
  constexpr int EACH = 2000;
  std::vector<int> slots(PRODUCERS * EACH, 0);  // plain ints: the pool's lock orders them
  std::atomic<int> ran{0};
  {
    ThreadPool pool("test", 1, 4);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < EACH; ++i) {
          int slot = p * EACH + i;
          ASSERT_TRUE(pool.submit([&slots, &ran, slot] {
            slots[slot] += 1;
            ran.fetch_add(1);
          }));
        }
      });
    }
    for (auto& t : producers) t.join();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ran.load() < PRODUCERS * EACH && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(pool.thread_count(), 4u);
    EXPECT_GE(pool.thread_count(), 1u);
  }
  EXPECT_EQ(ran.load(), PRODUCERS * EACH);
  for (int v : slots) ASSERT_EQ(v, 1);
}

TEST(ThreadPoolThreads, StopWhileProducersSubmitRunsOrReleasesEveryTask) {
  constexpr int PRODUCERS = 6;
  constexpr int EACH = 3000;
  std::atomic<int> ran{0}, released{0}, accepted{0}, refused{0};
  ThreadPool pool("test", 2, 6);
  std::vector<std::thread> producers;
  std::atomic<bool> go{false};
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < EACH; ++i) {
        auto token = std::make_shared<Token>(released);
        bool ok = pool.submit([token, &ran] { ran.fetch_add(1); });
        (ok ? accepted : refused).fetch_add(1);
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pool.stop();
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load() + refused.load(), PRODUCERS * EACH);
  EXPECT_LE(ran.load(), accepted.load());
  // Every token, run or dropped or refused, is released exactly once.
  EXPECT_EQ(released.load(), PRODUCERS * EACH);
  EXPECT_FALSE(pool.submit([] {}));
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(ThreadPoolThreads, ATaskMaySubmitFurtherTasks) {
  std::atomic<int> ran{0};
  ThreadPool pool("test", 2, 2);
  for (int i = 0; i < 100; ++i) {
    pool.submit([&] {
      ran.fetch_add(1);
      pool.submit([&] { ran.fetch_add(1); });
    });
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < 200 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran.load(), 200);
}

TEST(MainQueueThreads, PostsFromManyThreadsRunOnTheMainThreadInEachProducersOrder) {
  constexpr int PRODUCERS = 8;
  constexpr int EACH = 1000;
  auto queue = std::make_shared<MainQueue>();
  const auto main_id = std::this_thread::get_id();
  std::vector<int> last(PRODUCERS, -1);  // only the main thread touches it
  int ran = 0, out_of_order = 0, off_main = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < EACH; ++i) {
        ASSERT_TRUE(queue->post([&, p, i] {
          if (std::this_thread::get_id() != main_id) ++off_main;
          if (last[p] != i - 1) ++out_of_order;
          last[p] = i;
          ++ran;
        }));
      }
    });
  }
  EXPECT_TRUE(iterate_until([&] { return ran == PRODUCERS * EACH; }));
  for (auto& t : producers) t.join();
  EXPECT_TRUE(iterate_until([&] { return ran == PRODUCERS * EACH; }));
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(off_main, 0);
  queue->end();
}

TEST(MainQueueThreads, CallsWaitForTheirTaskAndEndReleasesTheWaiters) {
  auto queue = std::make_shared<MainQueue>();
  constexpr int CALLERS = 6;
  std::atomic<int> answered{0}, ran_calls{0}, refused{0};
  int counter = 0;  // written only on the main thread, read by callers after call()
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int seen = -1;
        bool ran = queue->call([&] { seen = ++counter; });
        if (ran) {
          // call() returned after the task: its writes are visible here.
          EXPECT_GT(seen, 0);
          ran_calls.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
        answered.fetch_add(1);
      }
    });
  }
  // Serve half the calls, then end the queue with callers still waiting.
  EXPECT_TRUE(iterate_until([&] { return ran_calls.load() >= CALLERS * 100; }));
  queue->end();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), CALLERS * 200);
  EXPECT_EQ(ran_calls.load() + refused.load(), CALLERS * 200);
  EXPECT_GT(refused.load(), 0);
  EXPECT_FALSE(queue->post([] {}));
  // Sources scheduled before the end find the queue ended and run nothing.
  for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace
}  // namespace tovra::webview
