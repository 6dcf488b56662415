/*
 * Turns a codec configuration into a list of tensor names and shapes, each with an offset and
 * scale, and passes that list with a seed to the random weight writer. One lister walks the
 * convolutional encoder and decoder, then the quantizers, appending to a list it borrows and
 * putting one prefix on each name. The transformer entries come from a shared helper, which gets
 * its prefix already joined. Two reduced configurations feed the same walk.
 */
#include "model/testing/codec_weights.h"

#include <cmath>

namespace zorvi::testing {
namespace {

// A sum of n independent terms of similar size grows like sqrt(n), so this scale keeps a layer's
// output near its input's size: n = 16 gives 0.25. n must be above zero.
float inv_sqrt(int64_t n) {
  return 1.0f / std::sqrt(static_cast<float>(n));
}

class CodecLister {
 public:
  CodecLister(WeightList& list, std::string prefix) : list_(list), prefix_(std::move(prefix)) {}

  // A NormConv1d below `path` (ending in ".conv"): unit-gain filters under weight norm.
  void conv(const std::string& path, int64_t in, int64_t out, int64_t kernel, ConvNorm norm) {
    // Weight norm divides each filter of weight_v by its length and multiplies by weight_g, so
    // weight_v needs no fan-in scale; the plain weight does.
    if (norm == ConvNorm::WeightNorm) {
      add(path + ".weight_g", {out, 1, 1}, 1.0f, 0.2f);
      add(path + ".weight_v", {out, in, kernel}, 0.0f, 1.0f);
    } else {
      add(path + ".weight", {out, in, kernel}, 0.0f, inv_sqrt(in * kernel));
    }
    add(path + ".bias", {out}, 0.0f, 0.05f);
  }

  // A NormConvTr1d below `path` (ending in ".convtr").
  void convtr(const std::string& path, int64_t in, int64_t out, int64_t kernel, ConvNorm norm) {
    add(path + ".bias", {out}, 0.0f, 0.05f);
    if (norm == ConvNorm::WeightNorm) {
      add(path + ".weight_g", {in, 1, 1}, 1.0f, 0.2f);
      add(path + ".weight_v", {in, out, kernel}, 0.0f, 1.0f);
    } else {
      add(path + ".weight", {in, out, kernel}, 0.0f, inv_sqrt(in));
    }
  }

  void resnet(const SeaConfig& c, const std::string& path, int64_t width, ConvNorm norm) {
    // Integer division: width must be at least compress, or the block gets zero hidden channels.
    const int64_t hidden = width / c.compress;
    conv(path + ".block.1.conv.conv", width, hidden, c.residual_kernel, norm);
    conv(path + ".block.3.conv.conv", hidden, width, 1, norm);
    if (!c.identity_skip) conv(path + ".shortcut.conv.conv", width, width, 1, norm);
  }

  void seanet(const SeaConfig& c) {
    const int64_t s = static_cast<int64_t>(c.ratios.size());
    const int64_t r = c.residual_layers;
    // Blocks count from the waveform side in both halves: the encoder's first convolution is 1,
    // its stage k is k + 2. With s = 2 and u = 2 the norm is dropped on the encoder's first
    // convolution and stage 0, and on the decoder's stage 1 and last convolution.
    const int64_t u = c.unnormed_outer_blocks;
    auto norm_unless = [&](bool exempt) { return exempt ? ConvNorm::None : c.norm; };
    auto at = [](const char* side, int64_t index) {
      return std::string(side) + ".model." + std::to_string(index);
    };

    // Encoder: the stages take the ratios from last to first.
    conv(at("encoder", 0) + ".conv.conv", c.channels, c.base_filters, c.kernel_size,
         norm_unless(u >= 1));
    int64_t width = c.base_filters;
    // A stage spans r + 2 indices: r residual blocks, one index without tensors, then the strided
    // convolution. With s = 2 and r = 1 the blocks sit at 1 and 4, the strided convolutions at 3
    // and 6, the closing one at 8.
    for (int64_t k = 0; k < s; ++k) {
      const int64_t ratio = c.ratios[static_cast<size_t>(s - 1 - k)];
      const ConvNorm norm = norm_unless(u >= k + 2);
      for (int64_t j = 0; j < r; ++j) resnet(c, at("encoder", 1 + k * (r + 2) + j), width, norm);
      conv(at("encoder", 1 + k * (r + 2) + r + 1) + ".conv.conv", width, 2 * width, 2 * ratio,
           norm);
      width *= 2;
    }
    conv(at("encoder", 2 + s * (r + 2)) + ".conv.conv", width, c.dimension, c.final_kernel,
         norm_unless(u >= s + 2));

    // Decoder: the mirror image.
    conv(at("decoder", 0) + ".conv.conv", c.dimension, width, c.kernel_size,
         norm_unless(u == s + 2));
    // width still holds base_filters * 2^s from the encoder, so every halving is exact and the
    // last stage ends at base_filters. Here the resampling layer opens its stage, ahead of the
    // residual blocks.
    for (int64_t k = 0; k < s; ++k) {
      const int64_t ratio = c.ratios[static_cast<size_t>(k)];
      const ConvNorm norm = norm_unless(u >= s + 1 - k);
      convtr(at("decoder", 2 + k * (r + 2)) + ".convtr.convtr", width, width / 2, 2 * ratio, norm);
      width /= 2;
      for (int64_t j = 0; j < r; ++j) resnet(c, at("decoder", 3 + k * (r + 2) + j), width, norm);
    }
    conv(at("decoder", 2 + s * (r + 2)) + ".conv.conv", width, c.channels, c.final_kernel,
         norm_unless(u >= 1));
  }

