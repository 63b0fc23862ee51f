// MIDI maps: reading and writing the text, and building the period's table.

#include "midi_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "atomic_file.h"
#include "text.h"

namespace {

// A map binds at most every event once: far below this. A larger file is no map.
constexpr size_t MAP_FILE_MAX_BYTES = 1 << 20;

// The low four bits of a status byte hold the channel. They stay zero here, and a table light
// carries the channel in its looks instead.
constexpr uint8_t STATUS_NOTE_ON = 0x90;
constexpr uint8_t STATUS_CONTROL_CHANGE = 0xB0;

// Indexed by MapKind, so the order must follow that enum: read_event stores the index as the kind,
// and midi_map_binding_line turns it back into the word.
const char* const KIND_NAMES[MAP_KINDS] = {"note", "cc", "pc"};

// Look names as a light line gives them, by LightLook.
const char* const LOOK_NAMES[LOOK_COUNT] = {"empty",           "recording",      "looping",        "stopped",
                                            "queued-recording", "queued-looping", "queued-stopped", "overdubbing",
                                            "queued-overdubbing"};
// A look added to the lights needs its name here: a missing one would be a null name.
static_assert(sizeof LOOK_NAMES / sizeof LOOK_NAMES[0] == LOOK_COUNT && LOOK_QUEUED_OVERDUBBING + 1 == LOOK_COUNT,
              "a name for every look");

// Words of user input shown in a message: control characters escaped, and long words cut.
std::string shown(const std::string& word) {
    // The buffer is sized for 64 bytes after escaping, so the cut in the next line must use the
    // same 64.
    char text[TEXT_ESCAPED_SIZE(64)];
    std::string cut = word.size() > 64 ? word.substr(0, 64) : word;
    text_escape_controls(cut.c_str(), text, sizeof text);
    return text;
}

// A whole decimal number within [low, high]: digits only, no sign, no blanks.
bool read_number(const std::string& word, long low, long high, long* value) {
    // Nine digits at most keep n at 999999999 or less, which fits even a 32-bit long, so the loop
    // needs no overflow check. Leading zeros count as digits: "007" reads as 7.
    if (word.empty() || word.size() > 9) return false;
    long n = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    // The bounds are checked before the result is stored, so a refused word leaves the caller's
    // variable as it was.
    if (n < low || n > high) return false;
    *value = n;
    return true;
}

// "LOW-HIGH", both whole numbers within [low, high], LOW <= HIGH. `is_range`: the word has the
// form at all (digits, one dash, digits), so that a range out of bounds is told apart from a word.
bool read_range(const std::string& word, long low, long high, long* a, long* b, bool* is_range) {
    // The first dash splits the word. A second one ends up in the right half, where read_number
    // refuses it as no digit.
    size_t dash = word.find('-');
    *is_range = false;
    if (dash == std::string::npos || dash == 0 || dash + 1 == word.size()) return false;
    std::string first = word.substr(0, dash), second = word.substr(dash + 1);
    long x, y;
    // The wide limit of 999999 tests the form alone; the caller's bounds come after it. "0-200"
    // for a velocity thus sets is_range and then fails, while "trigger" fails with is_range still
    // false.
    if (!read_number(first, 0, 999999, &x) || !read_number(second, 0, 999999, &y)) return false;
    *is_range = true;
    // Equal ends pass, so "64-64" binds a single value. A reversed pair such as "90-10" is
    // refused, with is_range left true.
    if (x < low || x > high || y < low || y > high || x > y) return false;
    *a = x;
    *b = y;
    return true;
}

// A tempo as the line command takes it: a decimal number, 1 to 999.
bool read_bpm(const std::string& word, float* bpm) {
    // The length limit also refuses an empty word, which would otherwise get past the character
    // test below.
    if (word.empty() || word.size() > 12) return false;
    // Digits and one point, as a tempo is written: no sign, exponent, hex or "inf".
    if (word.find_first_not_of("0123456789.") != std::string::npos || word.find('.') != word.rfind('.')) return false;
    char* end = nullptr;
    double value = strtod(word.c_str(), &end);
    // The end pointer must reach the end of the word, which refuses a lone "." because strtod
    // takes nothing from it. "120." and ".5" both parse, and the range check then refuses the
    // second.
    if (end != word.c_str() + word.size() || !(value >= 1.0 && value <= 999.0)) return false;
    *bpm = static_cast<float>(value);
    return true;
}

// Splits at blanks and tabs. A '#' starts a comment where a word would begin, so "play #x" gives
// one word, but "play#x" stays whole and fails later as an unknown action. An empty result means a
// blank or comment line.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Covers trailing blanks too: the skip above may have reached the end of the line, and
        // line[i] must not be read as a word there.
        if (i >= line.size() || line[i] == '#') break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Keywords compare without regard to case, so "Trigger CLIP 3" and "trigger clip 3" give the same
// binding.
bool same_word(const std::string& word, const char* name) { return strcasecmp(word.c_str(), name) == 0; }

// Reads "<name> <index>" where `name` is clip, scene or column, at words[*at].
bool read_target(const char* const* words, int count, int* at, const char* name, long high, int16_t* target,
                 std::string* error) {
    // The target's word is required even where one kind of target is possible: "mute 3" fails with
    // "missing column", and "mute column 3" passes. On success *at has moved past both words;
    // after a failure it may stand between them, so callers must stop there.
    if (*at >= count || strcasecmp(words[*at], name) != 0) {
        *error = std::string("missing ") + name;
        return false;
    }
    (*at)++;
    long index;
    if (*at >= count) {
        *error = std::string("missing ") + name + " number";
        return false;
    }
    // The callers' limits are at most 63, so the cast to int16_t below loses nothing.
    if (!read_number(words[*at], 0, high, &index)) {
        *error = std::string(name) + " must be 0-" + std::to_string(high);
        return false;
    }
    (*at)++;
    *target = static_cast<int16_t>(index);
    return true;
}

// One row of the table for actions that need no parsing of their own. read_action searches it
// last, after the words with special forms. Where target is null, high is not used.
struct ActionName {
    const char* word;
    MapAction action;
    const char* target;  // the target's word, or null
    long high;           // the target's largest index
};

// The actions of a map that take no words or one target.
const ActionName ACTIONS[] = {
    {"reset", MAP_RESET_CLIP, "clip", 63},   {"overdub", MAP_OVERDUB_CLIP, "clip", 63},
    {"play", MAP_PLAY, nullptr, 0},          {"pause", MAP_PAUSE, nullptr, 0},
    {"toggle", MAP_TOGGLE, nullptr, 0},      {"undo", MAP_UNDO, nullptr, 0},
    {"redo", MAP_REDO, nullptr, 0},          {"gain", MAP_GAIN_COLUMN, "column", 7},
    {"mute", MAP_MUTE_COLUMN, "column", 7}, {"solo", MAP_SOLO_COLUMN, "column", 7},
};

// The action words at words[*at]: sets action and target; *at moves past them.
bool read_action(const char* const* words, int count, int* at, MapBinding* b, std::string* error) {
    // The event words are already consumed here, so a line such as "1 note 36" ends with this
    // error.
    if (*at >= count) {
        *error = "missing action";
        return false;
    }
    const char* word = words[(*at)++];
    // Compares the action word alone; the words after it are tested through *at.
    auto is = [word](const char* name) { return strcasecmp(word, name) == 0; };
    // The word after "trigger" is looked at without being consumed, because read_target expects to
    // find "clip" or "scene" itself.
    if (is("trigger")) {
        if (*at < count && strcasecmp(words[*at], "scene") == 0) {
            b->action = MAP_TRIGGER_SCENE;
            return read_target(words, count, at, "scene", 7, &b->target, error);
        }
        b->action = MAP_TRIGGER_CLIP;
        // With no word left this test is skipped, and read_target reports "missing clip". A
        // different word gets the message that names both choices.
        if (*at < count && strcasecmp(words[*at], "clip") != 0) {
            *error = "trigger needs clip or scene";
            return false;
        }
        return read_target(words, count, at, "clip", 63, &b->target, error);
    }
    // A word other than "column" is left in place for read_options, so "stop gate" means the
    // transport stop with the gate option.
    if (is("stop")) {
        // "stop" alone stops the transport; "stop column N" the column's loops.
        if (*at < count && strcasecmp(words[*at], "column") == 0) {
            b->action = MAP_STOP_COLUMN;
            return read_target(words, count, at, "column", 7, &b->target, error);
        }
        b->action = MAP_STOP;
        return true;
    }
    if (is("bpm")) {
        if (*at >= count) {
            *error = "bpm needs tap or a range of tempos (bpm 60-180)";
            return false;
        }
        std::string arg = words[(*at)++];
        if (same_word(arg, "tap")) {
            b->action = MAP_BPM_TAP;
            return true;
        }
        // read_bpm accepts no sign, so the first dash can be nothing but the separator. "60-92.5"
        // splits into 60 and 92.5.
        size_t dash = arg.find('-');
        float low, high;
        if (dash == std::string::npos || !read_bpm(arg.substr(0, dash), &low) ||
            !read_bpm(arg.substr(dash + 1), &high)) {
            *error = "bpm range must be two tempos of 1-999 (bpm 60-180)";
            return false;
        }
        b->action = MAP_BPM_RANGE;
        b->bpm_low = low;
        b->bpm_high = high;
        return true;
    }
    if (is("quantize")) {
        // A missing mode becomes a word that matches none of the three, so it ends in the same
        // error as a wrong one. The targets 0, 1 and 2 are the numbers midi_map_action_text turns
        // back into off, beat and bar.
        std::string mode = *at < count ? words[(*at)++] : "";
        b->action = MAP_QUANTIZE;
        if (same_word(mode, "off"))
            b->target = 0;
        else if (same_word(mode, "beat"))
            b->target = 1;
        else if (same_word(mode, "bar"))
            b->target = 2;
        else {
            *error = "quantize needs off, beat or bar";
            return false;
        }
        return true;
    }
    // Bars and beats share the one target field, told apart by sign: "length 4" stores 4, "length
    // 8b" stores -8 and "length off" stores 0. Numbers start at 1 so that zero keeps its single
    // meaning, and 9999 fits an int16_t with either sign.
    if (is("length")) {
        std::string arg = *at < count ? words[(*at)++] : "";
        b->action = MAP_LENGTH;
        long n;
        if (same_word(arg, "off")) {
            b->target = 0;
        } else if (!arg.empty() && (arg.back() == 'b' || arg.back() == 'B') &&
                   read_number(arg.substr(0, arg.size() - 1), 1, 9999, &n)) {
            b->target = static_cast<int16_t>(-n);
        } else if (read_number(arg, 1, 9999, &n)) {
            b->target = static_cast<int16_t>(n);
        } else {
            *error = "length needs <bars>, <beats>b or off";
            return false;
        }
        return true;
    }
    // The words found in the table are also written out by midi_map_action_text. A new row needs
    // its case there too, or the action is written as "?".
    for (const ActionName& a : ACTIONS) {
        if (!is(a.word)) continue;
        b->action = a.action;
        if (!a.target) return true;
        return read_target(words, count, at, a.target, a.high, &b->target, error);
    }
    *error = std::string("unknown action: ") + shown(word);
    return false;
}

// Actions that use the controller's value itself rather than a press. check_event limits them to a
// cc without options, and midi_map_table_build lets them start at value 0, so a new action of this
// sort must be added here.
bool is_continuous(uint8_t action) { return action == MAP_BPM_RANGE || action == MAP_GAIN_COLUMN; }

// Options after the action, and what they and the action need of the event.
bool read_options(const char* const* words, int count, int at, MapBinding* b, std::string* error) {
    // Every word left after the action must be an option, so surplus words are refused here. Order
    // does not matter, and a repeated option sets the same bit again. "toggle" as the first word
    // is the transport action; here it is the flag.
    for (; at < count; at++) {
        if (strcasecmp(words[at], "gate") == 0)
            b->flags |= MAP_FLAG_GATE;
        else if (strcasecmp(words[at], "toggle") == 0)
            b->flags |= MAP_FLAG_TOGGLE;
        else {
            *error = std::string("unknown option: ") + shown(words[at]);
            return false;
        }
    }
    return true;
}

// What the event of a binding must be for its action and options.
bool check_event(const MapBinding& b, std::string* error) {
    // These rules need both the event and the action, so they run once the whole line is read. The
    // first one broken gives the message.
    if ((b.flags & MAP_FLAG_GATE) && b.kind == MAP_PC) {
        *error = "gate needs a note or a cc: a program change has no release";
        return false;
    }
    if ((b.flags & MAP_FLAG_TOGGLE) && b.kind != MAP_CC) {
        *error = "toggle needs a cc";
        return false;
    }
    if (is_continuous(b.action) && b.kind != MAP_CC) {
        *error = "a range of values needs a cc";
        return false;
    }
    // A cc is certain for a continuous action by now, so this is what refuses "any cc 7 gain
    // column 0 gate".
    if (is_continuous(b.action) && b.flags) {
        *error = "gate and toggle act on presses, not on a range of values";
        return false;
    }
    if (b.has_range && b.kind == MAP_PC) {
        *error = "a program change has no value range";
        return false;
    }
    return true;
}

// Gives the words in the form read_action shares with the typed commands. The pointers refer into
// the strings of `words`, so that vector must outlive them and stay unchanged.
std::vector<const char*> word_pointers(const std::vector<std::string>& words) {
    std::vector<const char*> pointers;
    for (const std::string& w : words) pointers.push_back(w.c_str());
    return pointers;
}

// The event words of a binding line: channel, kind, number and the optional range.
bool read_event(const std::vector<std::string>& words, size_t* at, MapBinding* b, std::string* error) {
    // words[0] is read without a check: the caller must pass at least one word, and midi_map_parse
    // skips lines without any. Channels are written 1-16 and kept as 0-15, so "10" is stored as 9.
    long channel;
    if (same_word(words[0], "any"))
        b->channel = MAP_ANY_CHANNEL;
    else if (read_number(words[0], 1, 16, &channel))
        b->channel = static_cast<int8_t>(channel - 1);
    else {
        *error = "channel must be 1-16 or any";
        return false;
    }
    if (words.size() < 2) {
        *error = "missing event: note, cc or pc";
        return false;
    }
    int kind = -1;
    // The kind is the index in KIND_NAMES; -1 remains when no name matches.
    for (int k = 0; k < MAP_KINDS; k++)
        if (same_word(words[1], KIND_NAMES[k])) kind = k;
    if (kind < 0) {
        *error = "event must be note, cc or pc: " + shown(words[1]);
        return false;
    }
    b->kind = static_cast<uint8_t>(kind);
    long number;
    if (words.size() < 3 || !read_number(words[2], 0, 127, &number)) {
        *error = "number must be 0-127";
        return false;
    }
    b->number = static_cast<uint8_t>(number);
    *at = 3;
    if (words.size() > 3) {
        long low, high;
        bool is_range;
        // The fourth word may be a range or already the action. "1-100" is taken as the range and
        // moves *at to 4. "trigger" does not have the form and stays for read_action. "1-200" has
        // the form but breaks the bounds, so it is reported here rather than as an unknown action.
        if (read_range(words[3], 0, 127, &low, &high, &is_range)) {
            b->has_range = true;
            b->value_low = static_cast<uint8_t>(low);
            b->value_high = static_cast<uint8_t>(high);
            *at = 4;
        } else if (is_range) {
            *error = "number must be 0-127 (a value range is low-high)";
            return false;
        }
    }
    return true;
}

bool read_binding(const std::vector<std::string>& words, MapBinding* b, std::string* error) {
    *b = MapBinding{};
    // The full span is the default. has_range stays false, which is how the table builder tells
    // this default from a written 0-127.
    b->value_low = 0;
    b->value_high = 127;
    size_t at;
    if (!read_event(words, &at, b, error)) return false;
    std::vector<const char*> pointers = word_pointers(words);
    int next = static_cast<int>(at);
    int count = static_cast<int>(pointers.size());
    // Each step starts where the one before left `next`, so the order event, action, options is
    // fixed by the syntax. check_event comes last because it needs the results of all three.
    if (!read_action(pointers.data(), count, &next, b, error)) return false;
    if (!read_options(pointers.data(), count, next, b, error)) return false;
    return check_event(*b, error);
}

// Returns the look's index in LOOK_NAMES, with "off" accepted as a further word, or -1 for no
// look. "queued" is not known here; read_light handles it as a group.
int look_named(const std::string& name) {
    for (int k = 0; k < LOOK_COUNT; k++)
        if (same_word(name, LOOK_NAMES[k])) return k;
    if (same_word(name, "off")) return LOOK_OFF;
    return -1;
}

// "light clip N note|cc K [channel C] look=value[/channel] ..."
bool read_light(const std::vector<std::string>& words, MapLight* light, std::string* error) {
    *light = MapLight{};
    std::vector<const char*> pointers = word_pointers(words);
    int count = static_cast<int>(pointers.size());
    // Word 0 is "light", already matched by the caller.
    int at = 1;
    if (!read_target(pointers.data(), count, &at, "clip", 63, &light->clip, error)) return false;
    if (at >= count || (!same_word(words[at], "note") && !same_word(words[at], "cc"))) {
        *error = "light needs note or cc and its number";
        return false;
    }
    light->kind = same_word(words[at], "note") ? MAP_NOTE : MAP_CC;
    long number;
    if (++at >= count || !read_number(words[at], 0, 127, &number)) {
        *error = "number must be 0-127";
        return false;
    }
    light->number = static_cast<uint8_t>(number);
    at++;
    // The channel must come before the looks, because each look copies it as its default when it
    // is read. After a look, the word "channel" has no '=' and is refused as an unknown look.
    if (at < count && same_word(words[at], "channel")) {
        long channel;
        if (++at >= count || !read_number(words[at], 1, 16, &channel)) {
            *error = "channel must be 1-16";
            return false;
        }
        light->channel = static_cast<uint8_t>(channel - 1);
        at++;
    }
    for (; at < count; at++) {
        const std::string& word = words[at];
        size_t equals = word.find('=');
        // Without an '=' this is the whole word, which the error message below then shows.
        std::string name = word.substr(0, equals);
        bool all_queued = same_word(name, "queued");
        int look = look_named(name);
        if (equals == std::string::npos || (look < 0 && !all_queued)) {
            *error = "unknown look: " + shown(name) + " (empty, recording, looping, stopped, overdubbing, queued-...)";
            return false;
        }
        std::string value = word.substr(equals + 1);
        size_t slash = value.find('/');
        // A look begins on the light's channel, and a "/channel" replaces it. With "channel 2",
        // "looping=127" goes out on stored channel 1 and "looping=127/5" on stored channel 4.
        MapLightLook given{true, light->channel, 0};
        long v, channel;
        if (!read_number(value.substr(0, slash), 0, 127, &v)) {
            *error = "number must be 0-127";
            return false;
        }
        given.value = static_cast<uint8_t>(v);
        if (slash != std::string::npos) {
            if (!read_number(value.substr(slash + 1), 1, 16, &channel)) {
                *error = "channel must be 1-16";
                return false;
            }
            given.channel = static_cast<uint8_t>(channel - 1);
        }
        // "queued" fills the four waiting looks at once. Later words overwrite earlier ones, so
        // "queued=5 queued-looping=9" leaves 9 for queued-looping and 5 for the other three, while
        // the reverse order gives 5 for all four.
        if (all_queued) {
            light->looks[LOOK_QUEUED_RECORDING] = light->looks[LOOK_QUEUED_LOOPING] =
                light->looks[LOOK_QUEUED_STOPPED] = light->looks[LOOK_QUEUED_OVERDUBBING] = given;
        } else {
            light->looks[look] = given;
        }
    }
    return true;
}

// The file name goes through the same escaping and cut as a word from the file, since it is
// printed too.
std::string at_line(const char* file_name, int line, const std::string& what) {
    return shown(file_name ? file_name : "") + ":" + std::to_string(line) + ": " + what;
}

// What a look sends when the line does not say: the pad answer's velocities, and a waiting
// launch shown as the look it leads to.
LightColour default_look(const MapLight& light, int look) {
    // A given look wins at every step of the fallback. With just "recording=10" on a line,
    // queued-overdubbing goes to queued-recording, then to recording, and sends 10; without it the
    // same path ends at 64. A new fallback must not lead back to a look that falls back to it, or
    // the recursion does not end.
    const MapLightLook& given = light.looks[look];
    if (given.given) return LightColour{given.channel, given.value};
    switch (look) {
        case LOOK_QUEUED_RECORDING: return default_look(light, LOOK_RECORDING);
        case LOOK_QUEUED_LOOPING: return default_look(light, LOOK_LOOPING);
        case LOOK_QUEUED_STOPPED: return default_look(light, LOOK_STOPPED);
        // An overdub records over the loop: it looks as recording unless given its own look.
        case LOOK_OVERDUBBING: return default_look(light, LOOK_RECORDING);
        case LOOK_QUEUED_OVERDUBBING: return default_look(light, LOOK_QUEUED_RECORDING);
        case LOOK_RECORDING: return LightColour{light.channel, 64};
        case LOOK_LOOPING: return LightColour{light.channel, 127};
        case LOOK_STOPPED: return LightColour{light.channel, 32};
        default: return LightColour{light.channel, 0};
    }
}

}  // namespace

