// The engine's MIDI map: the table's hand-over to the period, the period's actions, MIDI learn,
// and the map's line commands.

#include <pthread.h>
#include <sys/mman.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine_internal.h"
#include "midi_map.h"
#include "text.h"

namespace {

constexpr uint8_t STATUS_NOTE_OFF = 0x80;
constexpr uint8_t STATUS_NOTE_ON = 0x90;
constexpr uint8_t STATUS_CONTROL_CHANGE = 0xB0;
constexpr uint8_t STATUS_PROGRAM_CHANGE = 0xC0;

constexpr int TAP_HISTORY = 5;          // four intervals are averaged
constexpr double TAP_GAP_SECONDS = 2.0;  // a longer pause starts a new count
// A gate release waiting per clip and per scene: a clip is its index, a scene NUM_CLIPS + its row.
constexpr int GATE_WAITS_MAX = NUM_CLIPS + GRID_ROWS;

// A learned event as the period hands it to the worker: valid bit, channel, kind, number.
constexpr uint32_t LEARNED_VALID = 1u << 24;

}  // namespace

struct MidiMapState {
    // The hand-over: `next` from the builder to the period, `retired` from the period back.
    std::atomic<MidiMapTable*> next{nullptr};
    std::atomic<MidiMapTable*> retired{nullptr};
    MidiMapTable* current = nullptr;  // the period's

    // The period's own.
    uint8_t above[MAP_EVENTS] = {};  // a controller's last value was >= 64
    int16_t gate_waits[GATE_WAITS_MAX] = {};  // launches whose gate release waits for the press to act
    int gate_wait_count = 0;
    uint64_t frames = 0;  // frames of the periods so far, for tap tempo
    uint64_t taps[TAP_HISTORY] = {};
    int tap_count = 0;
    bool bpm_pending = false;
    double bpm = 0;
    int16_t gain_value[NUM_CHANNELS] = {};  // a column's gain controller this period (0-127), or -1
    const uint8_t* learned_bytes = nullptr;  // the event this period's learn took
    uint8_t shown[MAP_MAX_LIGHTS] = {};  // the look each map light shows, or LOOK_UNKNOWN

    // A learn: armed by a front end, taken by the period, completed by the worker.
    std::atomic<bool> learning{false};
    std::atomic<uint32_t> learn_kinds{0};  // a bit per MapKind the learned action can take
    std::atomic<uint32_t> learned{0};

    // The map as text and bindings: front ends and the learn's completion, under `lock`.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    MidiMap map;
    MapBinding learn_action{};
    std::string path;  // --midi-map, or empty
    std::atomic<uint32_t> revision{0};
};

