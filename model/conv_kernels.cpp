#include "model/conv_kernels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/cpu_features.h"
#include "model/kernel_tables.h"
#include "model/parallel_chunks.h"
#include "model/vector_math.h"

namespace zorvi::kernels {

namespace {

// A strided f32 tensor on the CPU: what every kernel here reads.
bool usable(const at::Tensor& t) {
  return t.device().is_cpu() && t.layout() == at::kStrided && t.scalar_type() == at::kFloat;
}

}  // namespace

#ifdef ZORVI_X86_KERNELS
namespace {

struct ConvShape {
  int64_t in = 0, kernel = 0, dilation = 0, in_len = 0, out_len = 0;
};

// Output channels and 16-frame vectors of one register tile: each input value loaded feeds 4
// fmas and each broadcast weight 6 (10 loads for 24 fmas, 31 of the 32 registers).
constexpr int kTileChannels = 4, kTileVectors = 6;
constexpr int64_t kTileFrames = 16 * kTileVectors;
constexpr int64_t kMinFrames = 32;

// The AVX2 tile: 4 output channels over 3 8-frame vectors, 12 accumulators, the 3 input vectors
// and a broadcast weight in the 16 registers (7 loads for 12 fmas). Four of them across make the
// same 96-frame block, so the blocks, their tasks and windows are those of the 16-lane form, and
// a channel tile's weights come from L1 for the block's last three.
constexpr int kTileChannels8 = 4, kTileVectors8 = 3;
constexpr int64_t kTileFrames8 = 8 * kTileVectors8;
static_assert(kTileChannels8 == kTileChannels && kTileFrames % kTileFrames8 == 0);

// Where a tile's outputs go: element i of the output is sum[i] (when kept), activated[i] = elu
// of it (when wanted), with residual[i] added first (when given).
struct OutputPlan {
  float* sum = nullptr;
  float* activated = nullptr;
  const float* residual = nullptr;
  float alpha = 1.0f;
};

// MR output channels over NV vectors of frames: x points at the tile's first frame of input
// channel 0 of its slot (channels `ldx` apart), w at the first channel's weights; the tile's
// first output is element `at` of the plan's tensors; `last` holds the frames of the last vector
// that exist.
template <int MR, int NV>
ZORVI_AVX512 void conv_tile(const float* x, int64_t ldx, const float* w, const float* bias,
                            const OutputPlan& plan, int64_t at, const ConvShape& s,
                            __mmask16 last) {
  const int64_t taps = s.in * s.kernel;
  __m512 acc[MR][NV];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    const __m512 b = bias != nullptr ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[r][v] = b;
  }
  for (int64_t c = 0; c < s.in; ++c) {
    const float* xc = x + c * ldx;
    const float* wc = w + c * s.kernel;
    for (int64_t j = 0; j < s.kernel; ++j) {
      const float* xp = xc + j * s.dilation;
      __m512 xv[NV];
#pragma GCC unroll 8
      for (int v = 0; v + 1 < NV; ++v) xv[v] = _mm512_loadu_ps(xp + 16 * v);
      xv[NV - 1] = _mm512_maskz_loadu_ps(last, xp + 16 * (NV - 1));
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const __m512 wv = _mm512_set1_ps(wc[r * taps + j]);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(wv, xv[v], acc[r][v]);
      }
    }
  }
  const __m512 alpha = _mm512_set1_ps(plan.alpha);
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __mmask16 lanes = v + 1 < NV ? __mmask16{0xFFFF} : last;
      const int64_t i = at + r * s.out_len + 16 * v;
      __m512 value = acc[r][v];
      if (plan.residual != nullptr)
        value = _mm512_add_ps(value, _mm512_maskz_loadu_ps(lanes, plan.residual + i));
      if (plan.sum != nullptr) _mm512_mask_storeu_ps(plan.sum + i, lanes, value);
      if (plan.activated != nullptr)
        _mm512_mask_storeu_ps(plan.activated + i, lanes, elu(value, alpha));
    }
  }
}

using ConvTile = void (*)(const float*, int64_t, const float*, const float*, const OutputPlan&,
                          int64_t, const ConvShape&, __mmask16);

// conv_tile for every edge size, indexed [channels - 1][vectors - 1].
constexpr auto kConvTiles =
    edge_table<kTileChannels, kTileVectors>([](auto channels, auto vectors) -> ConvTile {
      return &conv_tile<decltype(channels)::value, decltype(vectors)::value>;
    });

