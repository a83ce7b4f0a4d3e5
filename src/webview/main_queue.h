#pragma once
// The main loop's task queue. One FIFO for every thread, drained by one idle
// source on the default GLib context, so tasks run in the order they were
// queued (per producer and overall). Shared with the GLib sources, so it may
// outlive the App that made it; once ended it runs nothing again.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tovra::webview {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  MainQueue() : main_thread_(std::this_thread::get_id()) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Queues fn; false (fn destroyed unrun) once ended.
  bool post(std::function<void()> fn);
  // Queues an event delivery. Consecutive deliveries may leave their work
  // pending (see set_flush): it is flushed before the next other task runs
  // and at the end of each drain round, so the overall order holds.
  bool post_event(std::function<void()> fn);
  // The flush of pending event work; main thread, set once before use.
  void set_flush(std::function<void()> fn) { flush_ = std::move(fn); }
  // Sends the events already given to the windows at once, even to a page
  // still busy with earlier ones; called before an answer crosses, so that
  // no answer overtakes an event emitted before it. Main thread.
  void set_send_events(std::function<void()> fn) { send_events_ = std::move(fn); }
  void send_events() {
    if (send_events_) send_events_();
  }
  // Runs fn on the main thread and waits. On the main thread fn runs at once.
  // False when the queue ended before fn could run.
  bool call(const std::function<void()>& fn);
  // Ends the queue: drops every queued task and releases every waiter.
  void end();
  bool ended();

 private:
  struct CallState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  // A queued task. A call_on_main task that is destroyed unrun wakes its
  // waiter with "did not run".
  struct Task {
    std::function<void()> fn;
    std::shared_ptr<CallState> call;
    bool event = false;
    Task(std::function<void()> f, std::shared_ptr<CallState> c, bool e = false)
        : fn(std::move(f)), call(std::move(c)), event(e) {}
    Task(Task&&) = default;
    Task& operator=(Task&&) = default;
    ~Task();
  };

  bool push(Task task);
  static int drain_cb(void* data);
  // One round: the tasks queued when it began. True when more are waiting.
  bool drain();
  void flush();

  std::thread::id main_thread_;
  std::mutex mu_;
  std::deque<Task> tasks_;
  bool scheduled_ = false;               // an idle source is pending or draining
  std::shared_ptr<MainQueue> keep_alive_;  // held while scheduled_
  bool ended_ = false;
  std::function<void()> flush_;  // main thread
  std::function<void()> send_events_;
  bool unflushed_ = false;       // main thread: an event task ran since the last flush
};

}  // namespace tovra::webview
