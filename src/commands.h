#pragma once
// The command vocabulary: one table of commands (word, arguments, help lines, handler) that the
// line front end, the grid's `:` line and any other text or message front end run through.
//
// Two dialects read a line into a call:
// - COMMAND_LINE (the line front end): words and sub-words in any letter case, arguments are
//   the tokens between runs of blanks; a token in double quotes may hold blanks.
// - COMMAND_COLON (the grid's `:` line): words exactly as written; a command with arguments is
//   its word, one blank and the rest, and each argument runs to the end of the line, so the last
//   one (a file name) keeps its inner blanks.

#include <cstddef>

#include "engine.h"
#include "text.h"

enum CommandDialect : int {
    COMMAND_LINE = 0,
    COMMAND_COLON = 1,
};

constexpr int COMMAND_MAX_ARGS = 8;
constexpr size_t COMMAND_LINE_SIZE = 256;  // 255 characters and the terminating zero

struct CommandRow;

// One command as read from a line: the row it names and its arguments.
// On the `:` line the arguments point into the text that was parsed, which must outlive the call.
struct CommandCall {
    const CommandRow* row;               // null: the line names no command
    CommandDialect dialect;
    const char* word;                    // the command word as typed; null for an empty line
    int count;                           // arguments present
    const char* args[COMMAND_MAX_ARGS];  // line: the tokens; colon: each to the end of the line
    char storage[COMMAND_LINE_SIZE];     // the line's copy that the tokens and the word point into
};

// Where a command runs and where its replies go.
struct CommandContext {
    Engine* engine;
    // A reply line (without its newline); null drops replies, as the `:` line shows nothing.
    void (*reply)(void* arg, const char* text);
    void* reply_arg;
};

enum CommandResult : int {
    COMMAND_QUIT = 0,   // the front end ends
    COMMAND_GO_ON = 1,
};

// One line of the help text: "  <synopsis padded>- <text>".
struct CommandHelp {
    const char* synopsis;
    const char* text;
};

struct CommandRow {
    const char* word;        // the line front end's word; null: not offered there
    const char* colon_word;  // the `:` line's word; null: not offered there
    const char* arguments;   // as the usage message names them; null: takes none
    CommandHelp help[2];     // the help text's lines for this command (unused entries null)
    CommandResult (*run)(const CommandContext* context, const CommandCall* call);
};

// The table, in the order of the help text.
const CommandRow* command_rows(size_t* count);

// The row whose word (in the dialect's sense) is `word`, or null.
const CommandRow* command_find(CommandDialect dialect, const char* word);

// Reads `text` into `call`; false when the line names no command of the dialect (an empty line,
// a comment, an unknown word): call->row is then null and call->word the unknown word, if any.
bool command_parse(CommandDialect dialect, const char* text, CommandCall* call);

// Reads and runs one line: COMMAND_QUIT when it asks to quit. An unknown word is answered with
// "Unknown command: %s" in the line dialect; the `:` line ignores it.
CommandResult command_run_text(const CommandContext* context, CommandDialect dialect, const char* text);

// Prints the help text that the rows make, for the line front end.
void command_print_help(const CommandContext* context);

// ---------------------------------------------------------------------------------------------
// For handlers (and the rows other modules add)

// The argument `index`, or null when it is absent (a colon argument that is empty counts as absent
// beyond the first).
const char* command_arg(const CommandCall* call, int index);
// True when argument `index` is `word`: in any letter case on the line, exactly on the `:` line.
bool command_arg_is(const CommandCall* call, int index, const char* word);
// Argument `index` read as text_parse_int reads it (0 when absent).
int command_arg_int(const CommandCall* call, int index);
// Sends one reply line, formatted, with control characters of `%s` arguments left as given: pass
// echoed input through command_echo.
void command_reply(const CommandContext* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Waits until the commands submitted so far have taken effect, then replies: a confirmation says
// what has been done. Without a reply target nothing is waited for.
void command_confirm(const CommandContext* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "Usage: <word> <arguments>" for the call's row.
void command_usage(const CommandContext* context, const CommandCall* call);

// Input echoed in a message, with its control characters shown as escapes.
struct CommandEcho {
    char text[TEXT_ESCAPED_SIZE(COMMAND_LINE_SIZE)];
};
CommandEcho command_echo(const char* input);

// ---------------------------------------------------------------------------------------------
// The mixer's rows (commands_mixer.cpp)

CommandResult command_gain(const CommandContext* context, const CommandCall* call);
CommandResult command_master(const CommandContext* context, const CommandCall* call);
CommandResult command_mute(const CommandContext* context, const CommandCall* call);
CommandResult command_solo(const CommandContext* context, const CommandCall* call);
CommandResult command_pan(const CommandContext* context, const CommandCall* call);
CommandResult command_monitor(const CommandContext* context, const CommandCall* call);
CommandResult command_mixer(const CommandContext* context, const CommandCall* call);

// The clock source a word names ("internal", "midi", "jack"); false for any other word.
bool command_clock_source(const CommandCall* call, int index, ClockSource* source);
