#pragma once

// The machine's load as a figure's companion: a ratio to a reference means
// little when other work held the cores meanwhile.

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

// "load 1.23 4.56 7.89 on 8 cores" (the averages over 1, 5 and 15 minutes,
// from /proc/loadavg), or "load unknown" where there is none.
inline std::string machine_load() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (!(file >> one >> five >> fifteen)) return "load unknown";
    char text[96];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f on %u cores", one, five, fifteen,
                  std::thread::hardware_concurrency());
    return text;
}

// The one-minute average alone, -1 where there is none.
inline double load_one_minute() {
    std::ifstream file("/proc/loadavg");
    double one = -1;
    return file >> one ? one : -1;
}

}  // namespace bench