// conv_tile in 8 lanes, each output summed in the same order: `last_frames` (1 to 8) of the last
// vector exist, read and written with masks when `Masked` (full vectors are plain loads).
// `Taps` is the kernel's size when it is known here (0: read from the shape): the taps' loop is
// then unrolled, which the phased stride convolutions (2 taps) and the residual blocks (3 and 1)
// need, as a loop of 2 or 3 turns per input channel spent a third of the tile's instructions on
// its own counting and branch.
template <int MR, int NV, bool Masked, int Taps>
ZORVI_AVX2 void conv_tile8(const float* x, int64_t ldx, const float* w, const float* bias,
                           const OutputPlan& plan, int64_t at, const ConvShape& s,
                           int64_t last_frames) {
  const int64_t kernel = Taps > 0 ? Taps : s.kernel, dilation = s.dilation;
  const int64_t taps = s.in * kernel;
  const __m256i last = lanes8(last_frames);
  __m256 acc[MR][NV];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    const __m256 b = bias != nullptr ? _mm256_set1_ps(bias[r]) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[r][v] = b;
  }
  for (int64_t c = 0; c < s.in; ++c) {
    const float* xc = x + c * ldx;
    const float* wc = w + c * kernel;
#pragma GCC unroll 4
    for (int64_t j = 0; j < kernel; ++j) {
      const float* xp = xc + j * dilation;
      __m256 xv[NV];
#pragma GCC unroll 8
      for (int v = 0; v + 1 < NV; ++v) xv[v] = _mm256_loadu_ps(xp + 8 * v);
      xv[NV - 1] =
          Masked ? _mm256_maskload_ps(xp + 8 * (NV - 1), last) : _mm256_loadu_ps(xp + 8 * (NV - 1));
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const __m256 wv = _mm256_broadcast_ss(wc + r * taps + j);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(wv, xv[v], acc[r][v]);
      }
    }
  }
  const __m256 alpha = _mm256_set1_ps(plan.alpha);
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const bool masked = Masked && v + 1 == NV;
      const int64_t i = at + r * s.out_len + 8 * v;
      __m256 value = acc[r][v];
      if (plan.residual != nullptr)
        value = _mm256_add_ps(value, masked ? _mm256_maskload_ps(plan.residual + i, last)
                                            : _mm256_loadu_ps(plan.residual + i));
      if (plan.sum != nullptr) {
        if (masked) {
          _mm256_maskstore_ps(plan.sum + i, last, value);
        } else {
          _mm256_storeu_ps(plan.sum + i, value);
        }
      }
      if (plan.activated != nullptr) {
        const __m256 activated = elu8(value, alpha);
        if (masked) {
          _mm256_maskstore_ps(plan.activated + i, last, activated);
        } else {
          _mm256_storeu_ps(plan.activated + i, activated);
        }
      }
    }
  }
}

using ConvTile8 = void (*)(const float*, int64_t, const float*, const float*, const OutputPlan&,
                           int64_t, const ConvShape&, int64_t);

// conv_tile8 for every edge size, [channels - 1][vectors - 1], of one kernel size (0: any).
template <bool Masked, int Taps>
constexpr auto kConvTiles8 =
    edge_table<kTileChannels8, kTileVectors8>([](auto channels, auto vectors) -> ConvTile8 {
      return &conv_tile8<decltype(channels)::value, decltype(vectors)::value, Masked, Taps>;
    });
using ConvTiles8 = decltype(kConvTiles8<false, 0>);

// The tiles for a kernel of `kernel` taps, whole last vectors or masked.
template <bool Masked>
const ConvTiles8& conv_tiles8(int64_t kernel) {
  switch (kernel) {
    case 1:
      return kConvTiles8<Masked, 1>;
    case 2:
      return kConvTiles8<Masked, 2>;
    case 3:
      return kConvTiles8<Masked, 3>;
    default:
      return kConvTiles8<Masked, 0>;
  }
}

// A task's tiles should take at least ~10 us, so waking the intra-op threads stays a small part.
constexpr int64_t kGrainFlops = int64_t{2} << 20;

// The input windows of the blocks that reach into the carried frames, each the carried frames
// and then the step's own, joined once per slot and block before the tasks start: joined by each
// task, a batch-1 layer whose only block is split into 16 channel groups copied its input 16
// times, one element at a time (in the codec's decode step, 3x the arithmetic).
class HeadWindows {
 public:
  HeadWindows(const float* carried, const float* x, int64_t batch, int64_t carried_len,
              const ConvShape& s)
      : blocks_((carried_len + kTileFrames - 1) / kTileFrames) {
    const int64_t window = kTileFrames + (s.kernel - 1) * s.dilation;
    offsets_.push_back(0);
    for (int64_t b = 0; b < blocks_; ++b) {
      // A tile reads no frame past the input's end, so a window stops there.
      widths_.push_back(std::min(window, s.in_len - b * kTileFrames));
      offsets_.push_back(offsets_.back() + s.in * widths_.back());
    }
    if (blocks_ == 0) return;
    const int64_t per_slot = offsets_.back(), own_len = s.in_len - carried_len;
    data_ = at::empty({batch * per_slot}, at::kFloat);
    float* to = data_.data_ptr<float>();
    kernels::parallel_for(0, batch * blocks_ * s.in, 16, [&](int64_t first, int64_t end) {
      for (int64_t row = first; row < end; ++row) {
        const int64_t c = row % s.in, b = row / s.in % blocks_, slot = row / s.in / blocks_;
        const int64_t t0 = b * kTileFrames, width = widths_[b];
        float* out = to + slot * per_slot + offsets_[b] + c * width;
        const int64_t held = std::clamp<int64_t>(carried_len - t0, 0, width);
        std::copy_n(carried + (slot * s.in + c) * carried_len + t0, held, out);
        std::copy_n(x + (slot * s.in + c) * own_len + std::max<int64_t>(0, t0 - carried_len),
                    width - held, out + held);
      }
    });
    per_slot_ = per_slot;
  }

  // Whether the block starting at frame t0 reads a window here.
  bool covers(int64_t t0) const { return t0 / kTileFrames < blocks_; }
  const float* window(int64_t slot, int64_t t0) const {
    return data_.data_ptr<float>() + slot * per_slot_ + offsets_[t0 / kTileFrames];
  }
  int64_t width(int64_t t0) const { return widths_[t0 / kTileFrames]; }

