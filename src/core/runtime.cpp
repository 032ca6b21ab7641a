#include "core/runtime.hpp"

#include <chrono>

#include "platform/scheduler.hpp"
#include "util/outside_wait.hpp"

namespace qarn {

namespace {
thread_local const ThreadPool* current_pool = nullptr;
}

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, int idle_seconds, std::size_t max_waiting)
    : name_(std::move(name)),
      max_threads_(max_threads ? max_threads : 1),
      idle_seconds_(idle_seconds),
      max_waiting_(max_waiting) {}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    exited_cv_.wait(lock, [&] { return threads_ == 0; });
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void ThreadPool::spawn(std::function<void()> task) {
  // Declared before the lock, so the threads that finished are joined once
  // it is let go.
  struct JoinAll {
    std::vector<std::thread> threads;
    ~JoinAll() {
      for (auto& t : threads) t.join();
    }
  } done;
  std::lock_guard lock(mutex_);
  done.threads.swap(finished_);
  queue_.push_back(std::move(task));
  cv_.notify_one();
  start_thread_if_needed();
}

void ThreadPool::start_thread_if_needed() {
  // Every queued task needs a thread of its own: an idle thread that was
  // woken has not taken its task yet, so it counts for one task only, and so
  // does a thread still starting.
  if (queue_.size() <= idle_ + starting_) return;
  if (threads_ - waiting_ >= max_threads_ || threads_ >= max_threads_ + max_waiting_) return;
  ++threads_;
  ++starting_;
  running_.push_back(platform::named_thread(name_, [this] { worker_loop(); }));
}

void ThreadPool::wait_begins(void* p) {
  auto* pool = static_cast<ThreadPool*>(p);
  std::lock_guard lock(pool->mutex_);
  ++pool->waiting_;
  pool->start_thread_if_needed();
}

void ThreadPool::wait_ends(void* p) {
  auto* pool = static_cast<ThreadPool*>(p);
  std::lock_guard lock(pool->mutex_);
  --pool->waiting_;
}

std::size_t ThreadPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

bool ThreadPool::on_pool_thread() const { return current_pool == this; }

void ThreadPool::worker_loop() {
  current_pool = this;
  if (max_waiting_) set_outside_wait_handler({&ThreadPool::wait_begins, &ThreadPool::wait_ends, this});
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, std::chrono::seconds(idle_seconds_), [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty() && (stopping_ || !got)) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --threads_;
  // Handed over for joining; the thread touches nothing of the pool after
  // this but the notification under the lock.
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->get_id() == std::this_thread::get_id()) {
      finished_.push_back(std::move(*it));
      running_.erase(it);
      break;
    }
  }
  exited_cv_.notify_all();
}

Runtime::Runtime()
    : workers_("qarn-worker", std::max(2u, std::thread::hardware_concurrency()), 60),
      blocking_("qarn-blocking", 64, 10, kMaxWaitingThreads) {}

Status Runtime::block_on(const std::function<void()>& fn) {
  if (workers_.on_pool_thread()) return fail("block_on_runtime: called from a run-time worker thread");
  fn();
  return {};
}

}  // namespace qarn
