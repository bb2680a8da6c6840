#pragma once

// A best-effort description of the machine's graphics processor, probed once
// per run: where ComfyUI computes, the GPU's name and its memory. It decides
// whether the managed ComfyUI needs "--cpu" and which model variants a
// workflow recommends.

#include <QString>

#include <chrono>
#include <optional>

namespace ostrevan {

struct GpuProfile {
    QString platform = QStringLiteral("unknown");     // "apple", "nvidia" or "unknown"
    QString gpu_name;                                 // empty when none was found
    std::optional<double> vram_gb;                    // GiB with one decimal
    QString memory_label = QStringLiteral("memory");  // "memory", "unified memory" or "VRAM"

    bool operator==(const GpuProfile&) const = default;
};

struct GpuProbeTimings {
    std::chrono::milliseconds sysctl_timeout{5'000};
    std::chrono::milliseconds nvidia_smi_timeout{8'000};
};

enum class GpuHost { Apple, Other };

// The profile of this run (a copy); the tools run on the first call only.
GpuProfile _detect_system_gpu_profile();
// The profile's platform, trimmed and in lower case; "unknown" when empty.
// It follows from the host alone, so this never waits for the tools (a
// card built on the GUI thread while the probe runs asks it).
QString _detect_gpu_platform();
// Whether the managed ComfyUI must start with "--cpu".
bool _should_force_comfyui_cpu();

// The pieces, for tests and for the rule on other hosts.
GpuProfile probe_gpu_profile(GpuHost host, const GpuProbeTimings& timings = {});
// `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`
// output: the name and GiB of the line with the most memory, or nothing.
std::optional<std::pair<QString, double>> parse_nvidia_smi_output(const QString& output);
// `sysctl -n hw.memsize` output: GiB, or nothing.
std::optional<double> parse_memsize_output(const QString& output);
// One decimal, a value exactly halfway going to the even digit.
double round_one_decimal(double value);
bool should_force_cpu(const GpuProfile& profile, GpuHost host);
GpuHost current_gpu_host();
// The platform a probe on that host reports, whatever its tools answer.
QString gpu_platform_of(GpuHost host);

// Tests: forget the cached profile, or set the timings of the next probe.
void reset_gpu_profile_cache(const GpuProbeTimings& timings = {});

}  // namespace ostrevan
