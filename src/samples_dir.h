#pragma once
// The directory `samples/` where takes are saved, owned by one Ostinel at a time.

// Makes `samples/` if needed and takes its lock, held until the process ends (the system releases
// it when the process dies, however it dies), then removes the temporary files of saves whose
// process was killed. Returns 0 when this process owns the directory, and also when no lock can be
// made (no directory can be made or written: every save then reports its failure); -1 when another
// Ostinel holds it, after printing so on standard error.
int samples_dir_claim(void);