 private:
  int64_t blocks_ = 0, per_slot_ = 0;
  std::vector<int64_t> widths_, offsets_;
  at::Tensor data_;
};

// Block `index` of a convolution's output frames: its first frame, its 16-frame vectors and the
// frames of its last vector that exist.
struct FrameBlock {
  int64_t t0 = 0, frames = 0, vectors = 0;
  __mmask16 last = 0;
};

FrameBlock frame_block(int64_t index, int64_t out_len) {
  FrameBlock b;
  b.t0 = index * kTileFrames;
  b.frames = std::min(kTileFrames, out_len - b.t0);
  b.vectors = (b.frames + 15) / 16;
  const int64_t tail = b.frames - 16 * (b.vectors - 1);
  b.last = lanes16(tail);
  return b;
}

// Where a block of a slot reads its input: its joined window when it reaches into the carried
// frames, else the step's own frames in place; `ldx` is set to the distance between channels.
const float* block_input(const HeadWindows& heads, const float* x, int64_t slot, int64_t t0,
                         int64_t carried_len, const ConvShape& s, int64_t& ldx) {
  const int64_t own_len = s.in_len - carried_len;
  if (heads.covers(t0)) {
    ldx = heads.width(t0);
    return heads.window(slot, t0);
  }
  ldx = own_len;
  return x + slot * s.in * own_len + (t0 - carried_len);
}

// Output channels [m_begin, m_end) over one block, tile after tile; output channel m0's first
// frame of the block is element `first_output` + m0 · s.out_len of the plan's tensors.
void block_tiles(const float* xs, int64_t ldx, const float* w, const float* bias,
                 const OutputPlan& plan, int64_t first_output, const ConvShape& s,
                 const FrameBlock& block, int64_t m_begin, int64_t m_end) {
  for (int64_t m0 = m_begin; m0 < m_end; m0 += kTileChannels) {
    const int64_t mr = std::min<int64_t>(kTileChannels, m_end - m0);
    kConvTiles[mr - 1][block.vectors - 1](xs, ldx, w + m0 * s.in * s.kernel,
                                          bias != nullptr ? bias + m0 : nullptr, plan,
                                          first_output + m0 * s.out_len, s, block.last);
  }
}

// block_tiles with the AVX2 tiles: each channel tile across the block's frames, 24 at a time.
void block_tiles8(const float* xs, int64_t ldx, const float* w, const float* bias,
                  const OutputPlan& plan, int64_t first_output, const ConvShape& s,
                  const FrameBlock& block, int64_t m_begin, int64_t m_end) {
  const ConvTiles8& whole = conv_tiles8<false>(s.kernel);
  const ConvTiles8& masked = conv_tiles8<true>(s.kernel);
  for (int64_t m0 = m_begin; m0 < m_end; m0 += kTileChannels8) {
    const int64_t mr = std::min<int64_t>(kTileChannels8, m_end - m0);
    for (int64_t t = 0; t < block.frames; t += kTileFrames8) {
      const int64_t frames = std::min(kTileFrames8, block.frames - t);
      const int64_t vectors = (frames + 7) / 8, last = frames - 8 * (vectors - 1);
      const auto& tiles = last == 8 ? whole : masked;
      tiles[mr - 1][vectors - 1](xs + t, ldx, w + m0 * s.in * s.kernel,
                                 bias != nullptr ? bias + m0 : nullptr, plan,
                                 first_output + m0 * s.out_len + t, s, last);
    }
  }
}

// What differs between the 16-lane and the 8-lane convolutions: the tiles over a block and the
// epilogue over a few frames. The rest (blocks, tasks, windows) is the same for both.
struct TileForms {
  void (*block_tiles)(const float* xs, int64_t ldx, const float* w, const float* bias,
                      const OutputPlan& plan, int64_t first_output, const ConvShape& s,
                      const FrameBlock& block, int64_t m_begin, int64_t m_end);
  void (*finish_frames)(const float* from, int64_t frames, const OutputPlan& plan, int64_t at);
};

// Tasks are (slot, block of frames, group of output channels); a task runs its channels over
// its block, so the block's input (in x ~100 frames) stays in L1 while the weights stream from
// L2. Channels are split only when slots and blocks alone leave threads idle (one slot's short
// late layers).
void conv(const TileForms& forms, const float* carried, const float* x, const float* w,
          const float* bias, const OutputPlan& plan, int64_t batch, int64_t out,
          int64_t carried_len, const ConvShape& s) {
  const int64_t blocks = (s.out_len + kTileFrames - 1) / kTileFrames;
  const int64_t channel_tiles = (out + kTileChannels - 1) / kTileChannels;
  const int64_t wanted_tasks = 4 * static_cast<int64_t>(kernel_team_size());
  const int64_t groups =
      std::clamp<int64_t>(wanted_tasks / std::max<int64_t>(1, batch * blocks), 1, channel_tiles);
  const int64_t group_channels = (channel_tiles + groups - 1) / groups * kTileChannels;
  const int64_t task_flops = 2 * group_channels * kTileFrames * s.in * s.kernel;
  const int64_t grain = std::max<int64_t>(1, kGrainFlops / std::max<int64_t>(1, task_flops));
  const HeadWindows heads(carried, x, batch, carried_len, s);
  parallel_chunks(batch * blocks * groups, grain, [&](int64_t first, int64_t end) {
    for (int64_t task = first; task < end; ++task) {
      const int64_t group = task % groups, slot_block = task / groups;
      const int64_t slot = slot_block / blocks;
      const FrameBlock block = frame_block(slot_block % blocks, s.out_len);
      int64_t ldx = 0;
      const float* xs = block_input(heads, x, slot, block.t0, carried_len, s, ldx);
      forms.block_tiles(xs, ldx, w, bias, plan, slot * out * s.out_len + block.t0, s, block,
                        group * group_channels, std::min(out, (group + 1) * group_channels));
    }
  });
}

