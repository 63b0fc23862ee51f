#pragma once
// Whether the terminal named by TERM can be driven, checked before the engine starts, so that an
// unknown terminal ends the program with a clear message instead of after JACK was touched.

// Returns true when the terminal database knows TERM; otherwise prints why on standard error.
bool term_check_known(void);
