/*
 * Gathers the start-time values and keeps the one copy that the program shares. from_environment
 * picks the home folder, for_home derives the data folder and reads the variables, and the bridge
 * search then fills the resource places. current() does this on first use unless install() has
 * already put a context in place; both work under one mutex. The one-argument expand_home reads
 * the current context, so it too can trigger that first build.
 */
#include "manager/app/app_context.h"

#include "manager/app/fs_path.h"

#include "manager/app/resources.h"

#include <QDir>
#include <QtGlobal>

#include <atomic>
#include <mutex>

namespace ostrevan {

namespace {

std::mutex g_mutex;
// Null until the first current() or install(); afterwards it is swapped as a whole and the context
// it points to is never edited.
std::shared_ptr<const AppContext> g_current;

QString env_or(const char* name, const QString& fallback) {
    // A variable that is set replaces the default unchanged, even when empty.
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : fallback;
}

}  // namespace

// Anything outside the four words is off, empty text included: " Yes " is trimmed and lowered to
// "yes" and counts as on, while "enabled" is off.
bool spotlight_env_enabled(const QString& raw) {
    const QString v = raw.trimmed().toLower();
    return v == QLatin1String("1") || v == QLatin1String("on") || v == QLatin1String("yes") ||
           v == QLatin1String("true");
}

AppContext AppContext::for_home(const QString& home) {
    AppContext c;
    // Cleaned before the data folder is built on it, so a home of "/home/a/" gives
    // "/home/a/.ostrevan" with no doubled separator.
    c.home = QDir::cleanPath(home);
    c.data_dir = c.home + QStringLiteral("/.ostrevan");
    // The default goes through the same reading: an unset variable becomes "1" and is on, but one
    // set to empty text is off.
    c.env.enable_spotlight = spotlight_env_enabled(env_or("OSTREVAN_ENABLE_SPOTLIGHT", QStringLiteral("1")));
    c.env.supabase_url = env_or("OV_SUPABASE_URL", QStringLiteral("https://ostrevan-account.supabase.co"));
    c.env.supabase_anon_key =
        env_or("OV_SUPABASE_ANON_KEY",
               // The backend's public anonymous key (not a secret: every client carries it).
               QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                              "eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6Im9zdHJldmFuYWNjb3VudHh4eHh4Iiwicm9sZSI6ImFub2"
                              "4iLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MjAxNTU3NjAwMH0."
                              "1_hUvW6CwhJfscbc4wpJ0qzNpqddEZ9Xql6vWmfsWbw"));
    c.env.supabase_desktop_balance_function =
        env_or("OV_SUPABASE_DESKTOP_BALANCE_FUNCTION", QStringLiteral("credits-balance"));
    c.env.supabase_desktop_checkout_function =
        env_or("OV_SUPABASE_DESKTOP_CHECKOUT_FUNCTION", QStringLiteral("desktop-credits-create-checkout"));
    c.env.spotlight_api_base_url = qEnvironmentVariable("OV_SPOTLIGHT_API_BASE_URL").trimmed();
    c.env.account_portal_url =
        env_or("OV_ACCOUNT_PORTAL_URL", QStringLiteral("https://ostrevan.com/account"));
    c.env.comfyui_repo_url =
        env_or("OSTREVAN_COMFYUI_REPO_URL", QStringLiteral("https://github.com/comfyanonymous/ComfyUI.git"));
    c.env.pytorch_index_url =
        env_or("OSTREVAN_PYTORCH_INDEX_URL", QStringLiteral("https://download.pytorch.org/whl/cu124"));
    c.env.git_windows_installer_url =
        env_or("OSTREVAN_GIT_WINDOWS_INSTALLER_URL",
               QStringLiteral("https://github.com/git-for-windows/git/releases/download/v2.47.1.windows.2/"
                              "Git-2.47.1.2-64-bit.exe"));
    // No digest is pinned yet: until one is, the installer is never run.
    c.env.git_windows_installer_sha256 = env_or("OSTREVAN_GIT_WINDOWS_INSTALLER_SHA256", QString());
    c.env.model_catalog_url = env_or(
        "OSTREVAN_MODEL_CATALOG_URL",
        QStringLiteral("https://raw.githubusercontent.com/Comfy-Org/ComfyUI-Manager/main/model-list.json"));
    c.env.update_base_url =
        env_or("OSTREVAN_UPDATE_BASE_URL", QStringLiteral("https://updates.ostrevan.com/api/updates"));
    c.env.ffmpeg_base_url =
        env_or("OSTREVAN_FFMPEG_BASE_URL",
               QStringLiteral("https://github.com/BtbN/FFmpeg-Builds/releases/download/latest"));
    c.env.website_url = env_or("OSTREVAN_WEBSITE_URL", QStringLiteral("https://ostrevan.com"));
    return c;
}

AppContext AppContext::from_environment() {
#ifdef Q_OS_WIN
    QString home = qEnvironmentVariable("USERPROFILE");
#else
    QString home = qEnvironmentVariable("HOME");
#endif
    // Covers a variable that is unset as well as one set to nothing.
    if (home.isEmpty()) home = QDir::homePath();
    AppContext c = for_home(home);
    const BridgeSearch search = bridge_search_from_environment(c.home);
    fill_resource_places(c, search.places, search);
    return c;
}

const AppContext& AppContext::current() {
    // Held during the first build too, so threads that arrive together get the same context.
    // Nothing called from from_environment may use app_context() or the one-argument expand_home:
    // the mutex is not recursive.
    std::lock_guard lock(g_mutex);
    if (!g_current) g_current = std::make_shared<const AppContext>(from_environment());
    // Contexts are replaced only between runs (tests); the old one stays
    // alive for readers that still hold it.
    static thread_local std::shared_ptr<const AppContext> held;
    // The returned reference lives as long as this thread's `held`. After an install, the thread's
    // next current() call may free the old context, so don't keep the reference across such a
    // call.
    held = g_current;
    return *held;
}

void AppContext::install(AppContext context) {
    std::lock_guard lock(g_mutex);
    g_current = std::make_shared<const AppContext>(std::move(context));
}

QString expand_home(const QString& path, const QString& home) {
    if (path == QLatin1String("~")) return home;
    // Only a bare "~" before a separator is expanded: "~/models" passes "models" to join_path,
    // while "~bob/models" comes back unchanged.
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\"))) {
        return join_path(home, path.mid(2));
    }
    return path;
}

QString expand_home(const QString& path) {
    return expand_home(path, app_context().home);
}

}  // namespace ostrevan
