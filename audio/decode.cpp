/*
 * Runs FFmpeg over a byte span and hands the first channel to a sink, one frame at a time.
 * decode_track connects the steps: MemoryReader feeds the demuxer, choose_track picks the stream,
 * and TrackDecoder turns its packets into samples while it checks rate and length. After the last
 * packet the decoder has to be drained with a null packet, because codecs may hold frames back.
 * One public function collects the samples as they are, the other sends them through a
 * StreamResampler when the rates differ.
 */
#include "audio/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_error.h"
#include "audio/resample.h"

namespace zorvi::audio {
namespace {

constexpr int kReadBufferSize = 65536;
// Demuxer names as FFmpeg spells them; a multi-name demuxer matches on any of its names.
constexpr const char* kAllowedFormats = "wav,aiff,caf,ogg,matroska,mov,aac,mp3,flac";
// Lets check_cap turn seconds into samples while the stream has not told its rate.
constexpr std::uint32_t kCapRateWithoutHeader = 48000;
// Keeps a huge declared rate from lifting the cap: 1800 s admit at most 345.6 million samples.
constexpr std::uint32_t kCapRateCeiling = 192000;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

AudioError decoding_error(const std::string& what, int code) {
  return AudioError(AudioError::Kind::Decoding, what + ": " + av_error_text(code));
}

AudioError message_error(std::string text) {
  return AudioError(AudioError::Kind::Message, std::move(text));
}

bool codec_allowed(AVCodecID id) {
  // Relies on the order of FFmpeg's codec ids, where the PCM ids come first, then the ADPCM ids,
  // then AMR_NB.
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_AMR_NB) return true;  // PCM and ADPCM
  switch (id) {
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return false;
  }
}

// The names of every decoder of an allowed codec, for the demuxer's own codec whitelist.
const std::string& allowed_decoder_names() {
  // Built on the first call; initialisation of a local static is thread-safe, so concurrent first
  // callers share one list.
  static const std::string names = [] {
    std::string list;
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
      if (!av_codec_is_decoder(codec) || !codec_allowed(codec->id)) continue;
      if (!list.empty()) list += ',';
      list += codec->name;
    }
    return list;
  }();
  return names;
}

// FFmpeg reports what it skips or conceals on stderr; our errors carry what matters.
void quiet_ffmpeg_logs() {
  // The log level belongs to the whole process, so it is set once and not on each decode.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// The bytes and read position behind an AVIOContext. Nothing is copied and FFmpeg keeps this
// object's address, so both the bytes and the reader must outlive the context and the reader must
// not move. pos stays within 0 and data.size(), which keeps the subtraction in read from wrapping.
struct MemoryReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const std::size_t n = std::min(std::size_t(size), r->data.size() - r->pos);
    // FFmpeg expects this code at the end of the data, not a count of 0.
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    return int(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const auto size = std::int64_t(r->data.size());
    // A question for the total length, which must not move the position.
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = std::int64_t(r->pos) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // With 100 bytes, SEEK_END and -10 lead to 90. A target of 100 is valid too, and the next read
    // then reports the end.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    r->pos = std::size_t(target);
    return target;
  }
};

// A demuxer that points elsewhere (a reference in an MP4, a playlist entry) gets nothing.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    // FFmpeg may swap the buffer for another one while it probes or reads, so the pointer is taken
    // from the context now. avio_context_free does not release it.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

std::unique_ptr<AVIOContext, IoContextDeleter> open_reader(MemoryReader& reader) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferSize));
  if (!buffer) throw std::bad_alloc();
  AVIOContext* io = avio_alloc_context(buffer, kReadBufferSize, 0, &reader, &MemoryReader::read,
                                       nullptr, &MemoryReader::seek);
  if (!io) {
    // Until the context exists nobody else owns the buffer, so it is freed here.
    av_free(buffer);
    throw std::bad_alloc();
  }
  return std::unique_ptr<AVIOContext, IoContextDeleter>(io);
}

bool format_allowed(const AVInputFormat* format) {
  return av_match_list(format->name, kAllowedFormats, ',') > 0;
}