  void residual_quantizer(const std::string& path, const YenoConfig& c, int64_t layers) {
    const int64_t dim = c.codebook_dim;
    const int64_t latent = c.seanet.dimension;
    add(path + ".input_proj.weight", {dim, latent, 1}, 0.0f, inv_sqrt(latent));
    add(path + ".output_proj.weight", {latent, dim, 1}, 0.0f, inv_sqrt(dim));
    // Zero layers leave just the two projections, as happens for rvq_rest with a single codebook.
    for (int64_t i = 0; i < layers; ++i) {
      const std::string cb = path + ".vq.layers." + std::to_string(i) + "._codebook";
      add(cb + "._initialized", {1}, 1.0f, 0.0f);
      add(cb + ".cluster_usage", {c.codebook_bins}, 1.25f, 0.75f);
      add(cb + ".embedding_sum", {c.codebook_bins, dim}, 0.0f, 1.0f);
    }
  }

  void add(const std::string& name, std::vector<int64_t> shape, float offset, float scale) {
    list_.add(join_name(prefix_, name), std::move(shape), offset, scale);
  }
  const std::string& prefix() const { return prefix_; }

 private:
  WeightList& list_;
  std::string prefix_;
};

}  // namespace

YenoConfig tiny_yeno_config(int64_t num_codebooks) {
  auto c = YenoConfig::standard(num_codebooks);
  // The frame rate below depends on this product of 12: with {4, 4} the downsample stride would
  // come to 24000 / 16 / 1000 = 1.5, which is not a whole number.
  c.seanet.ratios = {4, 3};
  c.seanet.dimension = 8;
  c.seanet.base_filters = 2;
  c.seanet.kernel_size = 5;
  // 24000 / 12 / 2: two latent frames per code frame, as in the shipped codec.
  c.frame_rate = 1000.0;
  c.transformer.d_model = 8;
  c.transformer.num_heads = 2;
  c.transformer.num_layers = 2;
  c.transformer.dim_feedforward = 16;
  c.transformer.context = 1024;
  c.codebook_bins = 32;
  c.codebook_dim = 4;
  return c;
}

YenoConfig narrow_standard_yeno_config(int64_t num_codebooks) {
  auto c = YenoConfig::standard(num_codebooks);
  c.seanet.dimension = 16;
  c.seanet.base_filters = 2;
  c.transformer.d_model = 16;
  c.transformer.num_heads = 2;
  c.transformer.num_layers = 1;
  c.transformer.dim_feedforward = 32;
  c.codebook_bins = 64;
  c.codebook_dim = 8;
  return c;
}

void add_codec_tensors(WeightList& list, const YenoConfig& config, const std::string& prefix) {
  CodecLister lister(list, prefix);
  lister.seanet(config.seanet);
  const int64_t dim = config.seanet.dimension;
  for (const char* side : {"encoder_transformer", "decoder_transformer"}) {
    add_proj_transformer_tensors(list, dim, {dim}, config.transformer, join_name(prefix, side));
  }
  lister.residual_quantizer("quantizer.rvq_first", config, 1);
  lister.residual_quantizer("quantizer.rvq_rest", config, config.num_codebooks - 1);
  const int64_t stride = config.downsample_stride();
  lister.add("downsample.conv.conv.conv.weight", {dim, dim, 2 * stride}, 0.0f,
             inv_sqrt(dim * 2 * stride));
  // One input channel per filter, so each channel is upsampled alone and the scale does not shrink
  // with dim. The tiny configuration gives {8, 1, 4} here against {8, 8, 4} for downsampling.
  lister.add("upsample.convtr.convtr.convtr.weight", {dim, 1, 2 * stride}, 0.0f, 0.5f);
}

WeightList codec_tensor_list(const YenoConfig& config, const std::string& prefix) {
  WeightList list;
  add_codec_tensors(list, config, prefix);
  return list;
}

void write_random_codec(const std::filesystem::path& path, const YenoConfig& config,
                        uint64_t seed) {
  write_random_weights(path, codec_tensor_list(config), seed);
}

}  // namespace zorvi::testing
