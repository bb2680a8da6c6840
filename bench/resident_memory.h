#pragma once

// This process's resident set size in KiB, from /proc/self/status (0 where
// there is none).

#include <fstream>
#include <string>

inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}
