#include "manager/shell/ui/bridge_manager.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/settings.h"
#include "manager/app/translations.h"
#include "manager/app/ui/app_icons.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_source.h"
#include "manager/engine/gpu_profile.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/manifest_sync.h"
#include "manager/service/sidecars.h"
#include "manager/shell/ui/run_manager.h"
#include "manager/shell/ui/tray.h"
#include "manager/shell/ui/window_chrome.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/updates/ui/tray_notices.h"
#include "manager/updates/ui/update_tab.h"
#include "manager/workflows/ui/workflows_tab.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPainterPath>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ostrevan {

namespace {

constexpr const char* kLogger = "ostrevan.manager.gui";
constexpr const char* kSupportUrl = "https://ostrevan.com/support";
constexpr const char* kDocsUrl = "https://docs.ostrevan.com";

QString link_html(const QString& url, const QString& text) {
    return QStringLiteral("<a href=\"%1\" style=\"color: #555555; text-decoration: none;\">%2</a>")
        .arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

UpdateBanner::Options banner_options(const BridgeManagerOptions& options, const StartupSequence& startup) {
    UpdateBanner::Options o;
    o.check_for_update = options.services.check_for_update;
    o.check_workflow_updates = options.services.check_workflow_updates;
    o.download_workflow_update = options.services.download_workflow_update;
    o.download_and_apply_update = options.services.download_and_apply_update;
    o.diagnostic_id = [&startup] { return startup.diagnostic_id(); };
    o.restart_tick = options.timings.restart_tick;
    o.apply_found_update = options.apply_found_update;
    return o;
}

}  // namespace

QStringList comfyui_launch_args(const Json& settings, bool force_cpu) {
    QStringList args;
    // Makes ComfyUI answer every web origin; nothing of ours needs it, so
    // only a user who asks for it gets it.
    if (settings::comfyui_enable_cors_header.read(settings)) args << QStringLiteral("--enable-cors-header");
    if (force_cpu) args << QStringLiteral("--cpu");
    return args;
}

BridgeManager::BridgeManager() : BridgeManager(Options{}) {}

BridgeManager::BridgeManager(Options options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      page_area_(this, *this, startup_, options_.timings.page_fade),
      update_banner_(this, banner_options(options_, startup_)),
      background_checks_(this, *this, page_area_, options_.timings,
                         {options_.services.check_server, options_.services.ensure_ffmpeg}) {
    connect(&update_banner_, &UpdateBanner::open_updates_page, &page_area_, &PageArea::_open_update_tab);
    connect(&update_banner_, &UpdateBanner::quit_requested, this, [this] { quit_application(); });
    connect(&update_banner_, &UpdateBanner::workflows_updated, this, [this](const QString& version) {
        // The Updates page shows the version now installed.
        if (page_area_.update_tab) page_area_.update_tab->_show_installed_workflows_version();
        if (!page_area_.workflows_tab) return;
        page_area_.workflows_tab->_load_workflows();
        std::fprintf(stdout, "[Ostrevan] Workflows auto-updated to v%s\n", version.toUtf8().constData());
        std::fflush(stdout);
    });
    construct();
}

BridgeManager::~BridgeManager() {
    destroyed_ = true;
    page_area_.retire();
}

void BridgeManager::construct() {
    // 1. The release states: the pages built below show the stored ones at
    //    once and follow the refresh started here when it ends.
    _refresh_plugin_release_states_for_ui();

    // 2. The window.
    _set_up_window();
    _active_signals.clear();
    startup_.begin();

    // 3. The shared state, marked running.
    startup_.run_step("service_state_prepare", [] { prepare_state_files(); });
    state = startup_.run_step<ServiceState>(
        "service_state_load", [] { return ServiceState::load(); }, ServiceState{});
    state.running = true;
    state.pid = QCoreApplication::applicationPid();
    state.manager_version = QString::fromLatin1(APP_VERSION);

    // 4-11. The settings, the state file and the launcher.
    Json settings = _read_startup_settings();
    _publish_state(settings);
    _start_launcher(settings);

    // 12-13. The manager API and the sidecars. Callers that may be web
    // pages are let in only once the user allows them, asked in this window.
    caller_approval_ = new CallerApprovalPrompt(this, {options_.timings.caller_allow_after});
    // The question never takes the keyboard; the tray points at it too.
    caller_approval_->set_attention([this](const QString& text) {
        if (_tray) _tray->show_balloon(QStringLiteral("Ostrevan Manager"), text);
    });
    if (!options_.api.ask_user) options_.api.ask_user = caller_approval_->asker();
    const bool api_started = startup_.run_step<bool>(
        "manager_api_server_start", [&] { return start_manager_api_server(options_.api); }, false);
    if (!api_started) {
        _append_manager_diag(
            QStringLiteral("startup_id=%1 stage=manager_api_server_start warning=server_not_started")
                .arg(startup_.diagnostic_id()));
    }
    startup_.run_step("ps_sidecar_start", [] { start_ps_sidecar(); });
    startup_.run_step("ae_sidecar_start", [] { start_ae_sidecar(); });

    // 14. Root widget and tray icon.
    _root = new QWidget(this);
    _root->setObjectName(QStringLiteral("app_root"));
    _root_layout = new QVBoxLayout(_root);
    _root_layout->setContentsMargins(0, 0, 0, 0);
    _root_layout->setSpacing(0);
    setCentralWidget(_root);
    _tray = new OstrevanTray(this);

    // 15-17.
    startup_.run_step<bool>(
        "show_main_tabs", [&] { return _show_main_tabs(settings); }, false);
    startup_.run_step("check_for_app_update", [&] { update_banner_._check_for_app_update(); });
    if (!startup_.issues().isEmpty()) _show_startup_recovery_hint();
}

void BridgeManager::_set_up_window() {
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    setAttribute(Qt::WA_TranslucentBackground, false);
    setWindowTitle(QString::fromLatin1(APP_NAME));
    setMinimumSize(960, 580);
    resize(1100, 720);
#ifndef Q_OS_MACOS
    if (!app_context().app_icon_path.isEmpty()) {
        // The program gave the application this icon already: shared, its
        // decoded pictures are held once.
        const QIcon app_icon = QApplication::windowIcon();
        setWindowIcon(app_icon.isNull() ? _load_window_icon(app_context().app_icon_path) : app_icon);
    }
#endif
}

// 4-8: the settings the rest of the construction uses, the Spotlight feed
// and the language they choose, and the keys of retired providers removed.
Json BridgeManager::_read_startup_settings() {
    // 4. The settings used for the rest of the construction.
    Json settings = startup_.run_step<Json>(
        "load_config", [] { return settings::Snapshot().object(); }, Json::object());
    if (!settings.is_object()) settings = Json::object();

    // 5-7. Spotlight and the language.
    _spotlight_enabled = _spotlight_feature_enabled(settings);
    startup_.run_step("init_language", [&] { init_language(settings::language.read(settings)); });
    if (_spotlight_live_feed_enabled(settings)) {
        spotlight_api = startup_.run_step<std::unique_ptr<SpotlightApiClient>>(
            "spotlight_api_init", [] { return std::make_unique<SpotlightApiClient>(); }, nullptr);
    }

    // 8. Keys of providers this manager no longer talks to.
    static const Setting<QString>* const kLegacyKeys[] = {&settings::recraft_api_key,
                                                          &settings::worldlabs_api_key};
    bool had_legacy = false;
    for (const Setting<QString>* key : kLegacyKeys) {
        if (key->stored_in(settings)) had_legacy = true;
        key->drop(settings);
    }
    if (had_legacy) {
        startup_.run_step("save_config_cleanup", [&] {
            const Status saved = update_config([](Json& stored) {
                for (const Setting<QString>* key : kLegacyKeys) key->drop(stored);
            });
            if (!saved) throw std::runtime_error(saved.message.toStdString());
        });
    }
    return settings;
}

void BridgeManager::_publish_state(const Json& settings) {
    // 9-10. The API key and the manifest's workflows, then the state file.
    state.take_mirrored_settings(settings);
    // Until the Engine page has checked, peers read the address the settings choose.
    state.comfyui_url = comfyui_url_from_settings(settings);
    startup_.run_step("sync_state_workflows", [&] { sync_state_workflows_from_manifest(state); });
    startup_.run_step("service_state_save", [&] {
        const Status saved = state.save();
        if (!saved) throw std::runtime_error(saved.message.toStdString());
    });
}

void BridgeManager::_start_launcher(const Json& settings) {
    // 11. The launcher of the managed ComfyUI.
    // The GPU probe runs nvidia-smi, which can take seconds: it runs on a
    // worker now, and the launcher asks for its answer when it starts.
    const QStringList args = comfyui_launch_args(settings, false);
    log_info(kLogger,
             QStringLiteral("ComfyUI CORS header: %1 (setting comfyui_enable_cors_header)")
                 .arg(args.contains(QStringLiteral("--enable-cors-header")) ? QStringLiteral("on")
                                                                            : QStringLiteral("off")));
    launcher = std::make_unique<ComfyUILauncher>(_get_configured_comfyui_dir(), QStringLiteral("127.0.0.1"),
                                                 settings::port.read(settings), args);
    launcher->record_path = MANAGED_ENGINE_RECORD_FILE();
    if (options_.services.force_cpu) {
        launcher->use_cpu = options_.services.force_cpu;
    } else {
        launcher->use_cpu = [] { return _should_force_comfyui_cpu(); };
        run_in_thread([] { return _should_force_comfyui_cpu(); }, nullptr);
    }
    // An engine an earlier run left on a port the settings no longer name,
    // or of a folder the user switched away from, is reached by nothing: it
    // ends now, not never.
    if (launcher->retire_stray_recorded_engine())
        log_info(kLogger,
                 QStringLiteral("Stopped the ComfyUI an earlier run left on another port or folder"));
}

void BridgeManager::_show_startup_recovery_hint() {
    if (startup_.issues().isEmpty()) return;
    try {
        statusBar()->showMessage(startup_.recovery_hint(), options_.timings.recovery_hint_ms);
    } catch (...) {
    }
}

bool BridgeManager::_accept_async_callback() {
    return !destroyed_;
}

void BridgeManager::_clear_root_layout() {
    if (!_root_layout) return;
    while (QLayoutItem* item = _root_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

bool BridgeManager::_show_main_tabs(const Json& settings_arg) {
    page_area_._next_ui_generation(QStringLiteral("main_tabs"));
    background_checks_.stop();
    _clear_root_layout();
    page_area_._reset_main_view_refs();
    const Json settings = settings_arg.is_object() ? settings_arg : Json::object();
    (void)settings;

    _root_layout->addWidget(page_area_.build(_spotlight_enabled, update_banner_.build()), 1);

    update_banner_._auto_update_workflows();
    setFocus();
    build_status_bar();
    set_tray_icon(_tray.data());
    background_checks_.start();
    return true;
}

void BridgeManager::build_status_bar() {
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    bar->clearMessage();
    for (QLabel* label : bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        bar->removeWidget(label);
        label->deleteLater();
    }
    const QString link_style =
        QStringLiteral("font-size: 10px; padding: 0; margin-right: 8px; background: transparent;");
    auto add_link = [&](const char* url, const QString& text) {
        auto* link = new QLabel(link_html(QString::fromLatin1(url), text), bar);
        link->setTextFormat(Qt::RichText);
        link->setOpenExternalLinks(true);
        link->setStyleSheet(link_style);
        bar->addPermanentWidget(link);
    };
    add_link(kSupportUrl, QStringLiteral("Support"));
    add_link(kDocsUrl, ostrevan::tr(QStringLiteral("main.link.docs")));
    auto* version = new QLabel(QStringLiteral("<span style=\"color: #FE2E09;\">%1</span> "
                                              "<span style=\"color: #555555;\">v%2</span>")
                                   .arg(QString::fromLatin1(APP_NAME), QString::fromLatin1(APP_VERSION)),
                               bar);
    version->setTextFormat(Qt::RichText);
    version->setStyleSheet(QStringLiteral("font-size: 10px; background: transparent; padding: 0 8px;"));
    bar->addWidget(version);
}

std::optional<QString> BridgeManager::engine_source() const {
    if (!page_area_.engine_tab) return std::nullopt;
    return page_area_.engine_tab->_source();
}

std::optional<QString> BridgeManager::engine_url() const {
    if (!page_area_.engine_tab) return std::nullopt;
    return page_area_.engine_tab->_get_comfyui_url();
}

QString BridgeManager::comfyui_url() {
    return _get_local_comfyui_url(this);
}

QString BridgeManager::comfyui_source_label() {
    return _get_active_comfyui_source_label(this);
}

bool BridgeManager::start_engine(std::function<void(bool started)> on_done) {
    if (!page_area_.engine_tab) return false;
    page_area_.engine_tab->_restart_comfy(std::move(on_done));
    return true;
}

void BridgeManager::show_engine_running(bool running) {
    if (_tray) _tray->update_comfy_status(running);
    if (page_area_._sidebar) page_area_._sidebar->set_engine_running(running);
}

void BridgeManager::reload_workflows() {
    if (page_area_.workflows_tab) page_area_.workflows_tab->_load_workflows();
}

void BridgeManager::set_balance_label(const QString& text) {
    if (page_area_._sidebar) page_area_._sidebar->set_balance_label(text);
}

void BridgeManager::quit_application() {
    if (options_.services.quit_application) {
        options_.services.quit_application();
    } else {
        QCoreApplication::quit();
    }
}

void BridgeManager::restart_manager() {
    if (options_.services.restart_manager) {
        options_.services.restart_manager();
    } else {
        _restart_manager();
    }
}

void BridgeManager::closeEvent(QCloseEvent* event) {
    // Every close ends the run and may come twice (window, then the
    // application's about-to-quit); each step is harmless when repeated.
    if (launcher) launcher->force_kill();
    try {
        stop_manager_api_server();
    } catch (...) {
    }
    // A sidecar that ignores the terminate request takes seconds to stop:
    // that runs on a worker while the window goes, and the program waits
    // for it before it exits (`run_manager`).
    stop_sidecars_in_background();
    state.running = false;
    state.comfyui_ready = false;
    state.comfyui_pid = 0;
    const Status saved = state.save();
    if (!saved) {
        log_warning(kLogger, QStringLiteral("Could not save the state at shutdown: ") + saved.message);
        // A full disk leaves the old file saying "running": true, which
        // the plug-ins would believe. No file reads as not running, and the
        // next start writes it afresh; removing needs no free space.
        if (QFile::remove(STATE_FILE()))
            log_warning(kLogger, QStringLiteral(
                                     "Removed state.json so that no plug-in takes the manager for running"));
    }
    event->accept();
    quit_application();
}

void BridgeManager::resizeEvent(QResizeEvent* event) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 12, 12);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
    update_banner_.window_resized();
    QMainWindow::resizeEvent(event);
}

void BridgeManager::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (shown_once_) return;
    shown_once_ = true;
    // Queued, so the window paints first.
    for (auto& [context, load] : std::exchange(loads_after_show_, {})) {
        if (context) QMetaObject::invokeMethod(context.data(), std::move(load), Qt::QueuedConnection);
    }
}

void BridgeManager::after_window_shown(QObject* context, std::function<void()> load) {
    if (!context) return;
    if (shown_once_) {
        QMetaObject::invokeMethod(context, std::move(load), Qt::QueuedConnection);
        return;
    }
    loads_after_show_.emplace_back(context, std::move(load));
}

void BridgeManager::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && page_area_._titlebar)
        page_area_._titlebar->_update_maximize_button();
}

}  // namespace ostrevan
