#pragma once
// Runs engine periods without a server: an engine from engine_init_state, fixed input and output
// buffers and MIDI input lists. Nothing here allocates once constructed, so the real-time test
// can drive periods through it.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine_internal.h"

constexpr jack_nframes_t HARNESS_MAX_FRAMES = 4096;
constexpr uint32_t HARNESS_MAX_EVENTS = 512;

struct HarnessEvents {
    MidiEventView views[HARNESS_MAX_EVENTS];
    uint8_t data[HARNESS_MAX_EVENTS][4];
    uint32_t count = 0;

    void add(jack_nframes_t time, std::initializer_list<uint8_t> bytes) {
        if (count >= HARNESS_MAX_EVENTS) return;
        size_t size = bytes.size() < 4 ? bytes.size() : 4;
        size_t i = 0;
        for (uint8_t b : bytes) {
            if (i == size) break;
            data[count][i++] = b;
        }
        views[count] = MidiEventView{time, size, data[count]};
        count++;
    }
    MidiInputView view() const { return MidiInputView{views, count}; }
};

struct PeriodHarness {
    Engine* engine;
    float in[NUM_CHANNELS][HARNESS_MAX_FRAMES] = {};
    float out[NUM_CHANNELS][HARNESS_MAX_FRAMES] = {};
    HarnessEvents control, scene, clock;
    JackTransportView jack = {};  // JACK's transport as the next period finds it
    MidiOutCollector midi_out = {};
    MidiOutCollector controller_out = {};  // the lights, with a controller profile
    bool master_outputs = false;           // --master: the periods fill `master`
    float master[2][HARNESS_MAX_FRAMES] = {};

    explicit PeriodHarness(jack_nframes_t rate = 48000, size_t capacity = CLIP_CAPACITY) : engine(new Engine()) {
        if (engine_init_state_with_capacity(engine, rate, capacity) != 0) {
            delete engine;
            engine = nullptr;
        }
    }
    ~PeriodHarness() {
        if (!engine) return;
        engine_cleanup(engine);
        delete engine;
    }
    PeriodHarness(const PeriodHarness&) = delete;
    PeriodHarness& operator=(const PeriodHarness&) = delete;

    // One period; the MIDI input lists are emptied afterwards, the collector keeps its output.
    void run(jack_nframes_t nframes) {
        PeriodIo io;
        for (int c = 0; c < NUM_CHANNELS; c++) {
            io.audio_in[c] = in[c];
            io.audio_out[c] = out[c];
        }
        io.control_in = control.view();
        io.scene_in = scene.view();
        io.clock_in = clock.view();
        io.midi_out = &midi_out;
        io.controller_out = &controller_out;
        io.jack_transport = jack;
        if (master_outputs) {
            io.master_out[0] = master[0];
            io.master_out[1] = master[1];
        }
        engine_process_period(engine, nframes, &io);
        control.count = scene.count = clock.count = 0;
    }

    Transport* transport() { return engine->transport; }

    void set_quantize(QuantizeMode mode) {
        engine->quantize_mode = mode;
        engine->quantize_mode_atomic.store(mode);
    }

    uint32_t pending_triggers() const {
        uint32_t n = 0;
        for (QueuedTrigger* t = engine->queued_triggers; t; t = t->next) n++;
        return n;
    }

    // The bytes of collected output event k.
    std::vector<uint8_t> out_bytes(uint32_t k) const { return collected_bytes(midi_out, k); }
    std::vector<uint8_t> light_bytes(uint32_t k) const { return collected_bytes(controller_out, k); }

    static std::vector<uint8_t> collected_bytes(const MidiOutCollector& out, uint32_t k) {
        const MidiOutEvent& e = out.events[k];
        return std::vector<uint8_t>(out.data + e.offset, out.data + e.offset + e.size);
    }
};

// Commands submitted since `from` (a write index taken earlier), in claim order, then those the
// last period that submitted any put in its own list (MIDI-born, executed at the next period's
// start).
inline std::vector<Command> commands_since(const Engine* engine, uint32_t from) {
    std::vector<Command> commands;
    uint32_t to = engine->command_queue.write_index.load();
    for (uint32_t i = from; i != to; i++)
        commands.push_back(engine->command_queue.buffer[i % COMMAND_QUEUE_SIZE]);
    const PeriodCommands& own = engine->scratch->commands;
    commands.insert(commands.end(), own.items, own.items + own.count);
    return commands;
}

// The load mailbox as the worker fills it. Whether it has room for one more install:
inline bool load_mailbox_has_room(const Engine* engine) {
    const LoadMailbox* mb = &engine->load_mailbox;
    return mb->installs.write_index.load() - mb->installs.read_index.load() < LOAD_MAILBOX_SIZE;
}

// Hands a filled buffer over for the period to install; returns the install's ticket. The
// mailbox must have room.
inline uint32_t load_mailbox_post(Engine* engine, int clip_index, float* buffer, size_t length) {
    uint32_t ticket = 0;
    engine_post_load(engine, clip_index, buffer, length, &ticket);
    return ticket;
}
