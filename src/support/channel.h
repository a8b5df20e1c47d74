// A channel that holds one message, between one sending and one receiving thread. Both ends share
// the state by reference counting, so either may go away first: a sender that finishes after its
// receiver gave up finds the receiver gone and drops its message; a receiver whose sender ended
// without sending learns that the channel is closed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/monitor.h"

namespace kavrel {

namespace channel_detail {

template <class T>
struct State {
  Monitor monitor;  // notified when a message was put or taken, or an end went away
  std::optional<T> slot;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace channel_detail

enum class ReceiveStatus { Message, Timeout, Closed };

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::Timeout;
  std::optional<T> message;  // set exactly when status is Message
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Waits while the slot is full. False when the receiver is gone; the message is then dropped
  // (after the lock is released, so a message with a slow destructor holds nobody up).
  bool send(T message) {
    if (!state_) return false;
    std::unique_lock lock(state_->monitor);
    while (state_->receiver_alive && state_->slot.has_value()) state_->monitor.wait();
    if (!state_->receiver_alive) {
      lock.unlock();
      return false;
    }
    state_->slot.emplace(std::move(message));
    lock.unlock();
    state_->monitor.notify_all();
    return true;
  }

  // Ends the sending side: a receiver waiting on an empty slot learns the channel is closed.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->monitor);
      state_->sender_alive = false;
    }
    state_->monitor.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The message, or Timeout when none came before `deadline`, or Closed when the slot is empty and
  // the sender is gone. A message sent just before the sender ended is still delivered.
  Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return {ReceiveStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->monitor);
    const auto ready = [&] { return state_->slot.has_value() || !state_->sender_alive; };
    while (!ready() && state_->monitor.wait_until(deadline)) {
    }
    if (!ready()) return {ReceiveStatus::Timeout, std::nullopt};
    if (!state_->slot) return {ReceiveStatus::Closed, std::nullopt};
    Received<T> out{ReceiveStatus::Message, std::move(state_->slot)};
    state_->slot.reset();
    lock.unlock();
    state_->monitor.notify_all();
    return out;
  }

  template <class Rep, class Period>
  Received<T> receive_for(const std::chrono::duration<Rep, Period>& timeout) {
    return receive_until(std::chrono::steady_clock::now() + timeout);
  }

  // Ends the receiving side: a waiting or later send fails; a message still in the slot is dropped.
  void close() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->monitor);
      state_->receiver_alive = false;
      dropped = std::move(state_->slot);
      state_->slot.reset();
    }
    state_->monitor.notify_all();
    state_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kavrel
