#pragma once
// The test signal of the JACK tests that send audio through the engine: each sample names the
// frame it was sent in, exactly (a multiple of 2^-20 below 1), wrapping every million frames.

#include <cmath>
#include <cstdint>

inline float ramp(uint64_t frame) { return static_cast<float>(frame % 1000000 + 1) / 1048576.0f; }
// The frame (modulo a million) a ramp sample was sent in.
inline int64_t ramp_frame(float value) { return static_cast<int64_t>(std::lround(value * 1048576.0f)) - 1; }
// The frames from the one sample's frame to the other's, across the wrap: for samples sent less
// than half a million frames apart (a test that runs past 21 s crosses the wrap).
inline int64_t ramp_distance(float from, float to) {
    int64_t d = (ramp_frame(to) - ramp_frame(from)) % 1000000;
    if (d > 500000) d -= 1000000;
    if (d <= -500000) d += 1000000;
    return d;
}