// A convolution and then a kernel-1 convolution over its elu, one (slot, block) task at a time:
// the block's hidden channels go to a buffer of the thread's (hidden x kTileFrames, in L1 for
// the codec's widths) and the second convolution reads them from there, so the hidden tensor
// never reaches memory: at batch 64 the codec's first residual block wrote 15.7 MB of it and
// read it back. Measured there (12 threads, shared machine) the first two blocks took 4 to 8%
// less; much of the hidden tensor had stayed in the 32 MB L3 between the two calls.
void conv_then_pointwise(const TileForms& forms, const float* carried, const float* x,
                         const float* w, const float* bias, int64_t hidden, float hidden_alpha,
                         const float* w2, const float* bias2, int64_t out, const OutputPlan& plan,
                         int64_t batch, int64_t carried_len, const ConvShape& s) {
  const int64_t blocks = (s.out_len + kTileFrames - 1) / kTileFrames;
  // The buffer's rows are kTileFrames apart, where the first convolution's tiles store them.
  ConvShape into_buffer = s;
  into_buffer.out_len = kTileFrames;
  const ConvShape pointwise{hidden, 1, 1, s.out_len, s.out_len};
  const int64_t task_flops = 2 * kTileFrames * hidden * (s.in * s.kernel + out);
  const int64_t grain = std::max<int64_t>(1, kGrainFlops / std::max<int64_t>(1, task_flops));
  const HeadWindows heads(carried, x, batch, carried_len, s);
  parallel_chunks(batch * blocks, grain, [&](int64_t first, int64_t end) {
    // Every value the second convolution loads was stored by the first in the same task.
    thread_local std::vector<float> buffer;
    buffer.resize(static_cast<size_t>(hidden * kTileFrames));
    OutputPlan activated;
    activated.activated = buffer.data();
    activated.alpha = hidden_alpha;
    for (int64_t task = first; task < end; ++task) {
      const int64_t slot = task / blocks;
      const FrameBlock block = frame_block(task % blocks, s.out_len);
      int64_t ldx = 0;
      const float* xs = block_input(heads, x, slot, block.t0, carried_len, s, ldx);
      forms.block_tiles(xs, ldx, w, bias, activated, 0, into_buffer, block, 0, hidden);
      forms.block_tiles(buffer.data(), kTileFrames, w2, bias2, plan,
                        slot * out * s.out_len + block.t0, pointwise, block, 0, out);
    }
  });
}

// A slot's `frames` outputs, read from `from` (the convolution alone, bias included), through the
// plan's epilogue into element `at` of its tensors.
ZORVI_AVX512 void finish_frames(const float* from, int64_t frames, const OutputPlan& plan,
                                int64_t at) {
  const __m512 alpha = _mm512_set1_ps(plan.alpha);
  for (int64_t t = 0; t < frames; t += 16) {
    const int64_t n = std::min<int64_t>(16, frames - t);
    const __mmask16 lanes = lanes16(n);
    const int64_t i = at + t;
    __m512 value = _mm512_maskz_loadu_ps(lanes, from + t);
    if (plan.residual != nullptr)
      value = _mm512_add_ps(value, _mm512_maskz_loadu_ps(lanes, plan.residual + i));
    if (plan.sum != nullptr) _mm512_mask_storeu_ps(plan.sum + i, lanes, value);
    if (plan.activated != nullptr)
      _mm512_mask_storeu_ps(plan.activated + i, lanes, elu(value, alpha));
  }
}

// finish_frames in 8 lanes.
ZORVI_AVX2 void finish_frames8(const float* from, int64_t frames, const OutputPlan& plan,
                               int64_t at) {
  const __m256 alpha = _mm256_set1_ps(plan.alpha);
  for (int64_t t = 0; t < frames; t += 8) {
    const __m256i lanes = lanes8(frames - t);
    const int64_t i = at + t;
    __m256 value = _mm256_maskload_ps(from + t, lanes);
    if (plan.residual != nullptr)
      value = _mm256_add_ps(value, _mm256_maskload_ps(plan.residual + i, lanes));
    if (plan.sum != nullptr) _mm256_maskstore_ps(plan.sum + i, lanes, value);
    if (plan.activated != nullptr)
      _mm256_maskstore_ps(plan.activated + i, lanes, elu8(value, alpha));
  }
}

constexpr TileForms kTileForms16{&block_tiles, &finish_frames};
constexpr TileForms kTileForms8{&block_tiles8, &finish_frames8};

// The forms this CPU runs (or the cap allows): operands() declines below AVX2.
const TileForms& tile_forms() {
  return cpu_has_avx512() ? kTileForms16 : kTileForms8;
}

