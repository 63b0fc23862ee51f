#pragma once
// Grid front end: the 8 x 8 clip grid in the terminal.

#include "engine.h"

void tui_init(Engine* engine);
void tui_run(Engine* engine);
void tui_cleanup(void);

// ---------------------------------------------------------------------------------------------
// The `:` command line's text, interpreted apart from the screen and the engine.

enum TuiCommandType : int32_t {
    TUI_COMMAND_NONE = 0,  // empty or unknown text, or a load without a file name: nothing to do
    TUI_COMMAND_QUIT = 1,  // "q"
    TUI_COMMAND_LOAD = 2,  // "load <clip> <file name>"
    TUI_COMMAND_SAVE = 3,  // "save <clip>"
};

struct TuiCommand {
    TuiCommandType type;
    int clip_index;        // load and save: the number as atoi reads it (0 without digits)
    const char* filename;  // load: points into the text, to its end; null otherwise
};

// Fills `out` from `text`; the text is not changed. Does nothing when `out` is null; a null
// text is an empty line.
void tui_parse_command_text(const char* text, TuiCommand* out);
