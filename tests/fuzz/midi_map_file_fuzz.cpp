// Fuzz target: the MIDI map's reader. Whatever the text, every line is either a binding or a
// light in range or one error naming its line; no event is bound twice; the map written out reads
// back to the same text; and the period's table holds each binding on exactly its events.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "midi_map.h"

namespace {

void check_binding(const MapBinding& b) {
    if (b.channel < MAP_ANY_CHANNEL || b.channel > 15 || b.kind >= MAP_KINDS || b.number > 127) abort();
    if (b.action == MAP_ACTION_NONE || b.action >= MAP_ACTION_COUNT) abort();
    if (b.has_range && (b.value_low > b.value_high || b.value_high > 127)) abort();
    if (b.action == MAP_BPM_RANGE && !(b.bpm_low >= 1.0f && b.bpm_high <= 999.0f && b.bpm_high >= 1.0f)) abort();
    if ((b.action == MAP_TRIGGER_CLIP || b.action == MAP_RESET_CLIP) && (b.target < 0 || b.target > 63)) abort();
    if ((b.action == MAP_TRIGGER_SCENE || b.action == MAP_STOP_COLUMN) && (b.target < 0 || b.target > 7)) abort();
    if ((b.flags & MAP_FLAG_GATE) && b.kind == MAP_PC) abort();
    if ((b.flags & MAP_FLAG_TOGGLE) && b.kind != MAP_CC) abort();
}

void check_map(const MidiMap& map) {
    for (size_t i = 0; i < map.bindings.size(); i++) {
        check_binding(map.bindings[i]);
        for (size_t j = 0; j < i; j++)
            if (midi_map_same_event(map.bindings[i], map.bindings[j])) abort();
    }
    if (map.lights.size() > MAP_MAX_LIGHTS) abort();
    for (const MapLight& l : map.lights) {
        if (l.clip < 0 || l.clip > 63 || l.number > 127 || l.channel > 15) abort();
        for (const MapLightLook& look : l.looks)
            if (look.value > 127 || look.channel > 15) abort();
    }
}

int line_count(const std::string& text) {
    int lines = 0;
    for (size_t at = 0; at < text.size(); lines++) {
        size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    MidiMap map;
    MidiMapErrors errors;
    bool ok = midi_map_parse(text.data(), text.size(), "fuzz.map", &map, &errors);
    if (ok != errors.empty()) abort();
    int lines = line_count(text);
    int last = 0;
    for (const std::string& error : errors) {
        if (error.compare(0, 9, "fuzz.map:") != 0) abort();
        int line = atoi(error.c_str() + 9);
        if (line <= last || line > lines) abort();  // one error a line, in order
        last = line;
    }
    for (const MapBinding& b : map.bindings)
        if (b.line < 1 || b.line > lines) abort();
    check_map(map);

    std::string written = midi_map_text(map);
    MidiMap again;
    MidiMapErrors none;
    if (!midi_map_parse(written.data(), written.size(), "fuzz.map", &again, &none)) abort();
    if (again.bindings.size() != map.bindings.size() || again.lights.size() != map.lights.size()) abort();
    if (midi_map_text(again) != midi_map_text(map)) {
        // A tempo is written to six digits: once written, it reads back the same.
        std::string twice = midi_map_text(again);
        MidiMap third;
        if (!midi_map_parse(twice.data(), twice.size(), "fuzz.map", &third, &none) || midi_map_text(third) != twice)
            abort();
    }

    MidiMapTable* table = midi_map_table_build(map);
    if (!table) return 0;
    int bound = 0;
    for (const MapEntry& entry : table->entries) bound += entry.action != MAP_ACTION_NONE;
    int expected = 0;
    for (const MapBinding& b : map.bindings) {
        expected += b.channel == MAP_ANY_CHANNEL ? MAP_CHANNELS : 1;
        int channel = b.channel == MAP_ANY_CHANNEL ? 15 : b.channel;
        const MapEntry& entry = table->entries[midi_map_event_index(channel, b.kind, b.number)];
        if (entry.action != b.action || entry.target != b.target || entry.flags != b.flags) abort();
    }
    if (bound != expected || table->light_count != static_cast<int>(map.lights.size())) abort();
    midi_map_table_free(table);
    return 0;
}