// Several slots of a few frames each, convolved side by side: `joined` holds every slot's input
// frames in a row per input channel (rows x batch · length, slot after slot), convolved as one
// signal; each slot's `frames` outputs are then gathered from their place in it through the
// plan's epilogue. The outputs that straddle two slots are computed and dropped, (kernel - 1) ·
// dilation of every `length`. Apart, a slot's 16 or 17 frames left a tile's second vector
// nearly empty, and the library took these layers at 300 to 460 GFLOP/s (batch 64, 12 threads)
// against ~1000 for the long ones.
void side_by_side_conv(const TileForms& forms, const float* joined, int64_t rows, int64_t length,
                       int64_t batch, const float* w, const float* bias, int64_t out,
                       int64_t kernel, int64_t dilation, int64_t frames, const OutputPlan& plan) {
  const int64_t total = batch * length, reach = (kernel - 1) * dilation;
  const at::Tensor all = at::empty({out, total - reach}, at::kFloat);
  OutputPlan alone;
  alone.sum = all.data_ptr<float>();
  conv(forms, nullptr, joined, w, bias, alone, 1, out, 0,
       ConvShape{rows, kernel, dilation, total, total - reach});
  const float* sums = alone.sum;
  kernels::parallel_for(0, batch * out, 16, [&](int64_t first, int64_t end) {
    for (int64_t row = first; row < end; ++row) {
      const int64_t slot = row / out, channel = row % out;
      forms.finish_frames(sums + channel * (total - reach) + slot * length, frames, plan,
                          row * frames);
    }
  });
}

}  // namespace

namespace {

// The sizes of a convolution the kernel covers, or nothing.
struct Operands {
  int64_t batch = 0, in = 0, out = 0, kernel = 0, carried_len = 0, in_len = 0;
};

std::optional<Operands> operands(const std::optional<at::Tensor>& carried, const at::Tensor& x,
                                 const at::Tensor& weight, const std::optional<at::Tensor>& bias) {
  if (!cpu_has_avx2() || !usable(x) || !usable(weight)) return std::nullopt;
  if (x.dim() != 3 || weight.dim() != 3 || !weight.is_contiguous()) return std::nullopt;
  Operands o{x.size(0), x.size(1), weight.size(0), weight.size(2), 0, 0};
  if (weight.size(1) != o.in || o.in == 0 || o.out == 0 || o.kernel == 0 || o.batch == 0)
    return std::nullopt;
  if (carried) {
    if (!usable(*carried) || carried->dim() != 3 || carried->size(0) != o.batch ||
        carried->size(1) != o.in)
      return std::nullopt;
    o.carried_len = carried->size(2);
  }
  o.in_len = o.carried_len + x.size(2);
  if (bias &&
      (!usable(*bias) || bias->dim() != 1 || bias->size(0) != o.out || !bias->is_contiguous()))
    return std::nullopt;
  return o;
}

// Over a single vector of frames a tile's weights feed one fma each: several slots of so few
// frames are convolved side by side instead (side_by_side_conv).
bool side_by_side(int64_t frames, int64_t batch) {
  return frames < kMinFrames && batch > 1;
}

// The joined signal's frames split into their `stride` phases: phase r of channel c is row
// c·stride + r, holding frames r, r + stride, …; `length` frames a phase, zeros past the end.
// With `slots_side_by_side`, the layout is (in · stride, batch, length) instead, as
// side_by_side_conv reads it.
at::Tensor phases(const std::optional<at::Tensor>& carried, const at::Tensor& x, const Operands& o,
                  int64_t stride, int64_t length, bool slots_side_by_side = false) {
  const at::Tensor xc = x.contiguous();
  const at::Tensor cc = carried ? carried->contiguous() : at::Tensor();
  const float* own = xc.data_ptr<float>();
  const float* held = carried ? cc.data_ptr<float>() : nullptr;
  const int64_t own_len = o.in_len - o.carried_len;
  at::Tensor out = slots_side_by_side ? at::empty({o.in * stride, o.batch, length}, x.options())
                                      : at::empty({o.batch, o.in * stride, length}, x.options());
  float* to = out.data_ptr<float>();
  kernels::parallel_for(0, o.batch * o.in, 8, [&](int64_t first, int64_t end) {
    for (int64_t row = first; row < end; ++row) {
      const float* a = held != nullptr ? held + row * o.carried_len : nullptr;
      const float* b = own + row * own_len;
      // Frame u of phase r is frame u·stride + r: carried, then the step's own, then zeros.
      for (int64_t r = 0; r < stride; ++r) {
        const int64_t slot = row / o.in, channel = row % o.in;
        float* phase = to + (slots_side_by_side ? ((channel * stride + r) * o.batch + slot) * length
                                                : (row * stride + r) * length);
        const int64_t carried_end = std::min(length, (o.carried_len - r + stride - 1) / stride);
        const int64_t own_end = std::min(length, (o.in_len - r + stride - 1) / stride);
        int64_t u = 0;
        for (; u < carried_end; ++u) phase[u] = a[u * stride + r];
        if (u < own_end) {
          const float* from = b + (u * stride + r - o.carried_len);
          for (; u < own_end; ++u, from += stride) phase[u] = *from;
        }
        for (; u < length; ++u) phase[u] = 0.0f;
      }
    }
  });
  return out;
}

// The joined signal (carried frames, then the step's own) of every slot side by side: a row of
// batch · in_len frames per input channel, as side_by_side_conv reads it.
at::Tensor slots_side_by_side(const float* carried, const float* own, const Operands& o) {
  const int64_t own_len = o.in_len - o.carried_len;
  at::Tensor out = at::empty({o.in, o.batch, o.in_len}, at::kFloat);
  float* to = out.data_ptr<float>();
  kernels::parallel_for(0, o.batch * o.in, 16, [&](int64_t first, int64_t end) {
    for (int64_t row = first; row < end; ++row) {
      const int64_t slot = row / o.in, channel = row % o.in;
      float* joined = to + (channel * o.batch + slot) * o.in_len;
      if (o.carried_len > 0) std::copy_n(carried + row * o.carried_len, o.carried_len, joined);
      std::copy_n(own + row * own_len, own_len, joined + o.carried_len);
    }
  });
  return out;
}

// The output tensors of an epilogue over (batch, out, frames), or nothing when its residual does
// not fit them.
std::optional<std::pair<ConvOutputs, OutputPlan>> plan_outputs(const ConvEpilogue& epilogue,
                                                               const at::Tensor& x, int64_t batch,
                                                               int64_t out, int64_t frames) {
  OutputPlan plan;
  if (epilogue.residual) {
    const at::Tensor& r = *epilogue.residual;
    if (!usable(r) || !r.is_contiguous() || r.dim() != 3 || r.size(0) != batch ||
        r.size(1) != out || r.size(2) != frames)
      return std::nullopt;
    plan.residual = r.data_ptr<float>();
  }
  ConvOutputs outputs;
  if (epilogue.keep_sum || !epilogue.elu_alpha) {
    outputs.sum = at::empty({batch, out, frames}, x.options());
    plan.sum = outputs.sum.data_ptr<float>();
  }
  if (epilogue.elu_alpha) {
    outputs.activated = at::empty({batch, out, frames}, x.options());
    plan.activated = outputs.activated.data_ptr<float>();
    plan.alpha = *epilogue.elu_alpha;
  }
  return std::make_pair(std::move(outputs), plan);
}

}  // namespace

