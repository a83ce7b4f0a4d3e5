/*
 * Stands in for a webview window by keeping the address, the clear count, the navigation list and
 * the focus handlers in memory. One mutex guards this state, so a test may inspect it while
 * another thread uses the window. navigate() both records the address and makes it the one
 * current_url() returns next; set_url() moves the address without recording anything. After
 * close(), current_url(), navigate() and clear_browsing_data() return an error, and focus handlers
 * run only when a test calls gain_focus().
 */
#pragma once
// A window for the sign-in tests: records clears and navigations, answers a
// settable current address, and once closed answers "window closed" to
// everything, as a real window does.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webview/app.h"

namespace tovra::signin::testing {

class FakeWindow final : public webview::Window {
 public:
  FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}

  const std::string& label() const override { return label_; }
  Result<std::string> current_url() override {
    std::lock_guard lock(mu_);
    if (closed_) return closed();
    return url_;
  }
  Result<void> navigate(const std::string& url) override {
    std::lock_guard lock(mu_);
    // Checked before anything is recorded, so a refused call leaves the list and the address as
    // they were.
    if (closed_) return closed();
    navigations_.push_back(url);
    url_ = url;
    return {};
  }
  Result<void> clear_browsing_data() override {
    std::lock_guard lock(mu_);
    if (closed_) return closed();
    ++clears_;
    return {};
  }
  void on_focus_in(std::function<void(Window&)> handler) override {
    std::lock_guard lock(mu_);
    focus_handlers_.push_back(std::move(handler));
  }
  Result<void> close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

  void gain_focus() {
    // The handlers are copied under the lock and run after it is let go. A handler may call
    // current_url() or navigate() on this window, and those take the same non-recursive mutex, so
    // running it under the lock would deadlock. A handler added during the run is first called by
    // the next gain_focus().
    std::vector<std::function<void(Window&)>> handlers;
    {
      std::lock_guard lock(mu_);
      handlers = focus_handlers_;
    }
    for (auto& h : handlers) h(*this);
  }
  void set_url(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }
  std::vector<std::string> navigations() const {
    std::lock_guard lock(mu_);
    return navigations_;
  }
  int clears() const {
    std::lock_guard lock(mu_);
    return clears_;
  }
  std::size_t focus_handlers() const {
    std::lock_guard lock(mu_);
    return focus_handlers_.size();
  }

  // The rest is not used by the sign-in code.
  Result<void> show() override { return {}; }
  Result<void> hide() override { return {}; }
  Result<void> focus() override { return {}; }
  Result<void> set_title(const std::string&) override { return {}; }
  Result<void> set_size(double, double) override { return {}; }
  Result<void> center() override { return {}; }
  Result<void> maximize() override { return {}; }
  Result<void> unmaximize() override { return {}; }
  Result<void> minimize() override { return {}; }
  Result<void> set_fullscreen(bool) override { return {}; }
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> set_decorations(bool) override { return {}; }
  Result<bool> is_visible() override { return true; }
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_fullscreen() override { return false; }
  Result<void> load_alternate_html(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Result<void> eval(const std::string&) override { return {}; }
  Result<void> restart_page() override { return {}; }
  void on_painted(std::function<void(Window&)>) override {}
  void on_load_failed(std::function<bool(Window&, const webview::LoadFailure&)>) override {}
  void on_load_finished(std::function<void(Window&, const std::string&)>) override {}
  void on_closed(std::function<void(Window&)>) override {}

 private:
  // A plain Error converts to either result type, so the string and the void methods share it.
  static Error closed() { return err("window closed"); }

  // Mutable so that the const readers can lock it. label_ needs no lock because it is set only in
  // the constructor.
  mutable std::mutex mu_;
  std::string label_;
  std::string url_;
  bool closed_ = false;
  std::vector<std::string> navigations_;
  int clears_ = 0;
  std::vector<std::function<void(Window&)>> focus_handlers_;
};

}  // namespace tovra::signin::testing
