#pragma once
// Thread pools of the async runtime. A fixed pool keeps `min_threads` threads;
// a growing pool starts another thread (up to `max_threads`) whenever a task
// arrives and no thread is idle. stop() drops the tasks still queued (their
// captured responders then reject) and joins every thread.
//
// A task wakes the thread that went idle last: its processor is the likeliest
// to be awake still, and its cache the warmest (waking a thread that has slept
// long takes tens of microseconds more on a virtual machine).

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
  // One per thread, owned by the pool so that a waker may signal it after
  // releasing the lock.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  void start_thread();  // with mu_ held
  void worker(Sleeper& me);

  std::string name_;
  std::size_t max_threads_;
  std::mutex mu_;
  std::deque<Sleeper> sleeper_slots_;  // stable addresses, one per thread
  std::vector<Sleeper*> sleeping_;     // the last to go to sleep at the back
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tovra::webview
