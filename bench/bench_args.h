#pragma once

// The options of the stand-alone benchmarks: "--small" for the quick run
// that CI makes, and "--name=value" for one figure. Anything else (a
// benchmark runner's own options) is ignored.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

class BenchArgs {
public:
    BenchArgs(int argc, char** argv) : argc_(argc), argv_(argv) {
        for (int i = 1; i < argc; ++i) small = small || std::string_view(argv[i]) == "--small";
    }

    // The value of "--name=", else `fallback`; numbers below `least` become `least`.
    std::string text(std::string_view name, std::string fallback) const {
        const std::string prefix = "--" + std::string(name) + "=";
        for (int i = 1; i < argc_; ++i) {
            const std::string_view arg = argv_[i];
            if (arg.substr(0, prefix.size()) == prefix) fallback = std::string(arg.substr(prefix.size()));
        }
        return fallback;
    }
    double number(std::string_view name, double fallback, double least = 0) const {
        const std::string value = text(name, {});
        return std::max(least, value.empty() ? fallback : std::atof(value.c_str()));
    }
    long long integer(std::string_view name, long long fallback, long long least = 1) const {
        const std::string value = text(name, {});
        return std::max(least, value.empty() ? fallback : std::atoll(value.c_str()));
    }

    bool small = false;

private:
    int argc_;
    char** argv_;
};
