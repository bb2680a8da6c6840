// macOS part of the launcher: what libproc and sysctl tell about a port's
// listener.

#include "manager/engine/comfyui_launcher.h"

#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ostrevan::detail {

std::optional<ListenerProcess> describe_process(qint64 pid, std::chrono::milliseconds /*timeout*/) {
    proc_bsdinfo info{};
    // proc_pidinfo returns the number of bytes it filled in, so anything but the full size means
    // the process is gone or may not be read, and there is nothing to describe.
    if (proc_pidinfo(int(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != int(sizeof info))
        return std::nullopt;
    ListenerProcess process;
    process.pid = pid;
    process.parent_pid = qint64(info.pbi_ppid);
    process.uid = qint64(info.pbi_ruid);
    process.same_user = info.pbi_ruid == ::getuid();
    proc_vnodepathinfo paths{};
    // A failure here leaves just the working folder empty; the process is still reported.
    if (proc_pidinfo(int(pid), PROC_PIDVNODEPATHINFO, 0, &paths, sizeof paths) == int(sizeof paths))
        process.working_dir = QString::fromUtf8(paths.pvi_cdir.vip_path);
    // KERN_PROCARGS2: argc, the executable path, then the arguments, NUL-separated.
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, int(pid)};
    size_t size = 0;
    // The first call, without a buffer, asks for the size. The second sets size to the bytes
    // really written, so the loops below stop at size.
    if (sysctl(mib, 3, nullptr, &size, nullptr, 0) == 0 && size > sizeof(int)) {
        std::vector<char> buffer(size);
        if (sysctl(mib, 3, buffer.data(), &size, nullptr, 0) == 0) {
            int argc = 0;
            std::memcpy(&argc, buffer.data(), sizeof argc);
            size_t at = sizeof argc;
            while (at < size && buffer[at] != '\0') ++at;  // executable path
            while (at < size && buffer[at] == '\0') ++at;
            // The environment follows the arguments in the same block, so argc must end the loop:
            // with argc 2, "python", "main.py", "HOME=..." yields the first two.
            for (int i = 0; i < argc && at < size; ++i) {
                const char* start = buffer.data() + at;
                while (at < size && buffer[at] != '\0') ++at;
                process.arguments << QString::fromUtf8(start, qsizetype(buffer.data() + at - start));
                ++at;
            }
        }
    }
    return process;
}

std::optional<qint64> process_start_time(qint64 pid) {
    proc_bsdinfo info{};
    if (pid <= 0 || proc_pidinfo(int(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != int(sizeof info))
        return std::nullopt;
    // A zombie keeps its pid until its parent collects it, but it has already ended.
    if (info.pbi_status == SZOMB) return std::nullopt;
    // Microseconds since the epoch: 5 s and 20 µs give 5000020.
    return qint64(info.pbi_start_tvsec) * 1000000 + qint64(info.pbi_start_tvusec);
}

}  // namespace ostrevan::detail
