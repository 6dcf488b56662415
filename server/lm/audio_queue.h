// The audio channel of a conversation, from the receive loop to the model loop, with a budget
// of queued bytes: past it the receive loop waits (and stops reading its socket, so the TCP
// window closes on the client) until the model loop has used enough; nothing is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "server/runtime/asio.h"
#include "server/runtime/channel.h"
#include "server/runtime/sync.h"

namespace zorvi::server::lm {

// 327 s of client audio at Opus's highest rate (510 kb/s) is 21 MB.
inline constexpr std::size_t kAudioBudgetBytes = 32 * 1024 * 1024;

// One Audio payload; its share of the budget comes back when it is dropped.
struct QueuedAudio {
  std::vector<std::uint8_t> bytes;
  SemaphorePermit permit;
};

class AudioQueueSender {
 public:
  AudioQueueSender(UnboundedSender<QueuedAudio> tx, std::shared_ptr<AsyncSemaphore> budget,
                   std::size_t budget_bytes)
      : tx_(std::move(tx)), budget_(std::move(budget)), budget_bytes_(budget_bytes) {}

  // Waits for room, then queues. Throws Error "channel closed" once the model loop has gone.
  asio::awaitable<void> send(std::vector<std::uint8_t> bytes);

 private:
  UnboundedSender<QueuedAudio> tx_;
  std::shared_ptr<AsyncSemaphore> budget_;
  std::size_t budget_bytes_;
};

std::pair<AudioQueueSender, Receiver<QueuedAudio>> audio_queue(
    std::size_t budget_bytes = kAudioBudgetBytes);

}  // namespace zorvi::server::lm
