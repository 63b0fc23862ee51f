// The save/load queue and worker against a running period: producers on two threads, loads
// handed over to the period while it plays, and saves taken while takes are being recorded over.
// Also run under ThreadSanitizer (the one intended race is listed in tests/tsan.supp).

#include <sched.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "save_load_support.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr jack_nframes_t PERIOD = 64;
constexpr int TAKE_CLIP = 9;                // column 1
#if defined(__SANITIZE_THREAD__)
// Every sample a save copies while a new take records over it is a race that ThreadSanitizer
// must look up in the suppressions, which is slow: smaller takes keep the test short there.
constexpr size_t TAKE_LENGTH = 8192;
#else
constexpr size_t TAKE_LENGTH = 400000;
#endif
constexpr int FIRST_LOAD_CLIP = 20;         // clips 20 to 23 receive loads
constexpr int LOAD_CLIPS = 4;

size_t count_lines(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) count++;
    return count;
}

// Runs periods on its own thread, as the JACK process thread would, and plays the user: it
// triggers takes on TAKE_CLIP through the command queue (take k is all k.0f), ends each with a
// trigger (whose execution queues the automatic save), lets it loop a few periods and then resets
// and re-records it at once. Besides the period's own recording from the input it appends to the
// take in large runs, so that takes are long and a new one soon overtakes a save still copying.
class PeriodDriver {
public:
    explicit PeriodDriver(Engine* engine) : engine_(engine) {
        for (int ch = 0; ch < NUM_CHANNELS; ch++) {
            io_.audio_in[ch] = in_[ch];
            io_.audio_out[ch] = out_[ch];
        }
        io_.control_in = {nullptr, 0};
        io_.scene_in = {nullptr, 0};
        io_.clock_in = {nullptr, 0};
        io_.midi_out = &engine->scratch->midi_out;
    }

    void start() {
        engine_->process_active.store(true);
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        stop_.store(true);
        thread_.join();
    }

    uint32_t takes() const { return engine_->clips[TAKE_CLIP].take_count.load(); }
    bool heard_loads() const { return heard_loads_; }

private:
    void run() {
        engine_set_realtime_thread(engine_);
        while (!stop_.load()) {
            engine_process_period(engine_, PERIOD, &io_);
            play_the_take_clip();
            listen_to_loaded_clips();
            const timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        engine_set_realtime_thread(nullptr);
    }

    // The next take's trigger, with the input already carrying the next take's value.
    void trigger_next_take() {
        float value = static_cast<float>(engine_->clips[TAKE_CLIP].take_count.load() + 1);
        for (float& s : in_[TAKE_CLIP % GRID_COLS]) s = value;
        engine_trigger_clip(engine_, TAKE_CLIP);
    }

    // Appends to the take as the period's recording does, only far more per period.
    void record_chunk(Clip& clip) {
        float value = static_cast<float>(clip.take_count.load());
        size_t end = std::min(TAKE_LENGTH, CLIP_CAPACITY);
        for (size_t i = clip.write_position; i < end; i++) clip.buffer[i] = value;
        clip.write_position = std::max(clip.write_position, end);
    }

    void play_the_take_clip() {
        Clip& clip = engine_->clips[TAKE_CLIP];
        const SaveLoadQueue& q = engine_->save_load_queue;
        switch (clip.state.load()) {
            case CLIP_EMPTY: trigger_next_take(); break;
            case CLIP_RECORDING:
                if (clip.write_position < TAKE_LENGTH) {
                    record_chunk(clip);
                } else if (q.write_index.load() - q.read_index.load() < 48) {
                    // The test's takes end far more often than anyone plays: end one only while
                    // the worker keeps up, so that its automatic save never finds the queue full.
                    engine_trigger_clip(engine_, TAKE_CLIP);
                }
                break;
            case CLIP_LOOPING:
                // A different number of periods per take, then reset and the next take at once.
                if (looped_++ < clip.take_count.load() % 5) break;
                looped_ = 0;
                engine_reset_clip(engine_, TAKE_CLIP);
                trigger_next_take();
                break;
            default: break;
        }
    }

    // The loaded clips (columns 4 to 7) were heard: their buffers were installed and read.
    void listen_to_loaded_clips() {
        for (int column = FIRST_LOAD_CLIP % GRID_COLS; column < GRID_COLS; column++)
            for (float sample : out_[column]) heard_loads_ = heard_loads_ || sample != 0.0f;
    }

    Engine* engine_;
    PeriodIo io_{};
    float in_[NUM_CHANNELS][PERIOD] = {};
    float out_[NUM_CHANNELS][PERIOD] = {};
    std::atomic<bool> stop_{false};
    uint32_t looped_ = 0;
    bool heard_loads_ = false;
    std::thread thread_;
};

// Describes what is wrong with a saved file of the take clip, which must hold exactly one take:
// every sample the same whole number. Empty when it is fine or not written yet.
std::string take_file_fault(const char* path) {
    WavContents saved = read_wav(path);
    if (!saved.ok) return "";
    if (saved.samples.empty()) return "no samples";
    float first = saved.samples.front();
    if (first < 1.0f) return "sample 0 is " + std::to_string(first);
    for (size_t i = 0; i < saved.samples.size(); i++) {
        if (saved.samples[i] != first)
            return "sample " + std::to_string(i) + " is " + std::to_string(saved.samples[i]) +
                   ", sample 0 is " + std::to_string(first);
    }
    return "";
}

// Reads the take clip's file over and over while the worker replaces it, so that a mixed file
// is seen even if a later save replaces it soon.
class TakeFileChecker {
public:
    void start() {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::string fault = take_file_fault("samples/clip_9.wav");
                if (!fault.empty() && first_fault_.empty()) first_fault_ = fault;
                checks_++;
            }
        });
    }
    void stop() {
        stop_.store(true);
        thread_.join();
    }
    const std::string& first_fault() const { return first_fault_; }
    int checks() const { return checks_; }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string first_fault_;
    int checks_ = 0;
};

class SaveLoadConcurrencyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        engine = make_engine();
        ASSERT_TRUE(engine);
    }

    // Pushes when the queue has room: the driver's own saves must never find it full.
    bool push_paced(SaveLoadType type, int clip, const char* name) {
        SaveLoadQueue* q = &engine->save_load_queue;
        if (!wait_until([&] { return q->write_index.load() - q->read_index.load() < 32; })) return false;
        return save_load_queue_push(q, type, clip, name) == 0;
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
        ASSERT_EQ(0, save_wav_float(name.c_str(), samples.data(), samples.size(), 44100));
    }

    PeriodDriver driver(engine.get());
    driver.start();
    TakeFileChecker checker;
    checker.start();
    CaptureStdout();
    CaptureStderr();
    ASSERT_EQ(0, engine_start_save_load_thread(engine.get()));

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
    ASSERT_TRUE(wait_until([&] { return queue_drained(engine->save_load_queue); }));
    engine_stop_save_load_thread(engine.get());
    driver.stop();
    checker.stop();
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();

    EXPECT_EQ("", checker.first_fault());
    EXPECT_EQ("", take_file_fault("samples/clip_9.wav"));
    EXPECT_GT(checker.checks(), 0);
    EXPECT_GT(driver.takes(), 10u);
    EXPECT_GT(count_lines(out, "Saved clip 9 to samples/clip_9.wav"), 0u);
    EXPECT_EQ(0u, count_lines(err, "Failed to load"));
    EXPECT_EQ(0u, count_lines(err, "queue full"));
    // Failures are only saves of the take clip whose take had gone.
    EXPECT_EQ(count_lines(err, "\n"), count_lines(err, "Failed to save clip 9 to samples/clip_9.wav\n"));
    EXPECT_EQ(120u, count_lines(out, "Loaded clip "));
    EXPECT_TRUE(driver.heard_loads());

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
    EXPECT_EQ(mb.install_write.load(), mb.install_read.load());
    EXPECT_EQ(mb.retired_write.load(), mb.retired_read.load());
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
            if (save_load_queue_push(&engine->save_load_queue, REQ_LOAD_CLIP, id * 1000 + i,
                                     name.c_str()) == 0)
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
