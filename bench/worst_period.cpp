// The worst period: ten minutes' worth of periods at 48 kHz and 256 frames (112500) run through a
// stress mix, each period body timed on its own, with the plain sum of the same 64 loops timed
// beside it in the same loop as the baseline. Prints the median, the 99th, 99.9th and 99.99th
// percentiles and the maximum of both against the period's budget (5.33 ms), and the worst period
// of each kind in the mix.
//
// The mix, repeated every 187 periods (about a second): 64 loops throughout, their meters and
// positions published for the stage view, the transport playing on MIDI clock (a tick every 1000
// frames, 120 BPM) with triggers quantized to the beat;
// 64 pad notes in one period, fired at a boundary and undone by 64 more (so the 64 keep looping);
// a scene triggered and triggered back the same way; four loads installed in one period (the load
// mailbox full); a full refresh of the lights of a controller (launchpad-rgb), which follow every
// change; and floods at the input limit (4096 events a period): control messages passed
// through, scene notes (all kept: the trigger pool holds two periods' notes), clock ticks, and
// all three at once.
// Boundaries are forced where the mix needs them by sending a beat's 24 ticks in one period.
//
//   worst_period [--evict] [--floods-only] [--periods N] [--frames N]
// --frames sets the period's length (default 256; 64 gives 450000 periods of 1.33 ms, the mix's
// cycle 750 periods).
// --floods-only runs only the floods' periods, to profile them.
// --evict writes 2 MiB (twice the L2 cache here) before each period body and each baseline, so that
// both find their samples outside the nearest caches, as a period under a server does after the
// 5.33 ms that other processes ran for. The run asks for real-time scheduling (SCHED_FIFO), as
// the period's thread has under a real-time server, and says whether it got it.

#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "period_fixture.h"

namespace {

// The period's length (--frames): 256 by default, 64 for the short periods of a low latency.
jack_nframes_t FRAMES = 256;
// Ten minutes of periods, and the mix's cycle of about a second, at that length.
uint32_t TEN_MINUTES_OF_PERIODS = 112500;
uint32_t CYCLE = 187;
constexpr uint32_t FLOOD = MIDI_IN_MAX_EVENTS;
constexpr uint32_t FRAMES_PER_TICK = 1000;  // 120 BPM at 48 kHz, 24 ticks a beat
double BUDGET_NS = 1e9 * FRAMES / BENCH_SAMPLE_RATE;
constexpr const char* CONTROLLER = "launchpad-rgb";

enum Kind {
    KIND_PLAIN,
    KIND_PAD_NOTES,
    KIND_BOUNDARY_FIRES_PADS,
    KIND_PAD_COMMANDS_AND_NOTES,
    KIND_PAD_COMMANDS,
    KIND_SCENE_NOTE,
    KIND_BOUNDARY_FIRES_SCENE,
    KIND_LOADS,
    KIND_CONTROL_FLOOD,
    KIND_SCENE_FLOOD,
    KIND_BOUNDARY_FIRES_SCENE_FLOOD,
    KIND_CLOCK_FLOOD,
    KIND_ALL_FLOODS,
    KIND_LIGHT_REFRESH,
    KIND_COUNT,
};

const char* const KIND_NAMES[KIND_COUNT] = {
    "64 loops, clock ticks",
    "64 pad notes (queued)",
    "beat boundary fires the 64",
    "64 trigger commands, 64 pad notes",
    "64 trigger commands",
    "scene note (queued)",
    "beat boundary fires the scene",
    "4 loads installed",
    "control flood (4096 passed through)",
    "scene flood (4096 notes)",
    "boundary fires the 4096 scenes",
    "clock flood (4096 ticks)",
    "all three floods at once",
    "full light refresh",
};

Kind kind_of(uint32_t period) {
    switch (period % CYCLE) {
        case 0: return KIND_PAD_NOTES;
        case 1: return KIND_BOUNDARY_FIRES_PADS;
        case 2: return KIND_PAD_COMMANDS_AND_NOTES;
        case 3: return KIND_BOUNDARY_FIRES_PADS;
        case 4: return KIND_PAD_COMMANDS;
        case 20: return KIND_SCENE_NOTE;
        case 21: return KIND_BOUNDARY_FIRES_SCENE;
        case 22: return KIND_SCENE_NOTE;
        case 23: return KIND_BOUNDARY_FIRES_SCENE;
        case 40: return KIND_LOADS;
        case 60: return KIND_CONTROL_FLOOD;
        case 90: return KIND_SCENE_FLOOD;
        case 91: return KIND_BOUNDARY_FIRES_SCENE_FLOOD;
        case 120: return KIND_CLOCK_FLOOD;
        case 150: return KIND_ALL_FLOODS;
        case 170: return KIND_LIGHT_REFRESH;
        default: return KIND_PLAIN;
    }
}

bool is_flood(Kind kind) {
    return kind == KIND_CONTROL_FLOOD || kind == KIND_SCENE_FLOOD || kind == KIND_BOUNDARY_FIRES_SCENE_FLOOD ||
           kind == KIND_CLOCK_FLOOD || kind == KIND_ALL_FLOODS;
}

// One input port's events for a period, with room for a flood.
struct InputEvents {
    std::vector<MidiEventView> views = std::vector<MidiEventView>(FLOOD);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(FLOOD * 3);
    uint32_t count = 0;

