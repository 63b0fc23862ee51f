// What the period publishes for the screens, and how a front end reads it: each column's input
// and output peak since the last read, each clip's play position and recorded length, the clips
// whose launch waits for a boundary, and the transport's bar and beat.

#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine_internal.h"

namespace {

using Floats = float __attribute__((vector_size(16)));
using Ints = int32_t __attribute__((vector_size(16)));
constexpr int LANES = 4;
constexpr int ACCUMULATORS = 8;

Floats magnitudes(const float* samples) {
    Floats v;
    memcpy(&v, samples, sizeof v);
    return reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & 0x7FFFFFFF);
}

// "a > m ? a : m" is a vector maximum that leaves a NaN out, as the scalar form does.
Floats larger(Floats a, Floats m) { return a > m ? a : m; }
float larger(float a, float m) { return a > m ? a : m; }

// The largest magnitude of the samples; NaN compares false and is left out. The compiler does not
// turn a floating-point maximum into vector code by itself (it would have to assume no NaN), and a
// scalar loop over the eight inputs costs as much as an idle period ten times over: so the
// maximum is taken four lanes at a time, in eight independent accumulators.
float peak_of(const float* samples, jack_nframes_t nframes) {
    Floats m[ACCUMULATORS] = {};
    jack_nframes_t i = 0;
    for (; i + LANES * ACCUMULATORS <= nframes; i += LANES * ACCUMULATORS) {
        for (int k = 0; k < ACCUMULATORS; k++) m[k] = larger(magnitudes(samples + i + LANES * k), m[k]);
    }
    for (int k = 1; k < ACCUMULATORS; k++) m[0] = larger(m[k], m[0]);
    float peak = 0.0f;
    for (int lane = 0; lane < LANES; lane++) peak = larger(m[0][lane], peak);
    for (; i < nframes; i++) peak = larger(samples[i] < 0.0f ? -samples[i] : samples[i], peak);
    return peak;
}

// Non-negative floats order as their bit patterns do, so the maximum is kept on the bits. The
// reader only ever lowers the value to 0, so the loop ends after at most one retry per read.
void raise_peak(std::atomic<uint32_t>* published, float peak) {
    uint32_t bits = std::bit_cast<uint32_t>(peak);
    uint32_t current = published->load();
    while (bits > current && !published->compare_exchange_weak(current, bits)) {
    }
}

uint64_t scene_mask(int scene) { return 0xFFull << (GRID_COLS * scene); }

// The list holds only what waits for a boundary; a waiting scene launch marks its whole row.
uint64_t pending_mask(const Engine* engine) {
    const WaitingTriggers& waiting = engine->waiting;
    uint64_t mask = 0;
    for (int row = 0; row < GRID_ROWS; row++)
        if (waiting.scene[row]) mask |= scene_mask(row);
    // A clip's waiting overdub toggle marks it too.
    for (int clip_index = 0; clip_index < NUM_CLIPS; clip_index++)
        if (waiting.clip[clip_index] || waiting.overdub[clip_index]) mask |= 1ull << clip_index;
    return mask;
}

