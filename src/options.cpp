// The option table and the getopt_long parse made from it.

#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "ostinel_version.h"
#include "text.h"

namespace {

// A whole decimal number within [low, high], or false.
bool parse_number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol sets errno when the number overflows but does not clear it on success, so an old
    // error left here would make a good number look bad.
    errno = 0;
    long parsed = strtol(text, &end, 10);
    // An empty text leaves end at text, and "12x" stops at the x, so both are refused. On a
    // refusal *value is not written, so the caller's field keeps what it held.
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

int take_name(Options* options, const char* argument, const char*) {
    options->client_name = argument;
    return OPTIONS_PARSED;
}

int take_channel(Options* options, const char* argument, const char*) {
    // Checked at once: a bad channel ends the program even if a later -c would mend it.
    options->control_channel = text_parse_int(argument);
    // The field is already written when the range is tested, so after a refusal it holds the bad
    // number. The status 1 has to reach the caller, which must not go on with these options.
    if (options->control_channel < 0 || options->control_channel > 15) {
        fprintf(stderr, "Control channel must be 0-15\n");
        return 1;
    }
    return OPTIONS_PARSED;
}

// The front end options all write this one field, so the last on the command line wins: "-g -t"
// ends with the TUI.
int take_grid(Options* options, const char*, const char*) {
    options->frontend = FRONTEND_TUI;
    return OPTIONS_PARSED;
}

int take_line(Options* options, const char*, const char*) {
    options->frontend = FRONTEND_CLI;
    return OPTIONS_PARSED;
}

int take_panel(Options* options, const char*, const char*) {
    options->frontend = FRONTEND_GUI;
    return OPTIONS_PARSED;
}

int take_usage(Options*, const char*, const char* program) {
    options_print_usage(stdout, program);
    return 0;
}

int take_help(Options*, const char*, const char* program) {
    options_print_help(stdout, program);
    return 0;
}

int take_stage(Options* options, const char*, const char*) {
    options->stage_view = true;
    return OPTIONS_PARSED;
}

int take_session(Options* options, const char* argument, const char*) {
    options->session_dir = argument;
    return OPTIONS_PARSED;
}

int take_controller(Options* options, const char* argument, const char*) {
    // The name is tested first because the result of controller_profile_find is stored below
    // without a check.
    if (!controller_profile_known(argument)) {
        fprintf(stderr, "Unknown controller: %s\n", argument);
        fprintf(stderr, "Controllers: %s\n", controller_profile_names());
        return 1;
    }
    options->controller = controller_profile_find(argument);
    return OPTIONS_PARSED;
}

// parse_number writes straight into the field, so a refused value leaves the default there. The
// limit in the message is plain text: if FADE_MAX_FRAMES changes, this message and the row's help
// must change with it.
int take_fade(Options* options, const char* argument, const char*) {
    if (!parse_number(argument, 0, FADE_MAX_FRAMES, &options->fade_frames)) {
        fprintf(stderr, "Fade must be 0-4096\n");
        return 1;
    }
    return OPTIONS_PARSED;
}

int take_compensate_latency(Options* options, const char*, const char*) {
    options->compensate_latency = true;
    return OPTIONS_PARSED;
}

int take_timebase_master(Options* options, const char*, const char*) {
    options->timebase_master = true;
    return OPTIONS_PARSED;
}

int take_clock_transport(Options* options, const char*, const char*) {
    options->clock_transport = true;
    return OPTIONS_PARSED;
}

// A finite decimal number within [low, high], or false.
bool parse_fraction(const char* text, double low, double high, double* value) {
    char* end = nullptr;
    // As in parse_number, a stale errno would refuse a good value.
    errno = 0;
    double parsed = strtod(text, &end);
    // The range test is written as a negation so that it refuses NaN, which strtod reads from
    // "nan": each comparison with NaN is false, so "parsed < low || parsed > high" would let it
    // through. "inf" fails the upper bound.
    if (errno != 0 || end == text || *end != '\0' || !(parsed >= low && parsed <= high)) return false;
    *value = parsed;
    return true;
}

int take_overdub_layers(Options* options, const char* argument, const char*) {
    // 0 is a valid count here and not an error: it is how the user turns overdubbing off. The 64
    // in the message has to follow OVERDUB_MAX_LAYERS by hand.
    if (!parse_number(argument, 0, OVERDUB_MAX_LAYERS, &options->overdub_layers)) {
        fprintf(stderr, "Overdub layers must be 0-64\n");
        return 1;
    }
    return OPTIONS_PARSED;
}

int take_feedback(Options* options, const char* argument, const char*) {
    if (!parse_fraction(argument, 0.0, 1.0, &options->feedback)) {
        fprintf(stderr, "Feedback must be 0.0-1.0\n");
        return 1;
    }
    return OPTIONS_PARSED;
}

int take_overdub_notes(Options* options, const char*, const char*) {
    options->overdub_notes = true;
    return OPTIONS_PARSED;
}

int take_master(Options* options, const char*, const char*) {
    options->master = true;
    return OPTIONS_PARSED;
}

// Sets the flag without looking at the controller, so --faders may stand before or after
// --controller.
int take_faders(Options* options, const char*, const char*) {
    options->faders = true;
    return OPTIONS_PARSED;
}

int take_headless(Options* options, const char*, const char*) {
    options->frontend = FRONTEND_HEADLESS;
    return OPTIONS_PARSED;
}

int take_osc(Options* options, const char* argument, const char*) {
    long port;
    // Parsed into a local long because parse_number needs a long to write to and the field is set
    // through a cast to int. The upper bound of 65535 means the cast loses nothing, and port is
    // read only after it has been set.
    if (!parse_number(argument, 1, 65535, &port)) {
        fprintf(stderr, "OSC port must be 1-65535\n");
        return 1;
    }
    options->osc_port = static_cast<int>(port);
    return OPTIONS_PARSED;
}

// Stores the address as given, without checking it. It does not set osc_port either, so --osc-host
// alone leaves the port as it was.
int take_osc_host(Options* options, const char* argument, const char*) {
    options->osc_host = argument;
    return OPTIONS_PARSED;
}

int take_version(Options*, const char*, const char*) {
    printf("Ostinel %s\n", OSTINEL_VERSION_TEXT);
    return 0;
}

int take_clip_seconds(Options* options, const char* argument, const char*) {
    if (!parse_number(argument, CLIP_SECONDS_MIN, CLIP_SECONDS_MAX, &options->clip_seconds)) {
        fprintf(stderr, "Clip length must be 1-600 seconds\n");
        return 1;
    }
    return OPTIONS_PARSED;
}

// Only the name is kept. The file is not opened during the parse, so a wrong name is not noticed
// here.
int take_midi_map(Options* options, const char* argument, const char*) {
    options->midi_map = argument;
    return OPTIONS_PARSED;
}

int take_quantize_all(Options* options, const char*, const char*) {
    options->quantize_all = true;
    return OPTIONS_PARSED;
}

int take_exclusive_columns(Options* options, const char*, const char*) {
    options->exclusive_columns = true;
    return OPTIONS_PARSED;
}

int take_load_hints(Options* options, const char*, const char*) {
    options->load_hints = true;
    return OPTIONS_PARSED;
}

// The letters first, as -h lists them, then the long options.
const OptionRow OPTION_ROWS[] = {
    {nullptr, 'n', "name", "JACK client name (default: ostinel)", take_name},
    {nullptr, 'c', "channel", "MIDI control channel, 0-15 (default: 0)", take_channel},
    {nullptr, 't', nullptr, "Use TUI frontend (default)", take_grid},
    {nullptr, 'i', nullptr, "Use CLI frontend (interactive)", take_line},
    {nullptr, 'g', nullptr, "Use GUI frontend", take_panel},
    {nullptr, 'h', nullptr, "Show the short usage text", take_usage},
    {"help", 0, nullptr, "Show every option with its range", take_help},
    {"stage", 0, nullptr, "Stage view: the grid with meters, loop positions, bar and beat", take_stage},
    {"session", 0, "dir", "Keep the set in that directory and restore it at start", take_session},
    {"controller", 0, "name",
     "Pad controller: generic, apcmini, launchpad or launchpad-rgb (default: generic)", take_controller},
    {"fade", 0, "frames", "Fade loops in and out over 0-4096 frames (default: 0, none)", take_fade},
    {"compensate-latency", 0, nullptr, "Shift each take by its column's round-trip latency",
     take_compensate_latency},
    {"timebase-master", 0, nullptr, "Be JACK's conditional timebase master (bar, beat, tempo)",
     take_timebase_master},
    {"clock-transport", 0, nullptr, "As MIDI clock master, send Start, Stop, Song Position, Continue",
     take_clock_transport},
    {"overdub-layers", 0, "count",
     "Spare layers for overdubs, 0-64, 1.7 MiB each (default: 8; 0: overdub off)", take_overdub_layers},
    {"feedback", 0, "amount", "How much of the loop each overdub pass keeps, 0.0-1.0 (default: 1.0)",
     take_feedback},
    {"overdub-notes", 0, nullptr, "Notes 64-127 (APC mini: SHIFT with a pad) toggle the overdub of a clip",
     take_overdub_notes},
    {"master", 0, nullptr, "Two more outputs, master_out_l and master_out_r: the columns' panned sum",
     take_master},
    {"faders", 0, nullptr, "With --controller apcmini: its faders set the columns' and the master gain",
     take_faders},
    {"headless", 0, nullptr, "No front end: run until SIGTERM, SIGINT or SIGHUP, lines to stdout",
     take_headless},
    {"osc", 0, "port", "OSC server on UDP port 1-65535, bound to 127.0.0.1 (default: none)", take_osc},
    {"osc-host", 0, "addr", "Bind the OSC server to this address instead (0.0.0.0: every interface)",
     take_osc_host},
    {"version", 0, nullptr, "Show the version and exit", take_version},
    {"clip-seconds", 0, "seconds",
     "Every clip holds 1-600 seconds at the server's rate (default: 441000 samples)", take_clip_seconds},
    {"midi-map", 0, "file", "Bind MIDI notes, controllers and program changes to actions, as the file says",
     take_midi_map},
    {"quantize-all", 0, nullptr, "Quantize the grid's, the line's and the panel's triggers as pad notes are",
     take_quantize_all},
    {"load-hints", 0, nullptr, "When load refuses a file that import reads, say what it is", take_load_hints},
    {"exclusive-columns", 0, nullptr, "One clip per column: a clip that starts stops the others of its column",
     take_exclusive_columns},
};

// Taken from the table itself, so a new row reaches the parse and the long help without a count to
// update.
constexpr size_t OPTION_ROW_COUNT = sizeof OPTION_ROWS / sizeof OPTION_ROWS[0];

// getopt_long's value for a row: its letter, or a number above every character for a long name.
constexpr int LONG_ONLY_BASE = 256;

// "-n" gives 'n', while "help", the row at index 6, gives 256 + 6 = 262. The numbers follow the
// order of the table, but they are made afresh for each use, so rows may be moved. Letters must be
// unique, since the lookup takes the first row that matches.
int row_value(size_t index) {
    return OPTION_ROWS[index].letter ? OPTION_ROWS[index].letter : LONG_ONLY_BASE + static_cast<int>(index);
}

}  // namespace

