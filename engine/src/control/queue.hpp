// A bounded multi-producer, single-consumer queue between threads. Sending never waits:
// a full queue or a vanished receiver is reported to the sender, who treats it as a
// failure. Only the receiver may block, and it wakes when the last sender goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace control {

enum class SendStatus { Sent, Full, Disconnected };

namespace detail {

template <typename T>
struct Channel {
  explicit Channel(size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {
    attach();
  }
  Sender(const Sender& other) : channel_(other.channel_) { attach(); }
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { detach(); }

  // Offers one item without waiting; the item is dropped unless Sent is returned.
  SendStatus try_send(T item) {
    if (!channel_) return SendStatus::Disconnected;
    {
      std::lock_guard lock(channel_->mutex);
      if (!channel_->receiver_alive) return SendStatus::Disconnected;
      if (channel_->items.size() >= channel_->capacity) return SendStatus::Full;
      channel_->items.push_back(std::move(item));
    }
    channel_->ready.notify_one();
    return SendStatus::Sent;
  }

  // Items waiting for the receiver now, so that a producer with a burst can hold back
  // rather than fill the queue.
  size_t queued() const {
    if (!channel_) return 0;
    std::lock_guard lock(channel_->mutex);
    return channel_->items.size();
  }

 private:
  void attach() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  void detach() {
    if (!channel_) return;
    bool last = false;
    {
      std::lock_guard lock(channel_->mutex);
      last = --channel_->senders == 0;
    }
    // The receiver may be waiting for an item that will now never come.
    if (last) channel_->ready.notify_all();
    channel_.reset();
  }

  std::shared_ptr<detail::Channel<T>> channel_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : channel_(std::move(other.channel_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, without waiting; nullopt when none is queued.
  std::optional<T> try_receive() {
    if (!channel_) return std::nullopt;
    std::lock_guard lock(channel_->mutex);
    return pop();
  }

  // Waits for the next item; nullopt once the queue is empty and every sender is gone.
  std::optional<T> receive() {
    if (!channel_) return std::nullopt;
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, [&] { return !channel_->items.empty() || channel_->senders == 0; });
    return pop();
  }

 private:
  std::optional<T> pop() {
    if (channel_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(channel_->items.front()));
    channel_->items.pop_front();
    return item;
  }
  // Later sends fail instead of filling a queue nobody reads; queued items are released.
  void close() {
    if (!channel_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->receiver_alive = false;
      dropped.swap(channel_->items);
    }
    channel_.reset();
  }

  std::shared_ptr<detail::Channel<T>> channel_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity) {
  auto channel = std::make_shared<detail::Channel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace control
