/*
 * Creates rooms and puts messages on their broadcast channel, each as one shared immutable string.
 * Encoder and sender sit behind one lock, which the keep-alive and a claiming producer take in
 * turn.
 */
#include "server/relay/room.h"

#include <utility>

#include "base/error.h"
#include "server/protocol/kind_frames.h"
#include "server/runtime/select.h"

namespace zorvi::server::relay {

namespace {

constexpr std::uint32_t kSampleRate = 24000;

Frame share(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::shared_ptr<Room> make_room() {
  auto [sender, receiver] = broadcast<Frame>(kRoomChannelFrames);
  audio::OggOpusEncoder encoder(kSampleRate);
  // Read before the encoder is moved into the RoomProducer below.
  Frame header = share(audio_frame(as_chars(encoder.header_data())));
  auto producer = std::make_shared<AsyncMutex<RoomProducer>>(
      RoomProducer{std::move(encoder), std::move(sender)});
  return std::make_shared<Room>(std::move(header), std::move(producer), std::move(receiver));
}

void broadcast_pcm(RoomProducer& producer, std::span<const float> samples) {
  const std::vector<std::uint8_t> pages = producer.encoder.encode(samples);
  producer.sender.send(share(audio_frame(as_chars(pages))));
}

void broadcast_frame(RoomProducer& producer, std::string_view frame) {
  producer.sender.send(share(std::string(frame)));
}

void broadcast_ping(RoomProducer& producer) {
  producer.sender.send(share(ping_frame()));
}

asio::awaitable<void> room_keepalive(std::shared_ptr<AsyncMutex<RoomProducer>> producer,
                                     std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await sleep_for(period);
    // Waits here while a producer feeds the room. The guard goes at the end of each round, so the
    // lock is free during the sleep.
    auto guard = co_await producer->lock();
    broadcast_ping(*guard);
  }
}

asio::awaitable<RoomClaim> claim_room(std::shared_ptr<Room> room) {
  // exchange returns the old value: the first caller sees false and goes on, a second sees true
  // and throws before it owns a Flag that would clear the first one's claim.
  if (room->claimed.exchange(true)) throw Error("already a producer");
  // Made before the wait, so the claim is undone if the coroutine ends there.
  RoomClaim::Flag flag(room);
  auto guard = co_await room->producer->lock();
  co_return RoomClaim(std::move(flag), std::move(guard));
}

}  // namespace zorvi::server::relay
