#pragma once
// Panel front end: a small immediate-mode control panel drawn as text.

#include "engine.h"

int gui_main(Engine* engine);
