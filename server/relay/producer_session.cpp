#include "server/relay/producer_session.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/codec_frames/codec_frames.h"
#include "server/logging/log.h"
#include "server/protocol/kind_frames.h"
#include "server/relay/room.h"
#include "server/relay/yeno_module.h"
#include "server/runtime/runtime.h"
#include "server/runtime/select.h"
#include "server/session/model_thread.h"

namespace zorvi::server::relay {

namespace {

constexpr const char* kTarget = "zorvi_server::yeno";
constexpr auto kPauseAfterAudio = std::chrono::milliseconds(1);
constexpr auto kProducerIdleLimit = std::chrono::seconds(30);
constexpr std::size_t kProducerMessageLimit = 1 << 20;

// Appends `samples` to `pcm` and broadcasts every whole unit of 1920; the rest stays queued.
void broadcast_units(RoomProducer& producer, std::vector<float>& pcm,
                     const std::vector<float>& samples) {
  for (const float sample : samples) {
    pcm.push_back(sample);
    if (pcm.size() == kRoomFrameSamples) {
      broadcast_pcm(producer, pcm);
      pcm.clear();
    }
  }
}

void warn_unexpected(std::uint8_t kind_byte) {
  const auto kind = msg_type_of(kind_byte);
  const std::string lookup = kind ? "Ok(" + std::string(msg_type_name(*kind)) + ")"
                                  : "Err(" + unexpected_msg_type(kind_byte).message() + ")";
  ZLOG_WARN(kTarget, "unexpected msg type " + lookup);
}

}  // namespace

asio::awaitable<void> send_socket(std::shared_ptr<const YenoModule> module,
                                  std::shared_ptr<WebSocketSession> socket, std::string room_name) {
  ZLOG_INFO(kTarget, "connected to sender for " + room_name);
  std::shared_ptr<Room> room = module->room(room_name);
  if (!room) throw Error("unknown room");
  auto claiming = claim_room(room);
  std::optional<RoomClaim> claim(co_await std::move(claiming));
  // Nothing is written to a producer, so only these free the room of one that vanished or
  // floods it: silence (keep-alive Pings unanswered) and oversized messages are read errors.
  co_await socket->set_idle_timeout(kProducerIdleLimit);
  co_await socket->set_max_message_size(kProducerMessageLimit);

  auto codec = std::make_shared<Yeno>(module->codec());
  codec->reset_state();
  const CodecFrameDecoder decode = stream_frame_decoder(codec, module->device());
  ModelThread decoding_thread("decode_loop", Runtime::current().blocking());
  std::vector<float> pcm;
  pcm.reserve(kRoomFrameSamples);

  for (;;) {
    std::optional<WebSocketSession::Message> message = co_await socket->read();
    if (!message) {
      // The room is free before the line that says the producer left: the next producer,
      // which may come at once, finds it free.
      claim.reset();
      ZLOG_INFO(kTarget, "send_socket: exiting send loop");
      co_return;
    }
    if (!message->binary) continue;
    const std::optional<KindFrame> frame = split_kind_frame(message->data);
    if (!frame) continue;
    const std::optional<MsgType> kind = msg_type_of(frame->kind_byte);
    if (kind == MsgType::Codes) {
      auto decoding = decoding_thread.run(
          [decode, codes = read_codes(frame->payload)] { return decode(codes); });
      const std::optional<std::vector<float>> samples = co_await std::move(decoding);
      if (!samples) continue;
      broadcast_units(claim->producer(), pcm, *samples);
      co_await sleep_for(kPauseAfterAudio);
    } else if (kind == MsgType::Text) {
      broadcast_frame(claim->producer(), message->data);
    } else {
      warn_unexpected(frame->kind_byte);
    }
  }
}

}  // namespace zorvi::server::relay