namespace {

// ---------------------------------------------------------------------------------------------
// Hand-over

// Takes the table the builder handed over, once the previous one has gone back.
void install_next(MidiMapState* s) {
    if (s->retired.load() != nullptr) return;
    MidiMapTable* table = s->next.exchange(nullptr);
    if (!table) return;
    MidiMapTable* old = s->current;
    s->current = table;
    // A new table shows its lights from scratch.
    memset(s->shown, 0xFF, sizeof s->shown);
    if (old) {
        s->retired.store(old);
        save_load_worker_wake();
    }
}

void install_offline(Engine* engine) {
    MidiMapState* s = engine->midi_map;
    midi_map_table_free(s->retired.exchange(nullptr));
    install_next(s);
    midi_map_table_free(s->retired.exchange(nullptr));
}

// Builds the table for the map as it is now and hands it over; the caller holds the lock.
bool publish_locked(Engine* engine) {
    MidiMapState* s = engine->midi_map;
    MidiMapTable* table = midi_map_table_build(s->map);
    if (!table) return false;
    // A table the period has not taken yet is replaced: it is still ours to free.
    midi_map_table_free(s->next.exchange(table));
    engine_run_offline(engine, install_offline);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The period

struct Decoded {
    int channel;
    int kind;
    int number;
    int value;
    bool release;  // a note-off or a note-on of velocity 0
};

bool data_ok(const MidiEventView& e, size_t bytes) {
    for (size_t k = 1; k < bytes; k++)
        if (e.bytes[k] & 0x80) return false;
    return true;
}

bool decode(const MidiEventView& e, Decoded* d) {
    if (e.size < 2) return false;
    uint8_t status = e.bytes[0] & 0xF0;
    d->channel = e.bytes[0] & 0x0F;
    d->release = false;
    switch (status) {
        case STATUS_NOTE_ON:
        case STATUS_NOTE_OFF:
            if (e.size < 3 || !data_ok(e, 3)) return false;
            d->kind = MAP_NOTE;
            d->value = e.bytes[2];
            d->release = status == STATUS_NOTE_OFF || e.bytes[2] == 0;
            break;
        case STATUS_CONTROL_CHANGE:
            if (e.size < 3 || !data_ok(e, 3)) return false;
            d->kind = MAP_CC;
            d->value = e.bytes[2];
            break;
        case STATUS_PROGRAM_CHANGE:
            if (!data_ok(e, 2)) return false;
            d->kind = MAP_PC;
            d->value = 0;
            break;
        default: return false;
    }
    d->number = e.bytes[1];
    return true;
}

const MapEntry* entry_of(const MidiMapState* s, const Decoded& d) {
    if (!s->current) return nullptr;
    const MapEntry* entry = &s->current->entries[midi_map_event_index(d.channel, d.kind, d.number)];
    return entry->action == MAP_ACTION_NONE ? nullptr : entry;
}

// A clip or scene trigger goes the way a pad's does: quantized it waits for its boundary (or acts
// at its frame as a late hit), otherwise it is a command for the next period's start.
void trigger(Engine* engine, int index, bool is_scene, jack_nframes_t frame, bool quantized) {
    if (quantized)
        lights_queue_trigger(engine, index, is_scene, frame);
    else if (is_scene)
        engine_trigger_scene(engine, index);
    else
        engine_trigger_clip(engine, index);
}

// Whether a launch (a clip, or NUM_CLIPS + a scene's row) has a trigger waiting for its boundary.
bool launch_waits(const Engine* engine, int launch) {
    const WaitingTriggers& waiting = engine->waiting;
    if (launch < 0 || launch >= NUM_CLIPS + GRID_ROWS) return false;
    if (launch >= NUM_CLIPS) return waiting.scene[launch - NUM_CLIPS] > 0;
    // A clip's overdub toggle counts as one of its triggers here, as it always did.
    return waiting.clip[launch] > 0 || waiting.scene[launch / GRID_COLS] > 0 || waiting.overdub[launch] > 0;
}

void trigger_launch(Engine* engine, int launch, jack_nframes_t frame, bool quantized) {
    bool scene = launch >= NUM_CLIPS;
    trigger(engine, scene ? launch - NUM_CLIPS : launch, scene, frame, quantized);
}

// A gate's release ends what its press began. When the press still waits for its boundary, the
// release waits for it to have acted, and then for the boundary after: a take of one unit at the
// least, never an empty one.
void gate_release(Engine* engine, MidiMapState* s, int launch, jack_nframes_t frame, bool quantized) {
    if (quantized && launch_waits(engine, launch)) {
        for (int k = 0; k < s->gate_wait_count; k++)
            if (s->gate_waits[k] == launch) return;
        if (s->gate_wait_count < GATE_WAITS_MAX) s->gate_waits[s->gate_wait_count++] = static_cast<int16_t>(launch);
        return;
    }
    trigger_launch(engine, launch, frame, quantized);
}

void tap(Engine* engine, MidiMapState* s, jack_nframes_t frame) {
    uint64_t at = s->frames + frame;
    double rate = engine->sample_rate > 0 ? engine->sample_rate : 48000.0;
    if (s->tap_count > 0 && static_cast<double>(at - s->taps[s->tap_count - 1]) > TAP_GAP_SECONDS * rate)
        s->tap_count = 0;
    if (s->tap_count == TAP_HISTORY) {
        memmove(s->taps, s->taps + 1, (TAP_HISTORY - 1) * sizeof s->taps[0]);
        s->tap_count--;
    }
    s->taps[s->tap_count++] = at;
    if (s->tap_count < 2) return;
    double interval = static_cast<double>(s->taps[s->tap_count - 1] - s->taps[0]) / (s->tap_count - 1);
    if (interval <= 0) return;
    double bpm = 60.0 * rate / interval;
    if (bpm < TRANSPORT_MIN_BPM || bpm > TRANSPORT_MAX_BPM) return;
    s->bpm = bpm;
    s->bpm_pending = true;
}

// The record length as `length` sets it, without its line (the period prints nothing): a length
// whose take would not fit in a clip at the current tempo is left as it was.
void set_length(Engine* engine, int target) {
    uint32_t count = static_cast<uint32_t>(target < 0 ? -target : target);
    bool bars = target > 0;
    double bpm = engine->transport->bpm_atomic_raw.load() / 100.0;
    double beats = static_cast<double>(count) * (bars ? TRANSPORT_BEATS_PER_BAR : 1);
    double needed = bpm > 0.0 ? beats * engine->sample_rate * 60.0 / bpm : 0.0;
    if (needed > static_cast<double>(engine->clip_capacity)) return;
    engine_store_record_length(engine, count, bars);
}

void act(Engine* engine, MidiMapState* s, const MapEntry& entry, bool release, jack_nframes_t frame, bool quantized) {
    int target = entry.target;
    switch (entry.action) {
        case MAP_TRIGGER_CLIP:
        case MAP_TRIGGER_SCENE: {
            int launch = entry.action == MAP_TRIGGER_SCENE ? NUM_CLIPS + target : target;
            if (release)
                gate_release(engine, s, launch, frame, quantized);
            else
                trigger_launch(engine, launch, frame, quantized);
            break;
        }
        case MAP_RESET_CLIP: engine_reset_clip(engine, target); break;
        case MAP_OVERDUB_CLIP:
            // As --overdub-notes toggles it: quantized to the boundary, else at the next period.
            if (quantized)
                lights_queue_overdub(engine, target, frame);
            else
                engine_submit_control(engine, CMD_TOGGLE_OVERDUB, target, 0);
            break;
        case MAP_STOP_COLUMN: lights_stop_column(engine, target, frame, quantized); break;
        case MAP_PLAY: engine_transport_play(engine); break;
        case MAP_PAUSE: engine_transport_pause(engine); break;
        case MAP_STOP: engine_transport_stop(engine); break;
        case MAP_TOGGLE: engine_transport_toggle_play(engine); break;
        case MAP_UNDO: engine_undo_action(engine); break;
        case MAP_REDO: engine_redo_action(engine); break;
        case MAP_BPM_TAP: tap(engine, s, frame); break;
        case MAP_MUTE_COLUMN: engine_set_column_mute(engine, target, MIXER_SWITCH_TOGGLE); break;
        case MAP_SOLO_COLUMN: engine_set_column_solo(engine, target, MIXER_SWITCH_TOGGLE); break;
        case MAP_LENGTH: set_length(engine, target); break;
        case MAP_QUANTIZE:
            // As engine_set_quantize_mode, without its line: the period prints nothing.
            engine->quantize_mode_atomic.store(target);
            engine_submit_control(engine, CMD_SET_QUANTIZE_MODE, target, 0);
            break;
        default: break;  // refused when the map was read
    }
}

// A controller's value across the binding's range (the ends beyond it count as the ends).
double travel(const MapEntry& entry, int value) {
    if (value < entry.value_low) value = entry.value_low;
    if (value > entry.value_high) value = entry.value_high;
    if (entry.value_high == entry.value_low) return 1.0;
    return static_cast<double>(value - entry.value_low) / (entry.value_high - entry.value_low);
}

bool in_range(const MapEntry& entry, int value) { return value >= entry.value_low && value <= entry.value_high; }

void take_bound(Engine* engine, MidiMapState* s, const MapEntry& entry, const Decoded& d, jack_nframes_t frame,
                bool quantized) {
    int index = midi_map_event_index(d.channel, d.kind, d.number);
    bool gate = entry.flags & MAP_FLAG_GATE;
    if (d.kind == MAP_PC) {
        act(engine, s, entry, false, frame, quantized);
        return;
    }
    if (d.kind == MAP_NOTE) {
        if (!d.release && in_range(entry, d.value))
            act(engine, s, entry, false, frame, quantized);
        else if (d.release && gate)
            act(engine, s, entry, true, frame, quantized);
        return;
    }
    if (entry.action == MAP_BPM_RANGE) {
        s->bpm = entry.bpm_low + (entry.bpm_high - entry.bpm_low) * travel(entry, d.value);
        s->bpm_pending = true;
        return;
    }
    if (entry.action == MAP_GAIN_COLUMN) {
        // Across -inf to +6 dB as a fader's travel; the period's last value counts.
        s->gain_value[entry.target] = static_cast<int16_t>(travel(entry, d.value) * 127.0 + 0.5);
        return;
    }
    if (gate || (entry.flags & MAP_FLAG_TOGGLE)) {
        bool was_above = s->above[index];
        bool is_above = d.value >= 64;
        s->above[index] = is_above;
        if (!was_above && is_above && in_range(entry, d.value))
            act(engine, s, entry, false, frame, quantized);
        else if (gate && was_above && !is_above)
            act(engine, s, entry, true, frame, quantized);
        return;
    }
    if (in_range(entry, d.value)) act(engine, s, entry, false, frame, quantized);
}

bool learnable(const Decoded& d) { return !(d.kind == MAP_NOTE && d.release); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The period

void engine_midi_map_begin_period(Engine* engine, bool quantized) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s) return;
    install_next(s);
    s->learned_bytes = nullptr;
    s->bpm_pending = false;
    // Gate releases whose press has acted since: now they wait for the next boundary.
    int kept = 0;
    for (int k = 0; k < s->gate_wait_count; k++) {
        int launch = s->gate_waits[k];
        if (quantized && launch_waits(engine, launch))
            s->gate_waits[kept++] = static_cast<int16_t>(launch);
        else
            trigger_launch(engine, launch, 0, quantized);
    }
    s->gate_wait_count = kept;
}

bool engine_midi_map_take(Engine* engine, const MidiEventView& event, bool quantized) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    // With no table and no learn under way there is nothing to take.
    if (!s || (!s->current && !s->learning.load(std::memory_order_relaxed))) return false;
    Decoded d;
    if (!decode(event, &d)) return false;
    if (s->learning.load(std::memory_order_relaxed) && learnable(d) && (s->learn_kinds.load() >> d.kind & 1)) {
        s->learning.store(false);
        s->learned.store(LEARNED_VALID | static_cast<uint32_t>(d.channel) << 16 | static_cast<uint32_t>(d.kind) << 8 |
                         static_cast<uint32_t>(d.number));
        s->learned_bytes = event.bytes;
        save_load_worker_wake();
        return true;
    }
    const MapEntry* entry = entry_of(s, d);
    if (!entry) return false;
    take_bound(engine, s, *entry, d, event.time, quantized);
    return true;
}

