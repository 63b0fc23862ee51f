#include "wav_io.h"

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

// Renaming over a device, pipe or directory would replace that node instead of writing a file. A
// symbolic link is replaced itself, never followed: a link planted where a clip is saved must not
// carry the save to a file elsewhere.
static bool wav_target_replaceable(const char* target) {
    struct stat st;
    return lstat(target, &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// Creates a new file beside the target, mode 0644 less the umask.
static int wav_create_temp(const char* target, char* tmp_path, size_t size) {
    static std::atomic<unsigned int> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        int len = snprintf(tmp_path, size, "%s.tmp.%ld.%u", target, (long)getpid(), counter++);
        if (len < 0 || (size_t)len >= size) return -1;
        int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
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

    const char* target = filename;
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

// The writer's process id when `name` is one of save_wav_float's temporary files of a WAV file.
static bool wav_temp_writer(const char* name, long* pid) {
    const char* tmp = strstr(name, ".wav.tmp.");
    if (!tmp || tmp == name) return false;
    const char* p = tmp + strlen(".wav.tmp.");
    char* end = nullptr;
    errno = 0;
    long writer = strtol(p, &end, 10);
    if (end == p || *end != '.' || errno != 0 || writer <= 0) return false;
    p = end + 1;
    if (*p == '\0') return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    *pid = writer;
    return true;
}

int wav_remove_stale_temps(const char* dir) {
    DIR* d = dir ? opendir(dir) : nullptr;
    if (!d) return 0;
    int removed = 0;
    while (struct dirent* entry = readdir(d)) {
        long pid = 0;
        if (!wav_temp_writer(entry->d_name, &pid)) continue;
        // A writer that still runs may be renaming it right now.
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), entry->d_name, 0) == 0) removed++;
    }
    closedir(d);
    return removed;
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
    uint16_t block_align;
    uint16_t bits_per_sample;
};

// Raw bytes read per block while converting: a load never holds more of the file than this at once
// besides its output.
static const size_t WAV_READ_BLOCK_BYTES = 65536;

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
    format->block_align = read_le16(fmt + 12);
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

// A frame whose size is not what the channels and sample size make would be read misaligned, as
// some other layout than the file's.
static bool wav_format_supported(const WavFormat* format) {
    if (format->channels == 0) return false;
    if (format->block_align != format->channels * (format->bits_per_sample / 8u)) return false;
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

// Reads `frames` whole frames of the data chunk into `out`, converting block by block.
static int wav_decode(WavReader* reader, const WavFormat* format, float* out, size_t frames) {
    if (format->format_tag == WAV_FORMAT_IEEE_FLOAT && format->channels == 1)
        return wav_read(reader, out, frames * sizeof(float));
    size_t frame_bytes = format->block_align;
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
        samples = (float*)calloc(frames > 0 ? frames : 1, sizeof(float));
        if (samples && wav_decode(&reader, &format, samples, frames) != 0) {
            free(samples);
            samples = nullptr;
        }
    }
    close(reader.fd);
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
    size_t kept = frames < capacity ? frames : capacity;
    if (result == 0) result = wav_decode(&reader, &format, out, kept);
    close(reader.fd);
    if (result != 0) return -1;
    info->file_frames = frames;
    info->frames = kept;
    info->sample_rate = format.sample_rate;
    return 0;
}
