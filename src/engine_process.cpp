// The period: process_callback and the JACK-free period body.

#include <cstring>
#include <utility>

#include "engine_internal.h"

namespace {

constexpr uint8_t MIDI_NOTE_ON = 0x90;

// MIDI triggers wait for a boundary only while quantizing and playing. Both values change only
// before the note inputs are read (commands, the transport), so one look serves the period.
bool triggers_are_quantized(Engine* engine) {
    return engine->quantize_mode_atomic.load() != QUANTIZE_OFF &&
           engine->transport->state_atomic.load() == TRANSPORT_PLAYING;
}

// A note-on with a non-zero velocity; events of fewer than three bytes are never notes, and
// neither is one whose data bytes have the top bit set (malformed: a status byte in their place).
bool is_note_on(const MidiEventView& event) {
    return event.size >= 3 && (event.bytes[0] & 0xF0) == MIDI_NOTE_ON && event.bytes[1] < 0x80 &&
           event.bytes[2] < 0x80 && event.bytes[2] != 0;
}

bool is_pad_note(const Engine* engine, const MidiEventView& event) {
    return is_note_on(event) && (event.bytes[0] & 0x0F) == engine->control_channel;
}

// What a control event leaves on the output: nothing (the MIDI map's, the profile's or a fader's),
// itself, or the answer with its clip's state.
enum ControlOutput : uint8_t { OUTPUT_NOTHING, OUTPUT_EVENT, OUTPUT_ANSWER };

// Pad notes trigger clips; a quantized one waits for its boundary, or acts at its frame when it
// came late within the threshold. With a controller profile its pads and buttons act in its
// layout instead. An event the MIDI map binds acts as mapped, whatever else would take it. The
// answers and the pass-through are written by the walk, as each event's ControlOutput says.
void take_control_triggers(Engine* engine, const MidiInputView* in, bool quantized) {
    engine_midi_map_begin_period(engine, quantized);
    uint8_t* output = engine->scratch->control_output;
    for (uint32_t k = 0; k < in->count; k++) {
        const MidiEventView& event = in->events[k];
        uint8_t unused;
        uint8_t& out = k < MIDI_IN_MAX_EVENTS ? output[k] : unused;
        out = OUTPUT_NOTHING;
        if (engine_midi_map_take(engine, event, quantized)) continue;
        bool fader = engine_mixer_take_fader(engine, event);
        if (engine->lights.profile) {
            if (!fader && !lights_control_event(engine, event, quantized)) out = OUTPUT_EVENT;
            continue;
        }
        bool pad = is_pad_note(engine, event);
        out = pad ? OUTPUT_ANSWER : OUTPUT_EVENT;
        if (fader || !pad) continue;
        int clip_index = event.bytes[1] & 0x3F;
        // --overdub-notes: the upper half of the notes toggles the overdub of its clip.
        if (event.bytes[1] >= 64 && engine->overdub && engine->overdub->notes) {
            if (quantized)
                engine_take_quantized_overdub(engine, clip_index, event.time);
            else
                engine_submit_command(engine, CMD_TOGGLE_OVERDUB, clip_index, 0);
            continue;
        }
        if (quantized)
            engine_take_quantized_trigger(engine, clip_index, false, event.time);
        else
            engine_trigger_clip(engine, clip_index);
    }
    engine_midi_map_end_input(engine);
    engine_mixer_submit_faders(engine);
}

void take_scene_triggers(Engine* engine, const MidiInputView* in, bool quantized) {
    for (uint32_t k = 0; k < in->count; k++) {
        const MidiEventView& event = in->events[k];
        if (!is_note_on(event)) continue;
        int scene = event.bytes[1] & 0x07;
        if (quantized)
            lights_queue_trigger(engine, scene, true, event.time);
        else
            engine_trigger_scene(engine, scene);
    }
}

// A pad note is answered with its clip's state at the note's frame, before its own trigger.
void write_answer(Engine* engine, const MidiEventView& event, MidiOutCollector* out) {
    uint8_t channel = event.bytes[0] & 0x0F;
    uint8_t note = event.bytes[1];
    ClipState state = static_cast<ClipState>(engine->clips[note & 0x3F].state.load());
    const uint8_t answer[3] = {static_cast<uint8_t>(MIDI_NOTE_ON | channel), note,
                               clip_state_to_velocity(state)};
    midi_out_add(out, event.time, answer, sizeof answer, MIDI_ORIGIN_EVENT);
}

// Pad notes are answered; everything else on the control input passes through unchanged. With a
// controller profile the lights answer, and only what is none of its controls passes through.
// (What take_control_triggers found out says the same; this asks again, for an input longer than
// the scratch holds, which no server's is.)
void write_control_output(Engine* engine, const MidiEventView& event, MidiOutCollector* out) {
    if (engine_midi_map_owns(engine, event)) return;
    if (engine->lights.profile) {
        if (!lights_owns_control_event(engine, event) && !engine_mixer_owns_event(engine, event))
            midi_out_add(out, event.time, event.bytes, event.size, MIDI_ORIGIN_EVENT);
        return;
    }
    if (!is_pad_note(engine, event)) {
        midi_out_add(out, event.time, event.bytes, event.size, MIDI_ORIGIN_EVENT);
        return;
    }
    write_answer(engine, event, out);
}

// The same, as take_control_triggers found it out for event k.
void write_taken_control_output(Engine* engine, const MidiInputView& in, uint32_t k, MidiOutCollector* out) {
    const MidiEventView& event = in.events[k];
    if (k >= MIDI_IN_MAX_EVENTS) {
        write_control_output(engine, event, out);
        return;
    }
    switch (engine->scratch->control_output[k]) {
        case OUTPUT_EVENT: midi_out_add(out, event.time, event.bytes, event.size, MIDI_ORIGIN_EVENT); break;
        case OUTPUT_ANSWER: write_answer(engine, event, out); break;
        default: break;
    }
}

// A recording that fills the buffer becomes the loop by itself, at `frame` of the period, and is
// saved like one that a trigger ends. It ends on no tick, so its loop runs free, and has no room
// past its end.
void end_recording_at_capacity(Engine* engine, int clip_index, jack_nframes_t frame) {
    Clip& clip = engine->clips[clip_index];
    engine->timing.clips[clip_index] = ClipTiming{};
    clip.buffer_size.store(clip.write_position);
    clip.state.store(CLIP_LOOPING);
    clip.read_position = 0;
    engine_queue_take_save(engine, clip_index);
    lights_clip_changed(engine, clip_index, frame);
    // A capacity the user chose is one a take can outgrow without anybody noticing the cut.
    if (engine->clip_seconds != 0) engine_message_emit_clip(engine, MSG_CLIP_FULL, clip_index);
}

// Appends up to `nframes` input samples; returns how many fitted before the capacity.
jack_nframes_t record_run(Clip& clip, size_t capacity, const float* in, jack_nframes_t nframes) {
    size_t room = capacity - clip.write_position;
    jack_nframes_t count = room < nframes ? static_cast<jack_nframes_t>(room) : nframes;
    memcpy(clip.buffer + clip.write_position, in, count * sizeof(float));
    clip.write_position += count;
    // The grid's status line shows it whether or not a screen watches the levels.
    clip.recorded_length.store(clip.write_position, std::memory_order_relaxed);
    return count;
}

// Adds the loop to `out` from its read position on, wrapping at its length.
void play_runs(Clip& clip, float* out, jack_nframes_t nframes) {
    size_t size = clip.buffer_size.load();
    if (size == 0) return;
    // Every transition leaves the read position inside the loop; a position outside it (never
    // expected) restarts the loop rather than reading past it.
    if (clip.read_position >= size) clip.read_position = 0;
    const float* buffer = clip.buffer;
    size_t position = clip.read_position;
    while (nframes > 0) {
        size_t room = size - position;
        jack_nframes_t count = room < nframes ? static_cast<jack_nframes_t>(room) : nframes;
        for (jack_nframes_t i = 0; i < count; i++) out[i] += buffer[position + i];
        out += count;
        nframes -= count;
        position += count;
        if (position == size) position = 0;
    }
    clip.read_position = position;
}

// The frames of the period that a compensated take passes over before it records.
jack_nframes_t pass_over(ClipTiming& timing, jack_nframes_t nframes) {
    jack_nframes_t count = timing.skip < nframes ? timing.skip : nframes;
    timing.skip -= count;
    return count;
}

// Records a take's input, after the frames it passes over; returns the frames of the period
// done before the capacity was reached (all of them if it was not).
jack_nframes_t record_compensated(Engine* engine, int clip_index, const float* in, jack_nframes_t nframes) {
    jack_nframes_t passed = pass_over(engine->timing.clips[clip_index], nframes);
    return passed + record_run(engine->clips[clip_index], engine->clip_capacity, in + passed, nframes - passed);
}

// Recording past the take's end (compensated input still to come, --fade's tail); the automatic
// save waits for the take's last frame.
void record_past_end(Engine* engine, int clip_index, const float* in, jack_nframes_t nframes) {
    ClipTiming& timing = engine->timing.clips[clip_index];
    if (timing.tail_at >= timing.tail_end) return;
    Clip& clip = engine->clips[clip_index];
    jack_nframes_t passed = pass_over(timing, nframes);
    size_t room = timing.tail_end - timing.tail_at;
    size_t count = nframes - passed < room ? nframes - passed : room;
    memcpy(clip.buffer + timing.tail_at, in + passed, count * sizeof(float));
    timing.tail_at += count;
    if (timing.save_when_recorded && timing.tail_at >= clip.buffer_size.load()) {
        timing.save_when_recorded = false;
        engine_queue_take_save(engine, clip_index);
    }
}

// ---------------------------------------------------------------------------------------------
// With --fade: loops fade in when they start, fade out past the frame they stop on, and their
// head is cross-faded at every wrap with the frames recorded past the take's end.

// The frames of the loop's head cross-faded with those recorded past the take's end: at most the
// fade's, the loop's length and what was recorded there.
size_t crossfade_frames(const Engine* engine, int clip_index, size_t size) {
    size_t tail_at = engine->timing.clips[clip_index].tail_at;
    size_t crossfade = tail_at > size ? tail_at - size : 0;
    if (crossfade > engine->timing.fade_frames) crossfade = engine->timing.fade_frames;
    if (crossfade > size) crossfade = size;
    return crossfade;
}

// A loop that has just started fades in; one that has just stopped (or was reset) fades out from
// where it was, its head cross-faded as it would have played (a stop on the wrap frame, where a
// quantized stop of a loop of whole units lands, starts there).
void track_fades(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    ClipFade& fade = engine->timing.fades[clip_index];
    int32_t state = clip.state.load();
    bool looping = (state == CLIP_LOOPING || state == CLIP_OVERDUBBING) && clip.buffer_size.load() != 0;
    if (looping && !fade.playing) {
        fade.fade_in = 0;
        fade.wrapped = false;
    }
    if (!looping && fade.playing && fade.play_size != 0) {
        // A stop before the fade-in is through goes down from the gain it had reached.
        const uint32_t frames = engine->timing.fade_frames;
        fade.fade_out_left = fade.fade_in < frames ? fade.fade_in : frames;
        fade.fade_out_position = fade.play_position < fade.play_size ? fade.play_position : 0;
        fade.fade_out_size = fade.play_size;
        fade.fade_out_buffer = clip.buffer;
        fade.fade_out_crossfade = fade.play_crossfade;
        fade.fade_out_wrapped = fade.wrapped;
    }
    fade.playing = looping;
}

void play_fade_out(const Engine* engine, const Clip& clip, ClipFade& fade, float* out,
                   jack_nframes_t nframes) {
    // A load replaced the buffer: the old one is on its way back to the worker.
    if (fade.fade_out_buffer != clip.buffer) fade.fade_out_left = 0;
    const float* gain = engine->timing.fade_curve;
    const float* buffer = fade.fade_out_buffer;
    for (jack_nframes_t i = 0; i < nframes && fade.fade_out_left > 0; i++) {
        size_t position = fade.fade_out_position;
        float sample = buffer[position];
        if (fade.fade_out_wrapped && position < fade.fade_out_crossfade)
            sample =
                sample * gain[position] + buffer[fade.fade_out_size + position] * (1.0f - gain[position]);
        out[i] += sample * gain[--fade.fade_out_left];
        if (++fade.fade_out_position == fade.fade_out_size) {
            fade.fade_out_position = 0;
            fade.fade_out_wrapped = true;
        }
    }
}

// The loop with its fade-in and its cross-faded head; plain runs between them.
void play_faded(Engine* engine, int clip_index, float* out, jack_nframes_t nframes) {
    Clip& clip = engine->clips[clip_index];
    ClipFade& fade = engine->timing.fades[clip_index];
    size_t size = clip.buffer_size.load();
    if (size == 0) return;
    if (clip.read_position >= size) clip.read_position = 0;
    const uint32_t frames = engine->timing.fade_frames;
    const float* gain = engine->timing.fade_curve;
    const size_t crossfade = crossfade_frames(engine, clip_index, size);
    const float* buffer = clip.buffer;
    size_t position = clip.read_position;
    jack_nframes_t i = 0;
    while (i < nframes) {
        bool fading_in = fade.fade_in < frames;
        bool crossfading = fade.wrapped && position < crossfade;
        if (fading_in || crossfading) {
            float sample = buffer[position];
            if (crossfading)
                sample = sample * gain[position] + buffer[size + position] * (1.0f - gain[position]);
            if (fading_in) sample *= gain[fade.fade_in++];
            out[i++] += sample;
            position++;
        } else {
            size_t room = size - position;
            jack_nframes_t count = room < nframes - i ? static_cast<jack_nframes_t>(room) : nframes - i;
            for (jack_nframes_t k = 0; k < count; k++) out[i + k] += buffer[position + k];
            i += count;
            position += count;
        }
        if (position == size) {
            position = 0;
            fade.wrapped = true;
        }
    }
    clip.read_position = position;
}

// `from` is the segment's first frame in the period, for the lights.
void process_clip_faded(Engine* engine, int clip_index, const float* in, float* out, jack_nframes_t from,
                        jack_nframes_t nframes) {
    Clip& clip = engine->clips[clip_index];
    ClipFade& fade = engine->timing.fades[clip_index];
    track_fades(engine, clip_index);
    if (fade.fade_out_left > 0) play_fade_out(engine, clip, fade, out, nframes);
    int32_t state = clip.state.load();
    if (state == CLIP_RECORDING) {
        jack_nframes_t recorded = record_compensated(engine, clip_index, in, nframes);
        if (recorded < nframes) {
            end_recording_at_capacity(engine, clip_index, from + recorded);
            track_fades(engine, clip_index);
            play_faded(engine, clip_index, out + recorded, nframes - recorded);
        }
    } else if (state == CLIP_LOOPING || state == CLIP_STOPPED) {
        record_past_end(engine, clip_index, in, nframes);
        if (state == CLIP_LOOPING) play_faded(engine, clip_index, out, nframes);
    }
    fade.play_position = clip.read_position;
    fade.play_size = clip.buffer_size.load();
    fade.play_crossfade = crossfade_frames(engine, clip_index, fade.play_size);
}

// The loops of a column within a segment, summed in one pass over its output instead of one pass
// per loop, each of which loads and stores the whole output again. The additions stay in row
// order, as the passes made them, so every sample is the same to the bit.
struct ColumnMix {
    static constexpr int MAX_PIECES = 2 * GRID_ROWS;  // a loop wraps at most once in the segment
    const float* samples[MAX_PIECES];                 // each piece's sample for its first frame
    jack_nframes_t begin[MAX_PIECES];                 // its frames within the segment
    jack_nframes_t end[MAX_PIECES];
    int count = 0;
};

// out[i] = ((out[i] + s0[i]) + s1[i]) + ... for K streams, vectorised over i.
template <int K>
void add_streams(float* out, const float* const* streams, jack_nframes_t nframes) {
    const float* s[K];
    for (int k = 0; k < K; k++) s[k] = streams[k];
    for (jack_nframes_t i = 0; i < nframes; i++) {
        float v = out[i];
        for (int k = 0; k < K; k++) v += s[k][i];
        out[i] = v;
    }
}

void add_streams(float* out, const float* const* streams, int count, jack_nframes_t nframes) {
    switch (count) {
        case 1: add_streams<1>(out, streams, nframes); break;
        case 2: add_streams<2>(out, streams, nframes); break;
        case 3: add_streams<3>(out, streams, nframes); break;
        case 4: add_streams<4>(out, streams, nframes); break;
        case 5: add_streams<5>(out, streams, nframes); break;
        case 6: add_streams<6>(out, streams, nframes); break;
        case 7: add_streams<7>(out, streams, nframes); break;
        default:
            // Eight at most (one piece per loop at any frame); more would be added in turn.
            add_streams<8>(out, streams, nframes);
            if (count > 8) add_streams(out, streams + 8, count - 8, nframes);
            break;
    }
}

// Adds the queued pieces to the segment's output and empties the queue. The segment is cut where
// a piece begins or ends; between two cuts every piece is contiguous, taken in queue order.
void flush_mix(ColumnMix& mix, float* out) {
    if (mix.count == 0) return;
    // Usually just the segment's two ends: the cuts are kept unique as they come, then sorted.
    jack_nframes_t cuts[2 * ColumnMix::MAX_PIECES];
    int cut_count = 0;
    auto add_cut = [&cuts, &cut_count](jack_nframes_t frame) {
        for (int c = 0; c < cut_count; c++)
            if (cuts[c] == frame) return;
        cuts[cut_count++] = frame;
    };
    for (int k = 0; k < mix.count; k++) {
        add_cut(mix.begin[k]);
        add_cut(mix.end[k]);
    }
    for (int c = 1; c < cut_count; c++)
        for (int d = c; d > 0 && cuts[d - 1] > cuts[d]; d--) std::swap(cuts[d - 1], cuts[d]);
    for (int c = 0; c + 1 < cut_count; c++) {
        jack_nframes_t a = cuts[c], b = cuts[c + 1];
        const float* streams[ColumnMix::MAX_PIECES];
        int active = 0;
        for (int k = 0; k < mix.count; k++)
            if (mix.begin[k] <= a && mix.end[k] >= b) streams[active++] = mix.samples[k] + (a - mix.begin[k]);
        if (active > 0) add_streams(out + a, streams, active, b - a);
    }
    mix.count = 0;
}

// Queues the loop for frames [offset, offset + nframes) of the segment and moves its read position
// on, as play_runs would; false (nothing queued) for a loop too short to wrap only once there.
bool queue_play(ColumnMix& mix, Clip& clip, jack_nframes_t offset, jack_nframes_t nframes) {
    size_t size = clip.buffer_size.load();
    if (size == 0) return true;
    if (clip.read_position >= size) clip.read_position = 0;
    size_t position = clip.read_position;
    size_t room = size - position;
    if (room < nframes && nframes - room >= size) return false;
    jack_nframes_t first = room < nframes ? static_cast<jack_nframes_t>(room) : nframes;
    mix.samples[mix.count] = clip.buffer + position;
    mix.begin[mix.count] = offset;
    mix.end[mix.count] = offset + first;
    mix.count++;
    if (first < nframes) {
        mix.samples[mix.count] = clip.buffer;
        mix.begin[mix.count] = offset + first;
        mix.end[mix.count] = offset + nframes;
        mix.count++;
    }
    position += nframes;
    clip.read_position = position >= size ? position - size : position;
    return true;
}

void play_into(ColumnMix& mix, Clip& clip, float* out, jack_nframes_t offset, jack_nframes_t nframes) {
    if (queue_play(mix, clip, offset, nframes)) return;
    // The loops before it are added first, so the order of the additions stays.
    flush_mix(mix, out);
    play_runs(clip, out + offset, nframes);
}

// Within a segment a clip's state and length change only at its capacity end, so the segment is
// processed in runs between those points instead of frame by frame. Its output is queued on the
// column's mix.
void process_clip(Engine* engine, int clip_index, const float* in, float* out, jack_nframes_t from,
                  jack_nframes_t nframes, ColumnMix& mix) {
    Clip& clip = engine->clips[clip_index];
    int32_t state = clip.state.load();
    if (state == CLIP_RECORDING) {
        jack_nframes_t recorded = record_compensated(engine, clip_index, in, nframes);
        if (recorded == nframes) return;
        // The capacity is reached at frame `recorded`: that input sample is not recorded, and the
        // loop plays its first sample in that same frame.
        end_recording_at_capacity(engine, clip_index, from + recorded);
        play_into(mix, clip, out, recorded, nframes - recorded);
        return;
    }
    if (state == CLIP_LOOPING || state == CLIP_STOPPED) record_past_end(engine, clip_index, in, nframes);
    if (state == CLIP_LOOPING) play_into(mix, clip, out, 0, nframes);
}

// Under a server the loops' samples are rarely still in the cache when the next period comes, and
// the 64 short runs each start with a cache and TLB miss. Asking for all of them at once lets
// those misses overlap instead of being taken one after another; nothing else changes.
void prefetch_loop_runs(Engine* engine, jack_nframes_t nframes) {
    constexpr size_t FLOATS_PER_LINE = 64 / sizeof(float);
    for (Clip& clip : engine->clips) {
        if (clip.state.load() != CLIP_LOOPING) continue;
        size_t size = clip.buffer_size.load();
        size_t end = clip.read_position + nframes < size ? clip.read_position + nframes : size;
        for (size_t i = clip.read_position; i < end; i += FLOATS_PER_LINE)
            __builtin_prefetch(clip.buffer + i);
    }
}

jack_nframes_t frame_within(jack_nframes_t frame, jack_nframes_t nframes) {
    return frame < nframes ? frame : nframes;
}

// Records and plays every clip from frame `from` to `to` of the period.
void process_segment(Engine* engine, PeriodIo* io, jack_nframes_t from, jack_nframes_t to) {
    if (to <= from) return;
    bool faded = engine->timing.fade_frames > 0;
    for (int column = 0; column < NUM_CHANNELS; column++) {
        const float* in = io->audio_in[column] + from;
        float* out = io->audio_out[column] + from;
        ColumnMix mix;
        for (int row = 0; row < GRID_ROWS; row++) {
            int clip_index = row * GRID_COLS + column;
            if (engine_clip_layering(engine, clip_index)) {
                // Added in row order, after the loops above it.
                flush_mix(mix, out);
                engine_process_layered_clip(engine, clip_index, in, out, to - from);
            } else if (faded)
                process_clip_faded(engine, clip_index, in, out, from, to - from);
            else if (engine->clips[clip_index].state.load() != CLIP_EMPTY)  // an empty clip does nothing
                process_clip(engine, clip_index, in, out, from, to - from, mix);
        }
        flush_mix(mix, out);
    }
    engine_mixer_segment(engine, io, from, to - from);
    engine_history_push(engine, io->audio_in, from, to);
}

// The period's audio in segments split at the frames where a state changes: the beat ticks
// (quantized triggers, loop locks) and the late hits. The control input's output is written in
// its own order at its frames, so that an answer shows its clip's state at the note.
// `triggers_sent`: the waiting triggers went out as commands before (quantization switched off).
void process_audio(Engine* engine, jack_nframes_t nframes, PeriodIo* io, bool triggers_sent) {
    prefetch_loop_runs(engine, nframes);
    for (int column = 0; column < NUM_CHANNELS; column++)
        memset(io->audio_out[column], 0, nframes * sizeof(float));
    engine_mixer_begin_period(engine, nframes, io);
    const Transport* t = engine->transport;
    const LaunchTiming& timing = engine->timing;
    const MidiInputView& control = io->control_in;
    uint32_t beat = 0, event = 0, late = 0;
    jack_nframes_t done = 0;
    for (;;) {
        jack_nframes_t beat_at = beat < t->beat_count ? t->beats[beat].frame : nframes;
        jack_nframes_t event_at =
            event < control.count ? frame_within(control.events[event].time, nframes) : nframes;
        jack_nframes_t late_at =
            late < timing.late_count ? frame_within(timing.late_hits[late].frame, nframes) : nframes;
        if (beat < t->beat_count && beat_at <= event_at && beat_at <= late_at) {
            process_segment(engine, io, done, beat_at);
            done = beat_at > done ? beat_at : done;
            bool fired = engine_fire_at_boundary(engine, t->beats[beat]);
            if (engine_end_fixed_takes(engine, t->beats[beat])) fired = true;
            engine_relock_loops(engine, t->beats[beat]);
            // The fired clips' static lights land on the boundary's frame. A boundary that fired
            // nothing changed neither a clip's state nor the waiting triggers, nor any light: a
            // flood of ticks would otherwise work out the whole surface a hundred times.
            if (fired || triggers_sent) lights_take_changes(engine, beat_at);
            triggers_sent = false;
            beat++;
        } else if (event < control.count && event_at <= late_at) {
            write_taken_control_output(engine, control, event, io->midi_out);
            event++;
        } else if (late < timing.late_count) {
            process_segment(engine, io, done, late_at);
            done = late_at > done ? late_at : done;
            engine_apply_late_hit(engine, timing.late_hits[late]);
            lights_take_changes(engine, late_at);
            late++;
        } else {
            break;
        }
    }
    process_segment(engine, io, done, nframes);
    engine_mixer_end_period(engine, nframes, io);
}

MidiInputView gather_midi_input(jack_port_t* port, jack_nframes_t nframes, MidiEventView* events) {
    void* buffer = jack_port_get_buffer(port, nframes);
    uint32_t available = jack_midi_get_event_count(buffer);
    if (available > MIDI_IN_MAX_EVENTS) available = MIDI_IN_MAX_EVENTS;
    uint32_t count = 0;
    for (uint32_t i = 0; i < available; i++) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0) break;
        events[count++] = MidiEventView{event.time, event.size, event.buffer};
    }
    return MidiInputView{events, count};
}

