// The command table and its one parser; the handlers act through the engine's control functions
// and the save/load queue, as every front end does.

#include "commands.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "midi_map.h"
#include "session.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Handlers

CommandResult command_trigger(const CommandContext* context, const CommandCall* call) {
    // A missing argument is answered here and still returns COMMAND_GO_ON, because the result only
    // tells the front end whether to go on reading, not whether the command worked.
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    // The index is checked before the kind, so "trigger foo" reports the missing index.
    if (!command_arg(call, 1)) {
        command_reply(context, "Missing index");
        return COMMAND_GO_ON;
    }
    int index = command_arg_int(call, 1);
    // The row has no `:` word, so the comparison ignores letter case: "TRIGGER Clip 3" reaches
    // engine_trigger_clip with index 3.
    if (command_arg_is(call, 0, "clip")) {
        engine_trigger_clip(context->engine, index);
    } else if (command_arg_is(call, 0, "scene")) {
        engine_trigger_scene(context->engine, index);
    } else {
        command_reply(context, "Unknown trigger type: %s", command_echo(command_arg(call, 0)).text);
    }
    return COMMAND_GO_ON;
}

// Only the clip target needs a second argument, so its check sits inside that branch and "reset
// transport" passes with one word.
CommandResult command_reset(const CommandContext* context, const CommandCall* call) {
    if (!command_arg(call, 0)) {
        command_usage(context, call);
    } else if (command_arg_is(call, 0, "clip")) {
        if (!command_arg(call, 1)) {
            command_reply(context, "Missing clip index");
            return COMMAND_GO_ON;
        }
        engine_reset_clip(context->engine, command_arg_int(call, 1));
    } else if (command_arg_is(call, 0, "transport")) {
        engine_transport_stop(context->engine);
        // Holds the line front end until the stop has been executed, so the next command read
        // finds the transport already stopped. Unlike command_confirm, this waits even without a
        // reply target, and nothing is printed.
        engine_wait_for_submitted_commands(context->engine);
    } else {
        command_reply(context, "Unknown reset target: %s", command_echo(command_arg(call, 0)).text);
    }
    return COMMAND_GO_ON;
}

CommandResult command_quantize(const CommandContext* context, const CommandCall* call) {
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    QuantizeMode mode = QUANTIZE_OFF;  // "off" and any unknown word
    if (command_arg_is(call, 0, "beat")) mode = QUANTIZE_BEAT;
    if (command_arg_is(call, 0, "bar")) mode = QUANTIZE_BAR;
    engine_set_quantize_mode(context->engine, mode);
    return COMMAND_GO_ON;
}

// "off", "<bars>" or "<beats>b": the count and whether it is bars; false for anything else.
bool read_record_length(const char* text, uint32_t* count, bool* bars) {
    // Null is what command_arg gives for a missing argument, so command_length can pass its result
    // on without a check of its own.
    if (!text) return false;
    if (strcasecmp(text, "off") == 0) {
        *count = 0;
        *bars = true;
        // A count of 0 stands for "off" alone: the digits "0" are refused below, so a caller can
        // take 0 to mean no set length.
        return true;
    }
    char* end = nullptr;
    // strtoul reports overflow through errno and leaves it alone on success, so an earlier error
    // would be mistaken for one here if it were not cleared.
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    // The first character must be a digit because strtoul also accepts leading blanks and signs,
    // and turns "-1" into a huge value. What remains is 1 to 9999, which also makes the cast to 32
    // bits lossless.
    if (errno != 0 || end == text || !isdigit(static_cast<unsigned char>(*text)) || value == 0 || value > 9999)
        return false;
    *bars = *end == '\0';
    // `end` is at the first character after the digits. "8" leaves it on the terminating zero,
    // which means bars; "8b" and "8B" leave it on the suffix, which means beats; "8bx" and "8.5"
    // are refused.
    if (!*bars && !((*end == 'b' || *end == 'B') && end[1] == '\0')) return false;
    *count = static_cast<uint32_t>(value);
    return true;
}

