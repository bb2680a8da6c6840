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
};

struct AppContext {
    QString home;        // the user's home folder
    QString data_dir;    // ~/.ostrevan
    QString bridge_dir;  // the product's bridge folder; empty when none was found
    // The service's built-in workflows root; empty: the `workflows` folder
    // two levels above the program's own files (see manifest_sync.h).
    QString service_workflows_dir;
    EnvConstants env;

    // Reads HOME (USERPROFILE on Windows) and the environment variables.
    static AppContext from_environment();
    // A context for `home`, the environment read as at start.
    static AppContext for_home(const QString& home);

    static const AppContext& current();
    static void install(AppContext context);
};

inline const AppContext& app_context() { return AppContext::current(); }

// ENABLE_SPOTLIGHT's reading of its variable.
bool spotlight_env_enabled(const QString& raw);

}  // namespace ostrevan