// Compares what the grid shows with what the period saw last and keeps the new values; true when
// something changed. (A take's length shows once it ends, with its change of state.)
bool shown_values_changed(Engine* engine, uint64_t pending) {
    ScreenShadow& shadow = engine->screen_shadow;
    bool changed = false;
    for (int i = 0; i < NUM_CLIPS; i++) {
        int8_t state = static_cast<int8_t>(engine->clips[i].state.load(std::memory_order_relaxed));
        changed |= state != shadow.clip_states[i];
        shadow.clip_states[i] = state;
    }
    const Transport* transport = engine->transport;
    auto keep = [&changed](auto& kept, auto value) {
        changed |= kept != value;
        kept = value;
    };
    keep(shadow.pending, pending);
    keep(shadow.transport_state, transport->state_atomic.load(std::memory_order_relaxed));
    keep(shadow.clock_source, transport->clock_source_atomic.load(std::memory_order_relaxed));
    keep(shadow.bpm_raw, transport->bpm_atomic_raw.load(std::memory_order_relaxed));
    keep(shadow.quantize_mode, engine->quantize_mode_atomic.load(std::memory_order_relaxed));
    keep(shadow.quantize_threshold, engine->quantize_threshold_atomic.load(std::memory_order_relaxed));
    keep(shadow.record_length, engine->record_length.load(std::memory_order_relaxed));
    const Mixer& mixer = engine->mixer;
    for (int c = 0; c < NUM_CHANNELS; c++) {
        keep(shadow.mixer_gain_bits[c], mixer.gain_db_bits[c].load(std::memory_order_relaxed));
        uint8_t switches = static_cast<uint8_t>((mixer.muted[c].load(std::memory_order_relaxed) ? 1 : 0) |
                                                (mixer.soloed[c].load(std::memory_order_relaxed) ? 2 : 0));
        keep(shadow.mixer_switches[c], switches);
    }
    return changed;
}

// An eventfd write is one system call that never blocks (the counter cannot come near its limit:
// one write per wake the front end takes), allocates nothing and takes no lock of ours, so the
// real-time thread may make it, as JACK's own threads signal each other with system calls. The
// flag keeps it to one write until the front end has looked: a period in which nothing shown
// changes, or whose change the front end has yet to see, makes no system call.
void wake_screen(Engine* engine) {
    int fd = engine->screen_wake_fd.load(std::memory_order_acquire);
    if (fd < 0 || engine->screen_wake_posted.exchange(true)) return;
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
}

}  // namespace

void engine_notify_screen(Engine* engine, uint64_t pending) {
    // Nothing to do until a front end waits on the wake; its first look then finds a change.
    if (engine->screen_wake_fd.load(std::memory_order_relaxed) < 0) return;
    if (shown_values_changed(engine, pending)) wake_screen(engine);
}

void engine_screen_clip_changed(Engine* engine, int clip_index) {
    // No state has this value: the shadow differs from whatever the clip holds.
    if (engine_valid_clip(clip_index)) engine->screen_shadow.clip_states[clip_index] = INT8_MIN;
}

int engine_screen_wake_fd(Engine* engine) {
    if (!engine) return -1;
    int fd = engine->screen_wake_fd.load();
    if (fd >= 0) return fd;
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) engine->screen_wake_fd.store(fd, std::memory_order_release);
    return fd;
}

bool engine_take_screen_wake(Engine* engine, bool descriptor_ready) {
    if (!engine) return false;
    int fd = engine->screen_wake_fd.load();
    if (fd < 0) return false;
    // Read whatever the flag says when the descriptor may hold a count: a period that set the flag
    // may write only after the flag was cleared here, and a count left in the descriptor would
    // wake the front end without end (the poll that finds it readable says so next time).
    ssize_t got = 0;
    if (descriptor_ready || engine->screen_wake_posted.load()) {
        uint64_t count;
        while ((got = read(fd, &count, sizeof count)) < 0 && errno == EINTR) {
        }
    }
    // Cleared by exchange after the read, as the worker's wake is: a period that found the flag
    // set wrote nothing, and reading its write makes its change visible to the reading that
    // follows.
    bool posted = engine->screen_wake_posted.exchange(false);
    return got == static_cast<ssize_t>(sizeof(uint64_t)) || posted;
}

void engine_arm_level_wake(Engine* engine) {
    if (engine) engine->level_wake_armed.store(true);
}

bool engine_level_waiting(Engine* engine) {
    if (!engine) return false;
    const uint32_t wake = std::bit_cast<uint32_t>(ENGINE_LEVEL_WAKE);
    for (int column = 0; column < NUM_CHANNELS; column++) {
        if (engine->input_peak_bits[column].load() >= wake || engine->output_peak_bits[column].load() >= wake)
            return true;
    }
    return false;
}