bool engine_midi_map_owns(const Engine* engine, const MidiEventView& event) {
    const MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s || (!s->current && !s->learned_bytes)) return false;
    if (s->learned_bytes && event.bytes == s->learned_bytes) return true;
    Decoded d;
    return decode(event, &d) && entry_of(s, d) != nullptr;
}

void engine_midi_map_end_input(Engine* engine) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s) return;
    // One tempo and one gain per column a period: a fader's sweep is not a flood of commands.
    if (s->bpm_pending) engine_set_bpm(engine, s->bpm);
    s->bpm_pending = false;
    for (int column = 0; column < NUM_CHANNELS; column++) {
        if (s->gain_value[column] < 0) continue;
        engine_set_column_gain(engine, column, mixer_fader_gain_db(s->gain_value[column]));
        s->gain_value[column] = -1;
    }
}

void engine_midi_map_end_period(Engine* engine, jack_nframes_t nframes) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (s) s->frames += nframes;
}

void engine_midi_map_lights(Engine* engine, MidiOutCollector* out, bool refresh) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s || !s->current || !out) return;
    const MidiMapTable* table = s->current;
    const Lights& lights = engine->lights;
    if (refresh) memset(s->shown, 0xFF, sizeof s->shown);
    for (int k = 0; k < table->light_count; k++) {
        const MapLightOut& light = table->lights[k];
        uint8_t look = lights.wanted[light.clip];
        if (look >= LOOK_COUNT || look == s->shown[k]) continue;
        const LightColour& colour = light.looks[look];
        const uint8_t bytes[3] = {static_cast<uint8_t>(light.status | (colour.channel & 0x0F)), light.number,
                                  colour.value};
        midi_out_add(out, lights.frame[light.clip], bytes, sizeof bytes, MIDI_ORIGIN_EVENT);
        s->shown[k] = look;
    }
}

