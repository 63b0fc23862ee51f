/*
 * Enters a fresh temporary directory; destruction returns to the previous one before deleting it.
 */
#include "work_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

ScopedWorkDir::ScopedWorkDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) previous_ = cwd;
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/ostinel-work-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
}

ScopedWorkDir::~ScopedWorkDir() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) perror("chdir");
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}
