#pragma once
// Results and errors shared by the channels.

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace zorvi::server {

// The other side of a channel is gone.
class ChannelClosed : public Error {
 public:
  explicit ChannelClosed(std::string message = "channel closed") : Error(std::move(message)) {}
};

// The answer of a non-waiting receive: an item, nothing yet, or nothing ever again.
template <class T>
class TryRecv {
 public:
  enum class Status { Item, Empty, Disconnected };

  static TryRecv item(T value) { return TryRecv(Status::Item, std::move(value)); }
  static TryRecv empty() { return TryRecv(Status::Empty, std::nullopt); }
  static TryRecv disconnected() { return TryRecv(Status::Disconnected, std::nullopt); }

  Status status() const { return status_; }
  bool has_value() const { return status_ == Status::Item; }
  bool is_empty() const { return status_ == Status::Empty; }
  bool is_disconnected() const { return status_ == Status::Disconnected; }
  T& value() { return *value_; }
  T&& take() { return std::move(*value_); }

 private:
  TryRecv(Status status, std::optional<T> value) : status_(status), value_(std::move(value)) {}
  Status status_;
  std::optional<T> value_;
};

}  // namespace zorvi::server