// ---------------------------------------------------------------------------------------------
// Off the real-time thread

namespace {

const char* const KIND_WORDS[MAP_KINDS] = {"note", "cc", "pc"};

// A continuous action needs a controller; gate and toggle need a release or a value.
bool learn_fits(const MapBinding& b, std::string* why) {
    if ((b.action == MAP_BPM_RANGE || b.action == MAP_GAIN_COLUMN) && b.kind != MAP_CC) {
        *why = "it needs a cc";
        return false;
    }
    if ((b.flags & MAP_FLAG_TOGGLE) && b.kind != MAP_CC) {
        *why = "toggle needs a cc";
        return false;
    }
    if ((b.flags & MAP_FLAG_GATE) && b.kind == MAP_PC) {
        *why = "gate needs a note or a cc";
        return false;
    }
    return true;
}

void complete_learn(Engine* engine, MidiMapState* s) {
    uint32_t learned = s->learned.exchange(0);
    if (!(learned & LEARNED_VALID)) return;
    pthread_mutex_lock(&s->lock);
    MapBinding b = s->learn_action;
    b.channel = static_cast<int8_t>((learned >> 16) & 0x0F);
    b.kind = static_cast<uint8_t>((learned >> 8) & 0xFF) % MAP_KINDS;
    b.number = static_cast<uint8_t>(learned & 0x7F);
    b.line = 0;
    std::string why;
    if (!learn_fits(b, &why)) {
        pthread_mutex_unlock(&s->lock);
        engine_report(true, "Cannot bind %d %s %d to %s: %s; move another control (learn cancel to stop)",
                      b.channel + 1, KIND_WORDS[b.kind], b.number, midi_map_action_text(b).c_str(), why.c_str());
        s->learning.store(true);
        return;
    }
    // A control learned again does what it was learned for last.
    std::vector<MapBinding>& bindings = s->map.bindings;
    for (size_t k = 0; k < bindings.size();)
        if (midi_map_same_event(bindings[k], b))
            bindings.erase(bindings.begin() + static_cast<long>(k));
        else
            k++;
    bindings.push_back(b);
    s->revision.fetch_add(1);
    bool published = publish_locked(engine);
    std::string line = midi_map_binding_line(b);
    pthread_mutex_unlock(&s->lock);
    if (published)
        engine_report(false, "%s", line.c_str());
    else
        engine_report(true, "Cannot make the MIDI map's table: out of memory");
}

}  // namespace