CommandResult command_length(const CommandContext* context, const CommandCall* call) {
    uint32_t count = 0;
    bool bars = true;
    // A second argument is refused too, so "length 4 b" on the line gets the usage message instead
    // of being taken as four bars.
    if (!read_record_length(command_arg(call, 0), &count, &bars) || command_arg(call, 1)) {
        command_reply(context, "Usage: length <bars>|<beats>b|off");
        return COMMAND_GO_ON;
    }
    // The engine says what it set, or why not, through the message sink.
    engine_set_record_length(context->engine, count, bars);
    return COMMAND_GO_ON;
}

CommandResult command_threshold(const CommandContext* context, const CommandCall* call) {
    // An absent argument must be caught here: atol needs a string. Text without a leading number
    // reads as 0.
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    // Only the low 32 bits count: -1 becomes 4294967295.
    engine_set_quantize_threshold(context->engine, static_cast<jack_nframes_t>(atol(command_arg(call, 0))));
    return COMMAND_GO_ON;
}

CommandResult command_play(const CommandContext* context, const CommandCall*) {
    engine_transport_play(context->engine);
    // The engine call has to come first: command_confirm waits for the commands submitted before
    // it, so the reply appears once the transport has acted. The other transport handlers keep the
    // same order.
    command_confirm(context, "Transport: Playing");
    return COMMAND_GO_ON;
}

CommandResult command_pause(const CommandContext* context, const CommandCall*) {
    engine_transport_pause(context->engine);
    command_confirm(context, "Transport: Paused");
    return COMMAND_GO_ON;
}

CommandResult command_stop(const CommandContext* context, const CommandCall*) {
    engine_transport_stop(context->engine);
    command_confirm(context, "Transport: Stopped");
    return COMMAND_GO_ON;
}

CommandResult command_toggle(const CommandContext* context, const CommandCall*) {
    engine_transport_toggle_play(context->engine);
    // The reply names the action and not the state it led to, since the handler does not ask the
    // engine whether the transport now runs.
    command_confirm(context, "Transport: Toggled");
    return COMMAND_GO_ON;
}

CommandResult command_clock(const CommandContext* context, const CommandCall* call) {
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    // Left unset on purpose: command_clock_source writes it only when it returns true, and the
    // failing path returns before any use.
    ClockSource source;
    if (!command_clock_source(call, 0, &source)) {
        command_reply(context, "Unknown clock source: %s", command_echo(command_arg(call, 0)).text);
        return COMMAND_GO_ON;
    }
    engine_set_clock_source(context->engine, source);
    command_confirm(context, "Clock source: %s", clock_source_to_string(source));
    return COMMAND_GO_ON;
}

CommandResult command_bpm(const CommandContext* context, const CommandCall* call) {
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    // atof gives 0 for text that holds no number, which the range test then refuses, so "bpm fast"
    // gets the range message. Trailing text is ignored: "120x" reads as 120.
    double bpm = atof(command_arg(call, 0));
    // Written so that NaN fails the test as well.
    if (!(bpm >= TRANSPORT_MIN_BPM && bpm <= TRANSPORT_MAX_BPM)) {
        command_reply(context, "BPM must be between 1.0 and 999.0");
        return COMMAND_GO_ON;
    }
    engine_set_bpm(context->engine, bpm);
    command_confirm(context, "BPM set to: %.1f", bpm);
    return COMMAND_GO_ON;
}

CommandResult command_load(const CommandContext* context, const CommandCall* call) {
    // Argument 1 being present implies argument 0 is, so this one test covers both. The test for
    // an empty name catches `load 2 ""` on the line, where the quotes yield an empty token and not
    // a missing one.
    const char* file = command_arg(call, 1);
    if (!file || !*file) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    int index = command_arg_int(call, 0);
    engine_request_load(context->engine, index, file);
    // Sent with command_reply and not command_confirm: it says that the load was asked for, not
    // that it has finished.
    command_reply(context, "Loading %s into clip %d...", command_echo(file).text, index);
    return COMMAND_GO_ON;
}

