#pragma once
// The command line: one table of options (name, letter, argument, help line, handler) from which
// the parsing, `--help` and the manual page are all made. A new option is one row and one field.

#include <cstddef>
#include <cstdio>

#include "lights.h"

enum Frontend { FRONTEND_TUI = 0, FRONTEND_CLI = 1, FRONTEND_GUI = 2, FRONTEND_HEADLESS = 3 };

// What the command line chose.
struct Options {
    const char* client_name;
    int control_channel;
    Frontend frontend;
    bool stage_view;                      // --stage
    const char* session_dir;              // --session, or null
    const ControllerProfile* controller;  // --controller; null: generic
    long fade_frames;                     // --fade
    bool compensate_latency;              // --compensate-latency
    bool timebase_master;                 // --timebase-master
    bool clock_transport;                 // --clock-transport
    long clip_seconds;                    // --clip-seconds; 0: every clip holds CLIP_CAPACITY samples
    const char* midi_map;                 // --midi-map, or null
    bool load_hints;                      // --load-hints
    long overdub_layers;                  // --overdub-layers
    double feedback;                      // --feedback
    bool overdub_notes;                   // --overdub-notes
    bool faders;                          // --faders
    bool quantize_all;                    // --quantize-all
    bool exclusive_columns;               // --exclusive-columns
    bool master;                          // --master
    int osc_port;                         // --osc; 0: no OSC server
    const char* osc_host;                 // --osc-host, or null: 127.0.0.1
};

// Returned by a handler (and options_parse) to go on; anything else is the exit status.
constexpr int OPTIONS_PARSED = -1;

struct OptionRow {
    const char* long_name;  // without the dashes; null: the letter only
    char letter;            // 0: the long name only
    const char* argument;   // the argument's name in the help ("frames"); null: takes none
    const char* help;       // one line, with the argument's range and default
    // Takes the option (with its argument, or null); OPTIONS_PARSED, or the exit status after
    // printing why. `program` is argv[0].
    int (*take)(Options* options, const char* argument, const char* program);
};

// The table in the order `--help` and the manual page list it.
const OptionRow* options_rows(size_t* count);

// The defaults: client "ostinel", channel 0, the grid, nothing else.
void options_defaults(Options* options);

// Reads argv into *options (after options_defaults); OPTIONS_PARSED to go on, or the exit status
// to end with (0 after -h or --help, 1 after a bad option), its message printed. Scanning stops at
// the first argument that is not an option.
int options_parse(int argc, char** argv, Options* options);

// The short usage text of -h and of a bad option (its lines are fixed: callers read them).
void options_print_usage(FILE* out, const char* program);
// Every option, one line each with its range: `--help`.
void options_print_help(FILE* out, const char* program);
// The option as the help names it: "-n, --name <name>", "--fade <frames>", "-t".
void options_synopsis(const OptionRow* row, char* out, size_t size);