void engine_midi_map_poll(Engine* engine) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s) return;
    midi_map_table_free(s->retired.exchange(nullptr));
    if (s->next.load()) engine_run_offline(engine, install_offline);
    complete_learn(engine, s);
}

int engine_midi_map_init(Engine* engine) {
    if (!engine) return -1;
    engine->midi_map = new (std::nothrow) MidiMapState();
    if (!engine->midi_map) return -1;
    // The period writes its part of the record in every period: kept in memory, as the table is.
    (void)mlock(engine->midi_map, sizeof(MidiMapState));
    memset(engine->midi_map->shown, 0xFF, sizeof engine->midi_map->shown);
    for (int16_t& value : engine->midi_map->gain_value) value = -1;
    return 0;
}

void engine_midi_map_cleanup(Engine* engine) {
    if (!engine || !engine->midi_map) return;
    MidiMapState* s = engine->midi_map;
    midi_map_table_free(s->next.exchange(nullptr));
    midi_map_table_free(s->retired.exchange(nullptr));
    midi_map_table_free(s->current);
    munlock(s, sizeof(MidiMapState));
    delete s;
    engine->midi_map = nullptr;
}

int engine_set_midi_map(Engine* engine, MidiMap* map, const char* path) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s || !map) return -1;
    pthread_mutex_lock(&s->lock);
    s->map = std::move(*map);
    s->path = path ? path : "";
    bool published = publish_locked(engine);
    bool lit = !s->map.lights.empty();
    pthread_mutex_unlock(&s->lock);
    if (!published) return -1;
    if (lit && engine_enable_map_lights(engine) != 0) return -1;
    return 0;
}

