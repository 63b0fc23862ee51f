/*
 * Saves mono float audio as WAV and loads float or 16-bit PCM WAV files, averaged down to one
 * channel. Saving builds a fixed header and passes it and the samples to an AtomicFile, which is
 * committed only when both writes succeed. Both loaders open the file, let wav_open_data find and
 * check the data chunk, then decode into their buffer and close the descriptor. A WavReader
 * carries the descriptor, size and read position through these steps, so they must run in that
 * order.
 */
#include "wav_io.h"

#include "atomic_file.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// Samples go to and from the file as they lie in memory; WAV stores them little-endian.
static_assert(std::endian::native == std::endian::little, "WAV sample data is little-endian");

static const uint16_t WAV_FORMAT_PCM = 1;
static const uint16_t WAV_FORMAT_IEEE_FLOAT = 3;
static const size_t WAV_HEADER_SIZE = 44;
static const size_t WAV_FMT_SIZE = 16;
// Beyond this the RIFF size field (data size + 36) no longer fits in 32 bits.
static const size_t WAV_MAX_SAMPLES = (UINT32_MAX - 36) / sizeof(float);

static void write_le16(unsigned char* dst, uint16_t value) {
    dst[0] = (unsigned char)(value & 0xFF);
    dst[1] = (unsigned char)(value >> 8);
}

static void write_le32(unsigned char* dst, uint32_t value) {
    write_le16(dst, (uint16_t)(value & 0xFFFF));
    write_le16(dst + 2, (uint16_t)(value >> 16));
}

static uint16_t read_le16(const unsigned char* src) { return (uint16_t)(src[0] | (src[1] << 8)); }

static uint32_t read_le32(const unsigned char* src) {
    return (uint32_t)read_le16(src) | ((uint32_t)read_le16(src + 2) << 16);
}

// ---------------------------------------------------------------------------------------------
// Writer

static void wav_build_header(unsigned char* header, uint32_t data_size, unsigned int sample_rate) {
    memcpy(header, "RIFF", 4);
    // The RIFF size counts what follows its own eight bytes: 44 - 8 = 36 header bytes plus the
    // data. One sample gives 4 + 36 = 40 in a 48-byte file. The sum cannot wrap because
    // save_wav_float limits the sample count first.
    write_le32(header + 4, data_size + 36);
    memcpy(header + 8, "WAVE", 4);
    memcpy(header + 12, "fmt ", 4);
    write_le32(header + 16, (uint32_t)WAV_FMT_SIZE);
    write_le16(header + 20, WAV_FORMAT_IEEE_FLOAT);
    write_le16(header + 22, 1);
    write_le32(header + 24, sample_rate);
    write_le32(header + 28, sample_rate * 4u);
    write_le16(header + 32, 4);
    write_le16(header + 34, 32);
    memcpy(header + 36, "data", 4);
    write_le32(header + 40, data_size);
}

int save_wav_float(const char* filename, const float* buffer, size_t num_samples, unsigned int sample_rate) {
    if (!filename || !buffer || num_samples == 0 || num_samples > WAV_MAX_SAMPLES) return -1;
    unsigned char header[WAV_HEADER_SIZE];
    wav_build_header(header, (uint32_t)(num_samples * sizeof(float)), sample_rate);
    AtomicFile file;
    if (atomic_file_open(&file, filename, 0644) != 0) return -1;
    if (atomic_file_write(&file, header, sizeof header) != 0 ||
        atomic_file_write(&file, buffer, num_samples * sizeof(float)) != 0) {
        atomic_file_abort(&file);
        return -1;
    }
    return atomic_file_commit(&file);
}

// save_wav_float's temporaries: "<name>.wav.tmp.<pid>.<n>".
static bool wav_temp_base(const char* base, bool counted) {
    // The length test refuses a bare ".wav" with no name before it; "a.wav", five characters long,
    // passes.
    size_t length = strlen(base);
    return counted && length > 4 && strcmp(base + length - 4, ".wav") == 0;
}

int wav_remove_stale_temps(const char* dir) { return atomic_file_remove_stale(dir, wav_temp_base); }

// ---------------------------------------------------------------------------------------------
// Reader

struct WavReader {
    int fd;
    // Taken once at open; wav_skip and the data size check measure against it.
    uint64_t file_size;
    // The next read's offset, kept here because pread does not move the descriptor's own.
    uint64_t position;
};

struct WavFormat {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t sample_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
};

