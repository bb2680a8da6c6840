/*
 * Shows one workflow entry as a card: name, category, description, required nodes, status badge,
 * callout, version and action buttons. The entry JSON in wf_info is the shared state: the
 * constructor draws from it, and later name or version changes are written back to it and
 * announced with entry_changed. workflow_file turns the entry into a file on disk, and the sidecar
 * path, the buttons and the version chooser all follow from that result. The two handlers passed
 * to the constructor decide which controls exist, so the later methods test their pointers before
 * use. Two local widget classes keep the cost of building many cards down, one by sharing measured
 * label heights and one by delaying the chooser's popup.
 */
#include "manager/workflows/ui/workflow_card.h"

#include "manager/app/desktop_actions.h"
#include "manager/app/logging.h"
#include "manager/app/resources.h"
#include "manager/app/rich_text.h"
#include "manager/app/ui/flow_layout.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wheel_to_page.h"
#include "manager/app/ui/wrapping_label.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/workflows/workflow_meta.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan {

namespace {

// The chooser lists v1 up to this number. A higher stored version, say 12, has no item, so
// show_version falls back to the "v?" entry.
constexpr int kMaxOfferedVersion = 10;

// Qt draws no corner wider than the box allows, so a huge radius gives
// square corners: a pill takes half the label's height. The badge's colours
// are the theme's (QLabel#workflow_card_badge); only its corners follow its
// height here.
QString badge_corner_style(int height) {
    // Integer halving rounds down: heights 24 and 25 both give 12px. A negative height counts as
    // 0.
    return QStringLiteral("border-radius: %1px;").arg(std::max(height, 0) / 2);
}

// A card's wrapped label whose heights are shared by every card: most
// cards of a folder show the same description, required nodes and
// callout, and laying a text out to measure it is most of what a card
// costs to build. A height is shared only between labels of the same
// text, font, format, margins and name (which selects their rule in the
// theme), and the heights are forgotten when the application's sheet is
// replaced.
class SharedHeightLabel : public WrappedLabel {
public:
    using WrappedLabel::WrappedLabel;

protected:
    // Looks the height up under a key of the inputs that affect it, and lays the text out only
    // when the key is new. The table is static, so it outlives the cards and needs no lock as long
    // as labels are measured on the GUI thread, as Qt widgets must be.
    int measure_height(int width) const override {
        static QHash<QString, int> heights;
        static const void* sheet = nullptr;
        const QString app_sheet = qApp ? qApp->styleSheet() : QString();
        // The sheet is compared by the address of its shared character data, which costs nothing
        // however long the sheet is. The size limit keeps texts that are no longer shown from
        // piling up: past 4096 entries the whole table is dropped and refilled on demand.
        if (app_sheet.constData() != sheet || heights.size() > 4096) {
            heights.clear();
            sheet = app_sheet.constData();
        }
        const QMargins m = contentsMargins();
        // The name and font go in through one two-argument arg call, and the style sheet and text
        // are appended with +. Chained arg calls would treat a "%1" inside such a string as a
        // place marker and garble the key. A new property that changes the height must be added
        // here, or labels that differ in it would share a wrong height.
        const QString key =
            QStringLiteral("%1/%2/%3/%4/%5/%6/%7/%8/%9")
                .arg(width)
                .arg(static_cast<int>(textFormat()))
                .arg(wordWrap() ? 1 : 0)
                .arg(QStringLiteral("%1,%2,%3,%4").arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom()))
                .arg(margin())
                .arg(indent())
                .arg(frameWidth())
                .arg(objectName(), font().key()) +
            QLatin1Char('\n') + styleSheet() + QLatin1Char('\n') + text();
        const auto found = heights.constFind(key);
        if (found != heights.constEnd()) return *found;
        const int height = WrappedLabel::measure_height(width);
        heights.insert(key, height);
        return height;
    }
};

// The setup-version chooser, whose popup is built when it is first opened.
// QComboBox builds its popup (a window with a styled list view) on its first
// font change, and the theme's font for the chooser gives it one as it is
// polished: every card paid for a popup that is almost never opened. Until
// the popup exists, a font change only reaches the box, which has measured
// nothing yet; it is passed on to QComboBox once the popup is built, so the
// popup takes the chooser's font as it always did. Once the box has been
// measured, a font change must refresh its size, and goes through at once.
class DeferredPopupComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

    void showPopup() override {
        // Built first, so that the popup already has the deferred font when QComboBox lays it out
        // and shows it.
        build_popup();
        QComboBox::showPopup();
    }
    QSize sizeHint() const override {
        // From here on a size has been handed out, so changeEvent stops deferring. The flag is
        // mutable because the size hints are const.
        measured_ = true;
        return QComboBox::sizeHint();
    }
    QSize minimumSizeHint() const override {
        measured_ = true;
        return QComboBox::minimumSizeHint();
    }

