#pragma once

// One hosted or user workflow on the Workflows page. A hosted card only
// informs (name, category, version, description); a user card adds the
// mapping status badge and callout, the setup-version chooser and the
// buttons Open File, Reveal, Setup and Edit in ComfyUI.
//
// The card keeps the workflow entry that the page published and writes the
// entry's `name` and `version`; every such change is announced with
// entry_changed so the page can carry it into the shared state.

#include "manager/app/json.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace ostrevan {

class StatusLabel;

class WorkflowCard : public QFrame {
    Q_OBJECT
public:
    using EditHandler = std::function<void(const Json& entry)>;
    using SetupHandler = std::function<void(WorkflowCard* card)>;

    // `mapping_ready`: the readiness when the caller has just worked it out
    // (the listing does, on its worker); otherwise the card reads it.
    // `version_listed`: the entry carries the version its sidecar gives, as
    // a listing just read it, so the card does not read the sidecar again.
    WorkflowCard(Json entry, QString bridge_dir, QWidget* parent = nullptr, EditHandler edit_handler = {},
                 SetupHandler setup_handler = {}, std::optional<bool> mapping_ready = std::nullopt,
                 bool version_listed = false);

    Json wf_info;
    QString bridge_dir;
    bool _version_combo_updating = false;

    QLabel* name_lbl = nullptr;
    QLabel* ver_lbl = nullptr;
    QComboBox* version_combo = nullptr;  // user cards only
    StatusLabel* status_lbl = nullptr;
    QLabel* meta_lbl = nullptr;
    QPushButton* open_workflow_file_btn = nullptr;
    QPushButton* reveal_workflow_file_btn = nullptr;
    QPushButton* setup_btn = nullptr;
    QPushButton* edit_btn = nullptr;

    void set_display_name(const QString& text);
    void set_status_badge(const QString& kind, const QString& text);
    void set_mapping_meta(const QString& text, const QString& kind = QStringLiteral("info"));

    std::optional<QString> workflow_file() const;
    std::optional<QString> workflow_sidecar_file() const;

    void refresh_version_display();
    // Reads the mapping's readiness afresh.
    void refresh_local_actions();
    // The same with the readiness already worked out by the caller.
    void refresh_local_actions(bool mapping_ready);

Q_SIGNALS:
    void entry_changed();
    // Writing the chosen setup version failed; the text says why.
    void setup_version_write_failed(const QString& message);

public Q_SLOTS:
    void _open_workflow_file();
    void _reveal_workflow_file();
    void _on_version_combo_changed(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPushButton* make_button(const QString& text, bool grey_when_disabled = false);
    // Shows the entry's version, else (with `read_sidecar`) its sidecar's.
    void show_version(bool read_sidecar);

    EditHandler edit_handler_;
    SetupHandler setup_handler_;
};

}  // namespace ostrevan
