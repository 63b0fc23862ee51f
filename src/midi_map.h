#pragma once
// MIDI maps: a file of bindings (one MIDI event -> one action) and of lights (a clip's state sent
// to any note or controller of a device). This part reads and writes the text and builds the
// period's lookup table; engine_midi_map.cpp hands the table to the period and acts on it.
//
// A binding line:   <channel> <kind> <number> [<low>-<high>] <action> [<target>] [gate] [toggle]
//   channel 1-16 or any; kind note, cc or pc; number 0-127; the optional range limits the
//   velocity or value the binding acts on.
// A light line:     light clip <n> note|cc <number> [channel <1-16>] <look>=<value>[/<channel>] ...

#include <jack/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lights.h"

constexpr int MAP_CHANNELS = 16;
constexpr int MAP_KINDS = 3;
constexpr int MAP_NUMBERS = 128;
constexpr int MAP_EVENTS = MAP_CHANNELS * MAP_KINDS * MAP_NUMBERS;
constexpr int MAP_ANY_CHANNEL = -1;

enum MapKind : uint8_t {
    MAP_NOTE = 0,
    MAP_CC = 1,
    MAP_PC = 2,
};

enum MapAction : uint8_t {
    MAP_ACTION_NONE = 0,  // not bound
    MAP_TRIGGER_CLIP,
    MAP_TRIGGER_SCENE,
    MAP_RESET_CLIP,
    MAP_OVERDUB_CLIP,
    MAP_STOP_COLUMN,
    MAP_PLAY,
    MAP_PAUSE,
    MAP_STOP,
    MAP_TOGGLE,
    MAP_UNDO,
    MAP_REDO,
    MAP_BPM_RANGE,  // a controller's value across a range of tempos
    MAP_BPM_TAP,    // tap tempo
    MAP_QUANTIZE,   // target: a QuantizeMode
    MAP_LENGTH,     // target: bars (> 0), -beats (< 0) or 0 for off
    MAP_GAIN_COLUMN,
    MAP_MUTE_COLUMN,
    MAP_SOLO_COLUMN,
    MAP_ACTION_COUNT,
};

enum MapFlag : uint8_t {
    MAP_FLAG_GATE = 1,    // acts on the press and again on the release
    MAP_FLAG_TOGGLE = 2,  // a controller acts at values >= 64 after values < 64
};

struct MapBinding {
    int8_t channel;  // 0-15, or MAP_ANY_CHANNEL
    uint8_t kind;    // a MapKind
    uint8_t number;
    bool has_range;
    uint8_t value_low;  // the velocities or values it acts on
    uint8_t value_high;
    uint8_t action;  // a MapAction
    uint8_t flags;   // MapFlag bits
    int16_t target;  // clip, scene, column, quantize mode or length
    float bpm_low;   // MAP_BPM_RANGE
    float bpm_high;
    int line;  // in the file it was read from; 0 for a learned one
};

struct MapLightLook {
    bool given;
    uint8_t channel;  // 0-15
    uint8_t value;
};

struct MapLight {
    int16_t clip;
    uint8_t kind;  // MAP_NOTE or MAP_CC
    uint8_t number;
    uint8_t channel;  // 0-15: the looks' channel unless a look names its own
    MapLightLook looks[LOOK_COUNT];
    int line;
};

// A map as read and edited on the main thread (and by a learn's completion on the worker).
struct MidiMap {
    std::vector<MapBinding> bindings;  // in file order, learned ones appended
    std::vector<MapLight> lights;
};

// One error per line, "FILE:LINE: <what>", in line order.
using MidiMapErrors = std::vector<std::string>;

// Reads a map's text; every bad line gives one error and is left out. True without errors.
bool midi_map_parse(const char* text, size_t size, const char* file_name, MidiMap* map, MidiMapErrors* errors);
// Reads the file `path`: false with "Cannot read MIDI map FILE: <reason>" or the parse errors.
bool midi_map_read_file(const char* path, MidiMap* map, MidiMapErrors* errors);

// An action with its target and options from words as typed after "learn" (the event comes from
// the learn). False with the reason in `error` (no file and line in it).
bool midi_map_parse_action(const char* const* words, int count, MapBinding* binding, std::string* error);

// The binding's action as typed, "trigger clip 3 gate"; and its whole map line.
std::string midi_map_action_text(const MapBinding& binding);
std::string midi_map_binding_line(const MapBinding& binding);
std::string midi_map_light_line(const MapLight& light);
// The whole map as a file's text.
std::string midi_map_text(const MidiMap& map);