protected:
    bool event(QEvent* event) override {
        // Whatever builds the popup early (the view asked for by an
        // accessibility client) gets the font it missed on the next turn.
        if (event->type() == QEvent::ChildAdded && !popup_built_ &&
            static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
            // Queued, because ChildAdded arrives while the popup is still being constructed inside
            // QComboBox; calling view() at this point would re-enter that construction.
            QMetaObject::invokeMethod(this, &DeferredPopupComboBox::build_popup, Qt::QueuedConnection);
        }
        return QComboBox::event(event);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange && !popup_built_ && !measured_) {
            font_deferred_ = true;
            // Skips QComboBox's own handler, which would create the popup, but still lets QWidget
            // react to the new font.
            QWidget::changeEvent(event);
            return;
        }
        QComboBox::changeEvent(event);
    }

private:
    void build_popup() {
        if (popup_built_) return;
        // Set before view(), because creating the popup raises ChildAdded on this box, and event()
        // would otherwise queue another build.
        popup_built_ = true;
        view();
        if (font_deferred_) {
            QEvent font_change(QEvent::FontChange);
            // Calls the base handler directly with a made-up font change, so the popup takes the
            // box's current font without passing through the override above.
            QComboBox::changeEvent(&font_change);
        }
    }

    mutable bool measured_ = false;
    bool popup_built_ = false;
    bool font_deferred_ = false;
};

// Reduces a kind to one of the three the card uses: " WARN " becomes "warn", while "error" or an
// empty string gives the fallback.
QString known_kind(const QString& kind, const QString& fallback) {
    const QString k = kind.trimmed().toLower();
    if (k == QLatin1String("ok") || k == QLatin1String("warn") || k == QLatin1String("info")) return k;
    return fallback;
}

}  // namespace