// The count may be null when the caller does not want it. The rows are static, so the caller must
// not free them.
const OptionRow* options_rows(size_t* count) {
    if (count) *count = OPTION_ROW_COUNT;
    return OPTION_ROWS;
}

// Resets the whole struct before setting the defaults that are named here. Call it before
// options_parse, which does not call it: afterwards it would wipe what the user chose.
void options_defaults(Options* options) {
    *options = Options{};
    options->client_name = "ostinel";
    options->frontend = FRONTEND_TUI;
    options->overdub_layers = OVERDUB_DEFAULT_LAYERS;
    options->feedback = 1.0;
}

// Turns the table into getopt_long's two descriptions, then maps each value it returns back to a
// row and runs that row's handler, in command line order. getopt keeps its position in globals, so
// a second parse in the same process would need optind reset first.
int options_parse(int argc, char** argv, Options* options) {
    // "+": options end at the first argument that is not an option.
    char letters[2 + 2 * OPTION_ROW_COUNT + 1];
    // The buffer has room for the '+', two characters a row and the final NUL. The present rows
    // give "+n:c:tigh".
    size_t used = 0;
    letters[used++] = '+';
    struct option longs[OPTION_ROW_COUNT + 1];
    size_t long_count = 0;
    for (size_t i = 0; i < OPTION_ROW_COUNT; i++) {
        const OptionRow& row = OPTION_ROWS[i];
        if (row.letter) {
            letters[used++] = row.letter;
            // The colon tells getopt that the letter takes an argument. Without it optarg would
            // not be set for the handler.
            if (row.argument) letters[used++] = ':';
        }
        // The null flag pointer makes getopt_long return the row's value instead of storing it. It
        // also accepts unambiguous short forms, such as "--hel" for "--help", so a new long name
        // can make a short form ambiguous.
        if (row.long_name)
            longs[long_count++] = {row.long_name, row.argument ? required_argument : no_argument, nullptr,
                                   row_value(i)};
    }
    letters[used] = '\0';
    // getopt_long finds the end of the array by this zeroed entry, which is why longs has one more
    // element than there are rows.
    longs[long_count] = {nullptr, 0, nullptr, 0};
    int value;
    // -1 comes at the end of the options or at the first other argument. What follows is not
    // looked at here.
    while ((value = getopt_long(argc, argv, letters, longs, nullptr)) != -1) {
        size_t i = 0;
        while (i < OPTION_ROW_COUNT && row_value(i) != value) i++;
        // An unknown option or a missing argument: getopt has said which, the usage follows.
        if (i == OPTION_ROW_COUNT) {
            options_print_usage(stdout, argv[0]);
            return 1;
        }
        // A row without an argument name gets null, not an optarg left from an earlier option, so
        // its handler must not read the argument.
        int status = OPTION_ROWS[i].take(options, OPTION_ROWS[i].argument ? optarg : nullptr, argv[0]);
        // Any other status ends the parse at once and becomes its result, so later options are not
        // handled: "--version -c 99" prints the version and does not complain about the channel.
        if (status != OPTIONS_PARSED) return status;
    }
    return OPTIONS_PARSED;
}

