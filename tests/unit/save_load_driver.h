#pragma once
// A period thread that plays the user on one clip (takes of constant values, ended, looped, reset
// and re-recorded at once) and a thread that checks that clip's saved file all the while; shared
// by the save/load tests that race the worker against the period, and the race of them all.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "save_load_support.h"
#include "text_lines.h"

inline constexpr jack_nframes_t PERIOD = 64;
inline constexpr int TAKE_CLIP = 9;  // column 1
#if defined(__SANITIZE_THREAD__)
// Every sample a save copies while a new take records over it is a race that ThreadSanitizer
// must look up in the suppressions, which is slow: smaller takes keep the test short there.
inline constexpr size_t TAKE_LENGTH = 8192;
#else
inline constexpr size_t TAKE_LENGTH = 400000;
#endif
inline constexpr int FIRST_LOAD_CLIP = 20;  // clips 20 to 23 receive loads
inline constexpr int LOAD_CLIPS = 4;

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

// Pushes when the queue has room: the driver's own saves must never find it full.
inline bool push_paced_request(Engine* engine, SaveLoadType type, int clip, const char* name) {
    SaveLoadQueue* q = &engine->save_load_queue;
    if (!wait_for([&] { return q->write_index.load() - q->read_index.load() < 32; }, 10.0)) return false;
    return save_load_queue_push(q, type, clip, name) == 0;
}

// Describes what is wrong with a saved file of the take clip, which must hold exactly one take:
// every sample the same whole number. Empty when it is fine or not written yet.
inline std::string take_file_fault(const char* path) {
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

// The driver, the file checker and the worker racing each other, with standard output and error
// captured from just before the worker starts until it has stopped.
struct SaveLoadRace {
    explicit SaveLoadRace(Engine* engine) : engine(engine), driver(engine) {}

    // Returns what engine_start_save_load_thread returned.
    int start() {
        driver.start();
        checker.start();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        return engine_start_save_load_thread(engine);
    }

    void stop() {
        engine_stop_save_load_thread(engine);
        driver.stop();
        checker.stop();
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }

    Engine* engine;
    PeriodDriver driver;
    TakeFileChecker checker;
    std::string out, err;  // captured by stop()
};
