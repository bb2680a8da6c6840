#include "manager/setup/ui/setup_wizard_plugin_step.h"

#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/settings_folder.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/installer.h"
#include "manager/setup/release_states.h"

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <optional>

namespace ostrevan::wizard {

namespace {

struct PluginRow {
    const char* id;
    const char* caption_key;  // translated; the two read-only rows have fixed English captions
    const char* caption;
    const char* hint_key;
    const char* hint;
    const char* icon;
    const char* setting;
    std::optional<QString> (*detect)(HostSystem);
};

const PluginRow kPluginRows[] = {
    {"houdini", "wizard.label.houdini", nullptr, "setup.hint.houdini", nullptr, "houdini", "houdini_pref_dir",
     find_houdini_pref_dir},
    {"blender", "wizard.label.blender", nullptr, "setup.hint.blender", nullptr, "blender",
     "blender_addons_dir", find_blender_addons_dir},
    {"cinema4d", "wizard.label.c4d", nullptr, "setup.hint.c4d", nullptr, "cinema4d", "cinema4d_plugins_dir",
     find_cinema4d_plugins_dir},
    {"unreal", "wizard.label.unreal", nullptr, "setup.hint.unreal", nullptr, "unrealengine",
     "unreal_engine_dir", find_unreal_engine_dir},
    {"maya", "wizard.label.maya", nullptr, "setup.hint.maya", nullptr, "maya", "maya_scripts_dir",
     find_maya_scripts_dir},
    {"nuke", "wizard.label.nuke", nullptr, "setup.hint.nuke", nullptr, "nuke", "nuke_plugin_dir",
     find_nuke_plugin_dir},
    {"aftereffects", "wizard.label.ae", nullptr, "setup.hint.ae", nullptr, "aftereffects",
     "ae_extensions_dir", find_ae_extensions_dir},
    {"photoshop", nullptr, "Photoshop", nullptr, "Photoshop UXP plugin directory", "photoshop", "ps_uxp_dir",
     find_ps_uxp_plugins_dir},
    {"figma", nullptr, "Figma", nullptr, "Figma plugin directory", "figma", "figma_plugin_dir", nullptr},
};
constexpr int kStoredPluginRows = 7;  // Photoshop and Figma are shown only

}  // namespace

PluginStep::PluginStep(const SetupWizardServices& services) : services_(services) {
    QVBoxLayout* layout = content();
    layout->setSpacing(8);
    layout->addWidget(info_label(t("wizard.step2.desc")));
    layout->addWidget(info_label(t("setup.info.plugin_install_eta")));
    layout->addSpacing(2);
    const Json settings = load_config();
    for (const PluginRow& row : kPluginRows) {
        const QString id = QString::fromLatin1(row.id);
        QString start = config_string(settings, row.setting).trimmed();
        if (start.isEmpty() && row.detect) start = row.detect(current_host_system()).value_or(QString());
        const QString caption = row.caption_key ? t(row.caption_key) : QString::fromLatin1(row.caption);
        const QString hint = row.hint_key ? t(row.hint_key) : QString::fromLatin1(row.hint);
        auto* picker = new PathPicker(caption, start, true, hint, QString::fromLatin1(row.icon));
        const bool read_only = &row - kPluginRows >= kStoredPluginRows;
        const bool locked = read_only || !is_plugin_softlaunch_enabled(id);
        if (locked) {
            picker->set_locked(true);
            picker->browse_btn->hide();
        }
        pickers_.emplace_back(id, picker);
        shown_locks_.push_back(locked);
        layout->addWidget(picker);
    }
    status_ = new StatusLabel({}, QStringLiteral("info"));
    status_->setStyleSheet(QStringLiteral("font-size: 12px;"));
    layout->addWidget(status_);
    log_ = make_log();
    layout->addWidget(log_);
    copy_btn_ = make_button(QStringLiteral("Copy Log"), "secondary");
    copy_btn_->hide();
    connect(copy_btn_, &QPushButton::clicked, this, &PluginStep::copy_log);
    layout->addWidget(copy_btn_, 0, Qt::AlignLeft);
    layout->addStretch(1);
    // The rows show the stored states at once; a refresh that the window
    // started may change them a moment later.
    connect(release_state_watch(), &ReleaseStateWatch::states_changed, this,
            &PluginStep::follow_release_states);
}

void PluginStep::follow_release_states() {
    for (std::size_t i = 0; i < pickers_.size() && i < shown_locks_.size(); ++i) {
        const auto& [id, picker] = pickers_[i];
        const bool read_only = int(i) >= kStoredPluginRows;
        const bool locked = read_only || !is_plugin_softlaunch_enabled(id);
        if (shown_locks_[i] == locked) continue;
        shown_locks_[i] = locked;
        picker->set_locked(locked);
        picker->browse_btn->setVisible(!locked);
    }
}

void PluginStep::copy_log() {
    QApplication::clipboard()->setText(log_->toPlainText());
    status_->set_info(QStringLiteral("Install log copied to clipboard."));
}

void PluginStep::run(const QString& comfyui_path) {
    if (busy_) return;
    emit status(QStringLiteral("Starting plugin installation..."), true);
    const QString comfy = _set_configured_comfyui_dir(_resolve_selected_comfyui_dir(comfyui_path));
    std::vector<QString> folders;
    for (int i = 0; i < kStoredPluginRows; ++i) {
        const auto& [id, picker] = pickers_[static_cast<std::size_t>(i)];
        folders.push_back(_enabled_plugin_path(id, picker->path()));
    }
    const Status saved = update_config([&](Json& s) {
        s["comfyui_path"] = u8(comfy);
        for (int i = 0; i < kStoredPluginRows; ++i)
            s[kPluginRows[i].setting] = u8(folders[static_cast<std::size_t>(i)]);
    });
    if (!saved) {
        emit status(save_failed_text(saved), false);
        return;
    }

    busy_ = true;
    emit run_started();
    status_->set_info(t("setup.status.plugins_installing"));
    log_->clear();
    log_->show();
    copy_btn_->show();
    log_->append(span(QStringLiteral("#999"), QStringLiteral("Info:")) + QStringLiteral(" ") +
                 span(QStringLiteral("#666"), t("setup.info.plugin_install_eta")));
    emit busy_changed();

    auto given = [&](int i) -> std::optional<QString> {
        const QString& folder = folders[static_cast<std::size_t>(i)];
        return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
    };
    FullInstallFolders run;
    run.comfyui = comfy.isEmpty() ? std::nullopt : std::optional<QString>(comfy);
    run.houdini = given(0);
    run.blender = given(1);
    run.cinema4d = given(2);
    run.unreal = given(3);
    run.maya = given(4);
    run.nuke = given(5);
    run.aftereffects = given(6);
    auto runner = services_.run_full_install;
    run_in_thread(
        [runner, run, bridge = BRIDGE_DIR()] {
            return runner ? runner(bridge, run) : run_full_install(bridge, run);
        },
        std::function<void(std::vector<InstallStep>)>(
            [this](const std::vector<InstallStep>& steps) { on_steps(steps); }),
        [this](const QString& error) { on_error(error); }, this);
}

void PluginStep::on_steps(const std::vector<InstallStep>& steps) {
    busy_ = false;
    QStringList failures;
    for (const InstallStep& step : steps) {
        log_->append((step.ok ? span(QStringLiteral("#22c55e"), QStringLiteral("\u2713"))
                              : span(QStringLiteral("#ef4444"), QStringLiteral("\u2717"))) +
                     QStringLiteral(" ") + span(QStringLiteral("#999"), step.name + QStringLiteral(":")) +
                     QStringLiteral(" ") + span(QStringLiteral("#666"), step.message));
        if (!step.ok) failures << step.name + QStringLiteral(": ") + step.message;
    }
    if (!failures.isEmpty()) {
        const QString count = QStringLiteral("%1 issue(s)").arg(failures.size());
        status_->set_warn(count);
        emit status(count + QStringLiteral(". See full details in the install log."), false);
        log_->append(QString());
        log_->append(span(QStringLiteral("#ef4444"), QStringLiteral("Failures (copy log for full text):")));
        for (const QString& failure : failures) {
            log_->append(span(QStringLiteral("#ef4444"), QStringLiteral("- ") + failure));
        }
        emit run_failed();
        emit busy_changed();
        return;
    }
    status_->set_ok(t("setup.status.plugins_success"));
    done_ = true;
    emit installed();
}

void PluginStep::on_error(const QString& error) {
    busy_ = false;
    log_->append(span(QStringLiteral("#ef4444"), QStringLiteral("\u2717 Error:")) + QStringLiteral(" ") +
                 span(QStringLiteral("#666"), error));
    status_->set_error(error);
    emit status(QStringLiteral("Install failed. See full details in the install log."), false);
    emit run_failed();
    emit busy_changed();
}

}  // namespace ostrevan::wizard
