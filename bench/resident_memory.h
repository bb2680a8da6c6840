#pragma once

// Resident set sizes from /proc/<pid>/status.

#include <fstream>
#include <string>

inline long resident_kib_in(const std::string& status_path) {
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// This process's, in KiB (0 where there is none).
inline long resident_kib() {
    return resident_kib_in("/proc/self/status");
}

// Another process's, in MB (-1 where there is none, e.g. it has ended).
inline double resident_mb(long long pid) {
    const long kib = resident_kib_in("/proc/" + std::to_string(pid) + "/status");
    return kib > 0 ? kib / 1024.0 : -1;
}
