// A clip capacity chosen at start (--clip-seconds): takes fill it and say so, loads are cut to it
// or kept whole within it. Without the option every clip holds CLIP_CAPACITY samples, silently.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "period_harness.h"
#include "save_load_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

float input_sample(size_t i) { return static_cast<float>(i % 4093) * 0.0002f - 0.4f; }

// A take left recording ends by itself exactly at the capacity, every input sample kept in order;
// only a capacity the user chose reports the end.
TEST(ClipCapacity, TakeFillsTheCapacityAndOnlyAChosenOneSaysSo) {
    struct Case {
        size_t capacity;
        uint32_t seconds;
        const char* line;
    } cases[] = {
        {CLIP_CAPACITY, 0, ""},
        {2 * 48000, 2, "Clip 13 is full (2 s); recording ended\n"},
        {12 * 48000, 12, "Clip 13 is full (12 s); recording ended\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        PeriodHarness h(48000, c.capacity);
        ASSERT_NE(h.engine, nullptr);
        h.engine->clip_seconds = c.seconds;
        ASSERT_EQ(engine_clip_capacity(h.engine), c.capacity);
        engine_trigger_clip(h.engine, 13);
        const jack_nframes_t period = 1000;
        size_t fed = 0;
        CaptureStdout();
        for (int n = 0; n < 10000 && h.engine->clips[13].state.load() != CLIP_LOOPING; n++) {
            for (jack_nframes_t i = 0; i < period; i++) h.in[5][i] = input_sample(fed + i);
            // The first period executes the trigger at its start: its input is the take's first.
            h.run(period);
            fed += period;
        }
        EXPECT_EQ(GetCapturedStdout(), c.line);
        const Clip& clip = h.engine->clips[13];
        ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
        ASSERT_EQ(clip.buffer_size.load(), c.capacity);
        for (size_t i = 0; i < c.capacity; i++) ASSERT_EQ(clip.buffer[i], input_sample(i)) << i;
        // The loop starts on the frame after the last one recorded.
        size_t end_frame = c.capacity % period;
        EXPECT_EQ(h.out[5][end_frame], clip.buffer[0]);
    }
}

class ClipCapacityLoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // Loads `frames` frames of a 16-bit file at 48 kHz into clip 4 of an engine of `capacity`.
    void load(size_t capacity, size_t frames) {
        engine = EnginePtr(new Engine());
        ASSERT_EQ(engine_init_state_with_capacity(engine.get(), 48000, capacity), 0);
        std::vector<int16_t> pcm(frames);
        for (size_t i = 0; i < frames; i++) pcm[i] = static_cast<int16_t>(i % 30011);
        ASSERT_TRUE(write_pcm16_file("take.wav", pcm, 1, 48000));
        CaptureStdout();
        ASSERT_EQ(engine_start_save_load_thread(engine.get()), 0);
        engine_request_load(engine.get(), 4, "take.wav");
        EXPECT_TRUE(wait_for([&] { return engine->clips[4].state.load() == CLIP_LOOPING; }, 10.0));
        engine_stop_save_load_thread(engine.get());
        out = GetCapturedStdout();
    }

    ScopedWorkDir dir;
    EnginePtr engine;
    std::string out;
};

TEST_F(ClipCapacityLoadTest, FileLongerThanTheDefaultIsKeptWholeWithinALargerCapacity) {
    ASSERT_NO_FATAL_FAILURE(load(20 * 48000, 700000));
    EXPECT_EQ(out, "Loaded clip 4 from take.wav (700000 samples, 48000 Hz)\n");
    const Clip& clip = engine->clips[4];
    ASSERT_EQ(clip.buffer_size.load(), 700000u);
    for (size_t i = 0; i < 700000; i += 7)
        ASSERT_EQ(clip.buffer[i], static_cast<float>(i % 30011) / 32768.0f) << i;
}

TEST_F(ClipCapacityLoadTest, FileIsCutToASmallerCapacity) {
    ASSERT_NO_FATAL_FAILURE(load(48000, 50000));
    EXPECT_EQ(out, "Loaded clip 4 from take.wav (50000 samples, 48000 Hz)\n");
    EXPECT_EQ(engine->clips[4].buffer_size.load(), 48000u);
    EXPECT_EQ(engine->clips[4].buffer[47999], static_cast<float>(47999 % 30011) / 32768.0f);
}

}  // namespace