std::optional<ConvOutputs> stride_one_conv1d(const std::optional<at::Tensor>& carried,
                                             const at::Tensor& x, const at::Tensor& weight,
                                             const std::optional<at::Tensor>& bias,
                                             int64_t dilation, const ConvEpilogue& epilogue) {
  const auto o = operands(carried, x, weight, bias);
  if (!o || dilation < 1) return std::nullopt;
  const int64_t out_len = o->in_len - (o->kernel - 1) * dilation;
  if (out_len < 1) return std::nullopt;
  auto planned = plan_outputs(epilogue, x, o->batch, o->out, out_len);
  if (!planned) return std::nullopt;
  const at::Tensor xc = x.contiguous();
  const at::Tensor cc = carried ? carried->contiguous() : at::Tensor();
  if (side_by_side(out_len, o->batch)) {
    const at::Tensor joined =
        slots_side_by_side(carried ? cc.data_ptr<float>() : nullptr, xc.data_ptr<float>(), *o);
    side_by_side_conv(tile_forms(), joined.data_ptr<float>(), o->in, o->in_len, o->batch,
                      weight.data_ptr<float>(), bias ? bias->data_ptr<float>() : nullptr, o->out,
                      o->kernel, dilation, out_len, planned->second);
    return std::move(planned->first);
  }
  conv(tile_forms(), carried ? cc.data_ptr<float>() : nullptr, xc.data_ptr<float>(),
       weight.data_ptr<float>(), bias ? bias->data_ptr<float>() : nullptr, planned->second,
       o->batch, o->out, o->carried_len, ConvShape{o->in, o->kernel, dilation, o->in_len, out_len});
  return std::move(planned->first);
}

std::optional<ConvOutputs> residual_pair_conv1d(const std::optional<at::Tensor>& carried,
                                                const at::Tensor& x, const at::Tensor& weight,
                                                const std::optional<at::Tensor>& bias,
                                                int64_t dilation, float hidden_alpha,
                                                const at::Tensor& pointwise_weight,
                                                const std::optional<at::Tensor>& pointwise_bias,
                                                const ConvEpilogue& epilogue) {
  const auto o = operands(carried, x, weight, bias);
  if (!o || dilation < 1) return std::nullopt;
  const at::Tensor& w2 = pointwise_weight;
  if (!usable(w2) || w2.dim() != 3 || !w2.is_contiguous() || w2.size(1) != o->out ||
      w2.size(2) != 1 || w2.size(0) == 0)
    return std::nullopt;
  const int64_t out = w2.size(0);
  if (pointwise_bias && (!usable(*pointwise_bias) || pointwise_bias->dim() != 1 ||
                         pointwise_bias->size(0) != out || !pointwise_bias->is_contiguous()))
    return std::nullopt;
  // Short outputs go side by side or through products apart, and too few tasks would leave
  // threads idle that the two convolutions' channel groups keep busy.
  const int64_t out_len = o->in_len - (o->kernel - 1) * dilation;
  const int64_t blocks = (out_len + kTileFrames - 1) / kTileFrames;
  if (out_len < kMinFrames || o->batch * blocks < 2 * int64_t{kernel_team_size()})
    return std::nullopt;
  auto planned = plan_outputs(epilogue, x, o->batch, out, out_len);
  if (!planned) return std::nullopt;
  const at::Tensor xc = x.contiguous();
  const at::Tensor cc = carried ? carried->contiguous() : at::Tensor();
  conv_then_pointwise(tile_forms(), carried ? cc.data_ptr<float>() : nullptr, xc.data_ptr<float>(),
                      weight.data_ptr<float>(), bias ? bias->data_ptr<float>() : nullptr, o->out,
                      hidden_alpha, w2.data_ptr<float>(),
                      pointwise_bias ? pointwise_bias->data_ptr<float>() : nullptr, out,
                      planned->second, o->batch, o->carried_len,
                      ConvShape{o->in, o->kernel, dilation, o->in_len, out_len});
  return std::move(planned->first);
}

