// Line command front end: one command per line on standard input, confirmations on standard output.

#include "cli.h"

#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quit_signal.h"
#include "session.h"
#include "text.h"

namespace {

constexpr size_t LINE_SIZE = 256;  // 255 characters and the terminating zero
const char* const TOKEN_SEPARATORS = " \t";

// A line split into its first few tokens; later tokens are ignored.
struct Tokens {
    const char* word;
    const char* arg1;
    const char* arg2;
};

char* trim(char* str) {
    while (isspace(static_cast<unsigned char>(*str))) str++;
    if (*str == '\0') return str;
    char* end = str + strlen(str) - 1;
    while (end > str && isspace(static_cast<unsigned char>(*end))) end--;
    end[1] = '\0';
    return str;
}

QuantizeMode parse_quantize_mode(const char* str) {
    if (strcasecmp(str, "beat") == 0) return QUANTIZE_BEAT;
    if (strcasecmp(str, "bar") == 0) return QUANTIZE_BAR;
    return QUANTIZE_OFF;  // "off" and any unknown word
}

// Input echoed in a message, with its control characters shown as escapes.
struct Echo {
    char text[TEXT_ESCAPED_SIZE(LINE_SIZE)];
};

Echo echo(const char* input) {
    Echo e;
    text_escape_controls(input, e.text, sizeof e.text);
    return e;
}

bool is_word(const char* token, const char* word) { return token && strcasecmp(token, word) == 0; }

Tokens split(char* text) {
    char* save = nullptr;
    Tokens tokens;
    tokens.word = strtok_r(text, TOKEN_SEPARATORS, &save);
    tokens.arg1 = strtok_r(nullptr, TOKEN_SEPARATORS, &save);
    tokens.arg2 = tokens.arg1 ? strtok_r(nullptr, TOKEN_SEPARATORS, &save) : nullptr;
    return tokens;
}

void print_help() {
    printf("Commands:\n");
    printf("  trigger clip <index>       - Trigger a clip\n");
    printf("  trigger scene <index>      - Trigger a scene\n");
    printf("  reset clip <index>         - Reset a clip\n");
    printf("  reset transport            - Reset transport\n");
    printf("  quantize off|beat|bar      - Set quantize mode\n");
    printf("  threshold <samples>        - Set quantize threshold\n");
    printf("  play                       - Start transport\n");
    printf("  pause                      - Pause transport\n");
    printf("  stop                       - Stop transport\n");
    printf("  toggle                     - Toggle play/pause\n");
    printf("  clock internal|midi|jack   - Set clock source\n");
    printf("  bpm <value>                - Set BPM (1.0-999.0)\n");
    printf("  load <clip> <file>         - Load WAV file into clip\n");
    printf("  save <clip>                - Save clip to samples/clip_<N>.wav\n");
    printf("  help                       - Show this help\n");
    printf("  quit                       - Exit CLI\n");
}

void command_trigger(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: trigger clip|scene <index>\n");
        return;
    }
    // The index is checked before the kind, so "trigger foo" reports the missing index.
    if (!t.arg2) {
        printf("Missing index\n");
        return;
    }
    int index = text_parse_int(t.arg2);
    if (is_word(t.arg1, "clip")) {
        engine_trigger_clip(engine, index);
    } else if (is_word(t.arg1, "scene")) {
        engine_trigger_scene(engine, index);
    } else {
        printf("Unknown trigger type: %s\n", echo(t.arg1).text);
    }
}

void command_reset(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: reset clip|transport\n");
    } else if (is_word(t.arg1, "clip")) {
        if (!t.arg2) {
            printf("Missing clip index\n");
            return;
        }
        engine_reset_clip(engine, text_parse_int(t.arg2));
    } else if (is_word(t.arg1, "transport")) {
        engine_transport_stop(engine);
        engine_wait_for_submitted_commands(engine);
    } else {
        printf("Unknown reset target: %s\n", echo(t.arg1).text);
    }
}

void command_quantize(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: quantize off|beat|bar\n");
        return;
    }
    engine_set_quantize_mode(engine, parse_quantize_mode(t.arg1));
}

void command_threshold(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: threshold <samples>\n");
        return;
    }
    // Only the low 32 bits count: -1 becomes 4294967295.
    engine_set_quantize_threshold(engine, static_cast<jack_nframes_t>(atol(t.arg1)));
}

// Transport commands are executed before their confirmation is printed.
void command_transport(Engine* engine, void (*submit)(Engine*), const char* confirmation) {
    submit(engine);
    engine_wait_for_submitted_commands(engine);
    printf("%s\n", confirmation);
}

void command_clock(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: clock internal|midi|jack\n");
        return;
    }
    ClockSource source;
    const char* name;
    if (is_word(t.arg1, "internal")) {
        source = CLOCK_SOURCE_INTERNAL;
        name = "Internal";
    } else if (is_word(t.arg1, "midi")) {
        source = CLOCK_SOURCE_MIDI;
        name = "MIDI";
    } else if (is_word(t.arg1, "jack")) {
        source = CLOCK_SOURCE_JACK;
        name = "JACK";
    } else {
        printf("Unknown clock source: %s\n", echo(t.arg1).text);
        return;
    }
    engine_set_clock_source(engine, source);
    engine_wait_for_submitted_commands(engine);
    printf("Clock source: %s\n", name);
}

