/*
 * Pulls packets from an open media descriptor through custom read and seek callbacks, decodes the
 * first audio stream and appends mono 16 kHz floats to one reserved buffer. The main loop sends
 * each audio packet to the decoder, receive_frames empties the decoder into the resampler, and the
 * resampler writes straight into the output, held to one sample limit. At end of file the decoder
 * must be flushed before the resampler, because its last frames still have to pass through it.
 * Failures travel up as DecodeFailure values, while damaged packets are counted and skipped.
 */
#include "transcribe/file_transcribe/media_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "logging/log.h"

namespace quorvel::transcribe {

namespace {

const logging::Logger log{"quorvel_lib::transcribe::media_decoder"};

using Kind = DecodeFailure::Kind;

// The demuxers of the supported formats ("mov" covers mp4/m4a/mov, "matroska" mkv/webm).
constexpr const char * kDemuxers = "wav,mp3,flac,aac,mov,ogg,matroska";
constexpr int kIoBufferBytes = 64 * 1024;
constexpr int kOutRate = 16000;

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

std::unexpected<DecodeFailure> failure(Kind kind, std::string details) {
    return std::unexpected(DecodeFailure{kind, std::move(details)});
}

// FFmpeg's own complaints go to our log instead of stderr; only errors, which name what went wrong.
void forward_ffmpeg_log(void * avcl, int level, const char * fmt_text, va_list args) {
    // FFmpeg's level numbers fall as severity rises (fatal 8, error 16, warning 24), so this drops
    // warnings and everything milder.
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    // Set to 1 on each call, so every forwarded line names the component it came from.
    int print_prefix = 1;
    av_log_format_line2(avcl, level, fmt_text, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) log.warn("[媒体解码] ffmpeg: {}", text);
}

// The callback is global to the process, and several jobs may start at once on different threads;
// call_once installs it a single time.
void install_ffmpeg_log_once() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward_ffmpeg_log); });
}

// Reads only the checked descriptor.
struct FdReader {
    int fd;
    std::int64_t size;
};