std::unique_ptr<AVFormatContext, FormatDeleter> open_container(AVIOContext* io) {
  // Probe first, from the content alone, so that a container we do not read is named.
  const AVInputFormat* format = nullptr;
  // Probing reads ahead and then rewinds io, so avformat_open_input below sees the stream from its
  // first byte. A result of 0 or more is a score, not an error.
  int ret = av_probe_input_buffer2(io, &format, nullptr, nullptr, 0, 0);
  if (ret < 0) throw decoding_error("cannot recognise the audio container", ret);
  if (!format_allowed(format)) {
    throw AudioError(AudioError::Kind::Decoding,
                     std::string("unsupported audio container: ") + format->name);
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->pb = io;
  // Makes avformat_close_input leave pb alone; it belongs to the caller's unique_ptr, which would
  // otherwise free it a second time.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &refuse_io_open;

  AVDictionary* opts = nullptr;
  // The whitelists apply the same limits inside FFmpeg, to what it opens on its own while it reads
  // the container.
  av_dict_set(&opts, "format_whitelist", kAllowedFormats, 0);
  av_dict_set(&opts, "codec_whitelist", allowed_decoder_names().c_str(), 0);
  av_dict_set(&opts, "protocol_whitelist", "none", 0);
  // On failure avformat_open_input frees the context (but not our reader).
  ret = avformat_open_input(&raw, nullptr, format, &opts);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed on both paths,
  // before the throw.
  av_dict_free(&opts);
  if (ret < 0) throw decoding_error("cannot read the audio container", ret);
  return std::unique_ptr<AVFormatContext, FormatDeleter>(raw);
}

// The first audio track that names a codec; a cover-art picture is a video track and never
// qualifies.
const AVStream* choose_track(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        st->codecpar->codec_id != AV_CODEC_ID_NONE &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return st;
    }
  }
  throw message_error("no supported audio tracks");
}

std::unique_ptr<AVCodecContext, CodecDeleter> open_decoder(const AVStream* track) {
  const AVCodecID id = track->codecpar->codec_id;
  // A codec outside the list is refused without a lookup; a listed one may still be missing from
  // the FFmpeg build in use. Both end in the same error.
  const AVCodec* codec = codec_allowed(id) ? avcodec_find_decoder(id) : nullptr;
  if (!codec) throw message_error("unsupported codec");
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  // The parameters must be copied before the codec is opened, since they carry the setup data from
  // the container that some decoders cannot start without.
  if (avcodec_parameters_to_context(ctx.get(), track->codecpar) < 0 ||
      avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    throw message_error("unsupported codec");
  }
  // Tells the decoder the unit of the packets' timestamps.
  ctx->pkt_timebase = track->time_base;
  return ctx;
}

// Appends channel 0 of `frame`, converted to f32.
void append_first_channel(const AVFrame* frame, std::vector<float>& out) {
  const int channels = frame->ch_layout.nb_channels;
  if (channels <= 0) throw message_error("decoded audio buffer has no channels");
  const auto format = static_cast<AVSampleFormat>(frame->format);
  // A planar frame has channel 0 alone in its first plane. A packed one interleaves the channels,
  // so stereo uses stride 2 and takes values 0, 2, 4 and so on.
  const std::size_t stride = av_sample_fmt_is_planar(format) ? 1 : std::size_t(channels);
  const std::uint8_t* data = frame->extended_data[0];
  const std::size_t n = std::size_t(std::max(frame->nb_samples, 0));
  // Remembered so that the default case can take back the space added for this frame.
  const std::size_t start = out.size();
  out.resize(start + n);
  float* dst = out.data() + start;

  // The first argument serves only for its type, which sets how wide a step src takes.
  auto convert = [&](auto sample_type, auto to_float) {
    using T = decltype(sample_type);
    const T* src = reinterpret_cast<const T*>(data);
    for (std::size_t i = 0; i < n; ++i) dst[i] = to_float(src[i * stride]);
  };
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned samples have silence at 128: 0 becomes -1, 128 becomes 0 and 255 becomes
      // 0.9921875.
      convert(std::uint8_t{}, [](std::uint8_t v) { return float(v) / 128.0f - 1.0f; });
      break;
    case AV_SAMPLE_FMT_S16:
      // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
      convert(std::int16_t{}, [](std::int16_t v) { return float(v) / 32768.0f; });
      break;
    case AV_SAMPLE_FMT_S32:
      // Here the largest value, 2147483647, rounds to exactly 1.0f.
      convert(std::int32_t{}, [](std::int32_t v) { return float(double(v) / 2147483648.0); });
      break;
    case AV_SAMPLE_FMT_S64:
      convert(std::int64_t{},
              [](std::int64_t v) { return float(double(v) / 9223372036854775808.0); });
      break;
    case AV_SAMPLE_FMT_FLT:
      // Float samples pass unclipped, so values beyond -1 and 1 can reach the sink.
      convert(float{}, [](float v) { return v; });
      break;
    case AV_SAMPLE_FMT_DBL:
      convert(double{}, [](double v) { return float(v); });
      break;
    default:
      out.resize(start);
      throw message_error(std::string("decoded audio has an unknown sample format ") +
                          (av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "?"));
  }
}

