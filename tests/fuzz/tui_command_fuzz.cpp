// Fuzz target: the grid's `:` command text interpreter.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The command line hands over a terminated text; an inner zero byte ends it early as well.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* begin = text.c_str();
    const char* end = begin + strlen(begin);
    TuiCommand command;
    tui_parse_command_text(begin, &command);
    switch (command.type) {
        case TUI_COMMAND_LOAD:
            // The file name is a non-empty tail of the text that starts after a blank.
            if (!command.filename || command.filename <= begin + 5 || command.filename >= end ||
                command.filename[0] == ' ' || command.filename[-1] != ' ') {
                abort();
            }
            break;
        case TUI_COMMAND_QUIT:
        case TUI_COMMAND_SAVE:
        case TUI_COMMAND_SAVE_SESSION:
        case TUI_COMMAND_NONE:
            if (command.filename) abort();
            break;
        default: abort();
    }
    return 0;
}
