#pragma once
// Grid front end: the 8 x 8 clip grid in the terminal.

#include "engine.h"

// Takes the terminal over with curses and keeps `engine` as the engine to drive.
void tui_init(Engine* engine);
// Runs the input loop until the user quits or a key read fails (a signal); at once if `engine` is
// null.
void tui_run(Engine* engine);
// Frees the yank register and gives the terminal back; then prints the engine's lines that
// came while the grid ran and were not shown.
void tui_cleanup(void);
// Chooses, before tui_init or tui_open, the stage view: the grid with level meters, loop
// positions, waiting launches, bar and beat and a message line, laid out to the terminal's size.
void tui_set_stage_view(bool on);

// ---------------------------------------------------------------------------------------------
// The grid without its input loop, driven key by key: on a curses screen that the caller made
// and set current (newterm and set_term) instead of the terminal, against any engine, one without
// a server included.

// tui_init's set-up on the current screen, and every piece of the grid's state at its start value
// (cursor on clip 0, normal mode, no help, no marks, empty register, no open `:` line).
// tui_cleanup ends it.
void tui_open(Engine* engine);
// One key code (KEY_MOUSE included) as the input loop hands it over; false when it ends the grid.
bool tui_handle_key(int key);
// The input loop's redraw after a key: the whole screen, or nothing while the `:` line or a mark
// letter waits for keys.
void tui_draw(void);

// ---------------------------------------------------------------------------------------------
// The `:` command line's text, interpreted apart from the screen and the engine.

enum TuiCommandType : int32_t {
    TUI_COMMAND_NONE = 0,          // empty or unknown text, or a load without a file name: nothing to do
    TUI_COMMAND_QUIT = 1,          // "q"
    TUI_COMMAND_LOAD = 2,          // "load <clip> <file name>"
    TUI_COMMAND_SAVE = 3,          // "save <clip>"
    TUI_COMMAND_SAVE_SESSION = 4,  // "w": saves the open session, if there is one
    TUI_COMMAND_CLOCK = 5,         // "clock internal", "clock midi" or "clock jack"
};

struct TuiCommand {
    TuiCommandType type;
    int clip_index;            // load and save: the number as atoi reads it (0 without digits)
    const char* filename;      // load: points into the text, to its end; null otherwise
    ClockSource clock_source;  // clock: the source named
};

// Fills `out` from `text`; the text is not changed. Does nothing when `out` is null; a null
// text is an empty line.
void tui_parse_command_text(const char* text, TuiCommand* out);
