#pragma once
// Grid front end: the 8 x 8 clip grid in the terminal.

#include "engine.h"

void tui_init(Engine* engine);
void tui_run(Engine* engine);
void tui_cleanup(void);
