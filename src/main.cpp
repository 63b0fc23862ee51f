// Program entry: options, engine start, banner, one front end, orderly shutdown.

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "engine.h"
#include "gui.h"
#include "tui.h"

namespace {

enum Frontend { FRONTEND_TUI = 0, FRONTEND_CLI = 1, FRONTEND_GUI = 2 };

Engine engine;

// Does no work: the first signal only interrupts the front end's blocking wait, which ends it in
// order; the handler resets itself, so a second signal ends the process.
void signal_handler(int sig) { (void)sig; }

void install_signal_handler(int sig) {
    struct sigaction action = {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;  // one-shot, and no restart of interrupted calls
    sigaction(sig, &action, nullptr);
}

void print_usage(const char* program) {
    printf("Usage: %s [options]\n", program);
    printf("Options:\n");
    printf("  -n <name>    JACK client name (default: ostinel)\n");
    printf("  -c <channel> MIDI control channel (default: 0)\n");
    printf("  -t           Use TUI frontend (default)\n");
    printf("  -i           Use CLI frontend (interactive)\n");
    printf("  -g           Use GUI frontend\n");
    printf("  -h           Show this help\n");
}

// What the command line chose.
struct Options {
    const char* client_name;
    int control_channel;
    Frontend frontend;
    long fade_frames;
    bool compensate_latency;
};

// Long options only: each changes what the program does beyond its short options.
enum LongOption { OPT_FADE = 256, OPT_COMPENSATE_LATENCY = 257 };

const option LONG_OPTIONS[] = {
    {"fade", required_argument, nullptr, OPT_FADE},
    {"compensate-latency", no_argument, nullptr, OPT_COMPENSATE_LATENCY},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number within [low, high], or false.
bool parse_number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

constexpr int OPTIONS_PARSED = -1;

// Reads the options into *options; returns OPTIONS_PARSED to go on, or the exit status to end with
// (0 after -h, 1 after a bad option, each with its message printed).
int parse_options(int argc, char** argv, Options* options) {
    *options = Options{"ostinel", 0, FRONTEND_TUI, 0, false};
    int opt;
    // "+": options end at the first argument that is not an option.
    while ((opt = getopt_long(argc, argv, "+n:c:tigh", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case 'n': options->client_name = optarg; break;
            case 'c':
                options->control_channel = atoi(optarg);
                if (options->control_channel < 0 || options->control_channel > 15) {
                    fprintf(stderr, "Control channel must be 0-15\n");
                    return 1;
                }
                break;
            case 't': options->frontend = FRONTEND_TUI; break;
            case 'i': options->frontend = FRONTEND_CLI; break;
            case 'g': options->frontend = FRONTEND_GUI; break;
            case 'h': print_usage(argv[0]); return 0;
            case OPT_FADE:
                if (!parse_number(optarg, 0, FADE_MAX_FRAMES, &options->fade_frames)) {
                    fprintf(stderr, "Fade must be 0-4096\n");
                    return 1;
                }
                break;
            case OPT_COMPENSATE_LATENCY: options->compensate_latency = true; break;
            default: print_usage(argv[0]); return 1;
        }
    }
    return OPTIONS_PARSED;
}

void print_banner(const Options& options) {
    printf("Ostinel started\n");
    printf("Client name: %s\n", options.client_name);
    printf("Control channel: %d\n", options.control_channel);
    printf("Sample rate: %u Hz\n", engine.sample_rate);
    engine_report_latencies(&engine);
    printf("Press Ctrl+C to stop\n\n");
    fflush(stdout);
}

// Returns when the user leaves the front end.
void run_frontend(Frontend frontend) {
    switch (frontend) {
        case FRONTEND_TUI:
            tui_init(&engine);
            tui_run(&engine);
            tui_cleanup();
            break;
        case FRONTEND_CLI: cli_run(&engine); break;
        case FRONTEND_GUI: gui_main(&engine); break;
    }
}

// Starts the engine, runs the chosen front end and shuts down in order; the exit status.
int run(const Options& options) {
    if (engine_init(&engine, options.client_name) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        return 1;
    }
    engine.control_channel = options.control_channel;
    engine_set_fade(&engine, options.fade_frames);
    if (options.compensate_latency && engine_enable_latency_compensation(&engine) != 0) {
        fprintf(stderr, "Failed to register the latency callback\n");
        engine_cleanup(&engine);
        return 1;
    }
    install_signal_handler(SIGINT);
    install_signal_handler(SIGTERM);
    if (engine_start(&engine) != 0) {
        fprintf(stderr, "Failed to start engine\n");
        engine_cleanup(&engine);
        return 1;
    }
    print_banner(options);
    run_frontend(options.frontend);
    printf("\nShutting down...\n");
    engine_stop(&engine);
    engine_cleanup(&engine);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering keeps the order of our lines when the output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int status = parse_options(argc, argv, &options);
    if (status != OPTIONS_PARSED) return status;
    return run(options);
}