CommandResult command_import(const CommandContext* context, const CommandCall* call) {
    const char* file = command_arg(call, 1);
    if (!file || !*file) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    // On the `:` line argument 0 holds the number and everything after it, as in "2 my kick.wav",
    // so the index is read from the front of a longer text.
    int index = command_arg_int(call, 0);
    engine_request_import(context->engine, index, file);
    command_reply(context, "Importing %s into clip %d...", command_echo(file).text, index);
    return COMMAND_GO_ON;
}

CommandResult command_save(const CommandContext* context, const CommandCall* call) {
    if (!command_arg(call, 0)) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    // With a session open, "save session" on the line saves it and the worker confirms; otherwise
    // (and always on the `:` line, whose word is "w") the word is read as a clip number.
    if (call->dialect == COMMAND_LINE && engine_session(context->engine) && command_arg_is(call, 0, "session")) {
        session_request_save(context->engine, true, nullptr);
        return COMMAND_GO_ON;
    }
    // Reached by "save session" as well when no session is open; the argument then goes through
    // the same number parsing as "save 3".
    int index = command_arg_int(call, 0);
    engine_request_save(context->engine, index);
    command_reply(context, "Saving clip %d...", index);
    return COMMAND_GO_ON;
}

// "overdub clip <index>" on the line, "overdub <index>" on the `:` line: starts or ends the clip's
// overdub, confirmed once executed by what the toggle did (a start the engine refused has said
// why).
CommandResult command_overdub(const CommandContext* context, const CommandCall* call) {
    Engine* engine = context->engine;
    // The position of the clip index among the arguments: 1 in "overdub clip 3", where "clip" is
    // argument 0, and 0 in "overdub 3" on the `:` line.
    int at = call->dialect == COMMAND_LINE ? 1 : 0;
    if (call->dialect == COMMAND_LINE && (!command_arg(call, 0) || !command_arg_is(call, 0, "clip"))) {
        command_usage(context, call);
        return COMMAND_GO_ON;
    }
    if (!command_arg(call, at)) {
        command_reply(context, "Missing clip index");
        return COMMAND_GO_ON;
    }
    int index = command_arg_int(call, at);
    // Read before the toggle is submitted, because the state afterwards cannot tell an overdub
    // that was ended from a start that was refused: both leave the clip not overdubbing.
    bool ending = engine_clip_overdubbing(engine, index);
    if (engine_toggle_overdub(engine, index) != 0) return COMMAND_GO_ON;
    // The wait below serves only the reply, so without a reply target it is skipped and the caller
    // is not held up.
    if (!context->reply) return COMMAND_GO_ON;
    // The toggle must have been executed before engine_clip_overdubbing is asked again, or the
    // answer could still be the old state.
    engine_wait_for_submitted_commands(engine);
    // Three outcomes: an overdub that was running has ended, one has begun, or the clip is still
    // not overdubbing after a start, in which case nothing is added here.
    if (ending)
        command_reply(context, "Overdub of clip %d ended", index);
    else if (engine_clip_overdubbing(engine, index))
        command_reply(context, "Overdubbing clip %d", index);
    return COMMAND_GO_ON;
}

// Saves the open session, if there is one.
CommandResult command_write_session(const CommandContext* context, const CommandCall*) {
    session_request_save(context->engine, true, nullptr);
    return COMMAND_GO_ON;
}

CommandResult command_help(const CommandContext* context, const CommandCall*) {
    command_print_help(context);
    return COMMAND_GO_ON;
}

// Serves "quit" and "exit" on the line and "q" on the `:` line. cli_process_line turns this result
// into 0, on which cli_run returns.
CommandResult command_quit(const CommandContext*, const CommandCall*) { return COMMAND_QUIT; }

// The MIDI map's replies; the `:` line has no reply target, so they go to the grid's message line.
void map_reply(void* arg, bool is_error, const char* line) {
    // `arg` is the context that command_midi_map passes along; its const was cast away only to fit
    // the void pointer and is put back here.
    const CommandContext* context = static_cast<const CommandContext*>(arg);
    if (context->reply)
        command_reply(context, "%s", line);
    else
        engine_report(is_error, "%s", line);
}

