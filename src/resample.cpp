// Load-time rate conversion with libsoxr, on the worker thread.

#include "resample.h"

#include <soxr.h>

#include <cstdlib>
#include <cstring>

size_t resample_length(size_t count, unsigned from_rate, unsigned to_rate) {
    if (from_rate == 0 || to_rate == 0) return 0;
    // Rounded to the nearest sample, in integers so that long files lose nothing to a double.
    unsigned __int128 scaled = static_cast<unsigned __int128>(count) * to_rate + from_rate / 2;
    return static_cast<size_t>(scaled / from_rate);
}

namespace {

// Input samples beyond the span of the output that the high-quality filter may still read: far
// more than its length at any ratio a WAV file can ask for, and a negligible cost.
constexpr size_t FILTER_REACH = 16384;

}  // namespace

size_t resample_input_needed(size_t out_count, unsigned from_rate, unsigned to_rate) {
    if (from_rate == 0 || to_rate == 0) return 0;
    unsigned __int128 span = (static_cast<unsigned __int128>(out_count) * from_rate + to_rate - 1) / to_rate;
    return static_cast<size_t>(span) + FILTER_REACH;
}

int resample_mono(const float* in, size_t count, unsigned from_rate, unsigned to_rate, float** out,
                  size_t* out_count) {
    if (!in || !out || !out_count || count == 0 || from_rate == 0 || to_rate == 0) return -1;
    size_t length = from_rate == to_rate ? count : resample_length(count, from_rate, to_rate);
    if (length == 0) return -1;
    float* converted = static_cast<float*>(malloc(length * sizeof(float)));
    if (!converted) return -1;
    if (from_rate == to_rate) {
        memcpy(converted, in, count * sizeof(float));
        *out = converted;
        *out_count = count;
        return 0;
    }
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    size_t done = 0;
    // One call converts the whole buffer and flushes the filter's tail, so the output has the
    // input's full duration.
    soxr_error_t error = soxr_oneshot(from_rate, to_rate, 1, in, count, nullptr, converted, length, &done,
                                      &io, &quality, nullptr);
    if (error || done == 0) {
        free(converted);
        return -1;
    }
    // The converter may stop a sample short of the rounded duration; the rest is silence.
    if (done < length) memset(converted + done, 0, (length - done) * sizeof(float));
    *out = converted;
    *out_count = length;
    return 0;
}
