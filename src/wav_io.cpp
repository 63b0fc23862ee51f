#include "wav_io.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

static int write_all(int fd, const void* data, size_t len) {
    const unsigned char* p = (const unsigned char*)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return -1;
        }
    }
    return 0;
}

// A save through a symbolic link replaces the file the link names, as writing to the link would.
static int wav_resolve_target(const char* filename, char* target, size_t size) {
    char resolved[PATH_MAX];
    const char* path = realpath(filename, resolved) ? resolved : filename;
    int len = snprintf(target, size, "%s", path);
    return (len < 0 || (size_t)len >= size) ? -1 : 0;
}

// Renaming over a device, pipe or directory would replace that node instead of writing a file.
static bool wav_target_replaceable(const char* target) {
    struct stat st;
    return stat(target, &st) != 0 || S_ISREG(st.st_mode);
}

// Creates a new file beside the target; mode 0666 leaves the permissions to the umask, as fopen does.
static int wav_create_temp(const char* target, char* tmp_path, size_t size) {
    static std::atomic<unsigned int> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        int len = snprintf(tmp_path, size, "%s.tmp.%ld.%u", target, (long)getpid(), counter++);
        if (len < 0 || (size_t)len >= size) return -1;
        int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

static int wav_write_file(int fd, const float* buffer, size_t num_samples, unsigned int sample_rate) {
    unsigned char header[WAV_HEADER_SIZE];
    wav_build_header(header, (uint32_t)(num_samples * sizeof(float)), sample_rate);
    if (write_all(fd, header, sizeof header) != 0) return -1;
    if (write_all(fd, buffer, num_samples * sizeof(float)) != 0) return -1;
    return fsync(fd);
}

int save_wav_float(const char* filename, const float* buffer, size_t num_samples, unsigned int sample_rate) {
    if (!filename || !buffer || num_samples == 0 || num_samples > WAV_MAX_SAMPLES) return -1;

    char target[PATH_MAX];
    if (wav_resolve_target(filename, target, sizeof target) != 0) return -1;
    if (!wav_target_replaceable(target)) return -1;

    char tmp_path[PATH_MAX + 32];
    int fd = wav_create_temp(target, tmp_path, sizeof tmp_path);
    if (fd < 0) return -1;

    int result = wav_write_file(fd, buffer, num_samples, sample_rate);
    if (close(fd) != 0) result = -1;
    if (result == 0 && rename(tmp_path, target) != 0) result = -1;
    if (result != 0) unlink(tmp_path);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct WavReader {
    int fd;
    uint64_t file_size;
    uint64_t position;
};

struct WavFormat {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t sample_rate;
    uint16_t bits_per_sample;
};

static uint64_t wav_remaining(const WavReader* reader) {
    return reader->position < reader->file_size ? reader->file_size - reader->position : 0;
}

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
    return (memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WAVE", 4) == 0) ? 0 : -1;
}

static int wav_read_fmt(WavReader* reader, WavFormat* format) {
    unsigned char fmt[WAV_FMT_SIZE];
    if (wav_read(reader, fmt, sizeof fmt) != 0) return -1;
    format->format_tag = read_le16(fmt);
    format->channels = read_le16(fmt + 2);
    format->sample_rate = read_le32(fmt + 4);
    format->bits_per_sample = read_le16(fmt + 14);
    return 0;
}

// Walks the chunks up to the data chunk; the last format chunk on the way sets `format`.
static int wav_find_data(WavReader* reader, WavFormat* format, uint32_t* data_size) {
    for (;;) {
        unsigned char chunk[8];
        if (wav_read(reader, chunk, sizeof chunk) != 0) return -1;
        uint32_t size = read_le32(chunk + 4);
        if (memcmp(chunk, "data", 4) == 0) {
            *data_size = size;
            return 0;
        }
        uint64_t skip = (uint64_t)size + (size & 1u);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= WAV_FMT_SIZE) {
            if (wav_read_fmt(reader, format) != 0) return -1;
            skip -= WAV_FMT_SIZE;
        }
        if (wav_skip(reader, skip) != 0) return -1;
    }
}

static bool wav_format_supported(const WavFormat* format) {
    if (format->channels == 0) return false;
    return (format->format_tag == WAV_FORMAT_IEEE_FLOAT && format->bits_per_sample == 32) ||
           (format->format_tag == WAV_FORMAT_PCM && format->bits_per_sample == 16);
}

static float wav_sample_value(const unsigned char* src, const WavFormat* format) {
    if (format->format_tag == WAV_FORMAT_PCM) return (float)((int16_t)read_le16(src) / 32768.0);
    float value;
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
        out[frame] = sum / (float)format->channels;
    }
}

// Reads `frames` whole frames of the data chunk into a new mono buffer (at least one float long).
static float* wav_decode(WavReader* reader, const WavFormat* format, size_t frames) {
    size_t bytes = frames * format->channels * (format->bits_per_sample / 8u);
    float* out = (float*)calloc(frames > 0 ? frames : 1, sizeof(float));
    if (!out) return nullptr;
    if (format->format_tag == WAV_FORMAT_IEEE_FLOAT && format->channels == 1) {
        if (wav_read(reader, out, bytes) == 0) return out;
        free(out);
        return nullptr;
    }
    unsigned char* raw = (unsigned char*)malloc(bytes > 0 ? bytes : 1);
    if (!raw || wav_read(reader, raw, bytes) != 0) {
        free(raw);
        free(out);
        return nullptr;
    }
    wav_mix_down(raw, frames, format, out);
    free(raw);
    return out;
}

static float* wav_read_samples(WavReader* reader, WavFormat* format, size_t* frames) {
    uint32_t data_size = 0;
    if (wav_read_riff_header(reader) != 0) return nullptr;
    if (wav_find_data(reader, format, &data_size) != 0) return nullptr;
    if (!wav_format_supported(format)) return nullptr;
    // Checked before allocating, so a lying size field cannot ask for more memory than the file holds.
    if (data_size > wav_remaining(reader)) return nullptr;
    *frames = data_size / (format->bits_per_sample / 8u) / format->channels;
    return wav_decode(reader, format, *frames);
}

int load_wav_float(const char* filename, float** buffer, size_t* num_samples, unsigned int* sample_rate) {
    if (!filename || !buffer || !num_samples || !sample_rate) return -1;
    WavReader reader;
    if (wav_open(&reader, filename) != 0) return -1;
    WavFormat format = {};
    size_t frames = 0;
    float* samples = wav_read_samples(&reader, &format, &frames);
    close(reader.fd);
    if (!samples) return -1;
    *buffer = samples;
    *num_samples = frames;
    *sample_rate = format.sample_rate;
    return 0;
}