// An entry that is not an object is replaced by an empty one, so the later lookups and writes can
// rely on an object. A caller that already knows mapping_ready passes it to spare this card the
// check; without it the card works it out itself. With version_listed true, the version comes from
// the entry alone and the sidecar is not consulted.
WorkflowCard::WorkflowCard(Json entry, QString bridge, QWidget* parent, EditHandler edit_handler,
                           SetupHandler setup_handler, std::optional<bool> mapping_ready, bool version_listed)
    : QFrame(parent),
      wf_info(entry.is_object() ? std::move(entry) : Json::object()),
      bridge_dir(std::move(bridge)),
      edit_handler_(std::move(edit_handler)),
      setup_handler_(std::move(setup_handler)) {
    // The card and its parts are styled by the theme, by these object names:
    // a style sheet of their own for each made every card a sheet to parse.
    setObjectName(QStringLiteral("WorkflowCard"));
    // Maximum lets the card use the full width but keeps its height from growing past its size
    // hint, so spare room in the page does not stretch it.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);

    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    name_lbl = new WrappedLabel(this);
    name_lbl->setWordWrap(true);
    name_lbl->setObjectName(QStringLiteral("workflow_card_name"));
    name_lbl->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    const QString name =
        json_find(wf_info, "name") ? json_field_text(wf_info, "name") : QStringLiteral("Unknown");
    _set_wrapping_label_text(name_lbl, name);
    title_row->addWidget(name_lbl, 1);
    title_row->addStretch(0);
    auto* category = new QLabel(json_field_text(wf_info, "category"), this);
    // Plain text, so markup characters in an entry's category are shown as typed.
    category->setTextFormat(Qt::PlainText);
    category->setObjectName(QStringLiteral("workflow_card_category"));
    title_row->addWidget(category);
    ver_lbl = new QLabel(this);
    ver_lbl->setTextFormat(Qt::PlainText);
    ver_lbl->setObjectName(QStringLiteral("workflow_card_version"));
    title_row->addWidget(ver_lbl);
    // Only a card with a setup handler gets the chooser; the others keep the plain version label,
    // and show_version picks between the two by this pointer.
    if (setup_handler_) {
        version_combo = new DeferredPopupComboBox(this);
        version_combo->setMinimumWidth(62);
        leave_wheel_to_page(version_combo);
        // The first item carries an empty value and stands for "no known version". It must stay at
        // index 0, which show_version selects when it finds no match.
        version_combo->addItem(QStringLiteral("v?"), QString());
        for (int v = 1; v <= kMaxOfferedVersion; ++v) {
            version_combo->addItem(QStringLiteral("v%1").arg(v), QString::number(v));
        }
        // Connected after the items are added: the first addItem moves the current index from -1
        // to 0, which would otherwise run the slot during construction.
        connect(version_combo, &QComboBox::currentIndexChanged, this,
                &WorkflowCard::_on_version_combo_changed);
        title_row->addWidget(version_combo);
    }
    layout->addLayout(title_row);

    auto* description = new SharedHeightLabel(this);
    description->setWordWrap(true);
    description->setObjectName(QStringLiteral("workflow_card_description"));
    _set_wrapping_label_text(description, json_field_text(wf_info, "description"));
    layout->addWidget(description);

    const Json* required = json_find(wf_info, "required_nodes");
    // Entries for a hosted API get no node list, even if they name some. A node that is not a
    // string is shown as its JSON text.
    if (required && required->is_array() && !required->empty() && !is_hosted_api_entry(wf_info)) {
        QStringList names;
        for (const Json& node : *required)
            names << (node.is_string() ? qstr(node.get<std::string>()) : json_to_text(node));
        auto* nodes = new SharedHeightLabel(this);
        nodes->setObjectName(QStringLiteral("required_nodes_lbl"));
        nodes->setWordWrap(true);
        _set_wrapping_label_text(nodes,
                                 QStringLiteral("Required nodes: ") + names.join(QStringLiteral(", ")));
        layout->addWidget(nodes);
    }

    status_lbl = new StatusLabel(QString(), QStringLiteral("info"), this);
    status_lbl->setWordWrap(true);
    status_lbl->setObjectName(QStringLiteral("workflow_card_badge"));
    // The badge's corners depend on its laid-out height, which is known only once it is resized,
    // so eventFilter watches for that.
    status_lbl->installEventFilter(this);
    status_lbl->hide();
    layout->addWidget(status_lbl);

    meta_lbl = new SharedHeightLabel(this);
    meta_lbl->setObjectName(QStringLiteral("workflow_card_callout"));
    meta_lbl->setProperty("callout", QStringLiteral("info"));
    meta_lbl->setTextFormat(Qt::RichText);
    meta_lbl->setWordWrap(true);
    meta_lbl->hide();
    layout->addWidget(meta_lbl);

    if (edit_handler_ || setup_handler_) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("workflow_card_actions"));
        auto* flow = new detail::FlowLayout(row, 0, 8);
        if (setup_handler_) {
            // Open File and Reveal turn grey while the mapping is not ready.
            open_workflow_file_btn = make_button(QStringLiteral("Open File"), true);
            connect(open_workflow_file_btn, &QPushButton::clicked, this, &WorkflowCard::_open_workflow_file);
            flow->addWidget(open_workflow_file_btn);
            reveal_workflow_file_btn = make_button(QStringLiteral("Reveal"), true);
            connect(reveal_workflow_file_btn, &QPushButton::clicked, this,
                    &WorkflowCard::_reveal_workflow_file);
            flow->addWidget(reveal_workflow_file_btn);
            setup_btn = make_button(QStringLiteral("Setup"));
            connect(setup_btn, &QPushButton::clicked, this, [this] {
                if (setup_handler_) setup_handler_(this);
            });
            flow->addWidget(setup_btn);
        }
        if (edit_handler_) {
            edit_btn = make_button(QStringLiteral("Edit in ComfyUI"));
            connect(edit_btn, &QPushButton::clicked, this, [this] {
                if (edit_handler_) edit_handler_(wf_info);
            });
            flow->addWidget(edit_btn);
        }
        layout->addWidget(row);
        // Runs after the buttons exist, since it sets their enabled state, their tooltip and the
        // Setup button's text.
        if (mapping_ready) {
            refresh_local_actions(*mapping_ready);
        } else {
            refresh_local_actions();
        }
    }
    // Comes last because it fills the version label or chooser made above.
    show_version(!version_listed);
}

QPushButton* WorkflowCard::make_button(const QString& text, bool grey_when_disabled) {
    auto* button = new QPushButton(text, this);
    button->setCursor(Qt::PointingHandCursor);
    // Set before the button is first polished, so a style rule that selects on this property
    // applies without restyling.
    if (grey_when_disabled) button->setProperty("grey_when_disabled", true);
    return button;
}