void command_load(Engine* engine, const Tokens& t) {
    if (!t.arg1 || !t.arg2) {
        printf("Usage: load <clip_index> <filename>\n");
        return;
    }
    int index = text_parse_int(t.arg1);
    engine_request_load(engine, index, t.arg2);
    printf("Loading %s into clip %d...\n", echo(t.arg2).text, index);
}

void command_save(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: save <clip_index>\n");
        return;
    }
    // With a session open, "save session" saves it; the worker confirms. Without one the word is
    // read as a clip number, as always.
    if (engine->session && is_word(t.arg1, "session")) {
        session_request_save(engine, true, nullptr);
        return;
    }
    int index = text_parse_int(t.arg1);
    engine_request_save(engine, index);
    printf("Saving clip %d...\n", index);
}

void command_bpm(Engine* engine, const Tokens& t) {
    if (!t.arg1) {
        printf("Usage: bpm <value>\n");
        return;
    }
    double bpm = atof(t.arg1);
    // Written so that NaN fails the test as well.
    if (!(bpm >= TRANSPORT_MIN_BPM && bpm <= TRANSPORT_MAX_BPM)) {
        printf("BPM must be between 1.0 and 999.0\n");
        return;
    }
    engine_set_bpm(engine, bpm);
    engine_wait_for_submitted_commands(engine);
    printf("BPM set to: %.1f\n", bpm);
}

void run_command(Engine* engine, const Tokens& t) {
    const char* word = t.word;
    if (is_word(word, "help")) {
        print_help();
    } else if (is_word(word, "trigger")) {
        command_trigger(engine, t);
    } else if (is_word(word, "reset")) {
        command_reset(engine, t);
    } else if (is_word(word, "quantize")) {
        command_quantize(engine, t);
    } else if (is_word(word, "threshold")) {
        command_threshold(engine, t);
    } else if (is_word(word, "play")) {
        command_transport(engine, engine_transport_play, "Transport: Playing");
    } else if (is_word(word, "pause")) {
        command_transport(engine, engine_transport_pause, "Transport: Paused");
    } else if (is_word(word, "stop")) {
        command_transport(engine, engine_transport_stop, "Transport: Stopped");
    } else if (is_word(word, "toggle")) {
        command_transport(engine, engine_transport_toggle_play, "Transport: Toggled");
    } else if (is_word(word, "clock")) {
        command_clock(engine, t);
    } else if (is_word(word, "load")) {
        command_load(engine, t);
    } else if (is_word(word, "save")) {
        command_save(engine, t);
    } else if (is_word(word, "bpm")) {
        command_bpm(engine, t);
    } else {
        printf("Unknown command: %s\n", echo(word).text);
    }
}

// How often a wait for input looks for a quit signal that came just before the wait began, when
// there is no descriptor that tells of it.
constexpr int SIGNAL_CHECK_MS = 100;

// Waits until standard input has something to read (or has ended); false once a quit signal has
// arrived. Input is unbuffered (see cli_run), so nothing read ahead can be waiting unseen. The
// wait has no timeout: the quit signal's descriptor ends it, also for a signal that came before.
bool wait_for_input() {
    const int quit_fd = quit_signal_fd();
    for (;;) {
        if (quit_signal_received()) return false;
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_fd, POLLIN, 0}};
        int ready = poll(waits, quit_fd >= 0 ? 2 : 1, quit_fd >= 0 ? -1 : SIGNAL_CHECK_MS);
        if (ready > 0 && waits[0].revents == 0) continue;  // the signal's descriptor: checked above
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

}  // namespace

void cli_run(Engine* engine) {
    if (!engine) return;
    printf("Ostinel CLI\n");
    printf("Type 'help' for commands, 'quit' to exit.\n\n");
    // Unbuffered, so that a wait on the descriptor sees every line not yet taken.
    setvbuf(stdin, nullptr, _IONBF, 0);
    char line[LINE_SIZE];
    for (;;) {
        printf("> ");
        fflush(stdout);
        // A signal interrupts the read (the handler does not restart it) and ends the loop too.
        if (!wait_for_input() || !fgets(line, sizeof line, stdin)) return;
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        if (cli_process_line(engine, line) == 0) return;
    }
}

int cli_process_line(Engine* engine, const char* line) {
    if (!engine || !line) return 1;
    char copy[LINE_SIZE];
    strncpy(copy, line, LINE_SIZE - 1);
    copy[LINE_SIZE - 1] = '\0';
    char* text = trim(copy);
    if (*text == '\0' || *text == '#') return 1;
    Tokens tokens = split(text);
    if (is_word(tokens.word, "quit") || is_word(tokens.word, "exit")) return 0;
    run_command(engine, tokens);
    return 1;
}
