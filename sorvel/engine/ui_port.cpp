#include "sorvel/engine/ui_port.hpp"


namespace sorvel::engine {

// What posted work and waiting workers share with the port; it outlives the
// port in whatever the loop still holds.
struct UiPort::Shared {
  std::mutex mutex;
  std::condition_variable box_closed;
  bool alive = true;      // guarded by mutex
  Handler handler;        // UI thread
};

UiPort::UiPort(base::UiLoop& loop, base::MessageBoxes& boxes)
    : loop_(loop), boxes_(boxes), ui_thread_(std::this_thread::get_id()), shared_(std::make_shared<Shared>()) {}

UiPort::~UiPort() { Teardown(); }

void UiPort::SetHandler(Handler handler) { shared_->handler = std::move(handler); }

bool UiPort::alive() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->alive;
}

void UiPort::Post(WindowMessage message, std::intptr_t wparam) {
  RunOnUi([shared = shared_, message, wparam] {
    if (shared->handler) shared->handler(message, wparam);
  });
}

void UiPort::RunOnUi(std::function<void()> fn) {
  if (!alive()) return;
  std::weak_ptr<Shared> weak = shared_;
  loop_.post([weak, fn = std::move(fn)] {
    const auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->alive) return;
    }
    fn();
  });
}

bool UiPort::MessageBox(const base::MessageBoxSpec& spec) {
  if (!alive()) return false;
  if (std::this_thread::get_id() == ui_thread_) {
    boxes_.show(spec);
    return true;
  }
  // The worker waits for this box's turn to end: closed, or failed by the
  // teardown.
  struct Wait {
    bool done = false;
    bool shown = false;
  };
  auto wait = std::make_shared<Wait>();
  auto shared = shared_;
  loop_.post([this, weak = std::weak_ptr<Shared>(shared_), wait, spec] {
    const auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mutex);
      if (!s->alive) return;
    }
    boxes_.show(spec);
    std::lock_guard lock(s->mutex);
    wait->shown = true;
    wait->done = true;
    s->box_closed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  // Bounded by the box's closing or the window's teardown.
  shared->box_closed.wait(lock, [&] { return wait->done || !shared->alive; });
  return wait->shown;
}

void UiPort::StartTimer(int id, std::chrono::milliseconds period, std::function<void()> fn) {
  if (!alive()) return;
  loop_.start_timer(id, period, std::move(fn));
}

void UiPort::StopTimer(int id) { loop_.stop_timer(id); }

bool UiPort::TimerRunning(int id) const { return loop_.timer_running(id); }

void UiPort::Teardown() {
  std::lock_guard lock(shared_->mutex);
  shared_->alive = false;
  shared_->box_closed.notify_all();
}

}  // namespace sorvel::engine