bool WorkflowCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == status_lbl && event->type() == QEvent::Resize) {
        const QString style = badge_corner_style(status_lbl->height());
        // Setting a sheet can itself cause another resize. Comparing first ends that loop, and
        // also avoids a restyle when the radius is unchanged, as between heights 24 and 25.
        if (status_lbl->styleSheet() != style) status_lbl->setStyleSheet(style);
    }
    return QFrame::eventFilter(watched, event);
}

// Blank text falls back to the name already in the entry, then to "Unknown". The result is stored
// in the entry, and entry_changed is emitted even if the name is the same as before.
void WorkflowCard::set_display_name(const QString& text) {
    QString name = text.trimmed();
    if (name.isEmpty())
        name = json_find(wf_info, "name") ? json_field_text(wf_info, "name") : QStringLiteral("Unknown");
    wf_info["name"] = u8(name);
    _set_wrapping_label_text(name_lbl, name);
    emit entry_changed();
}

// A blank or unknown kind is shown as "info". The badge starts hidden and the first call makes it
// visible.
void WorkflowCard::set_status_badge(const QString& kind, const QString& text) {
    const QString k =
        known_kind(kind.trimmed().isEmpty() ? QStringLiteral("info") : kind, QStringLiteral("info"));
    status_lbl->setText(text.trimmed());
    status_lbl->set_status(k);
    status_lbl->show();
}

// An empty note hides the callout. The marker is touched only when the kind differs from the one
// the label already carries.
void WorkflowCard::set_mapping_meta(const QString& text, const QString& kind) {
    const QString note = text.trimmed();
    const QString k = known_kind(kind, QStringLiteral("info"));
    if (meta_lbl->property("callout").toString() != k) set_style_marker(meta_lbl, "callout", k);
    meta_lbl->setText(_format_callout_html(note, k));
    meta_lbl->setToolTip(plain_tool_tip(note));
    meta_lbl->setVisible(!note.isEmpty());
}

// Finds the workflow's file, checking the disk on each call, so a file removed since the last call
// gives no result. An entry with a path is bound to it: if that is not a file, the id is not
// tried. Otherwise the id is looked up in the bridge's workflows folder, or in the default one
// when no bridge is set.
std::optional<QString> WorkflowCard::workflow_file() const {
    if (json_find(wf_info, "path")) {
        const QString path = json_field_text(wf_info, "path");
        if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
        return std::nullopt;
    }
    const QString id = workflow_entry_id(wf_info);
    if (id.isEmpty()) return std::nullopt;
    const QString folder =
        bridge_dir.isEmpty() ? WORKFLOWS_DIR() : QDir(bridge_dir).filePath(QStringLiteral("workflows"));
    const std::optional<QString> file = manifest_workflow_file(folder, id);
    if (file && QFileInfo(*file).isFile()) return file;
    return std::nullopt;
}

// Gives the path where the sidecar belongs, whether or not it exists; callers test for the file
// themselves.
std::optional<QString> WorkflowCard::workflow_sidecar_file() const {
    const std::optional<QString> file = workflow_file();
    if (!file) return std::nullopt;
    return _workflow_mapping_sidecar_path(*file);
}

void WorkflowCard::refresh_version_display() {
    show_version(true);
}

// Brings the entry, the label and the chooser to the same version. The file is passed to the
// version lookup only when read_sidecar is set.
void WorkflowCard::show_version(bool read_sidecar) {
    const std::optional<QString> file = workflow_file();
    const std::optional<qint64> version = read_sidecar
                                              ? _workflow_display_version(wf_info, file.value_or(QString()))
                                              : _workflow_display_version(wf_info);
    const bool had_version = wf_info.contains("version");
    // Keeps a copy of the old value, since the entry is rewritten below and entry_changed must be
    // emitted only for a real change.
    const Json before = had_version ? wf_info["version"] : Json();
    if (version) {
        // Stored as text, so an entry that held the number 3 now holds "3", and that counts as a
        // change too.
        wf_info["version"] = u8(QString::number(*version));
        ver_lbl->setText(QStringLiteral("v%1").arg(*version));
    } else {
        wf_info.erase("version");
        ver_lbl->setText(QStringLiteral("v?"));
    }
    if (had_version != wf_info.contains("version") || (had_version && before != wf_info["version"])) {
        emit entry_changed();
    }
    if (!version_combo) {
        ver_lbl->show();
        return;
    }
    ver_lbl->hide();
    // setCurrentIndex emits its signal at once. Without this flag the slot would take the update
    // for a user's choice and write the version back to the sidecar.
    _version_combo_updating = true;
    // The items hold their versions as strings, so the number is converted before the search.
    // Version 3 finds index 3; no version, or one that is not offered, ends at index 0.
    const int index = version ? version_combo->findData(QString::number(*version)) : -1;
    version_combo->setCurrentIndex(index < 0 ? 0 : index);
    const std::optional<QString> sidecar = workflow_sidecar_file();
    const bool has_sidecar = sidecar && QFileInfo(*sidecar).isFile();
    // A chosen version is written to the sidecar, so there is nothing to choose until Setup has
    // saved one.
    version_combo->setEnabled(has_sidecar);
    version_combo->setToolTip(has_sidecar
                                  ? QStringLiteral("Choose the saved workflow setup version.")
                                  : QStringLiteral("Save Setup once to create versioned workflow metadata."));
    _version_combo_updating = false;
}