// Value ranges are not compared: two bindings of the same note with the ranges 1-63 and 64-127
// still count as the same event, because the table has one entry for each event.
bool midi_map_same_event(const MapBinding& a, const MapBinding& b) {
    if (a.kind != b.kind || a.number != b.number) return false;
    return a.channel == b.channel || a.channel == MAP_ANY_CHANNEL || b.channel == MAP_ANY_CHANNEL;
}

// Adds to `map` and `errors` without clearing them, so bindings already in the map take part in
// the duplicate check. Good lines are kept even when others fail; the return value covers the
// lines of this call alone.
bool midi_map_parse(const char* text, size_t size, const char* file_name, MidiMap* map, MidiMapErrors* errors) {
    if (!map) return false;
    size_t error_count = errors ? errors->size() : 0;
    size_t bad = 0;
    int line_number = 0;
    size_t at = 0;
    while (text && at < size) {
        size_t end = at;
        while (end < size && text[end] != '\n') end++;
        std::string line(text + at, end - at);
        // Steps over the newline. A last line without one puts `at` beyond size, which ends the
        // loop, and a newline at the very end does not start another line.
        at = end + 1;
        line_number++;
        // Accepts files with CRLF line ends; the '\r' would otherwise stick to the last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> words = split_words(line);
        // Blank and comment lines are skipped after they are counted, so the numbers in messages
        // match the file.
        if (words.empty()) continue;
        std::string error;
        if (same_word(words[0], "light")) {
            MapLight light;
            // The limit is tested once the line has parsed, so a faulty line keeps its own
            // message. An empty `error` is what marks a line as good below, so every failure in
            // the readers must set one.
            if (read_light(words, &light, &error) && map->lights.size() >= MAP_MAX_LIGHTS)
                error = "more than " + std::to_string(MAP_MAX_LIGHTS) + " lights";
            if (error.empty()) {
                light.line = line_number;
                map->lights.push_back(light);
                continue;
            }
        } else {
            MapBinding binding;
            if (read_binding(words, &binding, &error)) {
                // The first binding of an event wins and the later line is refused. "any note 36"
                // after "1 note 36" is refused as well, since `any` covers channel 1.
                for (const MapBinding& other : map->bindings) {
                    if (!midi_map_same_event(other, binding)) continue;
                    error = "event already bound at line " + std::to_string(other.line);
                    break;
                }
            }
            if (error.empty()) {
                binding.line = line_number;
                map->bindings.push_back(binding);
                continue;
            }
        }
        bad++;
        if (errors) errors->push_back(at_line(file_name, line_number, error));
    }
    (void)error_count;
    return bad == 0;
}

