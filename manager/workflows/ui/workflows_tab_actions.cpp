// What a card of the Workflows page starts: Setup of a user workflow's
// mapping and Edit in ComfyUI.

#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/app/ui/page_host.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_source.h"
#include "manager/workflows/edit_in_comfyui.h"
#include "manager/workflows/ui/mapping_editor.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/workflows/ui/workflows_tab_parts.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QTextEdit>

#include <memory>
#include <stdexcept>

namespace ostrevan {

using workflows_page::kNodeDefinitionsSeconds;
using workflows_page::kServerCheckSeconds;

// -------------------------------------------------------------------- setup

QString WorkflowsTab::_active_comfyui_url() {
    // The host page's address wins, then the one in the shared state, and last a loopback address
    // built from the settings. A value that is empty after trimming counts as absent and falls
    // through to the next source, so a blank field on the host page does not hide a usable address
    // in the state.
    if (const std::optional<QString> page_url = host ? host->engine_url() : std::nullopt) {
        const QString url = without_trailing_slash(page_url->trimmed());
        if (!url.isEmpty()) return url;
    }
    const QString state_url = without_trailing_slash(_state().comfyui_url.trimmed());
    if (!state_url.isEmpty()) return state_url;
    // This page reads the source more leniently than the Engine page does.
    const settings::Snapshot settings;
    const ComfyUISourceSettings ports = read_comfyui_source_settings(settings.object());
    // The setting is trimmed and lower-cased before the comparison, so the constant has to be
    // lower case to match. Text that does not match, an empty setting included, selects
    // `ostrevan_port`.
    const bool local =
        settings.text(settings::comfyui_source).trimmed().toLower() == QLatin1String(COMFYUI_SOURCE_LOCAL);
    return comfyui_loopback_url(local ? ports.local_port : ports.ostrevan_port);
}

// Runs on a worker thread, so it works from its two arguments and touches no member of the page. A
// failed parse is thrown rather than returned, so a returned SetupParse holds a parsed workflow.
WorkflowsTab::SetupParse WorkflowsTab::_parse_workflow_for_setup(const QString& workflow_path,
                                                                 const QString& comfyui_url) {
    // Stays null when there is no address, the server check fails or no definitions come back; the
    // workflow is then parsed against a null Json. Shared ownership lets the page keep the same
    // definitions later without copying them.
    std::shared_ptr<const Json> definitions;
    if (!comfyui_url.isEmpty() && check_server(comfyui_url, kServerCheckSeconds)) {
        if (std::optional<Json> defs = get_node_definitions(comfyui_url, kNodeDefinitionsSeconds)) {
            definitions = std::make_shared<const Json>(std::move(*defs));
        }
    }
    QString error;
    WorkflowIssues issues;
    std::optional<Json> parsed =
        parse_workflow(workflow_path, definitions ? *definitions : Json(), &error, &issues);
    // Logged before the failure test, so the issues of a workflow that could not be parsed are
    // recorded too.
    log_workflow_issues(workflow_path, issues);
    if (!parsed)
        throw std::runtime_error(
            u8(error.isEmpty() ? QStringLiteral("The workflow could not be parsed.") : error));
    // The sidecar is read from disk here, still on the worker. The definitions may be moved out
    // only now, since the parse above still read them.
    return {std::move(*parsed), _load_workflow_mapping_sidecar(workflow_path), std::move(definitions)};
}

QString WorkflowsTab::_save_workflow_mapping(const QString& workflow_path, Json& mapping) {
    // The namespace qualifier is needed: without it the name would resolve to this method instead
    // of the free function.
    const SaveMappingResult saved = ostrevan::_save_workflow_mapping(workflow_path, mapping);
    if (!saved.status) throw std::runtime_error(u8(saved.status.message));
    return saved.sidecar_path;
}

std::optional<Json> WorkflowsTab::_open_mapping_editor(const QString& workflow_path, const QString& name,
                                                       const Json& parsed, const Json& sidecar,
                                                       const Json& entry) {
    WorkflowSetupDialog dialog(this, workflow_path, name, parsed, sidecar, entry);
    dialog.open_in_comfy = [this](const QString& n, const QString& id, const Json& w) {
        _open_workflow_in_comfy(n, id, w);
    };
    Json mapping = dialog.exec_and_get_mapping();
    // A null mapping means the editor was cancelled. An empty object is not null, so it counts as
    // a choice and gets saved.
    if (mapping.is_null()) return std::nullopt;
    return mapping;
}

// Works in three steps: gather the inputs on the GUI thread, parse on a worker, then edit and save
// back on the GUI thread. Once the worker has started, each outcome emits `setup_finished` as long
// as the page exists; the early returns for a missing card or file emit nothing.
void WorkflowsTab::_open_workflow_setup(WorkflowCard* card) {
    if (!card) return;
    const std::optional<QString> file = card->workflow_file();
    if (!file) {
        show_workflow_warning(
            this, QStringLiteral("Workflow Setup"),
            QStringLiteral("Could not find the workflow JSON on disk for this local workflow."));
        return;
    }
    QString name = json_field_text(card->wf_info, "name");
    if (name.isEmpty()) name = workflow_file_stem(*file);
    set_info(QStringLiteral("info"), QStringLiteral("Preparing setup for \"%1\"...").arg(name));
    // Resolved before the worker starts, because it reads the host page and the shared state. The
    // worker gets plain copies.
    const QString url = _active_comfyui_url();
    const QString path = *file;
    const Json entry = card->wf_info;
    QPointer<WorkflowsTab> self(this);
    // A new listing can replace the cards while the worker runs or the editor is open. The guard
    // then turns null, and the mapping is still saved by its path.
    QPointer<WorkflowCard> card_guard(card);
    run_in_thread(
        [path, url] { return _parse_workflow_for_setup(path, url); },
        std::function<void(SetupParse)>([self, card_guard, path, name, entry](const SetupParse& setup) {
            if (!self) return;
            const std::optional<Json> chosen =
                self->_open_mapping_editor(path, name, setup.parsed, setup.sidecar, entry);
            // Checked again because the page may have been destroyed while the editor was open.
            if (!self) return;
            if (!chosen) {
                self->set_info(QStringLiteral("info"), QStringLiteral("Workflow setup cancelled."));
                emit self->setup_finished();
                return;
            }
            // A mutable copy, since saving takes the mapping by non-const reference and the
            // display name below is read from it afterwards.
            Json mapping = *chosen;
            try {
                self->_save_workflow_mapping(path, mapping);
            } catch (const std::exception& e) {
                show_workflow_warning(
                    self, QStringLiteral("Workflow Setup"),
                    QStringLiteral("Could not save the workflow mapping:\n") + qstr(e.what()));
                self->set_info(QStringLiteral("error"),
                               QStringLiteral("Failed to save mapping for \"%1\".").arg(name));
                emit self->setup_finished();
                return;
            }
            // Has to precede `apply_card_report()`, which stamps the card's row with the current
            // change number. If the counter goes from 4 to 5 here, `changed_since(path, 4)` is
            // true for a listing started earlier, while the row stamped 5 counts as up to date. It
            // is noted even if the card is gone.
            self->note_card_change(path);
            // The card's status is checked with the definitions the editor used.
            if (setup.node_definitions) self->node_definitions_ = setup.node_definitions;
            if (card_guard) {
                // The report is worked out with `node_definitions_`, so the assignment above must
                // come first. If the setup got no definitions, the page's earlier ones are used.
                self->apply_card_report(card_guard, path);
                const QString display = _workflow_display_name_from_sidecar(mapping);
                // A mapping without a display name leaves the card's present name alone.
                if (!display.isEmpty()) card_guard->set_display_name(display);
                card_guard->refresh_version_display();
            }
            self->set_info(QStringLiteral("ok"),
                           QStringLiteral("Saved workflow setup for \"%1\".").arg(name));
            self->missing_group->hide();
            self->missing_text->clear();
            emit self->setup_finished();
        }),
        [self, name](const QString& error) {
            if (!self) return;
            show_workflow_warning(self, QStringLiteral("Workflow Setup"),
                                  QStringLiteral("Could not parse the workflow for setup:\n") + error);
            self->set_info(QStringLiteral("error"),
                           QStringLiteral("Failed to prepare setup for \"%1\".").arg(name));
            emit self->setup_finished();
        },
        this);
}

// ---------------------------------------------------------- Edit in ComfyUI

void WorkflowsTab::_open_local_workflow_in_comfy(const Json& entry) {
    const QString title = QStringLiteral("Open in ComfyUI");
    const QString path = json_field_text(entry, "path").trimmed();
    if (path.isEmpty()) {
        show_workflow_warning(this, title, QStringLiteral("This local workflow is missing its disk path."));
        return;
    }
    // Also false for a folder, so a path to a directory ends in this warning as well.
    if (!QFileInfo(path).isFile()) {
        show_workflow_warning(this, title, QStringLiteral("Could not find the local workflow JSON on disk."));
        return;
    }
    QString error;
    const std::optional<Json> workflow = _load_json_utf8(path, &error);
    if (!workflow) {
        show_workflow_warning(this, title,
                              QStringLiteral("Could not read the local workflow JSON:\n") + error);
        return;
    }
    QString name = json_field_text(entry, "name");
    if (name.isEmpty()) name = workflow_file_stem(path);
    // An entry with neither name nor id uses the file's stem for both.
    QString id = workflow_entry_id(entry);
    if (id.isEmpty()) id = workflow_file_stem(path);
    _open_workflow_in_comfy(name, id, *workflow);
}

void WorkflowsTab::_open_workflow_in_comfy(const QString& name, const QString& workflow_id,
                                           const Json& workflow) {
    // The reachability check and the uploads run on a worker, so a slow
    // ComfyUI never freezes the window; the answer comes back here.
    const QPointer<WorkflowsTab> self(this);
    // The address is worked out here, on the calling thread, before the work is handed over. The
    // page may be gone when the result arrives, hence the guard in the callback.
    start_workflow_edit_in_comfy(
        _active_comfyui_url(), name, workflow_id, workflow,
        [self, name](const ComfyEditResult& result) {
            if (!self) return;
            const QString title = QString::fromLatin1(EDIT_IN_COMFYUI_TITLE);
            if (!result.ok) {
                show_workflow_warning(self, title, result.warning);
                return;
            }
            // The edit itself has succeeded by now, so a browser that fails to open still leaves
            // the user an address to open by hand.
            if (!open_comfyui_page_in_browser(result.page_url)) {
                show_workflow_warning(
                    self, title,
                    QStringLiteral("Could not open the browser. Open this address:\n") + result.page_url);
                return;
            }
            self->set_info(QStringLiteral("ok"), opened_in_comfy_status_text(name));
        },
        this);
}

}  // namespace ostrevan