// Raw bytes read per block while converting: a load never holds more of the file than this at once
// besides its output.
static const size_t WAV_READ_BLOCK_BYTES = 65536;

// Gives 0 rather than a wrapped huge number if the position is past the recorded size, which can
// happen when the file grows after it was opened.
static uint64_t wav_remaining(const WavReader* reader) {
    return reader->position < reader->file_size ? reader->file_size - reader->position : 0;
}

// Reads exactly `len` bytes or fails. Short reads are continued from where they stopped, and the
// end of the file counts as an error, by which time `dst` may be partly filled and the position
// advanced.
static int wav_read(WavReader* reader, void* dst, size_t len) {
    unsigned char* p = (unsigned char*)dst;
    while (len > 0) {
        ssize_t n = pread(reader->fd, p, len, (off_t)reader->position);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            reader->position += (uint64_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return -1;
        }
    }
    return 0;
}

// A skip past the end of the file means no data chunk can follow.
static int wav_skip(WavReader* reader, uint64_t len) {
    if (len > wav_remaining(reader)) return -1;
    reader->position += len;
    return 0;
}

// Only regular files: the size checks rely on the file's size, and opening a pipe could block.
static int wav_open(WavReader* reader, const char* filename) {
    int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    // Checked on the open descriptor, not the path, so the type and size belong to the very file
    // that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    reader->fd = fd;
    reader->file_size = (uint64_t)st.st_size;
    reader->position = 0;
    return 0;
}

static int wav_read_riff_header(WavReader* reader) {
    unsigned char header[12];
    if (wav_read(reader, header, sizeof header) != 0) return -1;
    // The size field in bytes 4 to 7 is ignored; later bounds come from the real file size.
    return (memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WAVE", 4) == 0) ? 0 : -1;
}

static int wav_read_fmt(WavReader* reader, WavFormat* format) {
    unsigned char fmt[WAV_FMT_SIZE];
    if (wav_read(reader, fmt, sizeof fmt) != 0) return -1;
    format->format_tag = read_le16(fmt);
    format->channels = read_le16(fmt + 2);
    format->sample_rate = read_le32(fmt + 4);
    format->block_align = read_le16(fmt + 12);
    format->bits_per_sample = read_le16(fmt + 14);
    return 0;
}

// Walks the chunks up to the data chunk; the last format chunk on the way sets `format`.
static int wav_find_data(WavReader* reader, WavFormat* format, uint32_t* data_size) {
    // Each turn consumes at least the eight header bytes, so the walk ends at a data chunk or at a
    // failed read or skip. If no usable format chunk came first, `format` keeps the caller's
    // zeros, which wav_format_supported refuses.
    for (;;) {
        unsigned char chunk[8];
        if (wav_read(reader, chunk, sizeof chunk) != 0) return -1;
        uint32_t size = read_le32(chunk + 4);
        if (memcmp(chunk, "data", 4) == 0) {
            *data_size = size;
            return 0;
        }
        // Chunks are padded to an even length: size 17 skips 18 bytes, or 2 once the 16 format
        // bytes have been read. The sum is 64-bit because a size of 0xFFFFFFFF plus its pad byte
        // would wrap to 0.
        uint64_t skip = (uint64_t)size + (size & 1u);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= WAV_FMT_SIZE) {
            if (wav_read_fmt(reader, format) != 0) return -1;
            skip -= WAV_FMT_SIZE;
        }
        if (wav_skip(reader, skip) != 0) return -1;
    }
}

// A frame whose size is not what the channels and sample size make would be read misaligned, as
// some other layout than the file's.
static bool wav_format_supported(const WavFormat* format) {
    // With a block_align of 0 as well, zero channels would pass the next test and lead to a
    // division by zero in wav_open_data.
    if (format->channels == 0) return false;
    // For example, 16-bit stereo needs 2 * (16 / 8) = 4 bytes a frame.
    if (format->block_align != format->channels * (format->bits_per_sample / 8u)) return false;
    return (format->format_tag == WAV_FORMAT_IEEE_FLOAT && format->bits_per_sample == 32) ||
           (format->format_tag == WAV_FORMAT_PCM && format->bits_per_sample == 16);
}

static float wav_sample_value(const unsigned char* src, const WavFormat* format) {
    // Maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767, stays just below 1.0.
    if (format->format_tag == WAV_FORMAT_PCM) return (float)((int16_t)read_le16(src) / 32768.0);
    float value;
    // Copies the bits without assuming that `src` is aligned for a float. The value is neither
    // clamped nor scaled.
    memcpy(&value, src, sizeof value);
    return value;
}

