/*
 * Bounds an unbounded channel by bytes. A send takes its payload's size from a shared semaphore,
 * and the permit travels inside the queued item, so the room comes back when that item is dropped.
 */
#include "server/lm/audio_queue.h"

#include <algorithm>

#include "base/error.h"
#include "server/runtime/channel_error.h"

namespace zorvi::server::lm {

asio::awaitable<void> AudioQueueSender::send(std::vector<std::uint8_t> bytes) {
  if (tx_.is_closed()) throw Error("channel closed");
  // A payload larger than the whole budget takes all of it rather than waiting forever.
  auto permit = co_await budget_->acquire(std::min(bytes.size(), budget_bytes_));
  // The receiver can go while the acquire above waits, so closure is caught again here and
  // reported with the same message.
  try {
    tx_.send(QueuedAudio{std::move(bytes), std::move(permit)});
  } catch (const ChannelClosed&) {
    throw Error("channel closed");
  }
}

std::pair<AudioQueueSender, Receiver<QueuedAudio>> audio_queue(std::size_t budget_bytes) {
  auto channel = unbounded_channel<QueuedAudio>();
  return {AudioQueueSender(std::move(channel.first), std::make_shared<AsyncSemaphore>(budget_bytes),
                           budget_bytes),
          std::move(channel.second)};
}

}  // namespace zorvi::server::lm
