// A relay room: one Ogg/Opus stream, encoded once, broadcast to every listener, fed by at most
// one producer at a time.
//
//   auto room = make_room();
//   spawn(executor, room_keepalive(room->producer));   // a Ping every 5 s while nobody feeds it
//   RoomClaim claim = co_await claim_room(room);        // "already a producer" when taken
//   broadcast_pcm(claim.producer(), samples);           // 1920 samples -> one Audio frame
//   auto listener = room->receiver.resubscribe();       // frames broadcast from now on
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/ogg_opus_encoder.h"
#include "server/runtime/asio.h"
#include "server/runtime/broadcast.h"
#include "server/runtime/sync.h"

namespace zorvi::server::relay {

// One whole binary message, shared unchanged by every listener that forwards it.
using Frame = std::shared_ptr<const std::string>;

// Samples per broadcast Audio frame: 80 ms at 24 kHz.
inline constexpr std::size_t kRoomFrameSamples = 1920;
// Messages a listener may fall behind before it loses the oldest.
inline constexpr std::size_t kRoomChannelFrames = 16;
inline constexpr std::chrono::seconds kKeepalivePeriod{5};

// What the holder of a room's lock uses: the room's encoder, which runs on across producers,
// and the sending end of its channel.
struct RoomProducer {
  audio::OggOpusEncoder encoder;
  BroadcastSender<Frame> sender;
};

struct Room {
  Room(Frame header, std::shared_ptr<AsyncMutex<RoomProducer>> producer,
       BroadcastReceiver<Frame> receiver)
      : header(std::move(header)), producer(std::move(producer)), receiver(std::move(receiver)) {}

  Frame header;  // kind 1, then the encoder's two header pages
  std::shared_ptr<AsyncMutex<RoomProducer>> producer;
  // Never read: it keeps the channel open and gives listeners their subscriptions.
  BroadcastReceiver<Frame> receiver;
  // Set by the producer that owns the room, before it waits for the lock.
  std::atomic<bool> claimed{false};
};

// A room with a fresh encoder at 24000 Hz and its channel; the encoder's error is thrown.
std::shared_ptr<Room> make_room();

// Encodes exactly 1920 samples and broadcasts kind 1 and the pages; an encoder error is thrown
// and nothing is sent.
void broadcast_pcm(RoomProducer& producer, std::span<const float> samples);
// Broadcasts a copy of `frame`, kind byte included.
void broadcast_frame(RoomProducer& producer, std::string_view frame);
void broadcast_ping(RoomProducer& producer);

// For ever: sleeps `period`, waits for the room's lock (held by a producer for its whole life)
// and broadcasts one Ping.
asio::awaitable<void> room_keepalive(std::shared_ptr<AsyncMutex<RoomProducer>> producer,
                                     std::chrono::steady_clock::duration period = kKeepalivePeriod);

// A producer's hold on a room; released (lock, then claim) when it goes.
class RoomClaim {
 public:
  class Flag {
   public:
    explicit Flag(std::shared_ptr<Room> room) : room_(std::move(room)) {}
    Flag(Flag&& other) noexcept = default;
    Flag& operator=(Flag&& other) noexcept {
      if (this != &other) {
        release();
        room_ = std::move(other.room_);
      }
      return *this;
    }
    ~Flag() { release(); }

   private:
    void release() {
      if (room_) room_->claimed.store(false);
      room_.reset();
    }
    std::shared_ptr<Room> room_;
  };

  RoomClaim(Flag flag, AsyncMutex<RoomProducer>::Guard guard)
      : flag_(std::move(flag)), guard_(std::move(guard)) {}

  RoomProducer& producer() const { return *guard_; }

 private:
  Flag flag_;  // declared first: the lock is given back before the room is unclaimed
  AsyncMutex<RoomProducer>::Guard guard_;
};

// Claims the room without waiting (throws "already a producer" when it has one), then takes its
// lock, which a keep-alive holds at most for one Ping.
asio::awaitable<RoomClaim> claim_room(std::shared_ptr<Room> room);

}  // namespace zorvi::server::relay