// "learn ..." and "map ...": the map takes every word; on the `:` line the rest of the line is one
// argument, split here.
CommandResult command_midi_map(const CommandContext* context, const CommandCall* call) {
    constexpr int MAX_WORDS = 16;
    const char* words[MAX_WORDS];
    char split[COMMAND_LINE_SIZE];
    int count = 0;
    // Word 0 comes from the table and not from call->word, so the map gets "learn" even when
    // "LEARN" was typed.
    words[count++] = call->dialect == COMMAND_COLON ? call->row->colon_word : call->row->word;
    // On the `:` line each argument contains the later ones ("a b c", "b c", "c"), so only
    // argument 0 is split; adding the others would repeat words. The split works on a copy because
    // strtok_r writes zeros into its text, while the arguments there point into the caller's const
    // text.
    if (call->dialect == COMMAND_COLON) {
        snprintf(split, sizeof split, "%s", command_arg(call, 0) ? command_arg(call, 0) : "");
        char* save = nullptr;
        for (char* w = strtok_r(split, " \t", &save); w && count < MAX_WORDS; w = strtok_r(nullptr, " \t", &save))
            words[count++] = w;
    } else {
        // At most COMMAND_MAX_ARGS (8) arguments follow the command word here, 9 words in all, so
        // the limit of 16 can only cut a `:` line, after its 15th word.
        for (int i = 0; i < call->count && count < MAX_WORDS; i++) words[count++] = command_arg(call, i);
    }
    // The words point into `split` and into the call or the text it was parsed from, so the
    // pointers hold only while this handler runs.
    midi_map_command(context->engine, words, count, map_reply, const_cast<CommandContext*>(context));
    return COMMAND_GO_ON;
}

// The order is the help text's.
const CommandRow COMMAND_ROWS[] = {
    {"trigger", nullptr, "clip|scene <index>",
     {{"trigger clip <index>", "Trigger a clip"}, {"trigger scene <index>", "Trigger a scene"}},
     command_trigger},
    {"reset", nullptr, "clip|transport",
     {{"reset clip <index>", "Reset a clip"}, {"reset transport", "Reset transport"}}, command_reset},
    {"overdub", "overdub", "clip <index>",
     {{"overdub clip <index>", "Start or end overdubbing a looping clip"}, {}}, command_overdub},
    {"quantize", nullptr, "off|beat|bar", {{"quantize off|beat|bar", "Set quantize mode"}, {}},
     command_quantize},
    {"threshold", nullptr, "<samples>", {{"threshold <samples>", "Set quantize threshold"}, {}},
     command_threshold},
    {"length", "length", "<bars>|<beats>b|off",
     {{"length <bars>|<beats>b|off", "Set the length of takes begun on a boundary"}, {}}, command_length},
    {"play", nullptr, nullptr, {{"play", "Start transport"}, {}}, command_play},
    {"pause", nullptr, nullptr, {{"pause", "Pause transport"}, {}}, command_pause},
    {"stop", nullptr, nullptr, {{"stop", "Stop transport"}, {}}, command_stop},
    {"toggle", nullptr, nullptr, {{"toggle", "Toggle play/pause"}, {}}, command_toggle},
    {"clock", "clock", "internal|midi|jack", {{"clock internal|midi|jack", "Set clock source"}, {}},
     command_clock},
    {"bpm", nullptr, "<value>", {{"bpm <value>", "Set BPM (1.0-999.0)"}, {}}, command_bpm},
    {"load", "load", "<clip_index> <filename>", {{"load <clip> <file>", "Load WAV file into clip"}, {}},
     command_load},
    {"import", "import", "<clip_index> <filename>",
     {{"import <clip> <file>", "Import any audio file (WAV, AIFF, FLAC, Ogg) into clip"}, {}}, command_import},
    {"save", "save", "<clip_index>", {{"save <clip>", "Save clip to samples/clip_<N>.wav"}, {}},
     command_save},
    {"gain", "gain", "<column> <dB>|-inf", {{"gain <col> <dB>|-inf", "Set column gain (-60.0 to 6.0 dB)"}, {}},
     command_gain},
    {"mute", "mute", "<column> on|off|toggle", {{"mute <col> on|off|toggle", "Mute or unmute a column"}, {}},
     command_mute},
    {"solo", "solo", "<column> on|off|toggle", {{"solo <col> on|off|toggle", "Solo a column"}, {}},
     command_solo},
    {"pan", "pan", "<column> <value>", {{"pan <col> <value>", "Pan a column (-1.0 to 1.0)"}, {}}, command_pan},
    {"monitor", "monitor", "<column> on|off|auto",
     {{"monitor <col> on|off|auto", "Pass a column's input to its output"}, {}}, command_monitor},
    {"master", "master", "<dB>|-inf", {{"master <dB>|-inf", "Set master gain"}, {}}, command_master},
    {"mixer", nullptr, nullptr, {{"mixer", "Show every column's mixer settings"}, {}}, command_mixer},
    {nullptr, "w", nullptr, {{}, {}}, command_write_session},
    {"learn", "learn", "<action> [target] [gate] [toggle] | cancel", {{}, {}}, command_midi_map},
    {"map", "map", "list|remove <line>|save [file]", {{}, {}}, command_midi_map},
    {"help", nullptr, nullptr, {{"help", "Show this help"}, {}}, command_help},
    {"quit", "q", nullptr, {{"quit", "Exit CLI"}, {}}, command_quit},
    {"exit", nullptr, nullptr, {{}, {}}, command_quit},
};

