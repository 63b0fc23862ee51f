#pragma once
// Panel front end: a small immediate-mode control panel drawn as text.

#include "engine.h"
#include "microui.h"

// Runs the panel until the user quits (q, Q, or SIGINT/SIGTERM) and returns 0; -1 if the kit
// context cannot be allocated, before the terminal is touched.
int gui_main(Engine* engine);

// Chooses, before gui_main or gui_init, the stage view's beat line: the beat within the loop's
// length, so that the count and its fill start again with every loop.
void gui_set_stage_view(bool on);

// The frame loop's parts without the terminal, used by gui_main and by tests.
// Module state to its start values and the kit context allocated; -1 if it cannot be.
int gui_init(Engine* engine);
void gui_cleanup(void);
mu_Context* gui_context(void);
// One key as read by the frame loop (a curses key code); tempo changes go to the engine.
void gui_handle_key(int key);
// The beat count shown, from the transport's published bar and beat.
void gui_read_beat(void);
// Builds one frame of the window into the context's command list.
void gui_update(void);
