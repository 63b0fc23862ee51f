#pragma once
// Sample-rate conversion of a decoded file to the server's rate, for loads (libsoxr, high quality).

#include <cstddef>

// Converts `count` mono samples at `from_rate` to `to_rate`. On success `*out` is a malloc'd array
// the caller frees and `*out_count` its length (the input's duration at the new rate, rounded);
// returns 0. Equal rates copy the samples exactly. Returns -1 on a null pointer, a zero rate or
// count, a failed allocation or a converter error, leaving the outputs untouched.
int resample_mono(const float* in, size_t count, unsigned from_rate, unsigned to_rate, float** out,
                  size_t* out_count);

// The length `count` samples at `from_rate` have at `to_rate` (0 for a zero rate).
size_t resample_length(size_t count, unsigned from_rate, unsigned to_rate);

// How many input samples at `from_rate` give the first `out_count` samples at `to_rate` exactly as
// converting the whole input would: their span plus the converter filter's reach. A load converts
// no more of a long file than the clip keeps.
size_t resample_input_needed(size_t out_count, unsigned from_rate, unsigned to_rate);