constexpr size_t COMMAND_ROW_COUNT = sizeof COMMAND_ROWS / sizeof COMMAND_ROWS[0];

// Null when the row is not offered in that dialect; command_find skips such rows before comparing.
const char* row_word(const CommandRow& row, CommandDialect dialect) {
    return dialect == COMMAND_COLON ? row.colon_word : row.word;
}

// Command words and their sub-words both go through here, which keeps one rule for letter case
// within a dialect.
bool words_equal(CommandDialect dialect, const char* a, const char* b) {
    return dialect == COMMAND_COLON ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// ---------------------------------------------------------------------------------------------
// Parsing

const char* const LINE_SEPARATORS = " \t";

// Must name the same characters as LINE_SEPARATORS: next_token skips blanks with the one and ends
// a token with the other.
bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Trims in place and returns a pointer into `str`. It removes everything isspace knows, so a
// carriage return at the end goes too, which next_token would keep as part of a token.
char* trim(char* str) {
    while (isspace(static_cast<unsigned char>(*str))) str++;
    // Without this return a line of blanks only would set `end` to the character before the start
    // of the string.
    if (*str == '\0') return str;
    char* end = str + strlen(str) - 1;
    while (end > str && isspace(static_cast<unsigned char>(*end))) end--;
    end[1] = '\0';
    return str;
}

// The next token of a line at *cursor, cut in place; null at the end. A token that opens with a
// double quote runs to the closing one (or the end of the line) and keeps its blanks.
char* next_token(char** cursor) {
    char* p = *cursor + strspn(*cursor, LINE_SEPARATORS);
    // The cursor stays on the terminating zero, so further calls return null again.
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    // For `"my kick.wav" x` the token becomes my kick.wav, without its quotes, and the cursor ends
    // up before the blank that precedes x. A quote counts only as the first character of a token:
    // in a"b it is an ordinary one.
    if (*p == '"') {
        token = ++p;
        p = strchr(p, '"');
        if (!p) p = token + strlen(token);
    } else {
        while (*p && !is_separator(*p)) p++;
    }
    // Steps past the separator or closing quote only if there is one. At the end of the line the
    // cursor must not move beyond the terminating zero, where the next call would start reading.
    if (*p) *p++ = '\0';
    *cursor = p;
    return token;
}

// Line dialect: the line trimmed, blank lines and comments skipped, tokens split at blanks.
bool parse_line(const char* text, CommandCall* call) {
    // strncpy writes no terminating zero when the text fills the space, so the last byte is set by
    // hand. Longer text is cut to 255 characters.
    strncpy(call->storage, text, COMMAND_LINE_SIZE - 1);
    call->storage[COMMAND_LINE_SIZE - 1] = '\0';
    char* cursor = trim(call->storage);
    // Returning before call->word is set keeps it null, which is how command_run_text tells a line
    // to pass over in silence from an unknown command. A '#' further along the line is an ordinary
    // character.
    if (*cursor == '\0' || *cursor == '#') return false;
    // Cannot be null here, since the trimmed line holds at least one character that is not a
    // blank.
    call->word = next_token(&cursor);
    // Tokens beyond the last argument slot are ignored.
    while (call->count < COMMAND_MAX_ARGS) {
        // "trigger clip 3" gives the word "trigger" and the arguments "clip" and "3", all pointing
        // into call->storage.
        char* token = next_token(&cursor);
        if (!token) break;
        call->args[call->count++] = token;
    }
    call->row = command_find(COMMAND_LINE, call->word);
    return call->row != nullptr;
}

// `:` line dialect: exactly a word for a command without arguments; the word, one blank and the
// rest for one with arguments. The first argument is the rest (empty allowed); each further one
// starts after the first blank of the one before, past any more blanks, and must not be empty.
bool parse_colon(const char* text, CommandCall* call) {
    if (*text == '\0') return false;
    // Only a space separates here; a tab counts as part of the word or argument it stands in.
    const char* blank = strchr(text, ' ');
    size_t length = blank ? static_cast<size_t>(blank - text) : strlen(text);
    // Leaves room for the terminating zero. A word cut here is still 255 characters long, far more
    // than any word in the table, so the cut cannot produce a false match.
    if (length >= COMMAND_LINE_SIZE) length = COMMAND_LINE_SIZE - 1;
    memcpy(call->storage, text, length);
    call->storage[length] = '\0';
    call->word = call->storage;
    // Held in a local until the arguments have been checked too, so that a known word in the wrong
    // form, such as "q now", leaves call->row null as a failed parse must.
    const CommandRow* row = command_find(COMMAND_COLON, call->word);
    // A command with arguments needs its blank; one without takes nothing after its word.
    if (!row || (row->arguments != nullptr) != (blank != nullptr)) return false;
    call->row = row;
    if (!blank) return true;
    const char* arg = blank + 1;
    call->args[call->count++] = arg;
    // "load 2 my kick.wav" gives "2 my kick.wav", "my kick.wav" and "kick.wav". A handler takes
    // the argument at the position where its last value starts, so the file name is argument 1
    // with its blank intact.
    while (call->count < COMMAND_MAX_ARGS) {
        const char* next = strchr(arg, ' ');
        if (!next) break;
        while (*next == ' ') next++;
        // Only blanks were left, so "save 3 " has one argument and not an empty second one.
        if (*next == '\0') break;
        arg = next;
        call->args[call->count++] = arg;
    }
    return true;
}

// Both callers test context->reply first, since it is called here without a check, and they also
// start and end `list`. The buffer holds two fully escaped input lines; vsnprintf cuts a longer
// reply.
void reply_line(const CommandContext* context, const char* format, va_list list) {
    char text[2 * sizeof(CommandEcho)];
    vsnprintf(text, sizeof text, format, list);
    context->reply(context->reply_arg, text);
}

}  // namespace