bool midi_map_read_file(const char* path, MidiMap* map, MidiMapErrors* errors) {
    // Returns false so that each failure can report and leave in one statement. The reason is
    // passed in as text, so errno is read before this body runs.
    auto cannot = [path, errors](const char* reason) {
        if (errors) errors->push_back("Cannot read MIDI map " + shown(path ? path : "") + ": " + reason);
        return false;
    };
    if (!path || !map) return cannot("no file");
    // Not blocking: a FIFO or a device given as the map must not hang the start.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return cannot(strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may change errno, so the value is saved first.
        int e = errno;
        close(fd);
        return cannot(strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return cannot(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    }
    // Refuses by the stated size before reading; exactly 1 MiB is still allowed.
    if (static_cast<size_t>(st.st_size) > MAP_FILE_MAX_BYTES) {
        close(fd);
        return cannot("larger than 1 MiB");
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is repeated and does not count as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return cannot(strerror(e));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // Checked again while reading, because the file can grow after fstat. The text exceeds the
        // limit by at most one chunk before the loop stops.
        if (text.size() > MAP_FILE_MAX_BYTES) {
            close(fd);
            return cannot("larger than 1 MiB");
        }
    }
    close(fd);
    return midi_map_parse(text.data(), text.size(), path, map, errors);
}

// The event is unknown here, and the cleared binding has kind 0, which is MAP_NOTE. The rules of
// check_event are therefore not applied: they would refuse "bpm 60-180" for want of a cc. The
// binding is reset even when the words turn out wrong.
bool midi_map_parse_action(const char* const* words, int count, MapBinding* binding, std::string* error) {
    if (!binding || !error) return false;
    *binding = MapBinding{};
    binding->value_high = 127;
    int at = 0;
    if (!read_action(words, count, &at, binding, error)) return false;
    return read_options(words, count, at, binding, error);
}

// The reverse of read_action and read_options; the words must stay ones they accept, since this
// text goes into map files.
std::string midi_map_action_text(const MapBinding& b) {
    std::string text;
    switch (b.action) {
        case MAP_TRIGGER_CLIP: text = "trigger clip " + std::to_string(b.target); break;
        case MAP_TRIGGER_SCENE: text = "trigger scene " + std::to_string(b.target); break;
        case MAP_RESET_CLIP: text = "reset clip " + std::to_string(b.target); break;
        case MAP_OVERDUB_CLIP: text = "overdub clip " + std::to_string(b.target); break;
        case MAP_STOP_COLUMN: text = "stop column " + std::to_string(b.target); break;
        case MAP_PLAY: text = "play"; break;
        case MAP_PAUSE: text = "pause"; break;
        case MAP_STOP: text = "stop"; break;
        case MAP_TOGGLE: text = "toggle"; break;
        case MAP_UNDO: text = "undo"; break;
        case MAP_REDO: text = "redo"; break;
        case MAP_BPM_TAP: text = "bpm tap"; break;
        case MAP_BPM_RANGE: {
            char range[64];
            snprintf(range, sizeof range, "bpm %g-%g", b.bpm_low, b.bpm_high);
            text = range;
            break;
        }
        case MAP_QUANTIZE: text = b.target == 2 ? "quantize bar" : b.target == 1 ? "quantize beat" : "quantize off"; break;
        case MAP_LENGTH:
            // Undoes the sign coding of the target: -8 becomes "length 8b", 4 becomes "length 4".
            text = b.target == 0  ? "length off"
                   : b.target < 0 ? "length " + std::to_string(-b.target) + "b"
                                  : "length " + std::to_string(b.target);
            break;
        case MAP_GAIN_COLUMN: text = "gain column " + std::to_string(b.target); break;
        case MAP_MUTE_COLUMN: text = "mute column " + std::to_string(b.target); break;
        case MAP_SOLO_COLUMN: text = "solo column " + std::to_string(b.target); break;
        default: text = "?"; break;
    }
    if (b.flags & MAP_FLAG_GATE) text += " gate";
    if (b.flags & MAP_FLAG_TOGGLE) text += " toggle";
    return text;
}

// Writes the fields in the order read_event takes them, with the stored channel 0-15 shown as
// 1-16. The remainder on the kind keeps the index inside KIND_NAMES.
std::string midi_map_binding_line(const MapBinding& b) {
    std::string line = b.channel == MAP_ANY_CHANNEL ? "any" : std::to_string(b.channel + 1);
    line += std::string(" ") + KIND_NAMES[b.kind % MAP_KINDS] + " " + std::to_string(b.number);
    // Written for a stated range alone. Adding the default 0-127 would change a press binding when
    // read back, because a stated range starts at its own low value, 0, and the default at 1.
    if (b.has_range) line += " " + std::to_string(b.value_low) + "-" + std::to_string(b.value_high);
    return line + " " + midi_map_action_text(b);
}

std::string midi_map_light_line(const MapLight& light) {
    std::string line = "light clip " + std::to_string(light.clip) + (light.kind == MAP_CC ? " cc " : " note ") +
                       std::to_string(light.number);
    // Channel 0 is what read_light assumes, so it needs no word. The channel stands before the
    // looks because read_light accepts it nowhere else.
    if (light.channel != 0) line += " channel " + std::to_string(light.channel + 1);
    for (int look = 0; look < LOOK_COUNT; look++) {
        const MapLightLook& given = light.looks[look];
        // A look that was not given is left out, so that it still follows its fallback in
        // default_look when the line is read again.
        if (!given.given) continue;
        line += std::string(" ") + LOOK_NAMES[look] + "=" + std::to_string(given.value);
        if (given.channel != light.channel) line += "/" + std::to_string(given.channel + 1);
    }
    return line;
}

// Bindings come first, then lights, however the file mixed them. Comments and blank lines are not
// held in the map and so are not written.
std::string midi_map_text(const MidiMap& map) {
    std::string text;
    for (const MapBinding& b : map.bindings) text += midi_map_binding_line(b) + "\n";
    for (const MapLight& l : map.lights) text += midi_map_light_line(l) + "\n";
    return text;
}

MidiMapTable* midi_map_table_build(const MidiMap& map) {
    void* memory = nullptr;
    // Memory from posix_memalign is released with free, as midi_map_table_free does.
    if (posix_memalign(&memory, 4096, sizeof(MidiMapTable)) != 0) return nullptr;
    // Zeroing writes every page: the period never takes a page fault on the table.
    memset(memory, 0, sizeof(MidiMapTable));
    (void)mlock(memory, sizeof(MidiMapTable));
    MidiMapTable* table = static_cast<MidiMapTable*>(memory);
    // Spreads each binding over the channels it covers: one entry, or 16 for `any`. Should two
    // bindings share an event, the later one overwrites the entry; midi_map_parse refuses such
    // pairs. Events without a binding keep the zeroed entry, whose action is MAP_ACTION_NONE.
    for (const MapBinding& b : map.bindings) {
        MapEntry entry{};
        entry.action = b.action;
        entry.flags = b.flags;
        // Without a range a press is any non-zero value; a continuous action takes the whole travel.
        entry.value_low = b.has_range ? b.value_low : is_continuous(b.action) ? 0 : 1;
        entry.value_high = b.has_range ? b.value_high : 127;
        entry.target = b.target;
        entry.bpm_low = b.bpm_low;
        entry.bpm_high = b.bpm_high;
        for (int channel = 0; channel < MAP_CHANNELS; channel++) {
            if (b.channel != MAP_ANY_CHANNEL && b.channel != channel) continue;
            // The remainder and the mask keep the index below MAP_EVENTS. Channel 1, cc, number 7
            // gives (1 * 3 + 1) * 128 + 7 = 519 of 6144 entries.
            table->entries[midi_map_event_index(channel, b.kind % MAP_KINDS, b.number & 0x7F)] = entry;
        }
    }
    for (const MapLight& light : map.lights) {
        // The array is fixed at MAP_MAX_LIGHTS, so lights beyond it are dropped here.
        // midi_map_parse reports them as errors before that.
        if (table->light_count >= MAP_MAX_LIGHTS) break;
        MapLightOut& out = table->lights[table->light_count++];
        out.clip = light.clip;
        out.status = light.kind == MAP_CC ? STATUS_CONTROL_CHANGE : STATUS_NOTE_ON;
        out.number = light.number;
        // The fallbacks are resolved now, so every look in the table has its own channel and
        // value, and a reader of the table needs no knowledge of which ones were given.
        for (int look = 0; look < LOOK_COUNT; look++) out.looks[look] = default_look(light, look);
    }
    return table;
}

void midi_map_table_free(MidiMapTable* table) {
    if (!table) return;
    // Unlocked before the release, since free does not undo an mlock and the pages could go on to
    // other uses still locked.
    munlock(table, sizeof(MidiMapTable));
    free(table);
}

bool midi_map_write_file(const char* path, const std::string& text, std::string* reason) {
    // The writer refuses what is no file; a directory is said so rather than "File exists".
    struct stat st;
    // lstat looks at the path itself, so a link to a directory is not taken for a directory. A
    // path that lstat cannot find leaves error at 0 and goes on to the writer, as a new file must.
    int error = path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (!error && atomic_file_write_all(path, text.data(), text.size(), 0666) == 0) return true;
    // The directory case has its own code; otherwise the reason is the errno left by the writer,
    // so no call that may change errno can be put between the two.
    if (reason) *reason = strerror(error ? error : errno);
    return false;
}
