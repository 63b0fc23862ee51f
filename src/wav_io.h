#pragma once

#include <cstddef>

// Writes `num_samples` floats as a mono 32-bit IEEE-float WAV file. The file is written beside the
// target under a temporary name and renamed over it only once complete, so a failed save leaves any
// previous file untouched. Returns 0 on success, -1 on a null pointer, zero samples, more samples
// than the header's 32-bit sizes can describe, a target that is not a regular file, or any error
// while creating, writing, syncing, closing or renaming.
int save_wav_float(const char* filename, const float* buffer, size_t num_samples, unsigned int sample_rate);

// Reads a 32-bit float or 16-bit PCM WAV file with any number of channels into one mono buffer (the
// channels of a frame averaged). On success `*buffer` is a malloc'd array the caller frees (never
// null, even for zero frames), `*num_samples` the frame count and `*sample_rate` the file's rate;
// returns 0. Returns -1 on any failure, leaving the three outputs untouched.
int load_wav_float(const char* filename, float** buffer, size_t* num_samples, unsigned int* sample_rate);
