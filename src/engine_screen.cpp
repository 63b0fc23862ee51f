// What the period publishes for the screens, and how a front end reads it: each column's input
// and output peak since the last read, each clip's play position and recorded length, the clips
// whose launch waits for a boundary, and the transport's bar and beat.

#include <cstring>

#include "engine_internal.h"

namespace {

uint32_t float_bits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bits_float(uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// The largest magnitude of the samples. NaN compares false and is left out.
float peak_of(const float* samples, jack_nframes_t nframes) {
    float peak = 0.0f;
    for (jack_nframes_t i = 0; i < nframes; i++) {
        float magnitude = samples[i] < 0.0f ? -samples[i] : samples[i];
        peak = magnitude > peak ? magnitude : peak;
    }
    return peak;
}

// Non-negative floats order as their bit patterns do, so the maximum is kept on the bits. The
// reader only ever lowers the value to 0, so the loop ends after at most one retry per read.
void raise_peak(std::atomic<uint32_t>* published, float peak) {
    uint32_t bits = float_bits(peak);
    uint32_t current = published->load();
    while (bits > current && !published->compare_exchange_weak(current, bits)) {
    }
}

uint64_t scene_mask(int scene) { return 0xFFull << (GRID_COLS * scene); }

// The list holds only what waits for a boundary; a waiting scene launch marks its whole row.
uint64_t pending_mask(const Engine* engine) {
    uint64_t mask = 0;
    for (const QueuedTrigger* t = engine->queued_triggers; t; t = t->next) {
        if (t->is_scene && engine_valid_scene(t->clip_index))
            mask |= scene_mask(t->clip_index);
        else if (!t->is_scene && engine_valid_clip(t->clip_index))
            mask |= 1ull << t->clip_index;
    }
    return mask;
}

}  // namespace

void engine_publish_for_screen(Engine* engine, jack_nframes_t nframes, const PeriodIo* io) {
    for (int column = 0; column < NUM_CHANNELS; column++) {
        raise_peak(&engine->input_peak_bits[column], peak_of(io->audio_in[column], nframes));
        raise_peak(&engine->output_peak_bits[column], peak_of(io->audio_out[column], nframes));
    }
    for (Clip& clip : engine->clips) {
        int32_t state = clip.state.load();
        if (state == CLIP_LOOPING)
            clip.play_position.store(clip.read_position);
        else if (state == CLIP_RECORDING)
            clip.recorded_length.store(clip.write_position);
    }
    engine->pending_clips.store(pending_mask(engine));
}

float engine_take_input_peak(Engine* engine, int column) {
    if (!engine || column < 0 || column >= NUM_CHANNELS) return 0.0f;
    return bits_float(engine->input_peak_bits[column].exchange(0));
}

float engine_take_output_peak(Engine* engine, int column) {
    if (!engine || column < 0 || column >= NUM_CHANNELS) return 0.0f;
    return bits_float(engine->output_peak_bits[column].exchange(0));
}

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
