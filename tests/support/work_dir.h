#pragma once
// A fresh temporary directory as the working directory for the lifetime of the object (the
// engine's worker saves takes under the working directory), removed with what it holds.

#include <string>

class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    // Whether the directory was made and is the working directory.
    bool ok() const { return !path_.empty(); }

private:
    std::string previous_;
    std::string path_;
};
