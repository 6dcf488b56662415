// The model's inputs at one speech-to-text step, copied to the CPU for the session and token
// logs of both services.
#pragma once

#include <ATen/ATen.h>

#include "model/asr.h"
#include "server/runtime/blocking_channel.h"

namespace zorvi::server::asr {

// text [B, 1], audio [B, K, 1], on the CPU.
struct StepInputs {
  at::Tensor text;
  at::Tensor audio;
};

// A step callback that sends each step's inputs on `log_tx`; a failure is logged as ERROR
// "failed to send log" on `log_target` and the step goes on.
AsrStepCallback step_inputs_sender(BlockingSender<StepInputs> log_tx, const char* log_target);

}  // namespace zorvi::server::asr