const CommandRow* command_rows(size_t* count) {
    if (count) *count = COMMAND_ROW_COUNT;
    return COMMAND_ROWS;
}

// Searches in table order and returns the first match, so a word repeated in a later row would
// never be found. The pointer is into the static table and stays valid.
const CommandRow* command_find(CommandDialect dialect, const char* word) {
    if (!word) return nullptr;
    for (const CommandRow& row : COMMAND_ROWS) {
        const char* name = row_word(row, dialect);
        if (name && words_equal(dialect, name, word)) return &row;
    }
    return nullptr;
}

// Callers may pass an uninitialised call, as command_run_text does. Both parsers count on the
// values set here: they append from count 0, and on failure they leave row, and for an empty line
// word, as null.
bool command_parse(CommandDialect dialect, const char* text, CommandCall* call) {
    call->row = nullptr;
    call->dialect = dialect;
    call->word = nullptr;
    call->count = 0;
    for (const char*& arg : call->args) arg = nullptr;
    call->storage[0] = '\0';
    if (!text) return false;
    return dialect == COMMAND_COLON ? parse_colon(text, call) : parse_line(text, call);
}

CommandResult command_run_text(const CommandContext* context, CommandDialect dialect, const char* text) {
    // Owns the text that the line dialect's tokens point into, so it has to live until the handler
    // has returned.
    CommandCall call;
    if (!command_parse(dialect, text, &call)) {
        // The word is null for blank lines and comments, which therefore get no reply.
        if (call.word && dialect == COMMAND_LINE)
            command_reply(context, "Unknown command: %s", command_echo(call.word).text);
        return COMMAND_GO_ON;
    }
    return call.row->run(context, &call);
}