    void add(jack_nframes_t time, uint8_t b0, uint8_t b1, uint8_t b2, size_t size) {
        uint8_t* b = &bytes[count * 3];
        b[0] = b0;
        b[1] = b1;
        b[2] = b2;
        views[count++] = MidiEventView{time, size, b};
    }
    MidiInputView view() const { return MidiInputView{views.data(), count}; }
};

// Event k of n spread over the period in time order.
jack_nframes_t spread(uint32_t k, uint32_t n) {
    return static_cast<jack_nframes_t>(uint64_t{k} * FRAMES / n);
}

struct StressMix {
    PeriodFixture f{FRAMES};
    MidiOutCollector lights_out = {};
    InputEvents control, scene, clock;
    std::vector<float*> spare_buffers;
    uint32_t loads_posted = 0;
    uint32_t messages = 0;

    StressMix() {
        for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
        // Loaded buffers are made, filled and locked as the worker does before it posts them.
        for (uint32_t i = 0; i < LOAD_MAILBOX_SIZE; i++) {
            float* buffer = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
            if (!buffer) abort();
            engine_prefault_and_lock(buffer, CLIP_CAPACITY);
            for (size_t k = 0; k < CLIP_CAPACITY; k++) buffer[k] = 0.0002f * static_cast<float>(k % 887);
            spare_buffers.push_back(buffer);
        }
        Engine* e = f.engine;
        e->quantize_mode = QUANTIZE_BEAT;
        e->quantize_mode_atomic.store(QUANTIZE_BEAT);
        transport_set_clock_source(e->transport, CLOCK_SOURCE_MIDI);
        transport_play(e->transport);
        // A controller's lights follow every change, sent through their own collector.
        if (engine_set_controller(e, controller_profile_find(CONTROLLER)) != 0) abort();
        f.io.controller_out = &lights_out;
        // The stage view's meters and positions are watched: the period publishes them too.
        engine_watch_screen(e, true);
        // Lines of the period go to the message ring, as on the real-time thread.
        engine_set_realtime_thread(e);
    }
    ~StressMix() {
        engine_set_realtime_thread(nullptr);
        for (float* buffer : spare_buffers) free(buffer);
    }

    void regular_ticks(uint32_t period) {
        uint64_t first = uint64_t{period} * FRAMES;
        for (uint64_t frame = (first + FRAMES_PER_TICK - 1) / FRAMES_PER_TICK * FRAMES_PER_TICK;
             frame < first + FRAMES; frame += FRAMES_PER_TICK)
            clock.add(static_cast<jack_nframes_t>(frame - first), MIDI_TIMING_CLOCK, 0, 0, 1);
    }
    void ticks(uint32_t n) {
        for (uint32_t k = 0; k < n; k++) clock.add(spread(k, n), MIDI_TIMING_CLOCK, 0, 0, 1);
    }
    // In the controller's own numbering of its pads.
    void pad_notes() {
        const ControllerProfile* profile = f.engine->lights.profile;
        for (uint32_t clip = 0; clip < NUM_CLIPS; clip++)
            control.add(spread(clip, NUM_CLIPS), 0x90, profile->pads.numbers[clip], 100, 3);
    }
    // On a channel the controller does not use, so that the messages are passed through rather than
    // taken for its buttons.
    void control_flood() {
        for (uint32_t k = 0; k < FLOOD; k++)
            control.add(spread(k, FLOOD), 0xBF, static_cast<uint8_t>(k & 0x7F), static_cast<uint8_t>(k >> 5),
                        3);
    }
    // The pool holds all 4096 scene triggers (it held 1024 until the evening of 2027-01-03, and the
    // rest were lost), which all act on the boundary's frame, 512 for each row: each row is
    // triggered an even number of times and keeps looping.
    void scene_flood() {
        for (uint32_t k = 0; k < FLOOD; k++)
            scene.add(spread(k, FLOOD), 0x90, static_cast<uint8_t>(k & 7), 100, 3);
    }
    void post_loads(uint32_t period) {
        for (uint32_t i = 0; i < LOAD_MAILBOX_SIZE && !spare_buffers.empty(); i++) {
            int clip = static_cast<int>((period / CYCLE * LOAD_MAILBOX_SIZE + i) % NUM_CLIPS);
            uint32_t ticket;
            if (!engine_post_load(f.engine, clip, spare_buffers.back(), PeriodFixture::loop_length(clip),
                                  &ticket))
                break;
            spare_buffers.pop_back();
            loads_posted++;
        }
    }

