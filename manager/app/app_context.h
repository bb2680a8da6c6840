#pragma once

// Values found once at start: the user's folders, the bridge folder and the
// environment-based constants. The program builds one from its environment;
// each test builds its own, with its own HOME, and installs it.

#include <QString>

#include <memory>

namespace ostrevan {

struct EnvConstants {
    bool enable_spotlight = true;
    QString supabase_url;
    QString supabase_anon_key;
    QString supabase_desktop_balance_function;
    QString supabase_desktop_checkout_function;
    QString account_portal_url;
    QString spotlight_api_base_url;  // OV_SPOTLIGHT_API_BASE_URL, trimmed; empty: the settings or the
                                     // built-in address decide
    // Managed ComfyUI install sources (mirrors and tests point them elsewhere).
    QString comfyui_repo_url;              // OSTREVAN_COMFYUI_REPO_URL
    QString pytorch_index_url;             // OSTREVAN_PYTORCH_INDEX_URL; empty: pip's default index
    QString git_windows_installer_url;     // OSTREVAN_GIT_WINDOWS_INSTALLER_URL
    QString git_windows_installer_sha256;  // OSTREVAN_GIT_WINDOWS_INSTALLER_SHA256; empty: download refused
    // The public model list behind the model catalog.
    QString model_catalog_url;  // OSTREVAN_MODEL_CATALOG_URL
    // The update server's update area ("https://<host>/api/updates").
    QString update_base_url;  // OSTREVAN_UPDATE_BASE_URL
    // The release folder of the static ffmpeg builds and their checksum list.
    QString ffmpeg_base_url;  // OSTREVAN_FFMPEG_BASE_URL
    // The maker's web site ("https://<host>", no trailing "/"): its /docs,
    // /privacy and /account pages open in the browser.
    QString website_url;  // OSTREVAN_WEBSITE_URL
};

struct AppContext {
    QString home;        // the user's home folder
    QString data_dir;    // ~/.ostrevan
    QString bridge_dir;  // the product's bridge folder; empty when none was found
    // Places of the program's own files and images (see resources.h); empty
    // in a context built for a test unless the test sets them.
    QString resource_dir;      // the packaged application's data folder; empty unpackaged
    QString own_files_dir;     // the folder of the program's own files
    QString app_icon_path;     // the application icon; empty when none
    QString splash_icon_path;  // the splash image; empty when none
    QString host_icons_dir;    // the host icons' folder
    EnvConstants env;

    // Reads HOME (USERPROFILE on Windows) and the environment variables.
    static AppContext from_environment();
    // A context for `home`, the environment read as at start.
    static AppContext for_home(const QString& home);

    static const AppContext& current();
    static void install(AppContext context);
};

inline const AppContext& app_context() {
    return AppContext::current();
}

// "~", "~/..." and "~\\..." expanded against `home`, by default the
// context's; any other text unchanged. The one home expansion of the program.
QString expand_home(const QString& path, const QString& home);
QString expand_home(const QString& path);

// ENABLE_SPOTLIGHT's reading of its variable.
bool spotlight_env_enabled(const QString& raw);

}  // namespace ostrevan