std::optional<ConvOutputs> strided_conv1d(const std::optional<at::Tensor>& carried,
                                          const at::Tensor& x, const at::Tensor& weight,
                                          const std::optional<at::Tensor>& bias, int64_t stride,
                                          const ConvEpilogue& epilogue, const at::Tensor& phased) {
  const auto o = operands(carried, x, weight, bias);
  if (!o || stride < 2 || o->in_len < o->kernel) return std::nullopt;
  // One slot's short output is left to the caller, whose product with the weight reads it faster
  // (the codec's last stride convolutions: 2 and 16 frames).
  const int64_t frames = (o->in_len - o->kernel) / stride + 1;
  if (frames < kMinFrames && o->batch == 1) return std::nullopt;
  auto planned = plan_outputs(epilogue, x, o->batch, o->out, frames);
  if (!planned) return std::nullopt;
  const int64_t taps = (o->kernel + stride - 1) / stride;
  const bool fits = phased.defined() && usable(phased) && phased.is_contiguous() &&
                    phased.sizes() == at::IntArrayRef{o->out, o->in * stride, taps};
  const at::Tensor w = fits ? phased : phase_weight(weight, stride);
  if (side_by_side(frames, o->batch)) {
    const at::Tensor split = phases(carried, x, *o, stride, frames + taps - 1, true);
    side_by_side_conv(tile_forms(), split.data_ptr<float>(), o->in * stride, frames + taps - 1,
                      o->batch, w.data_ptr<float>(), bias ? bias->data_ptr<float>() : nullptr,
                      o->out, taps, 1, frames, planned->second);
    return std::move(planned->first);
  }
  const at::Tensor split = phases(carried, x, *o, stride, frames + taps - 1);
  conv(tile_forms(), nullptr, split.data_ptr<float>(), w.data_ptr<float>(),
       bias ? bias->data_ptr<float>() : nullptr, planned->second, o->batch, o->out, 0,
       ConvShape{o->in * stride, taps, 1, frames + taps - 1, frames});
  return std::move(planned->first);
}

#else

std::optional<ConvOutputs> stride_one_conv1d(const std::optional<at::Tensor>&, const at::Tensor&,
                                             const at::Tensor&, const std::optional<at::Tensor>&,
                                             int64_t, const ConvEpilogue&) {
  return std::nullopt;
}

std::optional<ConvOutputs> strided_conv1d(const std::optional<at::Tensor>&, const at::Tensor&,
                                          const at::Tensor&, const std::optional<at::Tensor>&,
                                          int64_t, const ConvEpilogue&, const at::Tensor&) {
  return std::nullopt;
}

std::optional<ConvOutputs> residual_pair_conv1d(const std::optional<at::Tensor>&, const at::Tensor&,
                                                const at::Tensor&, const std::optional<at::Tensor>&,
                                                int64_t, float, const at::Tensor&,
                                                const std::optional<at::Tensor>&,
                                                const ConvEpilogue&) {
  return std::nullopt;
}

#endif

namespace {

// Channels a task of overlap_frames sums at once: their rows (16 x ~2000 frames at batch 1) stay
// in L2 while every frame's product row passes.
constexpr int64_t kOverlapChannels = 16;

}  // namespace