    // Fills the period's inputs (and the load mailbox) for its place in the mix.
    void prepare(uint32_t period) {
        control.count = scene.count = clock.count = 0;
        uint32_t row = period / CYCLE % GRID_ROWS;
        switch (kind_of(period)) {
            case KIND_PAD_NOTES:
            case KIND_PAD_COMMANDS_AND_NOTES: pad_notes(); break;
            case KIND_BOUNDARY_FIRES_PADS:
            case KIND_BOUNDARY_FIRES_SCENE:
            case KIND_BOUNDARY_FIRES_SCENE_FLOOD: ticks(TRANSPORT_TICKS_PER_BEAT); break;
            case KIND_SCENE_NOTE: scene.add(7, 0x90, static_cast<uint8_t>(row), 100, 3); break;
            case KIND_LOADS: post_loads(period); break;
            case KIND_CONTROL_FLOOD: control_flood(); break;
            case KIND_SCENE_FLOOD: scene_flood(); break;
            case KIND_CLOCK_FLOOD: ticks(FLOOD); break;
            case KIND_ALL_FLOODS:
                control_flood();
                scene_flood();
                ticks(FLOOD);
                break;
            case KIND_LIGHT_REFRESH: lights_request_refresh(&f.engine->lights); break;
            default: break;
        }
        if (clock.count == 0) regular_ticks(period);
        f.io.control_in = control.view();
        f.io.scene_in = scene.view();
        f.io.clock_in = clock.view();
    }

    // What the worker would do between periods: take back retired buffers, print (here: count)
    // the period's lines.
    void after_period() {
        ring_drain(&f.engine->load_mailbox.retired, [this](float* buffer) {
            spare_buffers.push_back(buffer);
            return true;
        });
        messages += ring_drain(&f.engine->messages.codes, [](const MessageEntry&) { return true; });
        messages += f.engine->messages.dropped.exchange(0);
    }

    int clips_looping() const {
        int n = 0;
        for (const Clip& c : f.engine->clips) n += c.state.load() == CLIP_LOOPING;
        return n;
    }
};

// Writes a buffer twice the size of the L2 cache, pushing the period's data out of L1 and L2.
struct Evictor {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2 << 20, 1);
    uint8_t round = 0;
    void run() {
        round++;
        for (size_t i = 0; i < bytes.size(); i += 64) bytes[i] = round;
        asm volatile("" : : "r"(bytes.data()) : "memory");
    }
};

using Clock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// Nearest rank: the smallest value with at least `fraction` of all values at or below it.
double percentile(const std::vector<double>& sorted, double fraction) {
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    if (rank < 1) rank = 1;
    return sorted[std::min(rank, sorted.size()) - 1];
}

void print_row(const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    auto cell = [](double ns) { return std::to_string(ns / 1000).substr(0, 6); };
    printf("%-26s", name);
    for (double fraction : {0.5, 0.99, 0.999, 0.9999})
        printf(" %9s", cell(percentile(times, fraction)).c_str());
    printf(" %9s\n", cell(times.back()).c_str());
    printf("%-26s", "  share of the budget");
    for (double fraction : {0.5, 0.99, 0.999, 0.9999})
        printf(" %8.3f%%", 100 * percentile(times, fraction) / BUDGET_NS);
    printf(" %8.3f%%\n", 100 * times.back() / BUDGET_NS);
}

// A real-time thread that runs on without a pause is throttled by the kernel (by default for 50 ms
// of every second), which would land in a timed period; the period's thread under a server sleeps
// between periods. So the loop rests 1 ms after every 10 ms, outside the timed regions.
void rest_now_and_then(Clock::time_point now) {
    static Clock::time_point last_rest = now;
    if (now - last_rest < std::chrono::milliseconds(10)) return;
    const timespec one_ms = {0, 1000000};
    nanosleep(&one_ms, nullptr);
    last_rest = Clock::now();
}

const char* ask_for_realtime_scheduling() {
    sched_param param = {};
    param.sched_priority = 69;  // a client's process thread under `jackd -R -P 70`
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return "SCHED_FIFO 69";
    return "normal (SCHED_FIFO refused)";
}

}  // namespace

