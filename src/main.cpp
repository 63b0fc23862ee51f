// Program entry: options, engine start, banner, one front end, orderly shutdown.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "engine.h"
#include "gui.h"
#include "nsm.h"
#include "quit_signal.h"
#include "samples_dir.h"
#include "session.h"
#include "term_check.h"
#include "text.h"
#include "tui.h"

namespace {

enum Frontend { FRONTEND_TUI = 0, FRONTEND_CLI = 1, FRONTEND_GUI = 2 };

Engine engine;
Session session;
Nsm nsm;
// A closed standard descriptor would be taken by the next file opened, such as the JACK library's
// metadata database: our output would be written into it and our input read from it.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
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
    bool stage_view;                      // --stage
    const char* session_dir;              // --session, or null
    const ControllerProfile* controller;  // --controller; null: generic
    long fade_frames;                     // --fade
    bool compensate_latency;              // --compensate-latency
    bool timebase_master;                 // --timebase-master
    bool clock_transport;                 // --clock-transport
};

// Long options choose what goes beyond the standard behaviour; they have no short form.
enum LongOption {
    OPTION_STAGE = 256,
    OPTION_SESSION = 257,
    OPTION_CONTROLLER = 258,
    OPTION_FADE = 259,
    OPTION_COMPENSATE_LATENCY = 260,
    OPTION_TIMEBASE_MASTER = 261,
    OPTION_CLOCK_TRANSPORT = 262,
};