// The overlap was a zeroed tensor and one strided add per chunk of `stride` taps through the
// library, then a copy for the split: at batch 1 the decoder's upsampling layers spent 3 to 5
// times their products' time there.
std::optional<OverlapOutputs> overlap_frames(const at::Tensor& products, int64_t batch,
                                             int64_t frames, int64_t kernel, int64_t stride,
                                             const std::optional<at::Tensor>& bias,
                                             const std::optional<at::Tensor>& carried,
                                             int64_t split) {
  if (!usable(products) || products.dim() != 2 || !products.is_contiguous() || batch < 1 ||
      frames < 1 || kernel < 1 || stride < 1 || products.size(0) != batch * frames ||
      products.size(1) % kernel != 0)
    return std::nullopt;
  const int64_t out = products.size(1) / kernel;
  const int64_t length = (frames - 1) * stride + kernel;
  if (bias && (!usable(*bias) || bias->dim() != 1 || bias->size(0) != out)) return std::nullopt;
  if (carried && (!usable(*carried) || carried->dim() != 3 || carried->size(0) != batch ||
                  carried->size(1) != out || carried->size(2) > length))
    return std::nullopt;
  split = std::clamp<int64_t>(split, 0, length);
  const int64_t held = carried ? carried->size(2) : 0;
  const at::Tensor b = bias ? bias->contiguous() : at::Tensor();
  const at::Tensor c = carried ? carried->contiguous() : at::Tensor();
  OverlapOutputs outputs;
  if (split > 0) outputs.complete = at::empty({batch, out, split}, products.options());
  if (split < length) outputs.kept = at::empty({batch, out, length - split}, products.options());
  const float* p = products.data_ptr<float>();
  const float* bias_values = bias ? b.data_ptr<float>() : nullptr;
  const float* held_values = carried ? c.data_ptr<float>() : nullptr;
  float* complete = split > 0 ? outputs.complete.data_ptr<float>() : nullptr;
  float* kept = split < length ? outputs.kept.data_ptr<float>() : nullptr;
  const int64_t groups = (out + kOverlapChannels - 1) / kOverlapChannels;
  parallel_chunks(batch * groups, 1, [&](int64_t first, int64_t end) {
    // Every value is written before it is read: kept from call to call, never zeroed.
    thread_local std::vector<float> rows;
    rows.resize(static_cast<size_t>(kOverlapChannels * length));
    for (int64_t task = first; task < end; ++task) {
      const int64_t slot = task / groups, o0 = task % groups * kOverlapChannels;
      const int64_t count = std::min(kOverlapChannels, out - o0);
      for (int64_t o = 0; o < count; ++o) {
        float* row = rows.data() + o * length;
        const float base = bias_values != nullptr ? bias_values[o0 + o] : 0.0f;
        if (held > 0) std::copy_n(held_values + ((slot * out) + o0 + o) * held, held, row);
        std::fill(row + held, row + length, base);
      }
      for (int64_t f = 0; f < frames; ++f) {
        const float* share = p + (slot * frames + f) * out * kernel + o0 * kernel;
        float* at = rows.data() + f * stride;
        for (int64_t o = 0; o < count; ++o)
          for (int64_t k = 0; k < kernel; ++k) at[o * length + k] += share[o * kernel + k];
      }
      for (int64_t o = 0; o < count; ++o) {
        const float* row = rows.data() + o * length;
        const int64_t channel = slot * out + o0 + o;
        if (complete != nullptr) std::copy_n(row, split, complete + channel * split);
        if (kept != nullptr)
          std::copy_n(row + split, length - split, kept + channel * (length - split));
      }
    }
  });
  return outputs;
}

std::optional<at::Tensor> frame_rows(const std::optional<at::Tensor>& carried, const at::Tensor& x,
                                     int64_t kernel, int64_t stride, int64_t frames) {
  if (!usable(x) || x.dim() != 3 || kernel < 1 || stride < 1 || frames < 1) return std::nullopt;
  const int64_t batch = x.size(0), in = x.size(1);
  const int64_t held = carried ? carried->size(2) : 0, own = x.size(2);
  if (carried && (!usable(*carried) || carried->dim() != 3 || carried->size(0) != batch ||
                  carried->size(1) != in))
    return std::nullopt;
  if ((frames - 1) * stride + kernel > held + own) return std::nullopt;
  const at::Tensor xc = x.contiguous();
  const at::Tensor cc = carried ? carried->contiguous() : at::Tensor();
  const float* own_frames = xc.data_ptr<float>();
  const float* held_frames = carried ? cc.data_ptr<float>() : nullptr;
  at::Tensor rows = at::empty({batch * frames, in * kernel}, x.options());
  float* to = rows.data_ptr<float>();
  kernels::parallel_for(0, batch * frames, 1, [&](int64_t first, int64_t end) {
    for (int64_t r = first; r < end; ++r) {
      const int64_t slot = r / frames, t0 = r % frames * stride;
      for (int64_t c = 0; c < in; ++c) {
        float* window = to + (r * in + c) * kernel;
        const int64_t from_held = std::clamp<int64_t>(held - t0, 0, kernel);
        if (from_held > 0)
          std::copy_n(held_frames + (slot * in + c) * held + t0, from_held, window);
        std::copy_n(own_frames + (slot * in + c) * own + std::max<int64_t>(0, t0 - held),
                    kernel - from_held, window + from_held);
      }
    }
  });
  return rows;
}

std::optional<at::Tensor> frames_last(const at::Tensor& products, int64_t batch, int64_t frames) {
  if (!usable(products) || products.dim() != 2 || !products.is_contiguous() || batch < 1 ||
      frames < 1 || products.size(0) != batch * frames)
    return std::nullopt;
  const int64_t out = products.size(1);
  if (frames == 1) return products.view({batch, out, 1});
  at::Tensor y = at::empty({batch, out, frames}, products.options());
  const float* from = products.data_ptr<float>();
  float* to = y.data_ptr<float>();
  kernels::parallel_for(0, batch, 1, [&](int64_t first, int64_t end) {
    for (int64_t slot = first; slot < end; ++slot)
      for (int64_t f = 0; f < frames; ++f)
        for (int64_t o = 0; o < out; ++o)
          to[(slot * out + o) * frames + f] = from[(slot * frames + f) * out + o];
  });
  return y;
}

at::Tensor phase_weight(const at::Tensor& weight, int64_t stride) {
  const int64_t out = weight.size(0), in = weight.size(1), kernel = weight.size(2);
  const int64_t taps = (kernel + stride - 1) / stride;
  at::Tensor w = at::zeros({out, in, taps * stride}, weight.options());
  w.narrow(2, 0, kernel).copy_(weight);
  return w.view({out, in, taps, stride})
      .transpose(2, 3)
      .reshape({out, in * stride, taps})
      .contiguous();
}

}  // namespace zorvi::kernels