int main(int argc, char** argv) {
    bool evict = false;
    bool floods_only = false;
    uint32_t periods = TEN_MINUTES_OF_PERIODS;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--evict") == 0)
            evict = true;
        else if (strcmp(argv[i], "--floods-only") == 0)
            floods_only = true;
        else if (strcmp(argv[i], "--periods") == 0 && i + 1 < argc)
            periods = static_cast<uint32_t>(atoi(argv[++i]));
        else if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            int frames = atoi(argv[++i]);
            if (frames < 16 || frames > 4096) {
                fprintf(stderr, "--frames must be 16-4096\n");
                return 2;
            }
            FRAMES = static_cast<jack_nframes_t>(frames);
            BUDGET_NS = 1e9 * FRAMES / BENCH_SAMPLE_RATE;
            CYCLE = BENCH_SAMPLE_RATE / FRAMES;
            bool periods_given = periods != TEN_MINUTES_OF_PERIODS;
            TEN_MINUTES_OF_PERIODS = 600 * BENCH_SAMPLE_RATE / FRAMES;
            if (!periods_given) periods = TEN_MINUTES_OF_PERIODS;
        } else {
            fprintf(stderr, "usage: %s [--evict] [--floods-only] [--periods N] [--frames N]\n", argv[0]);
            return 2;
        }
    }
    StressMix mix;
    Evictor evictor;
    std::vector<double> body, baseline;
    body.reserve(periods);
    baseline.reserve(periods);
    std::vector<size_t> positions(NUM_CLIPS, 0);
    std::vector<double> of_kind[KIND_COUNT];
    const char* scheduling = ask_for_realtime_scheduling();
    // Everything is allocated by now: no page fault falls into a timed region.
    mlockall(MCL_CURRENT);

    for (uint32_t p = 0; p < periods; p++) {
        if (floods_only && !is_flood(kind_of(p))) continue;
        mix.prepare(p);
        if (evict) evictor.run();
        Clock::time_point t0 = Clock::now();
        engine_process_period(mix.f.engine, FRAMES, &mix.f.io);
        Clock::time_point t1 = Clock::now();
        mix.after_period();
        if (evict) evictor.run();
        Clock::time_point t2 = Clock::now();
        plain_sum(mix.f, FRAMES, NUM_CLIPS, positions);
        asm volatile("" : : "r"(mix.f.outputs[0].data()) : "memory");
        Clock::time_point t3 = Clock::now();
        body.push_back(elapsed_ns(t0, t1));
        baseline.push_back(elapsed_ns(t2, t3));
        of_kind[kind_of(p)].push_back(body.back());
        rest_now_and_then(t3);
    }

    printf("worst period: %u periods of %u frames at %u Hz (%.1f s of audio), stress mix%s, scheduling %s\n",
           static_cast<uint32_t>(body.size()), FRAMES, BENCH_SAMPLE_RATE, body.size() * FRAMES / double(BENCH_SAMPLE_RATE),
           evict ? ", caches evicted before each period" : ", periods back to back", scheduling);
    if (floods_only) printf("only the floods' periods (a profile of them; not the goal's figure)\n");
    printf("%-26s %9s %9s %9s %9s %9s\n", "us", "median", "99%", "99.9%", "99.99%", "max");
    print_row("period body", body);
    print_row("baseline (plain sum)", baseline);
    printf("period body by kind (us; the maximum also as a share of the %.2f ms budget):\n", BUDGET_NS / 1e6);
    printf("  %-36s %7s %9s %9s %9s\n", "kind", "periods", "median", "max", "max");
    for (int k = 0; k < KIND_COUNT; k++) {
        std::vector<double>& t = of_kind[k];
        if (t.empty()) continue;
        std::sort(t.begin(), t.end());
        printf("  %-36s %7zu %9.2f %9.2f %8.3f%%\n", KIND_NAMES[k], t.size(), percentile(t, 0.5) / 1000,
               t.back() / 1000, 100 * t.back() / BUDGET_NS);
    }
    printf(
        "loads installed: %u; real-time lines queued (and dropped past the ring): %u; clips looping at the end: %d\n",
        mix.f.engine->load_mailbox.installs.read_index.load(), mix.messages, mix.clips_looping());
    std::sort(body.begin(), body.end());
    printf("goals: worst period at most 10%% of the budget: %.2f%%; 99.99th percentile at most 3%%: %.2f%%\n",
           100 * body.back() / BUDGET_NS, 100 * percentile(body, 0.9999) / BUDGET_NS);
    return mix.clips_looping() == NUM_CLIPS ? 0 : 1;
}
