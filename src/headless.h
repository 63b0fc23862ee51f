#pragma once
// The front end without a screen, for a studio machine, a session manager or a service: it takes
// no input and draws nothing. The engine's lines reach standard output (errors standard error)
// through the message sink as they come, one line each, so a log never holds a terminal control
// sequence. Control comes from MIDI, OSC or the session manager.

#include "engine.h"

// Returns once a quit signal (SIGINT, SIGTERM, SIGHUP) has arrived, also one that came before.
void headless_run(Engine* engine);
