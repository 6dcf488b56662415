/*
 * Turns PCM into word events for a batch of slots. step_audio encodes the audio, then for each
 * completed frame feeds the model every active slot's previous codes and token, picks the next
 * token per slot and lets the slot turn it into events. greedy_rows is the quick way to pick at
 * temperature 0, and sample_token covers sampling and the tensors greedy_rows declines. Slots,
 * codec and model each carry state from call to call, so they are reset together.
 */
#include "model/asr.h"
#include "model/parallel_chunks.h"

#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"

namespace zorvi {

namespace {

// Each row of logits (rows, vocab): whether every value is finite, and the first index of its
// largest value (argmax's choice for a finite row).
struct GreedyRows {
  std::vector<int64_t> tokens;
  // Bytes rather than vector<bool>, which packs flags into shared words: threads writing
  // neighbouring rows would then race.
  std::vector<uint8_t> finite;
};

template <typename T>
void scan_rows(const T* logits, int64_t stride, int64_t vocab, int64_t first, int64_t end,
               GreedyRows& out) {
  for (int64_t r = first; r < end; ++r) {
    const T* row = logits + r * stride;
    // With a strict comparison the first of equal values wins: 1, 3, 3 gives index 1. NaN never
    // compares greater, so a row of NaN keeps index 0 and is told apart only by its finite flag.
    float best = -std::numeric_limits<float>::infinity();
    int64_t at = 0;
    bool finite = true;
    for (int64_t j = 0; j < vocab; ++j) {
      const auto v = static_cast<float>(row[j]);
      finite = finite && std::isfinite(v);
      if (v > best) {
        best = v;
        at = j;
      }
    }
    out.tokens[static_cast<size_t>(r)] = at;
    out.finite[static_cast<size_t>(r)] = finite ? 1 : 0;
  }
}

// One pass over the logits, rows shared by the intra-op threads: at batch 64 the library's
// isfinite, all and argmax took 0.5 to 1 ms of a step, in five parallel regions. Nothing for
// logits it does not read (another device or dtype, rows of values not contiguous).
std::optional<GreedyRows> greedy_rows(const at::Tensor& logits) {
  const auto dtype = logits.scalar_type();
  // A single column may have any stride, as no second value is reached through it. An empty
  // vocabulary must be refused because the chunk size below divides by it.
  if (!logits.is_cpu() || logits.dim() != 2 || logits.layout() != at::kStrided ||
      (dtype != at::kFloat && dtype != at::kBFloat16) || logits.size(1) == 0 ||
      (logits.stride(1) != 1 && logits.size(1) > 1))
    return std::nullopt;
  const int64_t rows = logits.size(0), vocab = logits.size(1), stride = logits.stride(0);
  GreedyRows out{std::vector<int64_t>(static_cast<size_t>(rows)),
                 std::vector<uint8_t>(static_cast<size_t>(rows))};
  // Chunks of at least 32K values: a single row stays on the calling thread.
  kernels::parallel_for(0, rows, std::max<int64_t>(1, 32768 / vocab), [&](int64_t a, int64_t b) {
    if (dtype == at::kFloat)
      scan_rows(logits.data_ptr<float>(), stride, vocab, a, b, out);
    else
      scan_rows(logits.data_ptr<c10::BFloat16>(), stride, vocab, a, b, out);
  });
  return out;
}

}  // namespace

at::Tensor sample_token(const at::Tensor& logits, double temperature, int64_t dim) {
  if (temperature <= 0.0) return logits.argmax(dim);
  const at::Tensor x = logits.to(at::kFloat);
  // Keeps u away from 0 and 1, where the two logarithms would give infinities. At u = 1e-7, g is
  // about 2.8; near 0.999 it is about -6.9.
  const at::Tensor u = at::rand_like(x) * (0.999 - 1e-7) + 1e-7;
  const at::Tensor g = at::log(-at::log(u));
  // g is the negated Gumbel noise, so it is subtracted. Logits 2 and 1 at temperature 0.5, with g
  // of 1 and -1.5, give 1.5 and 1.75: the second token wins.
  const at::Tensor y = temperature == 1.0 ? x - g : x + g * (-temperature);
  return y.argmax(dim);
}

// Members are initialised in declaration order, so lm_ must stay declared before device_, which is
// read through it. The parameter lm is already empty by then.
AsrState::AsrState(size_t batch_size, uint64_t asr_delay_in_tokens, double temperature,
                   std::unique_ptr<AsrCodec> codec, std::unique_ptr<GenerationModel> lm)
    : codec_(std::move(codec)),
      lm_(std::move(lm)),
      device_(lm_->device()),
      asr_delay_in_tokens_(asr_delay_in_tokens),
      temperature_(temperature) {
  // The last audio id serves as padding: a vocabulary of 2049 gives 2048. It stands in for the
  // previous codes a slot does not have at its first step.
  const auto pad = static_cast<uint32_t>(lm_->audio_vocab_size() - 1);
  slots_.assign(batch_size, AsrSlotState(pad, lm_->num_audio_inputs()));
  lm_->reset_state();
  codec_->reset_state();
  for (auto& s : slots_) s.reset();
}

void AsrState::reset_batch_idx(size_t batch_idx) {
  if (batch_idx >= slots_.size()) {
    throw Error("batch index out of range: " + std::to_string(batch_idx) +
                " >= " + std::to_string(slots_.size()));
  }
  // The slot, the model and the codec restart together. Leaving one out would let a new stream
  // continue from the previous stream's context.
  const auto b = static_cast<int64_t>(batch_idx), n = static_cast<int64_t>(slots_.size());
  slots_[batch_idx].reset();
  lm_->reset_batch_idx(b, n);
  codec_->reset_batch_idx(b, n);
}

at::Tensor AsrState::text_input() const {
  // Chosen per slot, so a slot that has just been reset can share a batch with slots in
  // mid-stream. The step count moves only when a token is taken.
  const auto first = static_cast<uint32_t>(lm_->text_in_vocab_size() - 1);
  std::vector<uint32_t> ids;
  ids.reserve(slots_.size());
  for (const auto& s : slots_) ids.push_back(s.step_count() == 0 ? first : s.last_text_token());
  return token_ids_tensor(ids, {static_cast<int64_t>(slots_.size()), 1}, device_);
}

std::vector<AsrEvent> AsrState::step_audio(at::Tensor pcm, const Condition* condition,
                                           const StreamMask& mask,
                                           const AsrStepCallback& callback) {
  // Cleared before anything can return or throw, so the list never carries over slots from an
  // earlier call.
  faulty_slots_.clear();
  const size_t batch = slots_.size();
  if (!mask.is_none() && mask.flags().size() != batch) {
    throw Error("stream mask has " + std::to_string(mask.flags().size()) + " flags for " +
                std::to_string(batch) + " slots");
  }
  const StreamTensor codes_st = codec_->encode_step(StreamTensor(std::move(pcm)), mask);
  if (!codes_st) return {};
  const at::Tensor& codes = codes_st.value();
  if (codes.dim() != 3) throw Error("codec codes of shape " + shape_string(codes.sizes()));
  if (codes.size(0) != static_cast<int64_t>(batch)) {
    throw Error("batch size mismatch: " + std::to_string(codes.size(0)) +
                " != " + std::to_string(batch));
  }
  const auto codebooks = static_cast<size_t>(codes.size(1));
  // Each slot keeps num_audio_inputs previous codes, and swap_audio_code indexes them unchecked.
  // This bound keeps that index in range.
  if (codebooks > lm_->num_audio_inputs()) {
    throw Error("codec gives " + std::to_string(codebooks) + " codebooks for a model with " +
                std::to_string(lm_->num_audio_inputs()) + " audio inputs");
  }
  const uint64_t audio_vocab = lm_->audio_vocab_size();
  const int64_t frames = codes.size(2);
  const auto b64 = static_cast<int64_t>(batch);
  std::vector<AsrEvent> events;

  for (int64_t f = 0; f < frames; ++f) {
    // The frame's codes come to the host once: batch x codebooks values.
    const at::Tensor frame = codes.narrow(-1, f, 1)
                                 .reshape({b64, static_cast<int64_t>(codebooks)})
                                 .to(at::kCPU, at::kLong)
                                 .contiguous();
    const int64_t* frame_codes = frame.data_ptr<int64_t>();
    // The whole frame is checked before any slot is touched, so a bad code throws without leaving
    // some slots advanced to this frame. Codes of inactive slots are checked too.
    for (int64_t i = 0; i < frame.numel(); ++i) {
      if (frame_codes[i] < 0 || static_cast<uint64_t>(frame_codes[i]) >= audio_vocab) {
        throw Error("audio code " + std::to_string(frame_codes[i]) +
                    " out of range for a vocabulary of " + std::to_string(audio_vocab));
      }
    }
    std::vector<at::Tensor> audio;
    audio.reserve(codebooks);
    std::vector<uint32_t> column(batch);
    for (size_t c = 0; c < codebooks; ++c) {
      for (size_t b = 0; b < batch; ++b) {
        if (!mask.is_active(b)) {
          // An inactive slot still needs a value in the batch tensor. Its own record is not
          // swapped, so it resumes with the codes it had.
          column[b] = 0;
          continue;
        }
        // Stores this frame's code and hands back the previous one, so the model hears the audio
        // one frame late. Codes lie slot by slot: with 8 codebooks, code 3 of slot 2 is at 19.
        column[b] =
            slots_[b].swap_audio_code(c, static_cast<uint32_t>(frame_codes[b * codebooks + c]));
      }
      audio.push_back(token_ids_tensor(column, {b64, 1}, device_));
    }
    const at::Tensor text = text_input();
    if (callback) {
      try {
        callback(text, audio);
      } catch (...) {
        // The callback reports its own failures; the step goes on.
      }
    }

    std::vector<std::optional<at::Tensor>> inputs(audio.begin(), audio.end());
    const LmOutput out = lm_->forward(text, std::move(inputs), condition, &mask);
    // Counts model steps for the whole batch, from 1 for the first, and resetting a slot does not
    // turn it back.
    ++model_step_idx_;

    const auto heads = lm_->run_extra_heads(out.hidden);
    if (!heads.empty()) {
      AsrStep step{model_step_idx_, {}};
      for (const auto& head : heads) {
        // For a head of shape (batch, 1, classes) this keeps the probability of class 0, one value
        // per slot. The mask is not applied, so inactive slots have an entry as well.
        const at::Tensor pr = at::softmax(head.to(at::kFloat), -1).select(1, 0).select(-1, 0);
        const at::Tensor host = pr.to(at::kCPU).contiguous();
        step.prs.emplace_back(host.data_ptr<float>(), host.data_ptr<float>() + host.numel());
      }
      events.emplace_back(std::move(step));
    }

    if (out.logits.dim() != 3 || out.logits.size(0) != b64)
      throw Error("text logits of shape " + shape_string(out.logits.sizes()) + " for " +
                  std::to_string(batch) + " slots");
    const at::Tensor logits = out.logits.select(1, 0);
    std::optional<GreedyRows> greedy;
    if (temperature_ <= 0.0) greedy = greedy_rows(logits);
    // Reached when sampling, or when greedy_rows declined the tensor. It fills the same two
    // vectors, so the loop below need not know which path ran.
    if (!greedy) {
      const at::Tensor finite = at::isfinite(logits).all(-1).to(at::kCPU).contiguous();
      const at::Tensor tokens =
          sample_token(logits, temperature_, -1).to(at::kCPU, at::kLong).contiguous();
      greedy.emplace();
      greedy->finite.assign(finite.data_ptr<bool>(), finite.data_ptr<bool>() + batch);
      greedy->tokens.assign(tokens.data_ptr<int64_t>(), tokens.data_ptr<int64_t>() + batch);
    }
    const std::vector<uint8_t>& row_finite = greedy->finite;
    const std::vector<int64_t>& row_token = greedy->tokens;
    for (size_t b = 0; b < batch; ++b) {
      // Comes before the finite check, so whatever an inactive slot's logits hold cannot fail the
      // step or mark the slot as faulty.
      if (!mask.is_active(b)) continue;
      if (!row_finite[b]) {
        // A broken row is never turned into a token. Alone it fails the step; in a batch only
        // that slot is reported, so one client's bad input cannot end a step for everyone.
        if (batch == 1)
          throw Error("non-finite text logits at step " + std::to_string(model_step_idx_));
        // One call may run several frames, and a slot can fail in more than one of them. It is
        // listed once.
        if (std::find(faulty_slots_.begin(), faulty_slots_.end(), b) == faulty_slots_.end()) {
          faulty_slots_.push_back(b);
        }
        continue;
      }
      // Events come out in slot order within a frame, after that frame's AsrStep if there is one.
      slots_[b].take_token(static_cast<uint32_t>(row_token[b]), asr_delay_in_tokens_, b, events);
    }
  }
  return events;
}

}  // namespace zorvi