// The I/O layer expects a positive count or a negative error, so end of file is returned as
// AVERROR_EOF and not as 0. A read interrupted by a signal is tried again, since reporting it
// would end the decode early.
int read_fd(void * opaque, std::uint8_t * buf, int size) {
    auto * r = static_cast<FdReader *>(opaque);
    for (;;) {
        const ssize_t n = ::read(r->fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_fd(void * opaque, std::int64_t offset, int whence) {
    auto * r = static_cast<FdReader *>(opaque);
    // AVSEEK_SIZE is a question, not a move: it is answered with the size recorded at the check,
    // and the file position stays where it was. AVSEEK_FORCE is only a hint bit and is masked out
    // below, because lseek would not know it.
    if (whence & AVSEEK_SIZE) return r->size;
    const off_t at = ::lseek(r->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// A demuxer asking for any other file or URL (an HLS playlist, a concat list, an external
// reference) is refused.
int refuse_io_open(AVFormatContext *, AVIOContext **, const char * url, int, AVDictionary **) {
    // The media file itself does not come through here, as its I/O context is attached before the
    // demuxer opens.
    log.warn("[媒体解码] 拒绝打开媒体文件引用的其他资源: {}", url ? url : "");
    return AVERROR(EPERM);
}

struct IoDeleter {
    void operator()(AVIOContext * io) const {
        if (!io) return;
        // Freed through the context and not through the pointer first allocated: libavformat may
        // have replaced the buffer with another one, and avio_context_free leaves the buffer to
        // its owner.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own by-value parameter, so unique_ptr's copy is not touched.
struct FormatDeleter {
    void operator()(AVFormatContext * f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext * c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame * f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket * p) const { av_packet_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext * s) const { swr_free(&s); }
};

// Reads name, number and unit triples until the wanted row. MemAvailable comes near the top of
// /proc/meminfo, ahead of the rows without a unit that would put the triples out of step. 0 stands
// for "not known".
std::uint64_t mem_available_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return 0;
}

// The resampler follows the frames: it is (re)built whenever their rate, format or layout changes.
class Resampler {
public:
    // Appends the frame's samples (or, with no frame, what the resampler still holds) to `out`;
    // more than `budget` samples in all fail.
    std::expected<void, DecodeFailure> convert(const AVFrame * frame, SampleBuffer & out, std::uint64_t budget) {
        if (frame && !matches(*frame)) {
            // The old resampler still holds the tail of the earlier audio. It is drained before
            // being replaced, so those samples land ahead of the new frame's and none are lost. On
            // the first frame there is nothing to drain.
            if (swr_) {
                if (auto r = drain(out, budget); !r) return r;
            }
            if (auto r = rebuild(*frame); !r) return r;
        }
        // Reached without a resampler only when draining a stream that never gave a frame; there
        // is nothing to add, and that is not an error.
        if (!swr_) return {};
        if (!frame) return convert_piece(nullptr, 0, out, budget);
        // The resampler stages each call's output in buffers of its own: a steep rise in rate (a
        // 1 Hz file grows 16,000 times) is fed in pieces whose output stays small.
        const auto step = static_cast<int>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(kMaxSamplesPerCall) * rate_ / kOutRate, 1, std::numeric_limits<int>::max()));
        // Planar audio has one plane per channel, packed audio a single plane with the channels
        // interleaved. The stride is the distance in bytes between two moments in one plane:
        // packed 16-bit stereo gives 2 * 2 = 4, planar float stereo gives 4 in each of two planes.
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(format_)) != 0;
        const int planes = planar ? frame->ch_layout.nb_channels : 1;
        const int stride = av_get_bytes_per_sample(static_cast<AVSampleFormat>(format_)) * (planar ? 1 : frame->ch_layout.nb_channels);
        std::vector<const std::uint8_t *> in(static_cast<std::size_t>(planes));
        for (int at = 0; at < frame->nb_samples; at += step) {
            // extended_data and not data, which has room for only eight planes. A 48 kHz stream
            // has a step of 1,048,576 * 48,000 / 16,000 = 3,145,728 samples, so its frames
            // normally go in whole; at 1 Hz the step is 65.
            for (int p = 0; p < planes; ++p) in[static_cast<std::size_t>(p)] = frame->extended_data[p] + static_cast<std::ptrdiff_t>(at) * stride;
            if (auto r = convert_piece(in.data(), std::min(step, frame->nb_samples - at), out, budget); !r) return r;
        }
        return {};
    }

    std::expected<void, DecodeFailure> drain(SampleBuffer & out, std::uint64_t budget) {
        if (!swr_) return {};
        return convert(nullptr, out, budget);
    }

    // A channel layout can own a heap-allocated channel map, so the stored copy has to be released
    // by hand; the resampler frees itself.
    ~Resampler() { av_channel_layout_uninit(&layout_); }

private:
    static constexpr int kMaxSamplesPerCall = 1 << 20;

    // `in` null: the resampler's last samples.
    std::expected<void, DecodeFailure> convert_piece(const std::uint8_t * const * in, int in_count, SampleBuffer & out,
                                                     std::uint64_t budget) {
        // An upper bound that counts what the resampler has buffered as well as the new input, so
        // the real output may be smaller.
        const int capacity = swr_get_out_samples(swr_.get(), in_count);
        if (capacity < 0) return failure(Kind::Unreadable, "重采样失败: " + av_error_text(capacity));
        const std::uint64_t start = out.size();
        // Room up to one sample past the budget: enough to tell that a file goes over it.
        const std::uint64_t room = start > budget ? 0 : budget - start + 1;
        // With a budget of 100 and 98 samples held, room is 3: a piece that fills it brings the
        // total to 101 and fails below, while one that yields 2 ends exactly on the budget and
        // passes.
        const int want = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(capacity), room));
        float * dst = want > 0 ? out.extend(static_cast<std::size_t>(want)) : nullptr;
        if (want > 0 && !dst) return failure(Kind::ResourceLimit, "内存不足");
        auto * bytes = reinterpret_cast<std::uint8_t *>(dst);
        const int n = swr_convert(swr_.get(), dst ? &bytes : nullptr, want, const_cast<const std::uint8_t **>(in), in_count);
        if (n < 0) {
            out.truncate(start);
            return failure(Kind::Unreadable, "重采样失败: " + av_error_text(n));
        }
        // Gives back the part of the extension that was not written. From 1,000 samples with a
        // capacity of 1,040 and 1,024 produced, the size ends at 2,024, so the next piece follows
        // without a gap.
        out.truncate(start + static_cast<std::uint64_t>(n));
        if (out.size() > budget) return failure(Kind::ResourceLimit, fmt::format("解码样本超过上限 {}", budget));
        return {};
    }

    // False while no resampler exists, which is how the first frame gets one built.
    bool matches(const AVFrame & f) const {
        return swr_ && f.sample_rate == rate_ && f.format == format_ && av_channel_layout_compare(&f.ch_layout, &layout_) == 0;
    }

    std::expected<void, DecodeFailure> rebuild(const AVFrame & f) {
        swr_.reset();
        av_channel_layout_uninit(&layout_);
        if (f.sample_rate <= 0 || f.ch_layout.nb_channels <= 0)
            return failure(Kind::Unreadable, fmt::format("音频参数无效: rate={}, channels={}", f.sample_rate, f.ch_layout.nb_channels));
        // Keeps the frame's own layout, even an unspecified one, because matches() compares later
        // frames with it. Storing the guessed layout instead would make each following frame of
        // such a stream look like a change and rebuild the resampler every time.
        if (av_channel_layout_copy(&layout_, &f.ch_layout) < 0) return failure(Kind::ResourceLimit, "内存不足");
        rate_ = f.sample_rate;
        format_ = f.format;
        // A stream that names only its channel count gets the usual layout for that count.
        AVChannelLayout in{};
        if (layout_.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, layout_.nb_channels);
        else av_channel_layout_copy(&in, &layout_);
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext * raw = nullptr;
        int r = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kOutRate, &in, static_cast<AVSampleFormat>(format_),
                                    rate_, 0, nullptr);
        // Released before the result is looked at, so the failure path does not leak it.
        av_channel_layout_uninit(&in);
        swr_.reset(raw);
        if (r < 0) return failure(Kind::Unreadable, "创建重采样器失败: " + av_error_text(r));
        // Downmixing sums channels; scale the matrix so that a full-scale signal stays in [-1, 1]
        // (stereo becomes the mean of both sides).
        av_opt_set_double(swr_.get(), "rematrix_maxval", 1.0, 0);
        // Options are read by swr_init, so the matrix limit has to be set before it. If it fails
        // the resampler is dropped, so matches() cannot accept one that was never initialised.
        if ((r = swr_init(swr_.get())) < 0) {
            swr_.reset();
            return failure(Kind::Unreadable, "初始化重采样器失败: " + av_error_text(r));
        }
        return {};
    }

    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    AVChannelLayout layout_{};
    int rate_ = 0;
    int format_ = -1;
};

}  // namespace