void check_rate(std::uint32_t rate, const std::optional<RateRange>& accepted) {
  // Without a range any rate passes, even 0. With 8000 to 48000, 8000 is taken and 7999 refused.
  if (!accepted || (rate >= accepted->min && rate <= accepted->max)) return;
  throw message_error("unsupported sample rate " + std::to_string(rate) + " Hz (accepted: " +
                      std::to_string(accepted->min) + " to " + std::to_string(accepted->max) + ")");
}

bool is_pcm(AVCodecID id) {
  // Narrower than codec_allowed: it stops before the first ADPCM id, so the block trimming in
  // decode_track leaves ADPCM packets whole.
  return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

// Takes channel 0 of each decoded frame, with the stream's rate.
using SampleSink = std::function<void(std::span<const float> samples, std::uint32_t rate)>;

// Feeds one codec and passes on what comes out. Call decode for each packet in order, then once
// with nullptr, then finish. The codec is borrowed and must outlive this object. Once rate_ is
// nonzero it no longer changes, even if a later frame reports another rate.
class TrackDecoder {
 public:
  TrackDecoder(AVCodecContext* codec, std::uint32_t declared_rate, double max_seconds,
               std::optional<RateRange> accepted_rates, SampleSink sink)
      : codec_(codec),
        rate_(declared_rate),
        max_seconds_(max_seconds),
        accepted_rates_(accepted_rates),
        sink_(std::move(sink)),
        frame_(av_frame_alloc()) {
    if (!frame_) throw std::bad_alloc();
    // A rate known from the container is refused before any packet is decoded; 0 means it has to
    // wait for a frame.
    if (rate_ != 0) check_rate(rate_, accepted_rates_);
  }

  // Decodes one packet (nullptr: drain the decoder at the end).
  void decode(const AVPacket* packet) {
    int ret = avcodec_send_packet(codec_, packet);
    // Draining a decoder that is already at its end gives AVERROR_EOF, which is no failure.
    if (ret < 0 && !(packet == nullptr && ret == AVERROR_EOF)) {
      throw decoding_error("cannot decode the audio", ret);
    }
    // One packet can yield no frame, one or several. Receiving until nothing is left also makes
    // room for the next avcodec_send_packet.
    while ((ret = avcodec_receive_frame(codec_, frame_.get())) >= 0) {
      // Some containers (raw MPEG audio, ADTS, FLAC) leave the rate to the stream's own headers.
      if (rate_ == 0) {
        rate_ = std::uint32_t(std::max(frame_->sample_rate, 0));
        check_rate(rate_, accepted_rates_);
      }
      piece_.clear();
      append_first_channel(frame_.get(), piece_);
      decoded_ += piece_.size();
      // Comes before the sink, so the frame that passes the limit is not handed on.
      check_cap();
      av_frame_unref(frame_.get());
      // The span points into piece_, which the next frame overwrites, so a sink must copy what it
      // keeps.
      sink_(piece_, rate_);
    }
    // EAGAIN only asks for more input and AVERROR_EOF ends a drain; other codes are real failures.
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
      throw decoding_error("cannot decode the audio", ret);
  }

  // The stream's rate, once the decoder is drained.
  std::uint32_t finish() {
    // No frame told a rate, or none came, so 0 is judged like any other rate.
    if (rate_ == 0) check_rate(0, accepted_rates_);
    return rate_;
  }

 private:
  void check_cap() const {
    // At 44100 Hz and 1800 s the limit is 79380000 samples; one more throws.
    const std::uint32_t rate = std::min(rate_ ? rate_ : kCapRateWithoutHeader, kCapRateCeiling);
    if (double(decoded_) > max_seconds_ * rate) {
      throw message_error("decoded audio is longer than the limit of " +
                          std::to_string(std::llround(max_seconds_)) + " seconds");
    }
  }

  AVCodecContext* codec_;
  std::uint32_t rate_;
  double max_seconds_;
  std::optional<RateRange> accepted_rates_;
  SampleSink sink_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::vector<float> piece_;
  // Running total over the stream, needed because piece_ holds just one frame.
  std::size_t decoded_ = 0;
};

// Decodes the first audio track into `sink`; returns the stream's rate.
std::uint32_t decode_track(std::span<const std::uint8_t> bytes, double max_seconds,
                           std::optional<RateRange> accepted_rates, SampleSink sink) {
  quiet_ffmpeg_logs();
  // Declaration order matters: locals are destroyed in reverse, so the codec, the demuxer and the
  // I/O context go before the reader they depend on.
  MemoryReader reader{bytes};
  auto io = open_reader(reader);
  auto format = open_container(io.get());
  const AVStream* track = choose_track(format.get());
  auto codec = open_decoder(track);

  // The rate comes from the container header alone, since the streams are not analysed further.
  // When the header has none this is 0, and the first frame supplies it.
  TrackDecoder decoder(codec.get(), std::uint32_t(std::max(track->codecpar->sample_rate, 0)),
                       max_seconds, accepted_rates, std::move(sink));
  const bool pcm = is_pcm(track->codecpar->codec_id);
  const int block = codec->block_align;

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  // Any read failure (the end, or a damaged or truncated container) ends with what we have.
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    // Packets of other tracks, such as video or a second language, come interleaved with ours.
    if (packet->stream_index != track->index) {
      av_packet_unref(packet.get());
      continue;
    }
    // A file cut inside a PCM sample leaves a partial block: the data ends before it.
    if (pcm && block > 0 && packet->size % block != 0) {
      // 16-bit stereo has 4-byte blocks, so a packet of 4098 bytes is cut to 4096. One shorter
      // than a block becomes empty and ends the reading.
      packet->size -= packet->size % block;
      if (packet->size == 0) {
        av_packet_unref(packet.get());
        break;
      }
    }
    try {
      decoder.decode(packet.get());
    } catch (...) {
      av_packet_unref(packet.get());
      throw;
    }
    av_packet_unref(packet.get());
  }
  // Runs even when no packet was read; such a track simply yields no samples.
  decoder.decode(nullptr);
  return decoder.finish();
}

}  // namespace