// Written in time order, so that no event is refused for lying before one already written.
void write_midi_output(void* port_buffer, MidiOutCollector* out) {
    jack_midi_clear_buffer(port_buffer);
    midi_out_sort(out);
    for (uint32_t k = 0; k < out->count; k++) {
        const MidiOutEvent& event = out->events[k];
        if (jack_midi_event_write(port_buffer, event.time, out->data + event.offset, event.size) != 0)
            midi_out_count_failure(out, event.origin);
    }
}

// The period after a connection was announced may still run on the graph without it, and a refresh
// sent there would be lost: wait until the port's connections have grown, at most a few periods.
void refresh_on_connection(Engine* engine) {
    constexpr uint32_t MAX_WAIT_PERIODS = 8;
    int connections = jack_port_connected(engine->controller_out_port);
    if (connections < engine->controller_connections) engine->controller_connections = connections;
    if (!engine->controller_connect_pending.load()) return;
    if (connections <= engine->controller_connections && ++engine->controller_connect_wait < MAX_WAIT_PERIODS)
        return;
    engine->controller_connect_pending.store(false);
    engine->controller_connect_wait = 0;
    engine->controller_connections = connections;
    lights_request_refresh(&engine->lights);
}

void report_midi_failures(const MidiOutCollector* out) {
    for (uint32_t k = 0; k < out->failed_clock; k++) engine_message_emit(MSG_MIDI_CLOCK_WRITE_FAILED);
    for (uint32_t k = 0; k < out->failed_event; k++) engine_message_emit(MSG_MIDI_EVENT_WRITE_FAILED);
}

}  // namespace

