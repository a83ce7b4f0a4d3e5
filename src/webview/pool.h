#pragma once
// Thread pools of the async runtime. A fixed pool keeps `min_threads` threads;
// a growing pool starts another thread (up to `max_threads`) whenever a task
// arrives and no thread is idle. stop() drops the tasks still queued (their
// captured responders then reject) and joins every thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::webview {

class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn. False when the pool has stopped; fn is then destroyed unrun.
  // An exception escaping fn is logged and swallowed.
  bool submit(std::function<void()> fn);
  void stop();
  std::size_t thread_count();

 private:
  void worker();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tovra::webview