// Works out readiness from the file on disk, then applies it through the overload below.
void WorkflowCard::refresh_local_actions() {
    const std::optional<QString> file = workflow_file();
    refresh_local_actions(file && _workflow_mapping_ready(*file));
}

void WorkflowCard::refresh_local_actions(bool mapping_ready) {
    const std::optional<QString> file = workflow_file();
    // The caller's value alone is not enough: with no file on disk the buttons stay disabled even
    // if mapping_ready is true.
    const bool ready = file && mapping_ready;
    // Buttons whose handler was not given are null and are skipped.
    for (QPushButton* button : {open_workflow_file_btn, reveal_workflow_file_btn, edit_btn}) {
        if (button) button->setEnabled(ready);
    }
    if (edit_btn) {
        edit_btn->setToolTip(
            ready ? QString()
                  : QStringLiteral(
                        "Complete Setup and save a valid mapping before opening this workflow in ComfyUI."));
    }
    if (setup_btn) {
        const std::optional<QString> sidecar = workflow_sidecar_file();
        setup_btn->setText(sidecar && QFileInfo(*sidecar).isFile() ? QStringLiteral("Edit Setup")
                                                                   : QStringLiteral("Setup"));
        // Setup needs only the file, not a ready mapping, because it is the way to make the
        // mapping ready.
        setup_btn->setEnabled(file.has_value());
    }
}

void WorkflowCard::_open_workflow_file() {
    const std::optional<QString> file = workflow_file();
    if (!file || !_open_path_in_os(*file)) {
        show_workflow_warning(this, QStringLiteral("Open Workflow File"),
                              QStringLiteral("Could not open the workflow file."));
    }
}

void WorkflowCard::_reveal_workflow_file() {
    const std::optional<QString> file = workflow_file();
    if (!file || !_reveal_path_in_os(*file)) {
        show_workflow_warning(this, QStringLiteral("Reveal Workflow File"),
                              QStringLiteral("Could not reveal the workflow file."));
    }
}

void WorkflowCard::_on_version_combo_changed(int index) {
    // Ignores index changes made by show_version itself.
    if (_version_combo_updating || !version_combo) return;
    const std::optional<QString> file = workflow_file();
    const std::optional<QString> sidecar = workflow_sidecar_file();
    const QString value = version_combo->itemData(index).toString();
    // Picking "v?" or having no usable sidecar writes nothing; the refresh puts the chooser back
    // to the version on record.
    if (!file || !sidecar || !QFileInfo(*sidecar).isFile() || value.isEmpty() ||
        _load_workflow_mapping_sidecar(*file).empty()) {
        refresh_version_display();
        return;
    }
    // The value comes from an item built in the constructor, so it is a number from 1 to 10 and
    // the conversion cannot fail.
    const qint64 version = value.toLongLong();
    const Status written = set_workflow_setup_version(*file, version);
    // A failed write is logged and announced to the page (an exception must
    // not unwind through Qt's signal dispatch); the chooser keeps the new
    // choice until the next refresh.
    if (!written) {
        const QString message = QStringLiteral("Could not save the setup version: ") + written.message;
        log_error("ostrevan.manager.gui", message);
        emit setup_version_write_failed(message);
        return;
    }
    // The entry is updated before the refresh, so if the refresh reads back the same version it
    // sees no difference and does not emit entry_changed a second time.
    wf_info["version"] = u8(value);
    emit entry_changed();
    refresh_version_display();
}

}  // namespace ostrevan