size_t engine_crossfade_frames(const Engine* engine, int clip_index, size_t size) {
    return crossfade_frames(engine, clip_index, size);
}

void engine_track_fades(Engine* engine, int clip_index) { track_fades(engine, clip_index); }

void engine_play_fade_out(Engine* engine, int clip_index, float* out, jack_nframes_t nframes) {
    ClipFade& fade = engine->timing.fades[clip_index];
    if (fade.fade_out_left > 0) play_fade_out(engine, engine->clips[clip_index], fade, out, nframes);
}

void engine_process_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io) {
    if (!engine || !io) return;
    engine_enter_period_body(engine);
    engine_process_commands(engine);
    engine_install_loads(engine);
    lights_take_changes(engine, 0);
    midi_out_clear(io->midi_out);
    if (io->controller_out) midi_out_clear(io->controller_out);
    engine_timing_begin_period(engine);
    engine->transport->jack_view = io->jack_transport;
    transport_process(engine->transport, nframes, &io->clock_in, io->midi_out);
    bool quantized = triggers_are_quantized(engine);
    engine_take_front_launches(engine, quantized);
    take_control_triggers(engine, &io->control_in, quantized);
    take_scene_triggers(engine, &io->scene_in, quantized);
    bool triggers_sent = process_queued_triggers(engine, nframes);
    process_audio(engine, nframes, io, triggers_sent);
    engine_publish_for_screen(engine, nframes, io);
    lights_end_period(engine, io->controller_out);
    engine_midi_map_end_period(engine, nframes);
    engine_timing_end_period(engine, nframes);
    engine_enter_period_body(nullptr);
}

