#pragma once

#include <cstddef>

// Writes `num_samples` floats as a mono 32-bit IEEE-float WAV file. The file is written beside the
// target under a temporary name and renamed over it only once complete, so a failed save leaves any
// previous file untouched. A symbolic link at the target is replaced by the new file, never
// followed. The file gets mode 0644 less the umask. Returns 0 on success, -1 on a null pointer,
// zero samples, more samples than the header's 32-bit sizes can describe, a target that is neither
// a regular file nor a link, or any error while creating, writing, syncing, closing or renaming.
int save_wav_float(const char* filename, const float* buffer, size_t num_samples, unsigned int sample_rate);

// Reads a 32-bit float or 16-bit PCM WAV file with any number of channels into one mono buffer (the
// channels of a frame averaged). On success `*buffer` is a malloc'd array the caller frees (never
// null, even for zero frames), `*num_samples` the frame count and `*sample_rate` the file's rate;
// returns 0. Returns -1 on any failure, leaving the three outputs untouched.
int load_wav_float(const char* filename, float** buffer, size_t* num_samples, unsigned int* sample_rate);

struct WavLoadInfo {
    size_t file_frames;        // frames in the file
    size_t frames;             // frames stored: at most the capacity given
    unsigned int sample_rate;  // the file's rate
};

// Reads a file as load_wav_float does, but converts only its first `capacity` frames, straight into
// `out`, reading a bounded block at a time: a long file costs neither memory nor time beyond what
// is kept. Returns 0 with `*info` filled, -1 on any failure (then `*info` is untouched and `out`
// may hold part of the file).
int load_wav_into(const char* filename, float* out, size_t capacity, WavLoadInfo* info);

// Removes from `dir` the temporary files that save_wav_float left there when its process died
// before the rename (a kill during a save): regular files named <name>.wav.tmp.<pid>.<n> whose
// process no longer exists. Returns how many were removed.
int wav_remove_stale_temps(const char* dir);
