/*
 * Runs queued tasks on threads that share one mutex, a task queue and a stack of sleeping threads.
 * Submitting appends a task and signals the latest sleeper; workers take the oldest task and run
 * it outside the lock. Stopping discards the queue, wakes the sleepers and joins the threads.
 */
#include "webview/pool.h"

#include <cstdio>
#include <exception>

namespace tovra::webview {

ThreadPool::ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads < min_threads ? min_threads : max_threads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads; ++i) start_thread();
}

void ThreadPool::start_thread() {
  Sleeper& me = sleeper_slots_.emplace_back();
  threads_.emplace_back([this, &me] { worker(me); });
}

ThreadPool::~ThreadPool() { stop(); }

bool ThreadPool::submit(std::function<void()> fn) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      // fn (and whatever it holds) is destroyed after the lock is released.
    } else {
      tasks_.push_back(std::move(fn));
      // A woken thread stays in idle_ until it retakes the lock. With one idle thread, a first
      // task gives 1 < 1 and starts none; a second before pickup gives 1 < 2 and starts one.
      if (idle_ < tasks_.size() && threads_.size() < max_threads_) start_thread();
      if (!sleeping_.empty()) {
        wake = sleeping_.back();
        sleeping_.pop_back();
        wake->woken = true;
      }
      // Signalled after the lock is released, so the thread does not wake
      // into a lock still held.
      if (!wake) return true;
    }
  }
  if (wake) {
    wake->cv.notify_one();
    return true;
  }
  fn = nullptr;
  return false;
}

void ThreadPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
    sleeping_.clear();
  }
  for (Sleeper& s : sleeper_slots_) s.cv.notify_all();
  // Captures are destroyed without mu_ held, so a destructor that calls submit gets false instead
  // of deadlocking.
  dropped.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task of this pool destroyed the App; it ends when it returns
    } else {
      t.join();
    }
  }
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void ThreadPool::worker(Sleeper& me) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      // Another worker may take the task before the woken thread has the lock; the loop then puts
      // it back on sleeping_.
      while (!stopping_ && tasks_.empty()) {
        me.woken = false;
        sleeping_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stopping_; });
      }
      --idle_;
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "webview: %s task failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "webview: %s task failed\n", name_.c_str());
    }
    task = nullptr;
  }
}

}  // namespace tovra::webview