// Whether two bindings name the same event (`any` overlaps every channel).
bool midi_map_same_event(const MapBinding& a, const MapBinding& b);

// ---------------------------------------------------------------------------------------------
// The period's table: every (channel, kind, number) -> what it does. Built off the real-time
// thread, read there without a lock.

struct MapEntry {
    uint8_t action;  // MAP_ACTION_NONE: the event is not bound
    uint8_t flags;
    uint8_t value_low;
    uint8_t value_high;
    int16_t target;
    uint16_t reserved;
    float bpm_low;
    float bpm_high;
};

constexpr int MAP_MAX_LIGHTS = 256;

struct MapLightOut {
    int16_t clip;
    uint8_t status;  // note-on or control change, without the channel
    uint8_t number;
    LightColour looks[LOOK_COUNT];
};

struct MidiMapTable {
    MapEntry entries[MAP_EVENTS];
    MapLightOut lights[MAP_MAX_LIGHTS];
    int32_t light_count;
};

inline int midi_map_event_index(int channel, int kind, int number) {
    return (channel * MAP_KINDS + kind) * MAP_NUMBERS + number;
}

// A new table for `map`, every page written and locked so that the period never faults on it;
// null when it cannot be had. Freed with midi_map_table_free.
MidiMapTable* midi_map_table_build(const MidiMap& map);
void midi_map_table_free(MidiMapTable* table);

// ---------------------------------------------------------------------------------------------
// The engine's map (engine_midi_map.cpp). The table is built off the real-time thread and handed
// to the period by a pointer swap at a period's start; the table it replaces goes back to the
// save/load worker, which frees it. The period only reads the table and keeps its own state.

struct Engine;
struct MidiEventView;
struct MidiOutCollector;

// Program entry, between engine_init and engine_start: the map read at start (taken over) and the
// file it came from (null: none; `map save` without a file then needs one). With light lines,
// registers `controller_out`. -1 when the table cannot be had or the port registered.
int engine_set_midi_map(Engine* engine, MidiMap* map, const char* path);

// Line commands: "learn <action ...>", "learn cancel", "map list", "map remove <n>",
// "map save [FILE]". Each reply line goes to `reply` (without its newline). False for a line
// that is none of these.
using MidiMapReply = void (*)(void* arg, bool is_error, const char* line);
bool midi_map_command(Engine* engine, const char* const* words, int count, MidiMapReply reply, void* arg);

// The period (engine_process.cpp), on the real-time thread.
void engine_midi_map_begin_period(Engine* engine, bool quantized);
// Takes one event of the control input: true when the map (or a learn) owns it, acting on it
// when it is a press. Such an event is not passed through and is none of the pads'.
bool engine_midi_map_take(Engine* engine, const MidiEventView& event, bool quantized);
// Whether the map (or this period's learn) owns the event, without acting on it.
bool engine_midi_map_owns(const Engine* engine, const MidiEventView& event);
// After the control input: the tempo the controllers ended the period on.
void engine_midi_map_end_input(Engine* engine);
// The period's frames counted, for tap tempo.
void engine_midi_map_end_period(Engine* engine, jack_nframes_t nframes);

// Counts the map's edits (learns completed, lines removed): a session keeps the map when it changed.
uint32_t engine_midi_map_revision(Engine* engine);
// Writes the map as it is now to `path` (see midi_map_write_file); false when it failed.
bool engine_midi_map_write(Engine* engine, const char* path);

// The worker's part at every pass (and the main thread's while no period runs): frees retired
// tables, installs a table while no period runs, and completes a learn.
void engine_midi_map_poll(Engine* engine);
// Engine lifecycle: made with the engine's state, released with it.
int engine_midi_map_init(Engine* engine);
void engine_midi_map_cleanup(Engine* engine);
// Map lights whose look changed (from the lights' wanted looks), into `out`; `refresh`: the
// device's lights are unknown, every one is sent. From lights_end_period.
void engine_midi_map_lights(Engine* engine, MidiOutCollector* out, bool refresh);

// Writes `text` to `path` through the atomic writer (atomic_file.h): whole or not at all, a link
// at `path` replaced, never written through. False with the reason.
bool midi_map_write_file(const char* path, const std::string& text, std::string* reason);
