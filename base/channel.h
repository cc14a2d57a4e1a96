// The one channel type threads talk through: unbounded, many senders, one
// receiver. A send fails once the receiver is gone; a receive reports the end
// once every sender is gone and the queue is empty. That is how the engine's
// threads end without being joined: each stops when its channel closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quellmark {

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // The queue's length, readable without the lock (a hint: it may be stale
  // by the time it is used).
  std::atomic<size_t> waiting{0};
  size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      state_->waiting.store(state_->queue.size(), std::memory_order_relaxed);
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks for the next value; nothing once every sender is gone and the
  // queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout`. `status` tells a timeout from a closed channel.
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout, RecvStatus* status = nullptr) {
    std::unique_lock lock(state_->mutex);
    const bool ready =
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    auto value = pop_locked();
    if (status) {
      *status = value ? RecvStatus::Value : (ready ? RecvStatus::Closed : RecvStatus::Timeout);
    }
    return value;
  }

  // Never blocks: moves everything waiting to the end of `out`, under one
  // lock, for a receiver that works through bursts. Returns how many.
  size_t drain_into(std::deque<T>& out) {
    std::lock_guard lock(state_->mutex);
    const size_t n = state_->queue.size();
    if (out.empty()) {
      out.swap(state_->queue);
    } else {
      for (T& value : state_->queue) out.push_back(std::move(value));
      state_->queue.clear();
    }
    state_->waiting.store(0, std::memory_order_relaxed);
    return n;
  }

  // Whether something seems to wait, without taking the lock: for a busy
  // receiver that looks at a quiet channel between every two of its own
  // pieces of work. A stale answer only delays a value to the next look.
  bool maybe_waiting() const { return state_->waiting.load(std::memory_order_relaxed) > 0; }

  // Never blocks. `status` is Timeout when the queue is merely empty.
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    std::lock_guard lock(state_->mutex);
    auto value = pop_locked();
    if (status) {
      *status = value ? RecvStatus::Value : (state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout);
    }
    return value;
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->waiting.store(state_->queue.size(), std::memory_order_relaxed);
    return value;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quellmark
