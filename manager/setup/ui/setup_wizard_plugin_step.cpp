/*
 * Takes a folder for each host program, saves the choices and runs the full install on a worker
 * thread. The constructor builds the rows, and run() reads them, stores the folders and gives the
 * worker its own copy. The outcome returns through on_steps() or on_error(), either of which ends
 * the busy state. Each entry in rows_ ties a host to its picker and to the lock last shown, so
 * that a change of release state can be applied to the rows that differ.
 */
#include "manager/setup/ui/setup_wizard_plugin_step.h"

#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/resources.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/release_states.h"

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <optional>

namespace ostrevan::wizard {

namespace {

// The wizard has a caption of its own for most hosts.
QString caption_of(const HostSpec& host) {
    return host.wizard_label_key ? t(host.wizard_label_key) : host.label_text();
}

// A fixed folder is shown only; a host not yet released is shown locked.
bool locked_now(const HostSpec& host) {
    // A fixed folder stays locked whatever the release state, so follow_release_states() can only
    // ever unlock the other hosts.
    return host.folder_fixed || !is_plugin_softlaunch_enabled(host.host_id());
}

}  // namespace

PluginStep::PluginStep(const SetupWizardServices& services) : services_(services) {
    QVBoxLayout* layout = content();
    layout->setSpacing(8);
    layout->addWidget(info_label(t("wizard.step2.desc")));
    layout->addWidget(info_label(t("setup.info.plugin_install_eta")));
    layout->addSpacing(2);
    // One snapshot serves the whole loop, so all rows start from the same stored settings.
    const settings::Snapshot settings;
    for (const HostSpec& host : host_specs()) {
        if (!host.has_row) continue;
        // A stored folder wins. The search runs only when nothing is stored, the host has a search
        // function and its folder is not fixed; if it finds nothing, the field starts empty.
        QString start = host_folder_of(host, settings.object());
        if (start.isEmpty() && host.find && !host.folder_fixed)
            start = host.find(current_host_system()).value_or(QString());
        auto* picker =
            new PathPicker(caption_of(host), start, true, host.hint_text(), QString::fromLatin1(host.icon));
        const bool locked = locked_now(host);
        if (locked) {
            picker->set_locked(true);
            picker->browse_btn->hide();
        }
        // The row keeps the address of the host's entry, so the list behind host_specs() must
        // outlive this step.
        rows_.push_back({&host, picker, locked});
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
    for (Row& row : rows_) {
        const bool locked = locked_now(*row.host);
        // Rows whose lock is unchanged are left alone. A host that was shown locked and has since
        // been released goes from true to false here and gets its browse button back.
        if (row.shown_locked == locked) continue;
        row.shown_locked = locked;
        row.picker->set_locked(locked);
        row.picker->browse_btn->setVisible(!locked);
    }
}

void PluginStep::copy_log() {
    QApplication::clipboard()->setText(log_->toPlainText());
    status_->set_info(QStringLiteral("Install log copied to clipboard."));
}

void PluginStep::run(const QString& comfyui_path) {
    // A second call during a run does nothing, which keeps two installs from working on the same
    // folders.
    if (busy_) return;
    emit status(QStringLiteral("Starting plugin installation..."), true);
    // The result, not the path passed in, goes into both the settings and the run.
    const QString comfy = _set_configured_comfyui_dir(_resolve_selected_comfyui_dir(comfyui_path));
    // The folders the rows may set, each with the host it belongs to.
    std::vector<std::pair<const HostSpec*, QString>> folders;
    for (const Row& row : rows_) {
        // A fixed host is left out here, so its stored setting is not overwritten and it gets no
        // folder in the run.
        if (row.host->folder_fixed) continue;
        folders.emplace_back(row.host, _enabled_plugin_path(row.host->host_id(), row.picker->path()));
    }
    // The ComfyUI path and all the folders go into one update. An empty folder is written like any
    // other, so the settings follow a cleared row.
    const Status saved = update_config([&](Json& s) {
        settings::comfyui_path.put(s, u8(comfy));
        for (const auto& [host, folder] : folders) settings::host_folder(host->setting()).put(s, u8(folder));
    });
    if (!saved) {
        // busy_ is not set yet, so after a failed save the user can simply start again.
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
    // Sent once busy_ is set and the log is in view, so that listeners find the new state.
    emit busy_changed();

    FullInstallFolders run;
    // An empty path becomes nullopt, so the installer sees "no folder" and not a folder with an
    // empty name.
    run.comfyui = comfy.isEmpty() ? std::nullopt : std::optional<QString>(comfy);
    for (const auto& [host, folder] : folders) {
        // Of three hosts, one with an empty folder and one outside the full install are both saved
        // above, but only the third enters the run.
        if (host->in_full_install && !folder.isEmpty()) run.hosts[host->host_id()] = folder;
    }
    // The worker gets copies of the runner, the folders and the bridge path, so it reads no member
    // of this step while the window goes on. An empty runner means the real run_full_install(); a
    // service set by the wizard's owner takes its place.
    auto runner = services_.run_full_install;
    run_in_thread(
        [runner, run, bridge = BRIDGE_DIR()] {
            return runner ? runner(bridge, run) : run_full_install(bridge, run);
        },
        std::function<void(std::vector<InstallStep>)>(
            [this](const std::vector<InstallStep>& steps) { on_steps(steps); }),
        [this](const QString& error) { on_error(error); }, this);
}

// Logs every step in the order given before judging the run. One failed step makes the whole run a
// failure, while an empty list has no failures and counts as success. It writes to widgets, so it
// must run on the GUI thread.
void PluginStep::on_steps(const std::vector<InstallStep>& steps) {
    busy_ = false;
    QStringList failures;
    for (const InstallStep& step : steps) {
        log_->append((step.ok ? span(QStringLiteral("#22c55e"), QStringLiteral("\u2713"))
                              : span(QStringLiteral("#ef4444"), QStringLiteral("\u2717"))) +
                     QStringLiteral(" ") + span(QStringLiteral("#999"), step.name + QStringLiteral(":")) +
                     QStringLiteral(" ") + span(QStringLiteral("#666"), step.message));
        // Kept without markup, as the texts are repeated together at the log's end and escaped
        // there by span().
        if (!step.ok) failures << step.name + QStringLiteral(": ") + step.message;
    }
    if (!failures.isEmpty()) {
        // Seven steps with two failures give "2 issue(s)", in both the label and the wizard's
        // status.
        const QString count = QStringLiteral("%1 issue(s)").arg(failures.size());
        status_->set_warn(count);
        emit status(count + QStringLiteral(". See full details in the install log."), false);
        log_->append(QString());
        log_->append(span(QStringLiteral("#ef4444"), QStringLiteral("Failures (copy log for full text):")));
        for (const QString& failure : failures) {
            log_->append(span(QStringLiteral("#ef4444"), QStringLiteral("- ") + failure));
        }
        // busy_ is already false here, so a listener may start a new run. done_ keeps the value it
        // had.
        emit run_failed();
        emit busy_changed();
        return;
    }
    status_->set_ok(t("setup.status.plugins_success"));
    // Set before the signal, so that whoever handles installed() finds the step done and no longer
    // busy.
    done_ = true;
    emit installed();
}

// Reached when the run as a whole breaks off, so there are no steps to list. The full error goes
// to the log and the step's label, and the wizard's status gets a short line. The closing signals
// follow the same order as after failed steps.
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
