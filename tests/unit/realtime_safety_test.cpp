// The period never allocates, frees or page-faults in steady state: many periods with recording,
// looping, capacity ends, pad and scene notes, pass-through, MIDI clock in and out, quantized
// triggers acting inside the period and late hits, fades, latency compensation, commands from
// another thread and loads handed over by a loader thread, counted on the period's own thread;
// without a controller and with each controller's lights.
//
// This binary replaces the allocator entry points with counting ones that forward to glibc's.
// The sanitizers bring their own allocator, so the check runs in the normal build only.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "engine_internal.h"
#include "period_harness.h"
#include "session.h"
#include "wav_io.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTINEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OSTINEL_SANITIZED 1
#endif
#endif

#ifdef OSTINEL_SANITIZED

TEST(RealtimeSafety, SteadyStatePeriodsNeitherAllocateNorFault) {
    GTEST_SKIP() << "the sanitizer runtime owns the allocator; this check runs in the normal build";
}

#else

// ---------------------------------------------------------------------------------------------
// Counting allocator

namespace {
thread_local bool tls_counting = false;
std::atomic<uint64_t> counted_calls{0};

inline void count_call() {
    if (tls_counting) counted_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    count_call();
    return __libc_malloc(size);
}
void free(void* ptr) {
    if (ptr) count_call();
    __libc_free(ptr);
}
void* calloc(size_t count, size_t size) {
    count_call();
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) {
    count_call();
    return __libc_realloc(ptr, size);
}
void* memalign(size_t alignment, size_t size) {
    count_call();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    count_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    count_call();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

void* operator new(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

uint64_t page_faults() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

// Pages the kernel has migrated so far. Compaction moves locked pages too
// (vm.compact_unevictable_allowed), and the next touch of a moved page is a minor fault that no
// code of ours caused; on a busy machine that happens within seconds.
uint64_t pages_migrated() {
    FILE* vmstat = fopen("/proc/vmstat", "r");
    if (!vmstat) return 0;
    char name[64];
    unsigned long long value = 0, migrated = 0;
    while (fscanf(vmstat, "%63s %llu", name, &value) == 2)
        if (strcmp(name, "pgmigrate_success") == 0) migrated = value;
    fclose(vmstat);
    return migrated;
}

// Whether a measured window's faults are measured again: only when the kernel migrated pages
// during it, at most twice. A fault of the period's own comes again without any migration.
bool measure_again(uint64_t faults, uint64_t migrated_before, int attempt) {
    return faults != 0 && attempt < 2 && pages_migrated() != migrated_before;
}

// The page faults of this thread in a window of two seconds of `step` run again and again, with
// the allocation count on; the window is measured again as measure_again says.
template <typename Step>
uint64_t faults_in_window(Step step) {
    for (int attempt = 0;; attempt++) {
        uint64_t migrated_before = pages_migrated();
        uint64_t faults_before = page_faults();
        tls_counting = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) step();
        tls_counting = false;
        uint64_t faults = page_faults() - faults_before;
        if (!measure_again(faults, migrated_before, attempt)) return faults;
    }
}

void* volatile sink;

TEST(RealtimeSafety, CountingHookSeesAllocations) {
    tls_counting = true;
    uint64_t before = counted_calls.load();
    sink = malloc(32);
    free(sink);
    sink = new int(3);
    delete static_cast<int*>(sink);
    tls_counting = false;
    EXPECT_EQ(counted_calls.load() - before, 4u);
}

// Drives periods as JACK would, with varied MIDI input, on the calling thread.
struct PeriodDriver {
    PeriodHarness& h;
    uint32_t period_index = 0;
    uint32_t random = 12345;
    uint64_t lights_sent = 0;

    uint32_t next_random() {
        random = random * 1664525u + 1013904223u;
        return random >> 8;
    }

    void add_midi() {
        const uint8_t note = static_cast<uint8_t>(next_random() % 128);
        switch (period_index % 4) {
            case 0: h.control.add(next_random() % 64, {0x90, note, 100}); break;  // pad
            case 1: h.control.add(3, {0x80, note, 0}); break;                     // pass-through
            case 2: h.scene.add(10, {0x90, note, 90}); break;                     // scene
            default: h.control.add(5, {0xB0, 7, note}); break;
        }
        h.control.add(20, {0x90, note, 0});  // velocity 0: passed through
        // A controller's buttons that send control changes (no effect without a profile).
        if (period_index % 3 == 0) h.control.add(30, {0xB0, static_cast<uint8_t>(next_random() % 128), 127});
        if (period_index % 500 == 0) h.clock.add(0, {MIDI_START});
        if (period_index % 700 == 360) h.clock.add(0, {MIDI_CONTINUE});
        for (jack_nframes_t t = 0; t < 4; t++) h.clock.add(t * 16, {MIDI_TIMING_CLOCK});
        if (period_index % 700 == 350) h.clock.add(100, {MIDI_STOP});
        add_jack_transport();
    }

    // JACK's transport for the JACK clock source: rolling and stopped, relocated, with and
    // without a timebase master.
    uint64_t jack_frame = 0;
    void add_jack_transport() {
        h.jack = JackTransportView{};
        h.jack.rolling = period_index % 900 < 800;
        if (period_index % 900 == 850) jack_frame = next_random() % 1000000;
        h.jack.frame = static_cast<jack_nframes_t>(jack_frame);
        if (period_index % 2000 < 1000) {
            h.jack.has_bbt = true;
            h.jack.bar = static_cast<int32_t>(jack_frame / 128000 + 1);
            h.jack.beat = static_cast<int32_t>(jack_frame / 32000 % 4 + 1);
            h.jack.tick = static_cast<int32_t>(jack_frame % 32000 * 1920 / 32000);
            h.jack.ticks_per_beat = 1920.0;
            h.jack.beats_per_bar = 4.0f;
            h.jack.beats_per_minute = 90.0;
        }
    }

    // A take that fills its buffer every so often: the capacity end and its automatic save.
    void refill_a_clip() {
        if (period_index % 50 != 0) return;
        Clip& clip = h.engine->clips[63];
        clip.state.store(CLIP_RECORDING);
        clip.write_position = CLIP_CAPACITY - 300;
    }

    // Every few periods all eight gains move at once, so that every column ramps.
    void ramp_every_column() {
        if (period_index % 8 != 0) return;
        for (int c = 0; c < NUM_CHANNELS; c++)
            engine_set_column_gain(h.engine, c, (period_index / 8 + c) % 2 ? -12.0f : 0.0f);
    }

    void run_periods(uint32_t count) {
        static const jack_nframes_t sizes[] = {256, 64, 1024, 2048, 100};
        for (uint32_t k = 0; k < count; k++, period_index++) {
            add_midi();
            refill_a_clip();
            // Every thousand periods the fades go on or off, so both ways of playing are counted.
            if (period_index % 1000 == 0) h.engine->timing.fade_frames = period_index % 2000 ? 64 : 0;
            // Loads: requested here, prepared by the loader thread, installed by the period.
            if (period_index % 20 == 0)
                save_load_queue_push(&h.engine->save_load_queue, REQ_LOAD_CLIP,
                                     static_cast<int>(next_random() % NUM_CLIPS), "");
            ramp_every_column();
            bool pending = h.engine->queued_triggers != nullptr;
            h.run(sizes[period_index % 5]);
            lights_sent += h.controller_out.count;
            if (pending && fired_inside_the_period()) mid_period_firings++;
            if (h.jack.rolling) jack_frame += sizes[period_index % 5];
        }
    }

    // Whether this period's triggers acted on a boundary tick after its first frame.
    bool fired_inside_the_period() const {
        const Transport* t = h.engine->transport;
        for (uint32_t k = 0; k < t->beat_count; k++)
            if (t->beats[k].frame > 0 && t->beats[k].playing && engine_is_boundary(h.engine, t->beats[k]))
                return true;
        return false;
    }

    uint32_t mid_period_firings = 0;
};

// Submits commands the way a front end does, from its own thread, while periods run.
void submit_commands(Engine* engine, std::atomic<bool>* stop) {
    uint32_t step = 0;
    while (!stop->load()) {
        switch (step++ % 12) {
            case 0: engine_transport_play(engine); break;
            case 1:  // rarely: the front-end call confirms on standard output
                if (step % 600 == 2)
                    engine_set_quantize_mode(engine, step % 1200 == 2 ? QUANTIZE_BEAT : QUANTIZE_BAR);
                break;
            case 2:  // every other time as a launch that waits for the boundary, as a remote one may
                if ((step / 12) % 2)
                    engine_launch_clip(engine, static_cast<int>(step % 64));
                else
                    engine_trigger_clip(engine, static_cast<int>(step % 64));
                break;
            case 3: engine_set_bpm(engine, 90.0 + step % 50); break;
            case 4:
                if ((step / 12) % 2)
                    engine_launch_scene(engine, static_cast<int>(step % 8));
                else
                    engine_trigger_scene(engine, static_cast<int>(step % 8));
                break;
            case 5: engine_undo_action(engine); break;
            case 6: engine_redo_action(engine); break;
            case 7: engine_transport_stop(engine); break;
            case 8:
                engine_set_clock_source(engine, step % 36 < 12   ? CLOCK_SOURCE_MIDI
                                                : step % 36 < 24 ? CLOCK_SOURCE_INTERNAL
                                                                 : CLOCK_SOURCE_JACK);
                break;
            case 9:
                engine_reset_clip(engine, static_cast<int>(step % 64));
                if (step % 120 == 9) lights_request_refresh(&engine->lights);  // a device connects
                break;
            case 10: engine_transport_toggle_play(engine); break;
            default: engine_set_quantize_threshold(engine, step % 1000); break;
        }
        // The mixer's other settings, each ramping when it changes.
        int column = static_cast<int>(step % NUM_CHANNELS);
        switch (step % 5) {
            case 0: engine_set_column_mute(engine, column, MIXER_SWITCH_TOGGLE); break;
            case 1: engine_set_column_solo(engine, column, MIXER_SWITCH_TOGGLE); break;
            case 2: engine_set_column_pan(engine, column, static_cast<float>(step % 21) / 10.0f - 1.0f); break;
            case 3: engine_set_column_monitor(engine, column, static_cast<MonitorMode>(step % 3)); break;
            default: engine_step_column_gain(engine, column, step % 2 ? 1.0f : -1.0f); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Plays the worker's part in loads, off the period thread: takes the requests, fills a new
// prefaulted buffer for each load while the mailbox has room, hands it over and frees the buffers
// the period returns. Saves (of the capacity ends) are dropped here: only the hand-over matters.
struct Loader {
    Engine* engine;
    std::atomic<bool> stop{false};
    uint32_t handed_over = 0;

    void free_returned() {
        LoadMailbox* mb = &engine->load_mailbox;
        for (uint32_t r = mb->retired.read_index.load(); r != mb->retired.write_index.load(); r++) {
            free(mb->retired.buffer[r % LOAD_MAILBOX_SIZE]);
            mb->retired.read_index.store(r + 1);
        }
    }

    void hand_over(int clip_index) {
        if (!load_mailbox_has_room(engine)) return;
        float* buffer = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
        if (!buffer) return;
        engine_prefault_and_lock(buffer, CLIP_CAPACITY);
        size_t length = 1000 + (handed_over * 7919u) % 40000;
        for (size_t i = 0; i < length; i++) buffer[i] = 0.0001f * static_cast<float>(i % 113);
        load_mailbox_post(engine, clip_index, buffer, length);
        handed_over++;
    }

    void run() {
        while (!stop.load()) {
            free_returned();
            SaveLoadRequest request;
            while (save_load_queue_pop(&engine->save_load_queue, &request) == 1)
                if (request.type == REQ_LOAD_CLIP) hand_over(request.clip_index);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // After the periods ended: what no period took is called back and freed, as the worker does.
    void finish() {
        free_returned();
        LoadMailbox* mb = &engine->load_mailbox;
        for (uint32_t r = mb->installs.read_index.load(); r != mb->installs.write_index.load(); r++) {
            LoadInstall& slot = mb->installs.buffer[r % LOAD_MAILBOX_SIZE];
            int32_t expected = LOAD_PENDING;
            if (slot.status.compare_exchange_strong(expected, LOAD_CANCELLED)) free(slot.buffer);
        }
    }
};

// With `controller` (null: none) lighting its surface all the while; with `exclusive_columns`,
// every launch also stops the rest of its column and records what it stopped.
void expect_steady_state_periods_neither_allocate_nor_fault(const char* controller, bool exclusive_columns = false) {
    auto harness = std::make_unique<PeriodHarness>(48000);
    ASSERT_NE(harness->engine, nullptr);
    Engine* engine = harness->engine;
    ASSERT_EQ(engine_set_controller(engine, controller_profile_find(controller)), 0);
    // The APC mini's faders set gains from the driver's control changes; every run mixes into
    // the master outputs.
    bool faders = controller && engine_enable_faders(engine) == 0;
    EXPECT_EQ(faders, controller && strcmp(controller, "apcmini") == 0);
    harness->master_outputs = true;
    for (int c = 0; c < NUM_CHANNELS; c++)
        for (jack_nframes_t i = 0; i < HARNESS_MAX_FRAMES; i++)
            harness->in[c][i] = 0.001f * static_cast<float>(i % 97);
    // As with the stage view open: the period also publishes levels and positions.
    engine_watch_screen(engine, true);

    // Fades (switched on and off by the driver) and latency compensation on half the columns.
    ASSERT_EQ(engine_set_fade(engine, 64), 0);
    engine->timing.compensate_latency = true;
    for (int c = 0; c < NUM_CHANNELS / 2; c++) engine->timing.latency[c].store(300);

    // As with --clip-seconds: every capacity end is also reported, through the message ring.
    engine->clip_seconds = 9;
    // --quantize-all: the front ends' launches wait in the period for their boundaries.
    engine_set_quantize_all(engine, true);
    ASSERT_EQ(engine_set_exclusive_columns(engine, exclusive_columns), 0);

    // Every clock source's work, the transport messages and the requests to JACK included.
    engine->transport->send_transport_messages = true;
    engine->transport->jack_control =
        JackTransportControl{[](void*) {}, [](void*) {}, [](void*, jack_nframes_t) {}, nullptr};
    std::atomic<bool> stop{false};
    std::thread commands(submit_commands, engine, &stop);
    Loader loader{engine};
    std::thread loads([&] { loader.run(); });

    uint64_t allocations = 0, faults = 0, periods = 0, installs = 0, lights = 0, mid_period_firings = 0;
    std::thread period_thread([&] {
        engine_set_realtime_thread(engine);
        PeriodDriver driver{*harness};
        driver.run_periods(5000);  // warm-up: stack, code pages, lazy symbol binding
        uint64_t calls_before = counted_calls.load();
        uint32_t installs_before = engine->load_mailbox.retired.write_index.load();
        uint32_t firings_before = driver.mid_period_firings;
        faults = faults_in_window([&] {
            // A still stage view's wake at the first level: the period posts it.
            engine_arm_level_wake(engine);
            driver.run_periods(200);
            periods += 200;
        });
        mid_period_firings = driver.mid_period_firings - firings_before;
        allocations = counted_calls.load() - calls_before;
        installs = engine->load_mailbox.retired.write_index.load() - installs_before;
        lights = driver.lights_sent;
        engine_set_realtime_thread(nullptr);
    });
    period_thread.join();
    stop.store(true);
    commands.join();
    loader.stop.store(true);
    loads.join();
    loader.finish();

    EXPECT_GT(periods, 1000u);
    EXPECT_GT(engine->undo_history.count.load(), 0);  // commands did execute in the periods
    EXPECT_GT(installs, 100u);                        // so did loads
    EXPECT_GT(mid_period_firings, 20u);               // and quantized triggers inside periods
    EXPECT_EQ(engine->load_mailbox.retired.read_index.load(), engine->load_mailbox.retired.write_index.load())
        << "returned buffers left unfreed";
    EXPECT_EQ(allocations, 0u) << "allocations or frees on the period's thread";
    EXPECT_EQ(faults, 0u) << "page faults on the period's thread";
    if (exclusive_columns) {
        int32_t stopping_launches = 0;
        for (const UndoAction& action : engine->undo_history.actions) stopping_launches += action.exclusive_stops > 0;
        EXPECT_GT(stopping_launches, 0) << "no launch stopped a column";
    }
    if (controller)
        EXPECT_GT(lights, 10000u);
    else
        EXPECT_EQ(lights, 0u);
}

TEST(RealtimeSafety, SteadyStatePeriodsNeitherAllocateNorFault) {
    expect_steady_state_periods_neither_allocate_nor_fault(nullptr);
}

TEST(RealtimeSafety, SteadyStatePeriodsWithControllerLightsNeitherAllocateNorFault) {
    for (const char* controller : {"apcmini", "launchpad", "launchpad-rgb"}) {
        SCOPED_TRACE(controller);
        expect_steady_state_periods_neither_allocate_nor_fault(controller);
    }
}

// --exclusive-columns: the launches, quantized and not, of clips and scenes, stop their columns and
// their undo and redo bring the stopped clips back, inside the period.
TEST(RealtimeSafety, SteadyStatePeriodsWithExclusiveColumnsNeitherAllocateNorFault) {
    expect_steady_state_periods_neither_allocate_nor_fault(nullptr, true);
}

// A session restored while periods run: the real worker reads the clip files and hands every
// buffer over through the load mailbox; the period installs them without allocating or faulting.
TEST(RealtimeSafety, PeriodsDuringASessionRestoreNeitherAllocateNorFault) {
    char pattern[] = "/tmp/ostinel-rt-session-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const int clips = 24;
    std::filesystem::create_directories(dir + "/clips");
    {
        std::ofstream ini(dir + "/session.ini");
        ini << "version = 1\n";
        std::vector<float> samples(CLIP_CAPACITY);
        for (int c = 0; c < clips; c++) {
            size_t length = CLIP_CAPACITY - static_cast<size_t>(c) * 1000;
            for (size_t i = 0; i < length; i++) samples[i] = 0.001f * static_cast<float>((i + c) % 89);
            std::string path = dir + "/clips/clip_" + std::to_string(c) + ".wav";
            ASSERT_EQ(save_wav_float(path.c_str(), samples.data(), length, 48000), 0);
            ini << "[clip " << c << "]\nstate = " << (c % 2 ? "stopped" : "looping")
                << "\nlength = " << length << "\n";
        }
    }
    auto harness = std::make_unique<PeriodHarness>(48000);
    ASSERT_NE(harness->engine, nullptr);
    Engine* engine = harness->engine;
    auto session = std::make_unique<Session>();
    ASSERT_EQ(session_open(session.get(), dir.c_str()), 0);
    session_attach(session.get(), engine);
    engine->process_active.store(true);  // installs go through the mailbox, as under JACK

    auto restored = [&] {
        return engine->load_mailbox.retired.write_index.load() >= static_cast<uint32_t>(clips);
    };
    std::atomic<bool> counting{false};
    uint64_t allocations = 0, faults = 0, periods = 0;
    std::thread period_thread([&] {
        engine_set_realtime_thread(engine);
        for (int k = 0; k < 5000; k++) harness->run(256);  // warm-up
        uint64_t calls_before = counted_calls.load();
        uint64_t faults_before = page_faults();
        tls_counting = true;
        counting.store(true);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!restored() && std::chrono::steady_clock::now() < deadline) {
            harness->run(256);
            periods++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        tls_counting = false;
        faults = page_faults() - faults_before;
        allocations = counted_calls.load() - calls_before;
        engine_set_realtime_thread(nullptr);
    });
    while (!counting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testing::internal::CaptureStdout();
    ASSERT_EQ(engine_start_save_load_thread(engine), 0);
    period_thread.join();
    engine->process_active.store(false);
    engine_stop_save_load_thread(engine);
    std::string out = testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(restored()) << "the restore did not finish";
    EXPECT_EQ(out, "Restored session from " + dir + " (" + std::to_string(clips) + " clips)\n");
    for (int c = 0; c < clips; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(engine->clips[c].state.load(), c % 2 ? CLIP_STOPPED : CLIP_LOOPING);
        EXPECT_EQ(engine->clips[c].buffer_size.load(), CLIP_CAPACITY - static_cast<size_t>(c) * 1000);
    }
    EXPECT_GT(periods, 10u);
    EXPECT_EQ(allocations, 0u) << "allocations or frees on the period's thread";
    EXPECT_EQ(faults, 0u) << "page faults on the period's thread";
}

// A map of 1000 bindings (every action, gates, pedal toggles, tempo controllers, lights) acting on
// a flood of mapped and unbound events, while another thread arms learns one after another and
// completes them as the worker does: each learn builds a new table that the period takes by a
// pointer swap and hands back for freeing.
TEST(RealtimeSafety, PeriodsWithAMapOf1000BindingsAndLearnsNeitherAllocateNorFault) {
    std::string text;
    const char* actions[] = {"trigger clip 7", "trigger clip 12 gate", "trigger scene 3", "reset clip 9",
                             "stop column 2", "play",  "pause", "stop", "toggle", "undo", "redo",
                             "quantize beat", "bpm tap", "trigger clip 30"};
    for (int i = 0; i < 1000; i++) {
        int channel = i % 16 + 1, kind = (i / 16) % 3, number = i / 48;
        std::string line = std::to_string(channel) + (kind == 0 ? " note " : kind == 1 ? " cc " : " pc ") +
                           std::to_string(number) + " ";
        if (kind == 1 && i % 5 == 0)
            line += "bpm 60-180";
        else if (kind == 1 && i % 5 == 1)
            line += "trigger clip 5 toggle";
        else if (kind == 1 && i % 5 == 2)
            line += "gain column " + std::to_string(i % 8);
        else if (kind == 0 && i % 7 == 0)
            line += std::string(i % 2 ? "mute" : "solo") + " column " + std::to_string(i % 8) + " gate";
        else if (kind == 2 && i % 7 == 3)
            line += i % 2 ? "length 2" : "length 1b";
        else if (kind == 2)
            line += actions[i % 3 == 0 ? 5 : i % 3 == 1 ? 7 : 0];
        else
            line += actions[i % 14];
        text += line + "\n";
    }
    for (int clip = 0; clip < 64; clip += 3) text += "light clip " + std::to_string(clip) + " note " + std::to_string(clip) + " queued=1/2\n";
    MidiMap map;
    MidiMapErrors errors;
    ASSERT_TRUE(midi_map_parse(text.data(), text.size(), "rt.map", &map, &errors)) << errors[0];
    ASSERT_EQ(map.bindings.size(), 1000u);

    auto harness = std::make_unique<PeriodHarness>(48000);
    ASSERT_NE(harness->engine, nullptr);
    Engine* engine = harness->engine;
    ASSERT_EQ(engine_set_midi_map(engine, &map, nullptr), 0);
    engine->process_active.store(true);  // tables go through the hand-over, as under JACK
    std::atomic<bool> stop{false};
    std::thread commands(submit_commands, engine, &stop);
    std::atomic<uint32_t> learns{0};
    testing::internal::CaptureStdout();
    // The front end arms a learn, the worker completes it: the next table, the last one retired.
    std::thread learner([&] {
        const char* learn[] = {"learn", "trigger", "clip", "44", "gate"};
        auto quiet = [](void*, bool, const char*) {};
        while (!stop.load()) {
            midi_map_command(engine, learn, 5, quiet, nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            engine_midi_map_poll(engine);
            learns.fetch_add(1);
        }
        engine_midi_map_poll(engine);
    });

    uint64_t allocations = 0, faults = 0, periods = 0;
    std::thread period_thread([&] {
        engine_set_realtime_thread(engine);
        PeriodDriver driver{*harness};
        uint32_t random = 99;
        auto map_events = [&] {
            for (int k = 0; k < 24; k++) {
                random = random * 1664525u + 1013904223u;
                uint8_t channel = static_cast<uint8_t>((random >> 8) % 16);
                uint8_t number = static_cast<uint8_t>((random >> 12) % 24);
                uint8_t value = static_cast<uint8_t>((random >> 20) % 128);
                jack_nframes_t at = static_cast<jack_nframes_t>(k * 4);
                switch ((random >> 28) % 4) {
                    case 0: harness->control.add(at, {static_cast<uint8_t>(0x90 | channel), number, value}); break;
                    case 1: harness->control.add(at, {static_cast<uint8_t>(0x80 | channel), number, 0}); break;
                    case 2: harness->control.add(at, {static_cast<uint8_t>(0xB0 | channel), number, value}); break;
                    default: harness->control.add(at, {static_cast<uint8_t>(0xC0 | channel), number}); break;
                }
            }
        };
        for (int k = 0; k < 3000; k++) {  // warm-up
            map_events();
            driver.run_periods(1);
        }
        uint64_t calls_before = counted_calls.load();
        faults = faults_in_window([&] {
            for (int k = 0; k < 100; k++) {
                map_events();
                driver.run_periods(1);
            }
            periods += 100;
        });
        allocations = counted_calls.load() - calls_before;
        engine_set_realtime_thread(nullptr);
    });
    period_thread.join();
    stop.store(true);
    commands.join();
    learner.join();
    engine->process_active.store(false);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_GT(periods, 1000u);
    EXPECT_GT(learns.load(), 100u);
    // Learns did complete, each printing its binding's line.
    EXPECT_NE(out.find(" trigger clip 44 gate\n"), std::string::npos);
    EXPECT_EQ(allocations, 0u) << "allocations or frees on the period's thread";
    EXPECT_EQ(faults, 0u) << "page faults on the period's thread";
}

// Overdubs on all 64 clips at once, started and ended by commands from another thread, undone
// and redone, stopped, reset, loaded over, with the fades on and off and latency compensation on
// half the columns: layers are taken, written, handed over on every kind of frame, and the oldest
// records give theirs back, all without an allocation or a page fault on the period's thread.
TEST(RealtimeSafety, OverdubsOnEveryClipNeitherAllocateNorFault) {
    auto harness = std::make_unique<PeriodHarness>(48000);
    ASSERT_NE(harness->engine, nullptr);
    Engine* engine = harness->engine;
    ASSERT_EQ(engine_set_overdub_layers(engine, OVERDUB_MAX_LAYERS), 0);
    ASSERT_EQ(engine_set_feedback(engine, 0.75), 0);
    engine->timing.compensate_latency = true;
    for (int c = 0; c < NUM_CHANNELS / 2; c++) engine->timing.latency[c].store(300);
    for (int c = 0; c < NUM_CHANNELS; c++)
        for (jack_nframes_t i = 0; i < HARNESS_MAX_FRAMES; i++)
            harness->in[c][i] = 0.001f * static_cast<float>(i % 89);
    auto loop_all = [engine] {
        for (int k = 0; k < NUM_CLIPS; k++) {
            Clip& clip = engine->clips[k];
            if (clip.state.load() == CLIP_LOOPING || clip.state.load() == CLIP_OVERDUBBING) continue;
            clip.buffer_size.store(3000 + static_cast<size_t>(k) * 211);
            clip.write_position = clip.buffer_size.load();
            clip.read_position = 0;
            clip.state.store(CLIP_LOOPING);
        }
    };
    auto toggle_all = [engine] {
        for (int k = 0; k < NUM_CLIPS; k++) engine_submit_command(engine, CMD_TOGGLE_OVERDUB, k, 0);
    };
    loop_all();

    std::atomic<bool> stop{false};
    std::thread commands([&] {
        uint32_t step = 0;
        while (!stop.load()) {
            int k = static_cast<int>(step * 37 % NUM_CLIPS);
            switch (step++ % 8) {
                case 0: engine_submit_command(engine, CMD_TOGGLE_OVERDUB, k, 0); break;
                case 1: engine_submit_command(engine, CMD_UNDO, 0, 0); break;
                case 2: engine_submit_command(engine, CMD_REDO, 0, 0); break;
                case 3: engine_submit_command(engine, CMD_TRIGGER_CLIP, k, 0); break;
                case 4: engine_submit_command(engine, CMD_RESET_CLIP, k, 0); break;
                default: engine_submit_command(engine, CMD_TOGGLE_OVERDUB, k, 0); break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    Loader loader{engine};
    std::thread loads([&] { loader.run(); });

    uint64_t allocations = 0, faults = 0, periods = 0, overdubbing_periods = 0;
    uint32_t takes_before = 0, takes_after = 0;
    auto count_takes = [engine] {
        uint32_t n = 0;
        for (const Clip& clip : engine->clips) n += clip.take_count.load();
        return n;
    };
    std::thread period_thread([&] {
        engine_set_realtime_thread(engine);
        static const jack_nframes_t sizes[] = {256, 64, 1024, 100, 2048};
        auto run = [&](uint32_t count) {
            for (uint32_t k = 0; k < count; k++, periods++) {
                // Every few hundred periods the loops come back and every clip is toggled at once.
                if (periods % 400 == 0) {
                    loop_all();
                    toggle_all();
                }
                if (periods % 1000 == 0) engine->timing.fade_frames = periods % 2000 ? 64 : 0;
                if (periods % 50 == 0)
                    save_load_queue_push(&engine->save_load_queue, REQ_LOAD_CLIP,
                                         static_cast<int>(periods / 50 % NUM_CLIPS), "");
                harness->run(sizes[periods % 5]);
                for (int c = 0; c < NUM_CLIPS; c++)
                    if (engine->clips[c].state.load() == CLIP_OVERDUBBING) {
                        overdubbing_periods++;
                        break;
                    }
            }
        };
        run(4000);  // warm-up
        uint64_t calls_before = counted_calls.load();
        takes_before = count_takes();
        uint64_t overdubbing_before = overdubbing_periods;
        faults = faults_in_window([&] { run(200); });
        allocations = counted_calls.load() - calls_before;
        takes_after = count_takes();
        overdubbing_periods -= overdubbing_before;
        engine_set_realtime_thread(nullptr);
    });
    period_thread.join();
    stop.store(true);
    commands.join();
    loader.stop.store(true);
    loads.join();
    loader.finish();

    EXPECT_GT(overdubbing_periods, 500u);
    // Layers made whole, undone and redone raise the takes (as do the loads and recordings).
    EXPECT_GT(takes_after - takes_before, 500u);
    EXPECT_EQ(allocations, 0u) << "allocations or frees on the period's thread";
    EXPECT_EQ(faults, 0u) << "page faults on the period's thread";
}

}  // namespace

#endif
