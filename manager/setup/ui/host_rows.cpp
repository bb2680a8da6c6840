/*
 * Builds a folder picker and a status line for each host spec that has a row, and keeps the rows
 * and their buttons in step with release states, folders and installed markers. Rows live in a map
 * by host id, and a host gets buttons only if its spec has a validation key. Edits in the folder
 * line, release state changes and the end of an install all lead to refresh_buttons(), which works
 * out the buttons afresh from the current state. A click goes out through the callback given to
 * the constructor; the caller then brackets the install with set_busy().
 */
#include "manager/setup/ui/host_rows.h"

#include "manager/app/config.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/translations.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/path_validation.h"
#include "manager/setup/release_states.h"
#include "manager/setup/ui/comfyui_row.h"
#include "manager/setup/ui/softlaunch_lock.h"

#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

namespace ostrevan {

HostRows::HostRows(QWidget* body, QLayout* layout, const Json& settings, const PathValidationCalls& paths,
                   std::function<void(const QString& dcc_id, bool reinstall)> on_install)
    : on_install_(std::move(on_install)) {
    for (const HostSpec& spec : host_specs()) {
        if (!spec.has_row) continue;
        // Borrows `paths` and `spec` by reference, so it must not be kept beyond this pass of the
        // loop. A spec without a validation key has nothing to search by and yields no folder.
        const auto find = [&paths, &spec]() -> std::optional<QString> {
            if (!spec.validation_key) return std::nullopt;
            return find_host_dir_for_key(paths, QString::fromLatin1(spec.validation_key));
        };
        QString start = host_folder_of(spec, settings, find);
        // A second chance when the lookup above came back empty. A fixed folder is left empty
        // instead, since it is not one the user picks.
        if (start.isEmpty() && !spec.folder_fixed) start = find().value_or(QString());
        Row row;
        row.spec = &spec;
        row.picker = new PathPicker(spec.label_text(), start, true, spec.hint_text(),
                                    QString::fromLatin1(spec.icon), body);
        row.status = new StatusLabel({}, QStringLiteral("info"), body);
        row.status->setMinimumHeight(18);
        row.status->hide();
        layout->addWidget(row.picker);
        layout->addWidget(row.status);
        // No folder is typed or browsed for these on this page.
        if (spec.folder_fixed) row.picker->set_locked(true);
        // The row goes in with null buttons. attach_buttons() fills them in the stored entry
        // later, so the map has to be complete before that loop runs.
        rows_.insert(spec.host_id(), row);
    }
    for (const Row& row : std::as_const(rows_)) {
        const QString id = row.spec->host_id();
        _apply_softlaunch_picker_lock(row.picker, row.status, id);
        const bool live = is_plugin_softlaunch_enabled(id);
        if (!live) row.status->show();
        // Records what the row shows now, so that follow_release_states() acts only on a host
        // whose state differs from this.
        shown_states_.insert(id, live);
    }
    for (const HostSpec& spec : host_specs()) {
        if (spec.has_row && spec.validation_key) attach_buttons(spec.host_id());
    }
    refresh_buttons();
    // The rows show the stored states at once; a refresh that the window
    // started may change them a moment later.
    connect(release_state_watch(), &ReleaseStateWatch::states_changed, this,
            [this] { follow_release_states(); });
}

void HostRows::show_saved_folders(const Json& settings) {
    for (const Row& row : std::as_const(rows_)) {
        // Skips the same rows that the page leaves out when it saves folders: a fixed folder or a
        // host without a validation key has no stored value to show.
        if (row.spec->folder_fixed || !row.spec->validation_key) continue;
        if (row.picker->line)
            row.picker->line->setText(settings::host_folder(row.spec->setting()).read(settings));
    }
}

void HostRows::follow_release_states() {
    for (const Row& row : std::as_const(rows_)) {
        const QString id = row.spec->host_id();
        const bool live = is_plugin_softlaunch_enabled(id);
        if (shown_states_.value(id) == live) continue;
        shown_states_.insert(id, live);
        if (!live) {
            _apply_softlaunch_picker_lock(row.picker, row.status, id);
            row.status->show();
            continue;
        }
        // Leaving the release lock must not open a fixed folder for editing, so the lock falls
        // back to the spec's own rule.
        row.picker->set_locked(row.spec->folder_fixed);
        // Clears the line only while it still holds the release message. A validation or install
        // result written there since then stays visible.
        if (row.status->text() == _plugin_softlaunch_message(id)) {
            row.status->set_info({});
            row.status->hide();
        }
    }
    refresh_buttons();
}

void HostRows::attach_buttons(const QString& dcc_id) {
    PathPicker* picker = rows_.value(dcc_id).picker;
    // A reference into the map, not the copy that value() returns: the buttons made below have to
    // land in the stored row, or refresh_buttons() would go on seeing null.
    Row& buttons = rows_[dcc_id];
    buttons.reinstall =
        ComfyUIRow::make_row_button(ostrevan::tr(QStringLiteral("setup.btn.reinstall")), false, picker);
    buttons.install =
        ComfyUIRow::make_row_button(ostrevan::tr(QStringLiteral("setup.btn.install")), true, picker);
    picker->input_row()->addWidget(buttons.reinstall);
    picker->input_row()->addWidget(buttons.install);
    connect(buttons.reinstall, &QPushButton::clicked, this, [this, dcc_id] { on_install_(dcc_id, true); });
    connect(buttons.install, &QPushButton::clicked, this, [this, dcc_id] { on_install_(dcc_id, false); });
    // Typing or clearing a folder decides whether Install is offered, so each edit recomputes the
    // buttons.
    connect(picker->line, &QLineEdit::textChanged, this, [this] { refresh_buttons(); });
}

void HostRows::refresh_buttons() {
    for (auto it = rows_.cbegin(); it != rows_.cend(); ++it) {
        const QString& id = it.key();
        QPushButton* install = it->install;
        QPushButton* reinstall = it->reinstall;
        if (!install) continue;
        // Tested before busy_, so a host that loses its release has its buttons hidden even while
        // its install runs.
        if (!is_plugin_softlaunch_enabled(id)) {
            install->hide();
            reinstall->hide();
            install->setEnabled(false);
            reinstall->setEnabled(false);
            continue;
        }
        // A running install keeps its buttons until it reports.
        if (busy_.contains(id)) continue;
        const bool has_path = !it->picker->path().isEmpty();
        const auto [installed, version] = marked_installed(id);
        reinstall->setText(ostrevan::tr(QStringLiteral("setup.btn.reinstall")));
        reinstall->setVisible(installed);
        // Reinstall depends on the marker alone and stays clickable with an empty folder; the
        // click then leads to the error that the tooltip announces.
        reinstall->setEnabled(installed);
        reinstall->setToolTip(
            has_path ? QString()
                     : QStringLiteral("Path is empty. Click to see a clear error and configure the "
                                      "target path."));
        // With a marker, Install turns into a disabled label that reads as installed. Without one
        // it is shown only once a folder is set.
        if (installed) {
            install->setText(ostrevan::tr(QStringLiteral("setup.status.installed")));
            install->setVisible(true);
            install->setEnabled(false);
            install->setToolTip(plain_tool_tip(QStringLiteral("Installed version: v") + version));
        } else {
            install->setText(ostrevan::tr(QStringLiteral("setup.btn.install")));
            install->setVisible(has_path);
            install->setEnabled(has_path);
            install->setToolTip(has_path ? QString() : QStringLiteral("Select a target path first."));
        }
    }
}

void HostRows::set_busy(const QString& dcc_id, bool busy, bool reinstall) {
    if (!busy) {
        // The entry has to go first, because refresh_buttons() passes over hosts found in busy_
        // and would leave the buttons off.
        busy_.remove(dcc_id);
        refresh_buttons();
        return;
    }
    busy_.insert(dcc_id, reinstall);
    const Row buttons = rows_.value(dcc_id);
    if (!buttons.install) return;
    buttons.install->setEnabled(false);
    // In a reinstall the Install button goes on reading as installed, and Reinstall gets an
    // ellipsis to show the work under way.
    buttons.install->setText(ostrevan::tr(reinstall ? QStringLiteral("setup.status.installed")
                                                    : QStringLiteral("setup.status.installing")));
    buttons.reinstall->setEnabled(false);
    if (reinstall)
        buttons.reinstall->setText(ostrevan::tr(QStringLiteral("setup.btn.reinstall")) + QChar(0x2026));
}

// Looks up plugins, then the host id, in the stored versions. A marker that reads "1.2.0" gives
// {true, "1.2.0"}; a missing or null one, or "0.0.0", gives {false, empty}.
std::pair<bool, QString> HostRows::marked_installed(const QString& dcc_id) const {
    const Json versions = settings::installed_versions.get();
    const Json* plugins = json_find(versions, "plugins");
    const Json* value = plugins && plugins->is_object() ? json_find(*plugins, u8(dcc_id)) : nullptr;
    if (!value || value->is_null()) return {false, {}};
    const QString text = json_to_text(*value).trimmed();
    static const QStringList kNotInstalled{QString(), QStringLiteral("0"), QStringLiteral("none"),
                                           QString(QChar(0x2014)), QStringLiteral("0.0.0")};
    // The match is exact after trimming: " none " counts as not installed, while text outside the
    // list is taken as a version.
    if (kNotInstalled.contains(text)) return {false, {}};
    return {true, text};
}

QString HostRows::install_target(const QString& dcc_id, const Json& settings) {
    PathPicker* picker = rows_.value(dcc_id).picker;
    if (picker && !picker->path().isEmpty()) return picker->path();
    const HostSpec* spec = host_spec(dcc_id);
    if (!spec || !spec->has_row || !spec->validation_key) return {};
    const QString stored = settings::host_folder(spec->setting()).read(settings).trimmed();
    if (stored.isEmpty()) return {};
    // Puts the stored folder in the row as well. SetupTab saves what the rows show right after
    // this call, so a row left empty would overwrite the stored folder with nothing.
    if (picker) picker->set_path(stored);
    return stored;
}

}  // namespace ostrevan
