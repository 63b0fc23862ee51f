#pragma once
// Directory locks: one Ostinel at a time in samples/ or in a session directory. The system
// releases a lock when its process ends, however it ends.

// Takes the lock `lock_path` (made if missing, never through a link) for the whole run: 1 with its
// descriptor in *fd (keep it open: closing it releases the lock), 0 when no lock can be made, -1
// when another Ostinel holds it, after printing "<shown> is in use by another Ostinel (pid N)".
int dir_lock_claim(const char* lock_path, const char* shown, int* fd);