int process_callback(jack_nframes_t nframes, void* arg) {
    Engine* engine = static_cast<Engine*>(arg);
    engine->in_period.store(true);
    engine_set_realtime_thread(engine);
    PeriodScratch* scratch = engine->scratch;
    PeriodIo io;
    for (int channel = 0; channel < NUM_CHANNELS; channel++) {
        io.audio_in[channel] =
            static_cast<const float*>(jack_port_get_buffer(engine->audio_in_ports[channel], nframes));
        io.audio_out[channel] =
            static_cast<float*>(jack_port_get_buffer(engine->audio_out_ports[channel], nframes));
    }
    if (engine->master_out_ports[0] && engine->master_out_ports[1]) {
        for (int side = 0; side < 2; side++)
            io.master_out[side] = static_cast<float*>(jack_port_get_buffer(engine->master_out_ports[side], nframes));
    }
    io.control_in = gather_midi_input(engine->midi_in_port, nframes, scratch->control_events);
    io.scene_in = gather_midi_input(engine->midi_scene_in_port, nframes, scratch->scene_events);
    io.clock_in = gather_midi_input(engine->midi_clock_in_port, nframes, scratch->clock_events);
    io.midi_out = &scratch->midi_out;
    if (engine->controller_out_port) {
        io.controller_out = &scratch->controller_out;
        refresh_on_connection(engine);
    }
    engine_sync_query(engine, &io.jack_transport);

    engine_process_period(engine, nframes, &io);

    write_midi_output(jack_port_get_buffer(engine->midi_out_port, nframes), io.midi_out);
    report_midi_failures(io.midi_out);
    if (io.controller_out) {
        write_midi_output(jack_port_get_buffer(engine->controller_out_port, nframes), io.controller_out);
        report_midi_failures(io.controller_out);
    }
    engine->period_count.fetch_add(1);
    engine->in_period.store(false, std::memory_order_release);
    return 0;
}
