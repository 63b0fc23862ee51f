// The mixer's commands: gain, mute, solo, pan and monitor of a column, the master gain, and the
// table of every setting. Values are read strictly: a word that is not wholly a number in range
// is refused with the range, and nothing changes.

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"

namespace {

// Argument `index` up to its first blank: on the `:` line every argument runs to the line's end.
struct Word {
    char text[COMMAND_LINE_SIZE];
};

Word word_at(const CommandCall* call, int index) {
    Word word = {};
    const char* arg = command_arg(call, index);
    for (size_t k = 0; arg && arg[k] && arg[k] != ' ' && arg[k] != '\t' && k + 1 < sizeof word.text; k++)
        word.text[k] = arg[k];
    return word;
}

bool word_is(const CommandCall* call, int index, const char* expected) {
    Word word = word_at(call, index);
    return call->dialect == COMMAND_COLON ? strcmp(word.text, expected) == 0 : strcasecmp(word.text, expected) == 0;
}

// A whole decimal number, or false.
bool parse_whole(const char* text, long* value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

// A finite decimal number, or false.
bool parse_real(const char* text, float* value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    double parsed = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) return false;
    *value = static_cast<float>(parsed);
    return true;
}

// The column of argument 0; false with the message when it is none.
bool take_column(const CommandContext* context, const CommandCall* call, int* column) {
    long value = -1;
    Word word = word_at(call, 0);
    if (!parse_whole(word.text, &value) || !engine_valid_column(static_cast<int>(value)) ||
        value != static_cast<int>(value)) {
        command_reply(context, "Column must be 0-7");
        return false;
    }
    *column = static_cast<int>(value);
    return true;
}

bool take_gain(const CommandContext* context, const CommandCall* call, int index, float* db) {
    float value = 0.0f;
    if (word_is(call, index, "-inf")) {
        *db = -INFINITY;
        return true;
    }
    if (!parse_real(word_at(call, index).text, &value) || !engine_valid_gain_db(value)) {
        command_reply(context, "Gain must be -60.0 to 6.0 dB or -inf");
        return false;
    }
    *db = value;
    return true;
}

// Replies once the commands submitted so far have executed, so that what is read back is their
// outcome (a toggle's, say). Without a reply target there is nothing to wait for.
bool wait_to_reply(const CommandContext* context) {
    if (!context->reply) return false;
    engine_wait_for_submitted_commands(context->engine);
    return true;
}

// "on", "off" or "toggle"; false for any other word.
bool take_switch(const CommandCall* call, MixerSwitch* how) {
    if (word_is(call, 1, "on"))
        *how = MIXER_SWITCH_ON;
    else if (word_is(call, 1, "off"))
        *how = MIXER_SWITCH_OFF;
    else if (word_is(call, 1, "toggle"))
        *how = MIXER_SWITCH_TOGGLE;
    else
        return false;
    return true;
}

// Both arguments present and the column valid; otherwise the usage or the column's message.
bool column_call(const CommandContext* context, const CommandCall* call, int* column) {
    if (!command_arg(call, 0) || !command_arg(call, 1)) {
        command_usage(context, call);
        return false;
    }
    return take_column(context, call, column);
}

CommandResult switch_command(const CommandContext* context, const CommandCall* call,
                             int (*set)(Engine*, int, MixerSwitch), bool (*get)(const Engine*, int),
                             const char* on_word, const char* off_word) {
    int column = 0;
    if (!column_call(context, call, &column)) return COMMAND_GO_ON;
    MixerSwitch how;
    if (!take_switch(call, &how)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    set(context->engine, column, how);
    if (wait_to_reply(context))
        command_reply(context, "Column %d %s", column, get(context->engine, column) ? on_word : off_word);
    return COMMAND_GO_ON;
}

}  // namespace

CommandResult command_gain(const CommandContext* context, const CommandCall* call) {
    int column = 0;
    float db = 0.0f;
    if (!column_call(context, call, &column) || !take_gain(context, call, 1, &db))
        return COMMAND_GO_ON;
    engine_set_column_gain(context->engine, column, db);
    char text[32];
    mixer_format_gain(db, text, sizeof text);
    command_confirm(context, "Column %d gain: %s", column, text);
    return COMMAND_GO_ON;
}

CommandResult command_master(const CommandContext* context, const CommandCall* call) {
    float db = 0.0f;
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    if (!take_gain(context, call, 0, &db)) return COMMAND_GO_ON;
    engine_set_master_gain(context->engine, db);
    char text[32];
    mixer_format_gain(db, text, sizeof text);
    command_confirm(context, "Master gain: %s", text);
    return COMMAND_GO_ON;
}

CommandResult command_mute(const CommandContext* context, const CommandCall* call) {
    return switch_command(context, call, engine_set_column_mute, engine_column_muted, "muted", "unmuted");
}

CommandResult command_solo(const CommandContext* context, const CommandCall* call) {
    return switch_command(context, call, engine_set_column_solo, engine_column_soloed, "soloed", "unsoloed");
}

CommandResult command_pan(const CommandContext* context, const CommandCall* call) {
    int column = 0;
    if (!column_call(context, call, &column)) return COMMAND_GO_ON;
    float pan = 0.0f;
    Word word = word_at(call, 1);
    if (!parse_real(word.text, &pan) || !engine_valid_pan(pan)) {
        command_reply(context, "Pan must be -1.0 to 1.0");
        return COMMAND_GO_ON;
    }
    engine_set_column_pan(context->engine, column, pan);
    command_confirm(context, "Column %d pan: %.2f", column, pan + 0.0f);
    return COMMAND_GO_ON;
}

CommandResult command_monitor(const CommandContext* context, const CommandCall* call) {
    int column = 0;
    if (!column_call(context, call, &column)) return COMMAND_GO_ON;
    MonitorMode mode;
    if (word_is(call, 1, "on"))
        mode = MONITOR_ON;
    else if (word_is(call, 1, "off"))
        mode = MONITOR_OFF;
    else if (word_is(call, 1, "auto"))
        mode = MONITOR_AUTO;
    else {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    engine_set_column_monitor(context->engine, column, mode);
    command_confirm(context, "Column %d monitor: %s", column, monitor_mode_to_string(mode));
    return COMMAND_GO_ON;
}

CommandResult command_mixer(const CommandContext* context, const CommandCall*) {
    if (!wait_to_reply(context)) return COMMAND_GO_ON;
    Engine* engine = context->engine;
    char gain[32];
    command_reply(context, "Column  Gain      Mute  Solo  Pan    Monitor");
    for (int c = 0; c < NUM_CHANNELS; c++) {
        mixer_format_gain(engine_column_gain_db(engine, c), gain, sizeof gain);
        command_reply(context, "%-6d  %-8s  %-4s  %-4s  %5.2f  %s", c, gain, engine_column_muted(engine, c) ? "on" : "off",
                      engine_column_soloed(engine, c) ? "on" : "off", engine_column_pan(engine, c) + 0.0f,
                      monitor_mode_to_string(engine_column_monitor(engine, c)));
    }
    mixer_format_gain(engine_master_gain_db(engine), gain, sizeof gain);
    command_reply(context, "Master  %s", gain);
    return COMMAND_GO_ON;
}