const struct option LONG_OPTIONS[] = {
    {"stage", no_argument, nullptr, OPTION_STAGE},
    {"session", required_argument, nullptr, OPTION_SESSION},
    {"controller", required_argument, nullptr, OPTION_CONTROLLER},
    {"fade", required_argument, nullptr, OPTION_FADE},
    {"compensate-latency", no_argument, nullptr, OPTION_COMPENSATE_LATENCY},
    {"timebase-master", no_argument, nullptr, OPTION_TIMEBASE_MASTER},
    {"clock-transport", no_argument, nullptr, OPTION_CLOCK_TRANSPORT},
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
    *options = Options{"ostinel", 0, FRONTEND_TUI, false, nullptr, nullptr, 0, false, false, false};
    int opt;
    // "+": options end at the first argument that is not an option.
    while ((opt = getopt_long(argc, argv, "+n:c:tigh", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case 'n': options->client_name = optarg; break;
            case 'c':
                options->control_channel = text_parse_int(optarg);
                if (options->control_channel < 0 || options->control_channel > 15) {
                    fprintf(stderr, "Control channel must be 0-15\n");
                    return 1;
                }
                break;
            case 't': options->frontend = FRONTEND_TUI; break;
            case 'i': options->frontend = FRONTEND_CLI; break;
            case 'g': options->frontend = FRONTEND_GUI; break;
            case 'h': print_usage(argv[0]); return 0;
            case OPTION_STAGE: options->stage_view = true; break;
            case OPTION_SESSION: options->session_dir = optarg; break;
            case OPTION_CONTROLLER:
                if (!controller_profile_known(optarg)) {
                    fprintf(stderr, "Unknown controller: %s\n", optarg);
                    fprintf(stderr, "Controllers: %s\n", controller_profile_names());
                    return 1;
                }
                options->controller = controller_profile_find(optarg);
                break;
            case OPTION_FADE:
                if (!parse_number(optarg, 0, FADE_MAX_FRAMES, &options->fade_frames)) {
                    fprintf(stderr, "Fade must be 0-4096\n");
                    return 1;
                }
                break;
            case OPTION_COMPENSATE_LATENCY: options->compensate_latency = true; break;
            case OPTION_TIMEBASE_MASTER: options->timebase_master = true; break;
            case OPTION_CLOCK_TRANSPORT: options->clock_transport = true; break;
            default: print_usage(argv[0]); return 1;
        }
    }
    return OPTIONS_PARSED;
}

void print_banner(const Options& options) {
    printf("Ostinel started\n");
    // The server may have given the client another name than the one asked for.
    printf("Client name: %s\n", engine.client_name);
    printf("Control channel: %d\n", options.control_channel);
    printf("Sample rate: %u Hz\n", engine.sample_rate);
    engine_report_latencies(&engine);
    printf("Press Ctrl+C to stop\n\n");
    fflush(stdout);
}

// Returns when the user leaves the front end.
void run_frontend(Frontend frontend, bool stage_view) {
    switch (frontend) {
        case FRONTEND_TUI:
            tui_set_stage_view(stage_view);
            tui_init(&engine);
            tui_run(&engine);
            tui_cleanup();
            break;
        case FRONTEND_CLI: cli_run(&engine); break;
        case FRONTEND_GUI:
            gui_set_stage_view(stage_view);
            gui_main(&engine);
            break;
    }
}

// Under a session manager: announces the program and waits for the session it opens, whose
// client_id and path then stand for -n and --session. Returns OPTIONS_PARSED to go on, else the
// exit status (1 when refused, 0 when a signal ended the wait).
int await_managed_session(const char* url, const char* program, Options* options) {
    int status = OPTIONS_PARSED;
    if (nsm_start(&nsm, url, program) != 0) {
        status = 1;
    } else {
        // The wait ends on a signal, taken while it is held back: a handler that cuts the wait
        // short can come too late for it (one let through just before the wait began).
        int opened = nsm_wait_open(&nsm, quit_signal_take_held);
        if (opened == -1) status = 1;  // refused
        if (opened == -2) status = 0;  // ended by a signal before any session was open
    }
    if (status != OPTIONS_PARSED) {
        nsm_stop(&nsm);
        nsm_cleanup(&nsm);
        return status;
    }
    options->client_name = nsm.client_id.c_str();
    options->session_dir = nsm.path.c_str();
    return OPTIONS_PARSED;
}

// A failed start under a session manager is answered before the program exits with status 1.
int refuse_open(bool managed, int32_t code, const char* message) {
    if (managed) {
        nsm_answer_open(&nsm, nullptr, code, message);
        nsm_stop(&nsm);
        nsm_cleanup(&nsm);
    }
    return 1;
}

// Opens the session, if there is one, and initialises and starts the engine; 0, or the exit status.
int start(const Options& options, bool managed) {
    // The grid and the panel drive the terminal: an unknown one ends the program before anything
    // has started.
    if (options.frontend != FRONTEND_CLI && !term_check_known())
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Unknown terminal type");
    // A session keeps its takes in its own directory; without one they go to samples/.
    if (!options.session_dir && samples_dir_claim() != 0)
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "samples/ is in use by another Ostinel");
    if (options.session_dir) {
        int opened = session_open(&session, options.session_dir);
        if (opened == -1)
            return refuse_open(managed, NSM_ERR_CREATE_FAILED, "Cannot create the session directory");
        if (opened != 0) return refuse_open(managed, NSM_ERR_BAD_PROJECT, "Cannot read the session file");
    }
    if (engine_init(&engine, options.client_name) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to initialize engine");
    }
    if (engine_set_controller(&engine, options.controller) != 0) {
        fprintf(stderr, "Failed to initialize engine\n");
        engine_cleanup(&engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to initialize engine");
    }
    engine.control_channel = options.control_channel;
    engine_set_fade(&engine, options.fade_frames);
    if (options.compensate_latency && engine_enable_latency_compensation(&engine) != 0) {
        fprintf(stderr, "Failed to register the latency callback\n");
        engine_cleanup(&engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to register the latency callback");
    }
    if (options.session_dir) session_attach(&session, &engine);
    if (managed) {
        session.on_dirty = nsm_report_dirty;
        session.on_dirty_arg = &nsm;
    }
    engine.timebase_master_wanted = options.timebase_master;
    engine.transport->send_transport_messages = options.clock_transport;
    if (engine_start(&engine) != 0) {
        fprintf(stderr, "Failed to start engine\n");
        engine_cleanup(&engine);
        return refuse_open(managed, NSM_ERR_LAUNCH_FAILED, "Failed to start engine");
    }
    quit_signal_release();
    if (managed) nsm_answer_open(&nsm, &engine, 0, "Session open");
    return 0;
}

// Starts the engine, runs the chosen front end and shuts down in order; the exit status.
int run(const Options& options, bool managed) {
    int status = start(options, managed);
    if (status != 0) return status;
    print_banner(options);
    // A signal during start-up ends the program as it would end the front end.
    if (!quit_signal_received()) run_frontend(options.frontend, options.stage_view);
    printf("\nShutting down...\n");
    // The manager's SIGTERM comes after its own save, or to drop the changes: nothing more is saved.
    bool discard = managed && quit_signal_number() == SIGTERM;
    if (!discard) engine_finish_session(&engine);
    if (managed) nsm_stop(&nsm);
    session_close(&engine, !discard);
    engine_stop(&engine);
    engine_cleanup(&engine);
    if (managed) nsm_cleanup(&nsm);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_descriptors();
    // From the first moment a quit signal is recorded, never lost and never the default action.
    quit_signal_hold();
    quit_signal_install();
    // Line buffering keeps the order of our lines when the output is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int status = parse_options(argc, argv, &options);
    if (status != OPTIONS_PARSED) return status;
    const char* nsm_url = getenv("NSM_URL");
    bool managed = nsm_url && *nsm_url;
    if (managed) {
        status = await_managed_session(nsm_url, argv[0], &options);
        if (status != OPTIONS_PARSED) return status;
    }
    return run(options, managed);
}
