// Load-time rate conversion: lengths, pitch and exact copies at equal rates.

#include "resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "sine.h"

namespace {

// One row of the conversion table: count samples at rate from must come out as expected_length
// samples at rate to.
struct RateCase {
    unsigned from;
    unsigned to;
    size_t count;
    size_t expected_length;
};

// The expected lengths are count * to / from rounded to the nearest whole sample, halves up: 96001
// samples from 96000 to 48000 give 48000.5, so 48001, while one sample from 44100 to 48000 gives
// 1.09, so 1.
TEST(Resample, LengthAndPitchFollowTheTargetRate) {
    const RateCase cases[] = {
        {44100, 48000, 44100, 48000}, {48000, 44100, 48000, 44100}, {96000, 48000, 96001, 48001},
        {22050, 48000, 2205, 4800},   {8000, 192000, 333, 7992},    {44100, 48000, 1, 1},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", " << c.count << " samples");
        EXPECT_EQ(resample_length(c.count, c.from, c.to), c.expected_length);
        std::vector<float> in = sine_samples(440.0, c.from, c.count);
        float* out = nullptr;
        size_t out_count = 0;
        ASSERT_EQ(resample_mono(in.data(), in.size(), c.from, c.to, &out, &out_count), 0);
        // The result is the caller's to free. Copying it first lets the buffer go before any later
        // assertion can leave the test early.
        std::vector<float> converted(out, out + out_count);
        free(out);
        EXPECT_EQ(out_count, c.expected_length);
        // The 333-sample and one-sample rows are too short for a pitch reading within 0.1 %, so
        // they are checked for length and finite values only.
        if (c.count >= 2000) {
            EXPECT_NEAR(sine_frequency(converted, c.to, converted.size() / 20), 440.0, 0.44);
        }
        for (float v : converted) ASSERT_TRUE(std::isfinite(v));
    }
}

// Converting only the input a clip needs gives the same samples as converting the whole file.
TEST(Resample, PrefixGivesTheSameSamplesAsTheWhole) {
    const unsigned rates[][2] = {{44100, 48000}, {96000, 48000}, {8000, 192000}, {192000, 8000}};
    for (const auto& r : rates) {
        SCOPED_TRACE(testing::Message() << r[0] << " -> " << r[1]);
        const size_t wanted = 20000;
        size_t needed = resample_input_needed(wanted, r[0], r[1]);
        // Twice the needed input, so the whole conversion has real samples past the point where
        // the prefix ends. If resample_input_needed asked for too little, the last wanted samples
        // would differ.
        std::vector<float> in = sine_samples(1234.5, r[0], needed * 2);
        float* whole = nullptr;
        float* prefix = nullptr;
        size_t whole_count = 0, prefix_count = 0;
        ASSERT_EQ(resample_mono(in.data(), in.size(), r[0], r[1], &whole, &whole_count), 0);
        ASSERT_EQ(resample_mono(in.data(), needed, r[0], r[1], &prefix, &prefix_count), 0);
        // Guards the loop below, which reads wanted samples from both buffers.
        ASSERT_GE(prefix_count, wanted);
        for (size_t i = 0; i < wanted; i++) ASSERT_NEAR(prefix[i], whole[i], 1e-6f) << i;
        free(whole);
        free(prefix);
    }
}

TEST(Resample, EqualRatesCopyExactly) {
    // 1e-30 would be lost in a pass through integer samples, and 3.5 in a clamp to full scale.
    std::vector<float> in = {0.0f, 1.0f, -1.0f, 1e-30f, 0.3333f, -0.75f, 3.5f};
    float* out = nullptr;
    size_t out_count = 0;
    ASSERT_EQ(resample_mono(in.data(), in.size(), 48000, 48000, &out, &out_count), 0);
    ASSERT_EQ(out_count, in.size());
    for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(out[i], in[i]) << i;  // bit for bit, even 3.5
    free(out);
}

TEST(Resample, RefusesWhatItCannotConvert) {
    float one = 0.5f;
    float* out = reinterpret_cast<float*>(&one);  // must stay untouched
    size_t out_count = 77;
    // Each call breaks a single argument, so every check has to refuse by itself.
    EXPECT_EQ(resample_mono(nullptr, 1, 44100, 48000, &out, &out_count), -1);
    EXPECT_EQ(resample_mono(&one, 0, 44100, 48000, &out, &out_count), -1);
    EXPECT_EQ(resample_mono(&one, 1, 0, 48000, &out, &out_count), -1);
    EXPECT_EQ(resample_mono(&one, 1, 44100, 0, &out, &out_count), -1);
    EXPECT_EQ(out, reinterpret_cast<float*>(&one));
    EXPECT_EQ(out_count, 77u);
}

}  // namespace