static void wav_mix_down(const unsigned char* src, size_t frames, const WavFormat* format, float* out) {
    size_t bytes_per_sample = format->bits_per_sample / 8u;
    for (size_t frame = 0; frame < frames; frame++) {
        float sum = wav_sample_value(src, format);
        src += bytes_per_sample;
        for (unsigned int channel = 1; channel < format->channels; channel++) {
            sum += wav_sample_value(src, format);
            src += bytes_per_sample;
        }
        // Dividing by the channel count keeps the level: 0.5 and -0.25 give 0.125.
        out[frame] = sum / (float)format->channels;
    }
}

// Reads `frames` whole frames of the data chunk into `out`, converting block by block.
static int wav_decode(WavReader* reader, const WavFormat* format, float* out, size_t frames) {
    // Mono floats already have the output's layout, so they are read straight into `out` without a
    // block buffer.
    if (format->format_tag == WAV_FORMAT_IEEE_FLOAT && format->channels == 1)
        return wav_read(reader, out, frames * sizeof(float));
    size_t frame_bytes = format->block_align;
    // Blocks hold whole frames, so none is split between two reads: 6-byte frames give 10922 a
    // block, 65532 bytes.
    size_t block_frames = WAV_READ_BLOCK_BYTES / frame_bytes > 0 ? WAV_READ_BLOCK_BYTES / frame_bytes : 1;
    unsigned char* raw = (unsigned char*)malloc(block_frames * frame_bytes);
    if (!raw) return -1;
    for (size_t done = 0; done < frames;) {
        size_t n = frames - done < block_frames ? frames - done : block_frames;
        if (wav_read(reader, raw, n * frame_bytes) != 0) {
            free(raw);
            return -1;
        }
        wav_mix_down(raw, n, format, out + done);
        done += n;
    }
    free(raw);
    return 0;
}

// Walks the file up to its data chunk and checks the format; `*frames` is the chunk's frame count.
static int wav_open_data(WavReader* reader, WavFormat* format, size_t* frames) {
    uint32_t data_size = 0;
    if (wav_read_riff_header(reader) != 0) return -1;
    if (wav_find_data(reader, format, &data_size) != 0) return -1;
    // Must come before the division below, since it ensures that block_align is not zero. That
    // division rounds down, so 10 data bytes in 4-byte frames count as 2 frames and the rest is
    // ignored.
    if (!wav_format_supported(format)) return -1;
    // Checked before allocating, so a lying size field cannot ask for more memory than the file holds.
    if (data_size > wav_remaining(reader)) return -1;
    *frames = data_size / format->block_align;
    return 0;
}

int load_wav_float(const char* filename, float** buffer, size_t* num_samples, unsigned int* sample_rate) {
    if (!filename || !buffer || !num_samples || !sample_rate) return -1;
    WavReader reader;
    if (wav_open(&reader, filename) != 0) return -1;
    WavFormat format = {};
    size_t frames = 0;
    float* samples = nullptr;
    if (wav_open_data(&reader, &format, &frames) == 0) {
        // At least one element is allocated, so that a null `samples` means failure and never an
        // empty file.
        samples = (float*)calloc(frames > 0 ? frames : 1, sizeof(float));
        if (samples && wav_decode(&reader, &format, samples, frames) != 0) {
            free(samples);
            samples = nullptr;
        }
    }
    close(reader.fd);
    // The outputs are set only after this point, which leaves them untouched on every failure.
    if (!samples) return -1;
    *buffer = samples;
    *num_samples = frames;
    *sample_rate = format.sample_rate;
    return 0;
}

int load_wav_into(const char* filename, float* out, size_t capacity, WavLoadInfo* info) {
    if (!filename || !out || !info) return -1;
    WavReader reader;
    if (wav_open(&reader, filename) != 0) return -1;
    WavFormat format = {};
    size_t frames = 0;
    int result = wav_open_data(&reader, &format, &frames);
    // With 100000 frames in the file and room for 48000, 48000 are decoded and `info` reports both
    // counts. The size check in wav_open_data still covers the whole data chunk, so a truncated
    // file fails even if its first `capacity` frames are present.
    size_t kept = frames < capacity ? frames : capacity;
    if (result == 0) result = wav_decode(&reader, &format, out, kept);
    close(reader.fd);
    if (result != 0) return -1;
    info->file_frames = frames;
    info->frames = kept;
    info->sample_rate = format.sample_rate;
    return 0;
}