DecodedAudio decode_audio_bytes(std::span<const std::uint8_t> bytes, double max_seconds,
                                std::optional<RateRange> accepted_rates) {
  DecodedAudio out;
  out.sample_rate =
      decode_track(bytes, max_seconds, accepted_rates, [&](std::span<const float> piece, auto) {
        out.samples.insert(out.samples.end(), piece.begin(), piece.end());
      });
  return out;
}

std::vector<float> decode_audio_bytes_at_rate(std::span<const std::uint8_t> bytes,
                                              std::uint32_t output_rate, double max_seconds,
                                              std::optional<RateRange> accepted_rates) {
  std::vector<float> out;
  // Stays empty when the rates are equal, and the samples are then copied through unchanged.
  std::optional<StreamResampler> resampler;
  bool started = false;
  const std::uint32_t rate = decode_track(
      bytes, max_seconds, accepted_rates, [&](std::span<const float> piece, std::uint32_t rate) {
        // The rate may be known only with the first frame, so the setup waits for it.
        if (!started) {
          started = true;
          if (rate != output_rate) resampler.emplace(rate, output_rate);
          // Address space for the longest result the cap admits: pages are only taken as the
          // samples are written, and the buffer never moves while it grows.
          const double most = max_seconds * output_rate + double(kMaxResampleChunk);
          // 1800 s at 24000 Hz reserve 43.2 million samples plus one chunk. From 2^34 samples (64
          // GiB), or with an infinite limit, nothing is reserved and the vector grows as usual.
          if (most < double(out.max_size()) && most < double(std::size_t(1) << 34))
            out.reserve(std::size_t(most));
        }
        if (resampler) {
          resampler->push(piece, out);
        } else {
          out.insert(out.end(), piece.begin(), piece.end());
        }
      });
  if (resampler) {
    // Comes after decode_track has drained the codec, when no further piece can arrive.
    resampler->finish(out);
  } else if (!started && rate != output_rate) {
    resample_chunks(rate, output_rate);  // refuses the rates as `resample` would
  }
  return out;
}

}  // namespace zorvi::audio
