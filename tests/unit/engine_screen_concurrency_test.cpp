// The screen's mirrors and the message sink with their real threads: a period thread publishes
// while a reader takes peaks, positions and waiting launches; a reporting thread prints through the
// sink while a front end holds and takes the lines. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clip_values.h"
#include "period_harness.h"

namespace {

constexpr jack_nframes_t FRAMES = 64;
constexpr int PERIODS = 20000;

// The input value of period k: one of ten exact values.
float input_of(int k) { return static_cast<float>(k % 10 + 1) / 16.0f; }

TEST(ScreenMirrorsConcurrency, ReaderSeesOnlyWholeValues) {
    auto h = std::make_unique<PeriodHarness>();
    ASSERT_NE(h->engine, nullptr);
    Engine* e = h->engine;
    engine_watch_screen(e, true);
    clip_set_values(&e->clips[1], {CLIP_LOOPING, 1024, 1024, 0});

    std::set<float> fed;
    for (int k = 0; k < 10; k++) fed.insert(input_of(k));
    std::atomic<bool> done{false};
    std::vector<float> bad_peaks;
    std::vector<size_t> bad_positions;
    std::thread reader([&] {
        while (!done.load()) {
            float peak = engine_take_input_peak(e, 0);
            if (peak != 0.0f && !fed.count(peak)) bad_peaks.push_back(peak);
            size_t position = engine_clip_play_position(e, 1);
            if (position >= 1024 || position % FRAMES != 0) bad_positions.push_back(position);
            engine_clip_pending(e, 1);
        }
    });
    std::thread period([&] {
        engine_set_realtime_thread(e);
        for (int k = 0; k < PERIODS; k++) {
            for (jack_nframes_t i = 0; i < FRAMES; i++) h->in[0][i] = input_of(k);
            h->run(FRAMES);
        }
        engine_set_realtime_thread(nullptr);
        done.store(true);
    });
    period.join();
    reader.join();
    EXPECT_TRUE(bad_peaks.empty()) << bad_peaks.size() << " peaks that were never fed, first "
                                   << bad_peaks[0];
    EXPECT_TRUE(bad_positions.empty()) << bad_positions.size() << " positions out of step";
}

TEST(MessageSinkConcurrency, HeldLinesArriveInOrder) {
    constexpr int LINES = 20000;
    engine_hold_messages();
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        for (int n = 0; n < LINES; n++) engine_report(n % 7 == 0, "line %d", n);
        done.store(true);
    });
    std::vector<int> taken;
    char line[ENGINE_MESSAGE_SIZE];
    bool is_error = false;
    auto take_all = [&] {
        while (engine_take_message(line, sizeof line, &is_error)) {
            int n = -1;
            sscanf(line, "line %d", &n);
            EXPECT_EQ(is_error, n % 7 == 0) << line;
            taken.push_back(n);
        }
    };
    while (!done.load()) take_all();
    reporter.join();
    take_all();
    engine_release_messages();
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); i++) ASSERT_LT(taken[i - 1], taken[i]) << "at " << i;
    EXPECT_EQ(taken.back(), LINES - 1) << "the newest line is kept";
}

}  // namespace