// Written by hand and not made from the table: a letter option that is added or changed must be
// edited here too.
void options_print_usage(FILE* out, const char* program) {
    fprintf(out, "Usage: %s [options]\n", program);
    fprintf(out, "Options:\n");
    fprintf(out, "  -n <name>    JACK client name (default: ostinel)\n");
    fprintf(out, "  -c <channel> MIDI control channel (default: 0)\n");
    fprintf(out, "  -t           Use TUI frontend (default)\n");
    fprintf(out, "  -i           Use CLI frontend (interactive)\n");
    fprintf(out, "  -g           Use GUI frontend\n");
    fprintf(out, "  -h           Show this help\n");
}

void options_synopsis(const OptionRow* row, char* out, size_t size) {
    // Stays empty for a row without an argument, so the formats below serve both kinds: "-n
    // <name>" and "--stage".
    char argument[64] = "";
    if (row->argument) snprintf(argument, sizeof argument, " <%s>", row->argument);
    // A row must have a letter or a long name, because the last branch prints long_name without
    // testing it.
    if (row->letter && row->long_name)
        snprintf(out, size, "-%c, --%s%s", row->letter, row->long_name, argument);
    else if (row->letter)
        snprintf(out, size, "-%c%s", row->letter, argument);
    else
        snprintf(out, size, "--%s%s", row->long_name, argument);
}

// Lists the rows in table order, so their order in the table is the order the user reads.
void options_print_help(FILE* out, const char* program) {
    fprintf(out, "Usage: %s [options]\n", program);
    fprintf(out, "Options:\n");
    for (const OptionRow& row : OPTION_ROWS) {
        char synopsis[96];
        options_synopsis(&row, synopsis, sizeof synopsis);
        // Long names stand under the long names of "-x, --name" rows; the widest synopsis fits.
        fprintf(out, "  %s%-*s %s\n", row.letter ? "" : "    ", row.letter ? 30 : 26, synopsis, row.help);
    }
}