void engine_publish_for_screen(Engine* engine, jack_nframes_t nframes, const PeriodIo* io) {
    uint64_t pending = pending_mask(engine);
    if (pending != engine->pending_clips.load()) engine->pending_clips.store(pending);
    engine_notify_screen(engine, pending);
    // Levels and positions cost a look at every sample and a store per clip: only while a front
    // end shows them.
    if (!engine->screen_watched.load()) return;
    // A column's output is silence while none of its clips holds anything: no need to look at it.
    bool may_sound[NUM_CHANNELS] = {};
    for (int index = 0; index < NUM_CLIPS; index++) {
        Clip& clip = engine->clips[index];
        int32_t state = clip.state.load();
        if (state == CLIP_EMPTY) continue;
        may_sound[index % GRID_COLS] = true;
        // Relaxed: the screen reads each value on its own, and a sequentially consistent store is
        // a locked instruction; 64 of them cost a third of what the mix of 64 loops costs.
        if (state == CLIP_LOOPING || state == CLIP_OVERDUBBING)
            clip.play_position.store(clip.read_position, std::memory_order_relaxed);
        else if (state == CLIP_RECORDING)
            clip.recorded_length.store(clip.write_position, std::memory_order_relaxed);
    }
    float loudest = 0.0f;
    for (int column = 0; column < NUM_CHANNELS; column++) {
        float in = peak_of(io->audio_in[column], nframes);
        raise_peak(&engine->input_peak_bits[column], in);
        loudest = larger(in, loudest);
        if (may_sound[column] || engine_mixer_monitors(engine, column)) {
            float out = peak_of(io->audio_out[column], nframes);
            raise_peak(&engine->output_peak_bits[column], out);
            loudest = larger(out, loudest);
        }
    }
    // After the peaks' stores, so that a view that armed the wake and then found no level waiting
    // is woken by this one.
    if (loudest >= ENGINE_LEVEL_WAKE && engine->level_wake_armed.load(std::memory_order_relaxed) &&
        engine->level_wake_armed.exchange(false))
        wake_screen(engine);
    // Only the period writes the count: a load and a store, not a locked add.
    engine->screen_frames.store(engine->screen_frames.load(std::memory_order_relaxed) + nframes,
                                std::memory_order_release);
}

void engine_watch_screen(Engine* engine, bool on) {
    if (engine) engine->screen_watched.store(on);
}

float engine_take_input_peak(Engine* engine, int column) {
    if (!engine || column < 0 || column >= NUM_CHANNELS) return 0.0f;
    return std::bit_cast<float>(engine->input_peak_bits[column].exchange(0));
}

float engine_take_output_peak(Engine* engine, int column) {
    if (!engine || column < 0 || column >= NUM_CHANNELS) return 0.0f;
    return std::bit_cast<float>(engine->output_peak_bits[column].exchange(0));
}

uint64_t engine_screen_frames(Engine* engine) { return engine ? engine->screen_frames.load() : 0; }

size_t engine_clip_play_position(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return 0;
    return engine->clips[clip_index].play_position.load();
}

size_t engine_clip_recorded_length(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return 0;
    return engine->clips[clip_index].recorded_length.load();
}

bool engine_clip_pending(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return false;
    return (engine->pending_clips.load() >> clip_index) & 1u;
}

// From the tick count alone, one atomic: the bar and beat mirrors are stored one after the other
// and two loads of them could straddle a bar line.
void engine_transport_bar_beat(Engine* engine, uint32_t* bar, uint32_t* beat) {
    uint32_t beats = engine && engine->transport
                         ? engine->transport->clock_count_atomic.load() / TRANSPORT_TICKS_PER_BEAT
                         : 0;
    if (bar) *bar = beats / TRANSPORT_BEATS_PER_BAR;
    if (beat) *beat = beats % TRANSPORT_BEATS_PER_BAR;
}
