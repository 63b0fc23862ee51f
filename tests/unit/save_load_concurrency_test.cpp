// The save/load queue and worker against a running period: producers on two threads, loads
// handed over to the period while it plays, and saves taken while takes are being recorded over.
// Also run under ThreadSanitizer (the one intended race is listed in tests/tsan.supp). The period
// driver and the file checker are in save_load_driver.h.

#include <sched.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "save_load_driver.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class SaveLoadConcurrencyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        engine = make_engine();
        ASSERT_TRUE(engine);
    }

    bool push_paced(SaveLoadType type, int clip, const char* name) {
        return push_paced_request(engine.get(), type, clip, name);
    }

    ScopedWorkDir dir;
    EnginePtr engine;
};

TEST_F(SaveLoadConcurrencyTest, SavesNeverMixTakesAndLoadsAreInstalledInOrder) {
    // Files of constant values: file v holds 1000 + v in every sample, with its own length.
    const int files = 12;
    for (int v = 0; v < files; v++) {
        std::vector<float> samples(2000 + 100 * v, 1000.0f + v);
        std::string name = "load_" + std::to_string(v) + ".wav";
        ASSERT_EQ(0, save_wav_float(name.c_str(), samples.data(), samples.size(),
                                    48000));  // the engine's rate: taken as they are
    }

    SaveLoadRace race(engine.get());
    ASSERT_EQ(0, race.start());

    std::map<int, int> last_loaded;  // load clip -> file
    for (int round = 0; round < 120; round++) {
        int v = round % files;
        int clip = FIRST_LOAD_CLIP + round % LOAD_CLIPS;
        std::string name = "load_" + std::to_string(v) + ".wav";
        // The save right behind the load must find the loaded audio.
        if (push_paced(REQ_LOAD_CLIP, clip, name.c_str()) && push_paced(REQ_SAVE_CLIP, clip, ""))
            last_loaded[clip] = v;
        for (int k = 0; k < 4; k++) push_paced(REQ_SAVE_CLIP, TAKE_CLIP, "");
        sleep_ms(1);
    }
    ASSERT_TRUE(wait_for([&] { return queue_drained(engine->save_load_queue); }, 10.0));
    race.stop();
    const std::string& out = race.out;
    const std::string& err = race.err;

    EXPECT_EQ("", race.checker.first_fault());
    EXPECT_EQ("", take_file_fault("samples/clip_9.wav"));
    EXPECT_GT(race.checker.checks(), 0);
    EXPECT_GT(race.driver.takes(), 10u);
    EXPECT_GT(count_lines(out, "Saved clip 9 to samples/clip_9.wav"), 0u);
    EXPECT_EQ(0u, count_lines(err, "Failed to load"));
    EXPECT_EQ(0u, count_lines(err, "queue full"));
    // Failures are only saves of the take clip whose take had gone, or that found it recording
    // again or reset.
    EXPECT_EQ(count_lines(err, "\n"), count_lines(err, "Failed to save clip 9 to samples/clip_9.wav\n") +
                                          count_lines(err, "Clip 9 is still recording, nothing saved\n") +
                                          count_lines(err, "Clip 9 is empty, nothing saved\n"));
    EXPECT_EQ(120u, count_lines(out, "Loaded clip "));
    EXPECT_TRUE(race.driver.heard_loads());

    ASSERT_EQ(static_cast<size_t>(LOAD_CLIPS), last_loaded.size());
    for (auto [clip, v] : last_loaded) {
        std::string path = "samples/clip_" + std::to_string(clip) + ".wav";
        WavContents saved = read_wav(path.c_str());
        ASSERT_TRUE(saved.ok) << path;
        ASSERT_EQ(2000u + 100 * v, saved.samples.size()) << path;
        EXPECT_EQ(1000.0f + v, saved.samples.front()) << path;
        EXPECT_EQ(1000.0f + v, saved.samples.back()) << path;
        EXPECT_EQ(CLIP_LOOPING, engine->clips[clip].state.load());
    }
    // Every replaced buffer has been handed back and freed.
    const LoadMailbox& mb = engine->load_mailbox;
    EXPECT_EQ(mb.installs.write_index.load(), mb.installs.read_index.load());
    EXPECT_EQ(mb.retired.write_index.load(), mb.retired.read_index.load());
}