uint32_t engine_midi_map_revision(Engine* engine) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    return s ? s->revision.load() : 0;
}

bool engine_midi_map_write(Engine* engine, const char* path) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s || !path) return false;
    pthread_mutex_lock(&s->lock);
    std::string text = midi_map_text(s->map);
    pthread_mutex_unlock(&s->lock);
    return midi_map_write_file(path, text, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Line commands

namespace {

std::string escaped(const std::string& text) {
    std::string out(TEXT_ESCAPED_SIZE(text.size()), '\0');
    text_escape_controls(text.c_str(), out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

struct Replier {
    MidiMapReply reply;
    void* arg;
    void operator()(bool is_error, const std::string& line) const {
        if (reply) reply(arg, is_error, line.c_str());
    }
};

void command_learn(Engine* engine, MidiMapState* s, const char* const* words, int count, const Replier& say) {
    if (count < 2) {
        say(false, "Usage: learn <action> [target] [gate] [toggle] | learn cancel");
        return;
    }
    if (count == 2 && strcasecmp(words[1], "cancel") == 0) {
        bool was = s->learning.exchange(false);
        say(false, was ? "Learn cancelled" : "No learn to cancel");
        return;
    }
    MapBinding b;
    std::string error;
    if (!midi_map_parse_action(words + 1, count - 1, &b, &error)) {
        error[0] = static_cast<char>(toupper(static_cast<unsigned char>(error[0])));
        say(true, error);
        return;
    }
    pthread_mutex_lock(&s->lock);
    s->learn_action = b;
    pthread_mutex_unlock(&s->lock);
    // A learn armed again forgets one the period took but the worker has not completed. Only the
    // kinds of event the action can take are learned; the others pass by.
    uint32_t kinds = 1u << MAP_NOTE | 1u << MAP_CC | 1u << MAP_PC;
    if (b.action == MAP_BPM_RANGE || b.action == MAP_GAIN_COLUMN || (b.flags & MAP_FLAG_TOGGLE)) kinds = 1u << MAP_CC;
    if (b.flags & MAP_FLAG_GATE) kinds &= ~(1u << MAP_PC);
    s->learn_kinds.store(kinds);
    s->learned.store(0);
    s->learning.store(true);
    say(false, "Move a control to bind it to " + midi_map_action_text(b) + " (learn cancel to stop)");
    (void)engine;
}

void command_list(MidiMapState* s, const Replier& say) {
    pthread_mutex_lock(&s->lock);
    std::vector<std::string> lines;
    int n = 1;
    for (const MapBinding& b : s->map.bindings) lines.push_back(std::to_string(n++) + ": " + midi_map_binding_line(b));
    for (const MapLight& l : s->map.lights) lines.push_back(std::to_string(n++) + ": " + midi_map_light_line(l));
    pthread_mutex_unlock(&s->lock);
    if (lines.empty()) say(false, "MIDI map is empty");
    for (const std::string& line : lines) say(false, line);
}

void command_remove(Engine* engine, MidiMapState* s, const char* const* words, int count, const Replier& say) {
    if (count < 3) {
        say(false, "Usage: map remove <line>");
        return;
    }
    long n = 0;
    const char* text = words[2];
    bool number = *text != '\0' && strlen(text) < 9;
    for (const char* c = text; number && *c; c++) {
        if (*c < '0' || *c > '9') number = false;
        n = n * 10 + (*c - '0');
    }
    pthread_mutex_lock(&s->lock);
    long bindings = static_cast<long>(s->map.bindings.size());
    long total = bindings + static_cast<long>(s->map.lights.size());
    if (!number || n < 1 || n > total) {
        pthread_mutex_unlock(&s->lock);
        say(true, "No MIDI map line " + escaped(text) + " (map list shows them)");
        return;
    }
    std::string removed;
    if (n <= bindings) {
        removed = midi_map_binding_line(s->map.bindings[n - 1]);
        s->map.bindings.erase(s->map.bindings.begin() + (n - 1));
    } else {
        removed = midi_map_light_line(s->map.lights[n - bindings - 1]);
        s->map.lights.erase(s->map.lights.begin() + (n - bindings - 1));
    }
    s->revision.fetch_add(1);
    bool published = publish_locked(engine);
    pthread_mutex_unlock(&s->lock);
    say(!published, published ? "Removed: " + removed : std::string("Cannot make the MIDI map's table: out of memory"));
}

void command_save(Engine* engine, MidiMapState* s, const char* const* words, int count, const Replier& say) {
    std::string path;
    if (count >= 3)
        path = words[2];
    else if (engine->worker_hooks.map_path) {
        char place[PATH_MAX];
        engine->worker_hooks.map_path(engine, place, sizeof place);
        path = place;
    }
    else {
        pthread_mutex_lock(&s->lock);
        path = s->path;
        pthread_mutex_unlock(&s->lock);
    }
    if (path.empty()) {
        say(false, "Usage: map save <file>");
        return;
    }
    pthread_mutex_lock(&s->lock);
    std::string text = midi_map_text(s->map);
    size_t lines = s->map.bindings.size() + s->map.lights.size();
    pthread_mutex_unlock(&s->lock);
    std::string reason;
    if (midi_map_write_file(path.c_str(), text, &reason))
        say(false, "MIDI map saved to " + escaped(path) + " (" + std::to_string(lines) + (lines == 1 ? " line)" : " lines)"));
    else
        say(true, "Cannot save MIDI map " + escaped(path) + ": " + reason);
}

}  // namespace

bool midi_map_command(Engine* engine, const char* const* words, int count, MidiMapReply reply, void* arg) {
    MidiMapState* s = engine ? engine->midi_map : nullptr;
    if (!s || count < 1 || !words[0]) return false;
    Replier say{reply, arg};
    if (strcasecmp(words[0], "learn") == 0) {
        command_learn(engine, s, words, count, say);
        return true;
    }
    if (strcasecmp(words[0], "map") != 0) return false;
    const char* sub = count >= 2 ? words[1] : "";
    if (strcasecmp(sub, "list") == 0)
        command_list(s, say);
    else if (strcasecmp(sub, "remove") == 0)
        command_remove(engine, s, words, count, say);
    else if (strcasecmp(sub, "save") == 0)
        command_save(engine, s, words, count, say);
    else
        say(false, "Usage: map list | map remove <line> | map save [file]");
    return true;
}
