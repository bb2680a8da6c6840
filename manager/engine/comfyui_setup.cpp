// The install module's folder, its installed test and the pure rules of the
// install (environment, Python version, stage table); the commands
// themselves run in comfyui_install.cpp.
#include "manager/engine/comfyui_setup.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/fs_path.h"
#include "manager/app/settings.h"
#include "manager/engine/comfy_api.h"

#include <QFileInfo>

#include <mutex>

namespace ostrevan {

namespace {

// Guards both folders below. It is not recursive, so no function may hold it while calling another
// that locks it.
std::mutex g_dir_mutex;
// The folder in use now; empty until it is first asked for or set.
std::optional<QString> g_comfyui_dir;
// The first folder of this run. It stays the same when g_comfyui_dir moves, until
// reset_install_dir_state clears both.
std::optional<QString> g_loaded_dir;

}  // namespace

HostSystem current_host_system() {
#if defined(Q_OS_WIN)
    return HostSystem::Windows;
#elif defined(Q_OS_MACOS)
    return HostSystem::MacOS;
#else
    return HostSystem::Linux;
#endif
}

// Must not lock g_dir_mutex, because set_comfyui_dir calls it with the mutex held.
QString _read_configured_install_dir() {
    try {
        const QString named = settings::configured_install_folder(settings::Snapshot().object());
        if (!named.isEmpty()) return named;
    } catch (...) {
        // An unreadable settings folder means the default folder.
    }
    return comfyui_default_dir();
}

// Reads the settings afresh on each call and replaces the current folder, but fills the loaded one
// only once. If the settings first name A and later B, comfyui_dir() gives B after the second call
// and comfyui_dir_at_load() still gives A.
QString _resolve_install_dir() {
    const QString folder = _read_configured_install_dir();
    std::lock_guard lock(g_dir_mutex);
    g_comfyui_dir = folder;
    if (!g_loaded_dir) g_loaded_dir = folder;
    return folder;
}

QString comfyui_dir_at_load() {
    {
        std::lock_guard lock(g_dir_mutex);
        if (g_loaded_dir) return *g_loaded_dir;
    }
    // Called for its side effect of filling g_loaded_dir. It locks the mutex itself, so the block
    // above has to release it first. A reset between this call and the next lock is covered by the
    // default folder.
    comfyui_dir();
    std::lock_guard lock(g_dir_mutex);
    return g_loaded_dir.value_or(comfyui_default_dir());
}

// Reads the settings only while no folder is known; later changes to them show up here after
// _resolve_install_dir or a reset.
QString comfyui_dir() {
    {
        std::lock_guard lock(g_dir_mutex);
        if (g_comfyui_dir) return *g_comfyui_dir;
    }
    return _resolve_install_dir();
}

void set_comfyui_dir(const QString& folder) {
    std::lock_guard lock(g_dir_mutex);
    // The loaded folder is fixed from the settings before the switch; otherwise a first call here
    // would leave the run's starting folder unrecorded. The new folder is kept in memory only.
    if (!g_loaded_dir) g_loaded_dir = _read_configured_install_dir();
    g_comfyui_dir = folder;
}

void detail::reset_install_dir_state() {
    std::lock_guard lock(g_dir_mutex);
    g_comfyui_dir.reset();
    g_loaded_dir.reset();
}

QString venv_python_path(const QString& folder, HostSystem system) {
    return join_path(folder, system == HostSystem::Windows ? QStringLiteral(".venv/Scripts/python.exe")
                                                           : QStringLiteral(".venv/bin/python"));
}

QString venv_pip_path(const QString& folder, HostSystem system) {
    return join_path(folder, system == HostSystem::Windows ? QStringLiteral(".venv/Scripts/pip")
                                                           : QStringLiteral(".venv/bin/pip"));
}

QString install_started_mark_path(const QString& folder) {
    return join_path(folder, QStringLiteral(".ostrevan-install-started"));
}

// Also refreshes the current folder from the settings, which replaces one given to
// set_comfyui_dir. A start mark left in the folder makes it count as not installed, even when
// main.py and the environment's Python are both there.
bool is_installed() {
    const QString folder = _resolve_install_dir();
    return QFileInfo::exists(join_path(folder, QStringLiteral("main.py"))) &&
           QFileInfo::exists(venv_python_path(folder)) && !path_lexists(install_started_mark_path(folder));
}

ProcessEnvironment install_command_environment(const ProcessEnvironment& base, HostSystem system) {
    ProcessEnvironment env = base;
    const QChar separator = system == HostSystem::Windows ? QLatin1Char(';') : QLatin1Char(':');
    QString key = QStringLiteral("PATH");
    if (system == HostSystem::Windows) {
        // Windows names it Path and treats the name without regard to case.
        for (auto it = env.cbegin(); it != env.cend(); ++it) {
            // The spelling already present is reused; writing PATH beside an existing Path would
            // give the environment two entries for one variable.
            if (it.key().compare(QLatin1String("PATH"), Qt::CaseInsensitive) == 0) key = it.key();
        }
    }
    env[key] = extended_search_path(env.value(key), separator);
    // Python otherwise buffers its output when writing to a pipe, and progress lines would arrive
    // late and in bulk.
    env[QStringLiteral("PYTHONUNBUFFERED")] = QStringLiteral("1");
    return env;
}

// Expects the form that python --version prints. "Python 3.12.4" gives 3 and 12 and passes;
// "Python 3.9.1" and "Python 2.7.18" fail. Only the first two parts are parsed, so a suffix as in
// "3.13.0rc1" does no harm.
bool python_version_supported(const QString& version_text) {
    const QStringList words = version_text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2) return false;
    const QStringList parts = words.at(1).split(QLatin1Char('.'));
    if (parts.size() < 2) return false;
    bool major_ok = false;
    bool minor_ok = false;
    const int major = parts.at(0).toInt(&major_ok);
    const int minor = parts.at(1).toInt(&minor_ok);
    return major_ok && minor_ok && major == 3 && minor >= 10;
}

QString prepend_git_windows_path(const QString& path, const QStringList& folders) {
    QString result = path;
    for (const QString& folder : folders) {
        // Each folder goes to the front, so the last one ends up first: path X with folders A and
        // B becomes B;A;X. Text already contained in the path is not added again.
        if (!result.contains(folder)) result = result.isEmpty() ? folder : folder + QLatin1Char(';') + result;
    }
    return result;
}

QString comfyui_repository_url() {
    return app_context().env.comfyui_repo_url;
}
QString pytorch_index_url() {
    return app_context().env.pytorch_index_url;
}

// Each inner list is one command, the program followed by its fixed arguments, which is how the py
// launcher gets its -3.
std::vector<QStringList> default_python_candidates(HostSystem system) {
    if (system == HostSystem::Windows) {
        return {{QStringLiteral("python")}, {QStringLiteral("py"), QStringLiteral("-3")}};
    }
    return {{QStringLiteral("python3")},    {QStringLiteral("python3.13")},
            {QStringLiteral("python3.12")}, {QStringLiteral("python3.11")},
            {QStringLiteral("python3.10")}, {QStringLiteral("/usr/bin/python3")}};
}

}  // namespace ostrevan
