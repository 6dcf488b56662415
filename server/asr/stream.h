// The transcription of one `asr` connection, apart from its socket: client messages in, the
// messages to send back out. The receive loop feeds it one decoded message at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/ogg_opus_decoder.h"
#include "model/asr.h"
#include "model/conditioners.h"
#include "server/asr_common/event_messages.h"
#include "server/asr_common/pending_markers.h"
#include "server/protocol/asr_messages.h"

namespace zorvi::server::asr {

inline constexpr const char* kAsrLogTarget = "zorvi_server::asr";

class AsrStream {
 public:
  // `condition` (may be null) must outlive the stream; `on_step` receives every model step's
  // inputs (the session log).
  AsrStream(std::unique_ptr<AsrState> state, WordDecoder decode, const Condition* condition,
            AsrStepCallback on_step = {});

  // One client message; returns what to send, in order. Throws what ends the connection: an
  // Ogg/Opus stream error, a model or decoding error, a marker past the pending bound.
  //   Init: nothing changes. Marker: queued, due `asr_delay_in_tokens` steps after now.
  //   Audio / OggOpus: the samples are stepped (a huge message in pieces of at most one second),
  //   then every marker due after them is echoed.
  std::vector<OutMsg> handle(InMsg message);

  std::uint64_t step_count() const { return state_->model_step_idx(); }
  std::size_t pending_markers() const { return markers_.size(); }

 private:
  std::vector<OutMsg> process_chunk(std::vector<float> samples);

  std::unique_ptr<AsrState> state_;
  WordDecoder decode_;
  const Condition* condition_;
  AsrStepCallback on_step_;
  audio::OggOpusDecoder decoder_;
  PendingMarkers markers_;
};

}  // namespace zorvi::server::asr
