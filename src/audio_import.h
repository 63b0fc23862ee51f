#pragma once
// Audio files of any format libsndfile reads (WAV of any bit depth and header, extensible
// included, AIFF, FLAC, Ogg Vorbis...) read into one mono float buffer, for `import`. The WAV
// reader of `load` (wav_io.h) stays as it is; this is the way in for everything else.

#include <cstddef>

struct AudioImportInfo {
    size_t file_frames;        // frames in the file
    size_t frames;             // frames stored: at most the capacity given
    unsigned int sample_rate;  // the file's rate
};

constexpr size_t AUDIO_IMPORT_ERROR_SIZE = 256;

// Reads the first `capacity` frames of `path` (a regular file: a pipe or a device is refused, never
// waited on) into `out`, the channels of each frame averaged, as floats in -1..1. Returns 0 with
// `*info` filled; -1 with the reason (libsndfile's, or the system's) in `error`, `out` then
// possibly holding part of the file.
int audio_import_read(const char* path, float* out, size_t capacity, AudioImportInfo* info, char* error,
                      size_t error_size);

// What a file is, in a few words ("24-bit PCM", "FLAC", "8-bit PCM in an extensible header"), when
// libsndfile can read it; false when it cannot.
bool audio_import_describe(const char* path, char* what, size_t size);
