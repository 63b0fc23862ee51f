// Reading audio files through libsndfile.

#include "audio_import.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t BLOCK_FRAMES = 4096;

// Only regular files: a pipe or a device named by mistake would be waited on for ever. The
// descriptor stays ours (*fd, closed by close_file), so that it is closed exactly once whatever
// the library does on a failed open.
SNDFILE* open_regular(const char* path, SF_INFO* info, int* fd_out, char* error, size_t error_size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        snprintf(error, error_size, "%s", strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        snprintf(error, error_size, "not a regular file");
        return nullptr;
    }
    *info = SF_INFO{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, info, SF_FALSE);
    if (!file) {
        snprintf(error, error_size, "%s", sf_strerror(nullptr));
        close(fd);
        return nullptr;
    }
    *fd_out = fd;
    return file;
}

void close_file(SNDFILE* file, int fd) {
    sf_close(file);
    close(fd);
}

// Averages each frame's channels into `out`.
void mix_down(const float* frames, sf_count_t count, int channels, float* out) {
    for (sf_count_t f = 0; f < count; f++) {
        const float* frame = frames + f * channels;
        float sum = frame[0];
        for (int c = 1; c < channels; c++) sum += frame[c];
        out[f] = sum / static_cast<float>(channels);
    }
}

// Reads up to `capacity` frames into `out`; the rest of the file is only counted. Returns the
// frames the file holds, or -1 on a read error.
sf_count_t read_frames(SNDFILE* file, int channels, float* out, size_t capacity, size_t* stored) {
    float* block = static_cast<float*>(malloc(BLOCK_FRAMES * static_cast<size_t>(channels) * sizeof(float)));
    if (!block) return -1;
    sf_count_t total = 0;
    *stored = 0;
    for (;;) {
        sf_count_t got = sf_readf_float(file, block, BLOCK_FRAMES);
        if (got <= 0) break;
        size_t room = capacity - *stored;
        sf_count_t keep = static_cast<size_t>(got) < room ? got : static_cast<sf_count_t>(room);
        mix_down(block, keep, channels, out + *stored);
        *stored += static_cast<size_t>(keep);
        total += got;
        // With the length known, what lies past the capacity need not be decoded.
        if (*stored == capacity) break;
    }
    free(block);
    return sf_error(file) == SF_ERR_NO_ERROR ? total : -1;
}

const char* encoding_words(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return "8-bit PCM";
        case SF_FORMAT_PCM_16: return "16-bit PCM";
        case SF_FORMAT_PCM_24: return "24-bit PCM";
        case SF_FORMAT_PCM_32: return "32-bit PCM";
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        case SF_FORMAT_ULAW: return "u-law";
        case SF_FORMAT_ALAW: return "A-law";
        case SF_FORMAT_IMA_ADPCM: return "IMA ADPCM";
        case SF_FORMAT_MS_ADPCM: return "MS ADPCM";
        case SF_FORMAT_GSM610: return "GSM 6.10";
    }
    return "this encoding";
}

}  // namespace

int audio_import_read(const char* path, float* out, size_t capacity, AudioImportInfo* info, char* error,
                      size_t error_size) {
    if (!path || !out || !info || !error || error_size == 0) return -1;
    SF_INFO sf = {};
    int fd = -1;
    SNDFILE* file = open_regular(path, &sf, &fd, error, error_size);
    if (!file) return -1;
    if (sf.channels <= 0 || sf.samplerate <= 0) {
        close_file(file, fd);
        snprintf(error, error_size, "no channels or no sample rate");
        return -1;
    }
    size_t stored = 0;
    sf_count_t read = read_frames(file, sf.channels, out, capacity, &stored);
    if (read < 0) {
        snprintf(error, error_size, "%s", sf_strerror(file));
        close_file(file, fd);
        return -1;
    }
    // The header's count when decoding stopped at the capacity; what was decoded otherwise.
    sf_count_t frames = stored == capacity && sf.frames > read && sf.frames != SF_COUNT_MAX ? sf.frames : read;
    close_file(file, fd);
    if (frames == 0) {
        snprintf(error, error_size, "the file holds no audio");
        return -1;
    }
    info->file_frames = static_cast<size_t>(frames);
    info->frames = stored;
    info->sample_rate = static_cast<unsigned int>(sf.samplerate);
    return 0;
}

bool audio_import_describe(const char* path, char* what, size_t size) {
    if (!path || !what || size == 0) return false;
    SF_INFO sf = {};
    char error[AUDIO_IMPORT_ERROR_SIZE];
    int fd = -1;
    SNDFILE* file = open_regular(path, &sf, &fd, error, sizeof error);
    if (!file) return false;
    close_file(file, fd);
    int major = sf.format & SF_FORMAT_TYPEMASK;
    int subtype = sf.format & SF_FORMAT_SUBMASK;
    switch (major) {
        case SF_FORMAT_WAV:
            // What load reads: a refusal of it has another reason than its format.
            if (subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_FLOAT) return false;
            snprintf(what, size, "%s", encoding_words(subtype));
            return true;
        case SF_FORMAT_WAVEX: snprintf(what, size, "%s in an extensible header", encoding_words(subtype)); return true;
        case SF_FORMAT_AIFF: snprintf(what, size, "AIFF"); return true;
        case SF_FORMAT_FLAC: snprintf(what, size, "FLAC"); return true;
        case SF_FORMAT_OGG:
            snprintf(what, size, "Ogg %s", subtype == SF_FORMAT_OPUS ? "Opus" : "Vorbis");
            return true;
    }
    SF_FORMAT_INFO format = {};
    format.format = major;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format) != 0 || !format.name) return false;
    snprintf(what, size, "%s", format.name);
    return true;
}
