// The period: process_callback and the JACK-free period body.

#include <cstring>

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

// Pad notes trigger clips and are answered with the clip's state before the trigger; everything
// else on the control input passes through unchanged. With a controller profile its pads and
// buttons act in its layout and the lights answer instead.
void process_control_input(Engine* engine, const MidiInputView* in, MidiOutCollector* out, bool quantized) {
    for (uint32_t k = 0; k < in->count; k++) {
        const MidiEventView& event = in->events[k];
        if (engine->lights.profile) {
            if (!lights_control_event(engine, event, quantized))
                midi_out_add(out, event.time, event.bytes, event.size, MIDI_ORIGIN_EVENT);
            continue;
        }
        if (!is_pad_note(engine, event)) {
            midi_out_add(out, event.time, event.bytes, event.size, MIDI_ORIGIN_EVENT);
            continue;
        }
        uint8_t channel = event.bytes[0] & 0x0F;
        uint8_t note = event.bytes[1];
        int clip_index = note & 0x3F;
        if (quantized)
            queue_trigger(engine, clip_index, false, event.time);
        else
            engine_trigger_clip(engine, clip_index);
        ClipState state = static_cast<ClipState>(engine->clips[clip_index].state.load());
        const uint8_t answer[3] = {static_cast<uint8_t>(MIDI_NOTE_ON | channel), note,
                                   clip_state_to_velocity(state)};
        midi_out_add(out, event.time, answer, sizeof answer, MIDI_ORIGIN_EVENT);
    }
}

void process_scene_input(Engine* engine, const MidiInputView* in, bool quantized) {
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

// A recording that fills the buffer becomes the loop by itself, at `frame`, and is saved like one
// that a trigger ends.
void end_recording_at_capacity(Engine* engine, int clip_index, jack_nframes_t frame) {
    Clip& clip = engine->clips[clip_index];
    clip.state.store(CLIP_LOOPING);
    clip.buffer_size.store(clip.write_position);
    clip.read_position = 0;
    engine_queue_take_save(engine, clip_index);
    lights_clip_changed(engine, clip_index, frame);
}

// Appends up to `nframes` input samples; returns how many fitted before the capacity.
jack_nframes_t record_run(Clip& clip, const float* in, jack_nframes_t nframes) {
    size_t room = CLIP_CAPACITY - clip.write_position;
    jack_nframes_t count = room < nframes ? static_cast<jack_nframes_t>(room) : nframes;
    memcpy(clip.buffer + clip.write_position, in, count * sizeof(float));
    clip.write_position += count;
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

// A clip's state and length change only at the period start and at its capacity end, so the
// period is processed in runs between those points instead of frame by frame.
void process_clip(Engine* engine, int clip_index, const float* in, float* out, jack_nframes_t nframes) {
    Clip& clip = engine->clips[clip_index];
    int32_t state = clip.state.load();
    if (state == CLIP_RECORDING) {
        jack_nframes_t recorded = record_run(clip, in, nframes);
        if (recorded == nframes) return;
        // The capacity is reached at frame `recorded`: that input sample is not recorded, and the
        // loop plays its first sample in that same frame.
        end_recording_at_capacity(engine, clip_index, recorded);
        play_runs(clip, out + recorded, nframes - recorded);
        return;
    }
    if (state == CLIP_LOOPING) play_runs(clip, out, nframes);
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

void process_audio(Engine* engine, jack_nframes_t nframes, PeriodIo* io) {
    prefetch_loop_runs(engine, nframes);
    for (int column = 0; column < NUM_CHANNELS; column++) {
        float* out = io->audio_out[column];
        memset(out, 0, nframes * sizeof(float));
        for (int row = 0; row < GRID_ROWS; row++)
            process_clip(engine, row * GRID_COLS + column, io->audio_in[column], out, nframes);
    }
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

void engine_process_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io) {
    if (!engine || !io) return;
    engine_process_commands(engine);
    engine_install_loads(engine);
    lights_take_changes(engine, 0);
    midi_out_clear(io->midi_out);
    if (io->controller_out) midi_out_clear(io->controller_out);
    uint32_t start_position = engine->transport->sample_position;
    engine->transport->jack_view = io->jack_transport;
    transport_process(engine->transport, nframes, &io->clock_in, io->midi_out);
    engine_track_quantize_boundaries(engine, start_position, nframes);
    bool quantized = triggers_are_quantized(engine);
    process_control_input(engine, &io->control_in, io->midi_out, quantized);
    process_scene_input(engine, &io->scene_in, quantized);
    process_queued_triggers(engine, nframes);
    process_audio(engine, nframes, io);
    engine_publish_for_screen(engine, nframes, io);
    lights_end_period(engine, io->controller_out);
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