// An unreadable MemAvailable gives 0 here, which sample_budget takes as unknown rather than as no
// memory.
std::uint64_t default_memory_budget() { return mem_available_bytes() / 2; }

std::uint64_t sample_budget(std::uint64_t budget_bytes) {
    if (budget_bytes == 0) return kMaxDecodedSamples;
    // Nothing is left for samples once the working memory is set aside. With 1 GiB, 1,073,741,824
    // - 201,326,592 bytes remain, or 218,103,808 samples, about 3.8 hours.
    if (budget_bytes <= kJobWorkingBytes) return 0;
    return std::min(kMaxDecodedSamples, (budget_bytes - kJobWorkingBytes) / sizeof(float));
}

// The function-level try turns a failed allocation in strings, vectors or callbacks into
// ResourceLimit; FFmpeg's own allocation failures arrive as null pointers or ENOMEM and are
// handled where they occur.
std::expected<SampleBuffer, DecodeFailure> decode_media_to_16k_mono(const MediaFile & file, const DecodeOptions & options) try {
    install_ffmpeg_log_once();
    const std::uint64_t budget = options.max_samples ? options.max_samples : sample_budget(default_memory_budget());
    if (budget == 0) return failure(Kind::ResourceLimit, "可用内存不足，无法转录文件");
    auto cancelled = [&options] { return options.cancelled && options.cancelled(); };

    // The read position belongs to the descriptor, so a file that was read before has to be
    // rewound, or probing would start in the middle.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) return failure(Kind::Unreadable, "无法定位文件: " + std::string(std::strerror(errno)));
    FdReader reader{file.fd(), static_cast<std::int64_t>(file.size())};
    auto * buffer = static_cast<std::uint8_t *>(av_malloc(kIoBufferBytes));
    if (!buffer) return failure(Kind::ResourceLimit, "内存不足");
    // Declaration order matters: the context keeps a pointer to reader, so reader must outlive it.
    // Once created, the context's deleter frees the buffer; until then the buffer is ours to free,
    // as in the branch below.
    std::unique_ptr<AVIOContext, IoDeleter> io(avio_alloc_context(buffer, kIoBufferBytes, 0, &reader, read_fd, nullptr, seek_fd));
    if (!io) {
        av_free(buffer);
        return failure(Kind::ResourceLimit, "内存不足");
    }

    AVFormatContext * raw_format = avformat_alloc_context();
    if (!raw_format) return failure(Kind::ResourceLimit, "内存不足");
    // The flag tells libavformat that the I/O context belongs to the caller, so closing the format
    // leaves it alone. The format is declared after io and is therefore destroyed first, while its
    // I/O still exists.
    raw_format->pb = io.get();
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw_format->io_open = refuse_io_open;
    AVDictionary * opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kDemuxers, 0);
    // On failure avformat_open_input frees the context (not our I/O context).
    int r = avformat_open_input(&raw_format, nullptr, nullptr, &opts);
    // The open call leaves unused options in the dictionary, so it is freed on success and failure
    // alike.
    av_dict_free(&opts);
    if (r < 0) return failure(Kind::Unreadable, "无法识别媒体格式: " + av_error_text(r));
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);

    if ((r = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return failure(Kind::Unreadable, "读取媒体流信息失败: " + av_error_text(r));

    int audio_index = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream * st = format->streams[i];
        // The first audio stream wins: with video at 0 and audio at 1 and 2, stream 1 is decoded
        // and 2 is discarded too.
        if (audio_index < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio_index = static_cast<int>(i);
        else st->discard = AVDISCARD_ALL;  // video and the other streams are skipped, not decoded
    }
    if (audio_index < 0) return failure(Kind::NoAudioStream, "文件中没有音频流");
    const AVStream * stream = format->streams[audio_index];

    const AVCodec * codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return failure(Kind::Unreadable, fmt::format("不支持的音频编码: {}", avcodec_get_name(stream->codecpar->codec_id)));
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) return failure(Kind::ResourceLimit, "内存不足");
    if ((r = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0)
        return failure(Kind::Unreadable, "读取音频参数失败: " + av_error_text(r));
    decoder->thread_count = 1;
    if ((r = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return failure(Kind::Unreadable, "打开音频解码器失败: " + av_error_text(r));

    // A file that states more than the budget is refused before any decoding; one that states less
    // and holds more fails when it reaches the budget. Either way no more is ever held.
    std::uint64_t limit = budget;
    // Duration is in microseconds: 90,000,000 is 90 s, or 1,440,000 samples, and the limit becomes
    // 2 * 1,440,000 + 960,000 = 3,840,000, four minutes of audio. Without a stated duration the
    // limit stays at the whole budget.
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        const double seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
        const double stated = std::ceil(seconds * kOutRate);
        if (stated > static_cast<double>(budget))
            return failure(Kind::ResourceLimit, fmt::format("音频时长 {:.0f}s 超过解码上限 {} 样本", seconds, budget));
        // Room for the file's own length, with slack for containers that only estimate it: a
        // reservation for the whole budget fails under an address-space limit even for a short file.
        limit = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(stated) * 2 + kLengthSlackSamples);
    }
    // The extra sample matches the one past the limit that convert_piece may write to detect an
    // overrun.
    auto reserved = SampleBuffer::reserve(limit + 1);
    if (!reserved) return failure(Kind::ResourceLimit, reserved.error());
    SampleBuffer out = std::move(*reserved);

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return failure(Kind::ResourceLimit, "内存不足");
    Resampler resampler;
    std::uint64_t bad_packets = 0;
    std::string last_error;
    int reported_percent = -1;

    // Runs until the decoder wants more input (EAGAIN) or is fully flushed (EOF), which lets the
    // next packet be accepted. A decoding error is only counted, whereas a resampling failure or
    // the sample limit ends the job.
    auto receive_frames = [&]() -> std::expected<void, DecodeFailure> {
        for (;;) {
            const int rr = avcodec_receive_frame(decoder.get(), frame.get());
            if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) return {};
            if (rr == AVERROR(ENOMEM)) return failure(Kind::ResourceLimit, "内存不足");
            if (rr < 0) {
                ++bad_packets;
                last_error = av_error_text(rr);
                return {};
            }
            auto converted = resampler.convert(frame.get(), out, limit);
            av_frame_unref(frame.get());
            if (!converted) return converted;
        }
    };

    for (;;) {
        if (cancelled()) return failure(Kind::Cancelled, "解码已取消");
        r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r == AVERROR(ENOMEM)) return failure(Kind::ResourceLimit, "内存不足");
        if (r < 0) return failure(Kind::Unreadable, "读取媒体数据失败: " + av_error_text(r));
        // Streams can first appear during reading, after the discard marks were set, so packets
        // are still filtered by index.
        if (packet->stream_index == audio_index) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            if (sent == AVERROR(ENOMEM)) return failure(Kind::ResourceLimit, "内存不足");
            if (sent < 0) {
                // A damaged packet is skipped, as players do; a file of nothing else fails below.
                ++bad_packets;
                last_error = av_error_text(sent);
            }
            if (auto received = receive_frames(); !received) return std::unexpected(received.error());
        }
        // The packet is reused, and av_read_frame does not release the previous payload; this runs
        // for packets of other streams too.
        av_packet_unref(packet.get());
        if (options.progress && file.size() > 0) {
            const std::int64_t at = avio_tell(format->pb);
            const double share = std::clamp(static_cast<double>(at) / static_cast<double>(file.size()), 0.0, 1.0);
            const int percent = static_cast<int>(share * 100);
            // The read position can jump back when the demuxer seeks, so only a higher percentage
            // is reported. Starting from -1 lets 0 percent through.
            if (percent > reported_percent) {
                reported_percent = percent;
                options.progress(share);
            }
        }
    }
    // A null packet switches the decoder to draining, so it hands over the frames it was holding
    // back.
    if ((r = avcodec_send_packet(decoder.get(), nullptr)) >= 0) {
        if (auto received = receive_frames(); !received) return std::unexpected(received.error());
    }
    if (auto drained = resampler.drain(out, limit); !drained) return std::unexpected(drained.error());

    // No samples and no errors is a success with an empty buffer, left for the caller to judge; no
    // samples with errors means nothing could be decoded.
    if (out.empty() && bad_packets > 0) return failure(Kind::Unreadable, "音频数据无法解码: " + last_error);
    if (bad_packets > 0) log.warn("[媒体解码] 跳过损坏的音频数据: packets={}, error={}", bad_packets, last_error);
    return out;
} catch (const std::bad_alloc &) {
    return failure(Kind::ResourceLimit, "内存不足");
}

}  // namespace quorvel::transcribe