// Two producers, one of them the real-time thread, fill the queue while nobody takes from it:
// exactly 64 get in, every later push is refused with its message, and no slot is torn.
TEST_F(SaveLoadConcurrencyTest, TwoProducersFillTheQueueToExactly64) {
    constexpr int per_thread = 40;
    std::atomic<int> accepted{0};
    auto producer = [&](int id, bool realtime) {
        if (realtime) engine_set_realtime_thread(engine.get());
        for (int i = 0; i < per_thread; i++) {
            std::string name = std::to_string(id * 1000 + i);
            if (save_load_queue_push(&engine->save_load_queue, REQ_LOAD_CLIP, id * 1000 + i, name.c_str()) ==
                0)
                accepted.fetch_add(1);
        }
        if (realtime) engine_set_realtime_thread(nullptr);
    };
    CaptureStderr();
    std::thread rt(producer, 1, true);
    std::thread main_like(producer, 2, false);
    rt.join();
    main_like.join();
    engine_flush_messages(engine.get());
    std::string err = GetCapturedStderr();

    EXPECT_EQ(64, accepted.load());
    EXPECT_EQ(static_cast<size_t>(2 * per_thread - 64),
              count_lines(err, "Save/Load queue full, dropping request\n"));
    SaveLoadRequest req;
    int last[3] = {-1, -1, -1};
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(1, save_load_queue_pop(&engine->save_load_queue, &req));
        EXPECT_EQ(std::to_string(req.clip_index), req.filename);
        int id = req.clip_index / 1000;
        ASSERT_TRUE(id == 1 || id == 2);
        EXPECT_GT(req.clip_index, last[id]);  // each producer's requests in its order
        last[id] = req.clip_index;
    }
    EXPECT_EQ(0, save_load_queue_pop(&engine->save_load_queue, &req));
}

// Two producers and a consumer at full speed: every request arrives once, whole, in the order
// of its producer.
TEST_F(SaveLoadConcurrencyTest, EveryRequestArrivesOnceAndWhole) {
    constexpr int per_thread = 20000;
    SaveLoadQueue* q = &engine->save_load_queue;
    auto producer = [&](int id) {
        for (int i = 0; i < per_thread; i++) {
            std::string name = std::to_string(id) + ":" + std::to_string(i);
            // A full queue is waited out here; the producer under test never waits itself.
            while (q->write_index.load() - q->read_index.load() >= SAVE_LOAD_QUEUE_SIZE) sched_yield();
            while (save_load_queue_push(q, REQ_SAVE_CLIP, id * per_thread + i, name.c_str()) != 0)
                sched_yield();
        }
    };
    std::vector<int> next(2, 0);
    int received = 0;
    bool intact = true;
    CaptureStderr();  // a push that loses the race for the last slot reports a full queue
    std::thread a(producer, 0);
    std::thread b(producer, 1);
    while (received < 2 * per_thread) {
        SaveLoadRequest req;
        if (save_load_queue_pop(q, &req) != 1) continue;
        int id = req.clip_index / per_thread;
        int i = req.clip_index % per_thread;
        bool whole = (id == 0 || id == 1) && i == next[id] &&
                     std::to_string(id) + ":" + std::to_string(i) == req.filename;
        intact = intact && whole;
        if (id == 0 || id == 1) next[id]++;
        received++;
    }
    a.join();
    b.join();
    GetCapturedStderr();
    EXPECT_TRUE(intact) << "after " << received << " requests";
    EXPECT_EQ(per_thread, next[0]);
    EXPECT_EQ(per_thread, next[1]);
}

}  // namespace
