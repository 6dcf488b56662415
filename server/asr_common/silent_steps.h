// The warm-up both speech-to-text services run before serving: two model steps over silence.
#pragma once

#include "model/asr.h"
#include "model/conditioners.h"
#include "model/streaming.h"

namespace zorvi::server::asr {

// Two steps of one 1920-sample frame of zeros for each of the state's slots, on its device.
void step_silence_twice(AsrState& state, const Condition* condition, const StreamMask& mask);

}  // namespace zorvi::server::asr
