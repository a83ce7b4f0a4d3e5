#include "webview/main_queue.h"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <optional>

namespace tovra::webview {

namespace {

void run_logged(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webview: main-loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "webview: main-loop task failed\n");
  }
}

}  // namespace

MainQueue::Task::~Task() {
  if (!call) return;
  std::lock_guard lock(call->mu);
  call->done = true;
  call->cv.notify_all();
}

bool MainQueue::push(Task task) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;  // task is destroyed here, outside no lock of its own
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = schedule = true;
      // The pending idle source keeps the queue alive. The source itself is
      // handed only the plain pointer: everything the main thread reads of
      // the queue it reads under mu_, so the hand-off through GLib carries no
      // data of ours.
      keep_alive_ = shared_from_this();
    }
  }
  // WebKit dispatches its own messages on the main loop at G_PRIORITY_HIGH_IDLE;
  // a queue above that would keep them waiting for as long as it is busy.
  if (schedule) g_idle_add_full(G_PRIORITY_HIGH_IDLE, &MainQueue::drain_cb, this, nullptr);
  return true;
}

bool MainQueue::post(std::function<void()> fn) { return push(Task(std::move(fn), nullptr)); }

bool MainQueue::post_event(std::function<void()> fn) {
  return push(Task(std::move(fn), nullptr, true));
}

bool MainQueue::call(const std::function<void()>& fn) {
  if (on_main_thread()) {
    if (ended()) return false;
    fn();
    return true;
  }
  auto state = std::make_shared<CallState>();
  auto wrapped = [&fn, state] {
    fn();
    std::lock_guard lock(state->mu);
    state->ran = true;
  };
  if (!push(Task(wrapped, state))) return false;
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  return state->ran;
}

void MainQueue::end() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(tasks_);
  }
}

bool MainQueue::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

int MainQueue::drain_cb(void* data) {
  return static_cast<MainQueue*>(data)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void MainQueue::flush() {
  if (!unflushed_) return;
  unflushed_ = false;
  if (flush_) run_logged(flush_);
}

bool MainQueue::drain() {
  // One task at a time straight off the queue: a task that runs a nested
  // main loop does not let later tasks overtake the ones still queued. A
  // round runs only what was queued when it began, so busy producers cannot
  // keep the loop from WebKit's own messages.
  std::size_t budget = 0;
  {
    std::lock_guard lock(mu_);
    budget = tasks_.size();
  }
  for (;;) {
    std::optional<Task> task;
    {
      std::unique_lock lock(mu_);
      if (!ended_ && (tasks_.empty() || budget == 0)) {
        lock.unlock();
        flush();
        lock.lock();
        if (!ended_ && !tasks_.empty()) return true;
      }
      if (ended_ || tasks_.empty()) {
        scheduled_ = false;
        // The queue may go with this reference: let it go after the lock.
        std::shared_ptr<MainQueue> self = std::move(keep_alive_);
        lock.unlock();
        return false;
      }
      task.emplace(std::move(tasks_.front()));
      tasks_.pop_front();
      --budget;
    }
    if (!task->event) flush();
    run_logged(task->fn);
    if (task->event) unflushed_ = true;
  }
}

}  // namespace tovra::webview
