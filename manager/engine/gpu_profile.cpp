/*
 * Asks a system tool for the graphics processor and its memory, and derives from the answer
 * whether ComfyUI must run on the CPU. The host kind selects the tool, a parser turns its text
 * into GiB, and the first result is cached for later callers, even when the tool failed. Probing
 * and parsing take their input as arguments and leave the cache alone. The platform text follows
 * from the host without a probe, so it is available at once.
 */
#include "manager/engine/gpu_profile.h"

#include "manager/app/process.h"

#include <QStringList>

#include <cfenv>
#include <cmath>
#include <mutex>

namespace ostrevan {

namespace {

// Guards the cached profile and the timings. It is held during the probe, so callers arriving
// together wait for one run of the tool instead of each starting their own.
std::mutex cache_mutex;
std::optional<GpuProfile> SYSTEM_GPU_PROFILE_CACHE;
GpuProbeTimings cache_timings;

std::optional<double> parse_number(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    // Qt also reads "inf" and "nan" as numbers; they would upset the search for the largest
    // memory.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

ProcessResult run_tool(const QString& program, const QStringList& args, std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.program = program;
    options.arguments = args;
    options.merge_stderr = false;  // a warning on stderr must not spoil the parse
    options.timeout = timeout;
    return run_process(options);
}

}  // namespace

// Ties go to the even digit: 0.25 becomes 2.5, then 2, so 0.2, while 0.75 becomes 7.5, then 8, so
// 0.8. The rounding mode belongs to the thread and is put back for other code.
double round_one_decimal(double value) {
    // value * 10 is exact for the dyadic values we round (MiB / 1024,
    // bytes / 2^30), so the tie decision is the exact one.
    const int old = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value * 10.0) / 10.0;
    std::fesetround(old);
    return rounded;
}

std::optional<std::pair<QString, double>> parse_nvidia_smi_output(const QString& output) {
    std::optional<std::pair<QString, double>> best;
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        if (raw.trimmed().isEmpty()) continue;
        QStringList parts = raw.split(QLatin1Char(','));
        if (parts.size() < 2) continue;
        for (QString& p : parts) p = p.trimmed();
        const auto mib = parse_number(parts[1]);
        if (!mib) continue;
        // Strictly greater, so of two equal cards the first listed stays.
        if (!best || *mib > best->second) best = std::make_pair(parts[0], *mib);
    }
    if (!best || best->second <= 0) return std::nullopt;
    // The tool reports MiB: 24564 / 1024 is about 23.99, which gives 24.0.
    return std::make_pair(best->first, round_one_decimal(best->second / 1024.0));
}

std::optional<double> parse_memsize_output(const QString& output) {
    const QString text = output.trimmed();
    bool ok = false;
    const qulonglong bytes = text.toULongLong(&ok);
    if (!ok || bytes == 0) return std::nullopt;
    // Divides by 2^30, so 17179869184 bytes give 16.0.
    return round_one_decimal(static_cast<double>(bytes) / 1073741824.0);
}

GpuProfile probe_gpu_profile(GpuHost host, const GpuProbeTimings& timings) {
    GpuProfile profile;
    if (host == GpuHost::Apple) {
        profile.platform = gpu_platform_of(host);
        profile.gpu_name = QStringLiteral("Apple GPU");
        profile.memory_label = QStringLiteral("unified memory");
        const ProcessResult r =
            run_tool(QStringLiteral("sysctl"), {QStringLiteral("-n"), QStringLiteral("hw.memsize")},
                     timings.sysctl_timeout);
        if (r.ok()) {
            // Without a usable answer the memory stays unset, which is different from zero; name
            // and platform are filled in regardless.
            if (const auto gb = parse_memsize_output(r.output)) profile.vram_gb = *gb;
        }
        return profile;
    }
    profile.platform = gpu_platform_of(host);
    profile.memory_label = QStringLiteral("VRAM");
    const ProcessResult r = run_tool(
        QStringLiteral("nvidia-smi"),
        {QStringLiteral("--query-gpu=name,memory.total"), QStringLiteral("--format=csv,noheader,nounits")},
        timings.nvidia_smi_timeout);
    if (r.ok()) {
        if (const auto gpu = parse_nvidia_smi_output(r.output)) {
            profile.gpu_name = gpu->first;
            profile.vram_gb = gpu->second;
        }
    }
    return profile;
}

GpuHost current_gpu_host() {
#ifdef Q_OS_MACOS
    return GpuHost::Apple;
#else
    return GpuHost::Other;
#endif
}

QString gpu_platform_of(GpuHost host) {
    return host == GpuHost::Apple ? QStringLiteral("apple") : QStringLiteral("nvidia");
}

bool should_force_cpu(const GpuProfile& profile, GpuHost host) {
    // The Apple backend needs no "--cpu"; elsewhere the managed ComfyUI has a
    // CUDA build of PyTorch, which cannot start without an NVIDIA GPU.
    if (host == GpuHost::Apple) return false;
    const bool has_memory = profile.vram_gb && *profile.vram_gb > 0;
    // Either sign of a GPU is enough to stay off the CPU, so a card with a name but no known
    // memory is still used.
    return !has_memory && profile.gpu_name.isEmpty();
}

GpuProfile _detect_system_gpu_profile() {
    // The first call blocks until the tool answers or its timeout ends.
    std::lock_guard lock(cache_mutex);
    if (!SYSTEM_GPU_PROFILE_CACHE)
        SYSTEM_GPU_PROFILE_CACHE = probe_gpu_profile(current_gpu_host(), cache_timings);
    return *SYSTEM_GPU_PROFILE_CACHE;
}

QString _detect_gpu_platform() {
    // The same text as the profile's, without taking the probe's lock:
    // nvidia-smi may need seconds to answer.
    const QString platform = gpu_platform_of(current_gpu_host()).trimmed().toLower();
    return platform.isEmpty() ? QStringLiteral("unknown") : platform;
}

bool _should_force_comfyui_cpu() {
    return should_force_cpu(_detect_system_gpu_profile(), current_gpu_host());
}

void reset_gpu_profile_cache(const GpuProbeTimings& timings) {
    std::lock_guard lock(cache_mutex);
    // The next detection probes again, with the timings stored here.
    SYSTEM_GPU_PROFILE_CACHE.reset();
    cache_timings = timings;
}

}  // namespace ostrevan