void command_print_help(const CommandContext* context) {
    command_reply(context, "Commands:");
    for (const CommandRow& row : COMMAND_ROWS) {
        // Passes over rows that only the `:` line offers, such as "w".
        if (!row.word) continue;
        for (const CommandHelp& help : row.help) {
            // Unused entries have a null synopsis, so "learn", "map" and "exit" work without being
            // listed. The width of 26 is the length of the longest synopsis in the table, the one
            // for "length"; a longer one would push its dash out of line.
            if (help.synopsis) command_reply(context, "  %-26s - %s", help.synopsis, help.text);
        }
    }
}

// An index outside the arguments present gives null instead of reading a stale slot, so handlers
// can ask for any position and test the result.
const char* command_arg(const CommandCall* call, int index) {
    if (!call || index < 0 || index >= call->count) return nullptr;
    return call->args[index];
}

// An absent argument matches no word, so handlers that report missing and unknown words
// differently test command_arg first.
bool command_arg_is(const CommandCall* call, int index, const char* word) {
    const char* arg = command_arg(call, index);
    return arg && words_equal(call->dialect, arg, word);
}

// The 0 for an absent argument looks the same as a typed "0", so handlers check that the argument
// is there before using the number.
int command_arg_int(const CommandCall* call, int index) {
    const char* arg = command_arg(call, index);
    return arg ? text_parse_int(arg) : 0;
}

void command_reply(const CommandContext* context, const char* format, ...) {
    if (!context->reply) return;
    va_list list;
    va_start(list, format);
    reply_line(context, format, list);
    va_end(list);
}

void command_confirm(const CommandContext* context, const char* format, ...) {
    if (!context->reply) return;
    // The caller's arguments were evaluated before this wait, so a value read from the engine in
    // the call would show the state before the commands ran. A handler that reports such a state
    // waits itself and then uses command_reply, as command_overdub does.
    engine_wait_for_submitted_commands(context->engine);
    va_list list;
    va_start(list, format);
    reply_line(context, format, list);
    va_end(list);
}

// Only for calls whose row was found and takes arguments: the row is dereferenced, and its
// `arguments` text is null for commands without any.
void command_usage(const CommandContext* context, const CommandCall* call) {
    command_reply(context, "Usage: %s %s", row_word(*call->row, call->dialect), call->row->arguments);
}

// Returned by value, so `.text` of the result lasts until the end of the full expression: long
// enough for the command_reply call it is passed to, but the pointer must not be kept.
CommandEcho command_echo(const char* input) {
    CommandEcho e;
    text_escape_controls(input ? input : "", e.text, sizeof e.text);
    return e;
}

// `*source` is written only on a match; with false, which an absent argument gives as well, it
// keeps what it held.
bool command_clock_source(const CommandCall* call, int index, ClockSource* source) {
    static const struct {
        const char* word;
        ClockSource source;
    } SOURCES[] = {
        {"internal", CLOCK_SOURCE_INTERNAL}, {"midi", CLOCK_SOURCE_MIDI}, {"jack", CLOCK_SOURCE_JACK}};
    for (const auto& s : SOURCES) {
        if (!command_arg_is(call, index, s.word)) continue;
        *source = s.source;
        return true;
    }
    return false;
}
