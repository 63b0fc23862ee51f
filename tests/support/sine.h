#pragma once
// Sines for the rate tests: made at a rate, and their frequency measured back.

#include <cmath>
#include <cstddef>
#include <vector>

inline std::vector<float> sine_samples(double frequency, unsigned rate, size_t count,
                                       double amplitude = 0.5) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; i++)
        samples[i] =
            static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    return samples;
}

// The frequency of a sine from its rising zero crossings (interpolated between samples), leaving
// out `margin` samples at each end (where a converter's filter starts and stops). 0 when fewer
// than two crossings remain.
inline double sine_frequency(const std::vector<float>& s, unsigned rate, size_t margin = 0) {
    double first = -1, last = -1;
    int periods = 0;
    for (size_t i = margin; i + 1 + margin < s.size(); i++) {
        if (!(s[i] < 0 && s[i + 1] >= 0)) continue;
        double at = static_cast<double>(i) + s[i] / (s[i] - s[i + 1]);
        if (first < 0)
            first = at;
        else
            periods++;
        last = at;
    }
    return periods > 0 ? periods * rate / (last - first) : 0;
}
