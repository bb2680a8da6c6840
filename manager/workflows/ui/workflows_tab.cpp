// The page itself: its widgets, the linked user folder and what it starts
// with. The listing, the user cards, the missing-node check and the
// actions on a card have files of their own beside this one.

#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/flow_layout.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/workflows/model_catalog.h"
#include "manager/workflows/ui/collapsible_section.h"
#include "manager/workflows/workflow_listing.h"

#include <QEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include <memory>

namespace ostrevan {

namespace {

// A note in the user section, in the theme's grey.
QLabel* grey_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps characters such as < in a translation from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("workflows_note"));
    return label;
}

}  // namespace

// The hook is handed out by reference, so a caller installs one by assigning to the result. It is
// shared by every page in the process and starts empty; calling an empty std::function throws, so
// test it first.
std::function<void(quint64)>& WorkflowsTab::listing_worker_hook() {
    static std::function<void(quint64)> hook;
    return hook;
}

std::function<void(quint64)>& WorkflowsTab::node_check_worker_hook() {
    static std::function<void(quint64)> hook;
    return hook;
}

std::function<void()>& WorkflowsTab::card_texts_worker_hook() {
    static std::function<void()> hook;
    return hook;
}

// The order matters: build_page() makes the picker and button that _set_local_wf_loaded() changes,
// and the listing comes last, when the widgets it reports into exist. Without a host the page has
// no parent and works on a state of its own.
WorkflowsTab::WorkflowsTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    if (!host) own_state_ = ServiceState::load();
    build_page();
    const QString linked = settings::local_workflows_dir.get();
    _set_local_wf_loaded(!linked.isEmpty() && QFileInfo(expand_home(linked)).isDir());
    _refresh_model_catalog_in_background();
    _load_workflows();
}

WorkflowsTab::~WorkflowsTab() {
    // The listing's state write lands before the page (or the program) goes.
    if (state_write_) ServiceState::wait_for_save(state_write_);
}

// With a host the page shares the host's state, so what it publishes is seen there. Otherwise it
// uses its own copy, which the constructor has normally loaded already; the check here covers a
// call made before that.
ServiceState& WorkflowsTab::_state() {
    if (host) return host->service_state();
    if (!own_state_) own_state_ = ServiceState::load();
    return *own_state_;
}

// Runs once, from the constructor. Widgets appear on the page in the order they are added to the
// layout: buttons, info line, the three sections, then the missing-node group.
void WorkflowsTab::build_page() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    // The content takes the viewport's width, and with the horizontal bar off, wrapped labels and
    // the button row reflow instead of running out of sight to the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("workflows_content"));
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(12);
    scroll->setWidget(content);

    auto* button_row = new QWidget(content);
    auto* buttons = new detail::FlowLayout(button_row, 0, 8);
    check_nodes_btn = new QPushButton(ostrevan::tr(QStringLiteral("workflows.btn.check_nodes")), button_row);
    connect(check_nodes_btn, &QPushButton::clicked, this, &WorkflowsTab::_check_missing_nodes);
    buttons->addWidget(check_nodes_btn);
    refresh_btn = new QPushButton(ostrevan::tr(QStringLiteral("workflows.btn.refresh")), button_row);
    connect(refresh_btn, &QPushButton::clicked, this, &WorkflowsTab::_load_workflows);
    buttons->addWidget(refresh_btn);
    layout->addWidget(button_row);

    info_label = new StatusLabel(QString(), QStringLiteral("info"), content);
    info_label->setWordWrap(true);
    // Hidden while there is nothing to say, so it takes no room in the layout; set_info() shows
    // it.
    info_label->hide();
    layout->addWidget(info_label);

    local_section = new detail::CollapsibleSection(QStringLiteral("Ostrevan Local Workflows"), true, content);
    layout->addWidget(local_section);

    user_section = new detail::CollapsibleSection(QStringLiteral("User Local Workflows"), false, content);
    QVBoxLayout* user = user_section->content_layout();
    user_local_wf_info =
        grey_label(ostrevan::tr(QStringLiteral("setup.info.local_wf")), user_section->content());
    user->addWidget(user_local_wf_info);
    const QString linked = settings::local_workflows_dir.get();
    user_local_wf_picker =
        new PathPicker(ostrevan::tr(QStringLiteral("setup.label.local_wf")), linked, true,
                       ostrevan::tr(QStringLiteral("setup.hint.local_wf")), {}, user_section->content());
    user_local_wf_load_btn = new QPushButton(QStringLiteral("Load"), user_local_wf_picker);
    user_local_wf_load_btn->setFixedSize(88, 34);
    user_local_wf_load_btn->setProperty("primary", true);
    connect(user_local_wf_load_btn, &QPushButton::clicked, this, &WorkflowsTab::_toggle_local_workflows);
    // The button sits in the picker's own input row, beside the path it loads or unloads.
    user_local_wf_picker->input_row()->addWidget(user_local_wf_load_btn);
    user->addWidget(user_local_wf_picker);
    user_local_wf_status = new StatusLabel(QString(), QStringLiteral("info"), user_section->content());
    user_local_wf_status->setStyleSheet(QStringLiteral("font-size: 11px;"));
    user->addWidget(user_local_wf_status);
    user_local_wf_hint = grey_label(QString(), user_section->content());
    user_local_wf_hint->hide();
    user->addWidget(user_local_wf_hint);
    layout->addWidget(user_section);
    // One rule for every group of user cards, not a style sheet each.
    user_section->content()->setStyleSheet(QStringLiteral(
        "QWidget#workflow_card_group, QWidget#workflow_card_gap { background: transparent; }"));
    // The cards near the visible part follow it.
    connect(user_section->header(), &QPushButton::clicked, this, &WorkflowsTab::schedule_card_window);
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &WorkflowsTab::schedule_card_window);
    // The range changes when the content grows or shrinks, for example when a section folds or
    // cards are built. That can bring other cards into view while the scroll value stays the same,
    // so valueChanged alone would miss it.
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &WorkflowsTab::schedule_card_window);
    // A taller viewport uncovers more cards, so its resizes are watched in eventFilter().
    scroll->viewport()->installEventFilter(this);

    cloud_section =
        new detail::CollapsibleSection(QStringLiteral("Ostrevan Cloud Workflows"), false, content);
    layout->addWidget(cloud_section);

    missing_group = new QGroupBox(ostrevan::tr(QStringLiteral("workflows.group.missing")), content);
    auto* missing_layout = new QVBoxLayout(missing_group);
    missing_text = new QTextEdit(missing_group);
    missing_text->setReadOnly(true);
    missing_text->setMaximumHeight(120);
    missing_layout->addWidget(missing_text);
    missing_group->hide();
    layout->addWidget(missing_group);
    // Takes up spare height, so a short page keeps its sections at the top instead of spreading
    // them out.
    layout->addStretch(1);
}

// Only watches the viewport's resize and never consumes it: the event goes on to the base class,
// and the scroll area still lays itself out.
bool WorkflowsTab::eventFilter(QObject* watched, QEvent* event) {
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize) schedule_card_window();
    return QWidget::eventFilter(watched, event);
}

// While the page has never been shown, the cards to build are picked by a fixed count. Once it is
// visible they depend on the scroll position, so the choice is made again here.
void WorkflowsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    schedule_card_window();
}

void WorkflowsTab::set_info(const QString& kind, const QString& text) {
    info_label->setText(text);
    info_label->set_status(kind);
    info_label->show();
}

// Brings the picker and the button in line with whether a folder is linked. It changes neither the
// settings nor the listing; callers do that themselves.
void WorkflowsTab::_set_local_wf_loaded(bool loaded) {
    user_local_wf_picker->set_locked(loaded);
    user_local_wf_load_btn->setText(loaded ? QStringLiteral("Unload") : QStringLiteral("Load"));
    user_local_wf_load_btn->setProperty("danger", loaded);
    user_local_wf_load_btn->setProperty("primary", !loaded);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes, so without this
    // the button would keep its former colours.
    repolish(user_local_wf_load_btn);
}

// The stored setting picks the direction: a non-empty one is unloaded, an empty one leads to
// loading the picker's path. Either way the setting is written first and the widgets change only
// once that succeeded, so a failed write leaves the page matching what is stored.
void WorkflowsTab::_toggle_local_workflows() {
    if (!settings::local_workflows_dir.get().isEmpty()) {
        const Status saved = update_config([](Json& s) { settings::local_workflows_dir.put(s, ""); });
        if (!saved) {
            // Still loaded, as the settings still say.
            set_error_plain(user_local_wf_status, save_failed_text(saved));
            return;
        }
        user_local_wf_picker->set_path(QString());
        _set_local_wf_loaded(false);
        user_local_wf_status->set_info(QStringLiteral("No folder set"));
        // Listing again with the setting now empty takes the folder's workflows off the page.
        _load_workflows();
        return;
    }
    const QString path = user_local_wf_picker->path();
    // An empty picker is reported as information, not as an error, and nothing is saved.
    if (path.isEmpty()) {
        user_local_wf_status->set_info(QStringLiteral("No folder set"));
        return;
    }
    if (!QFileInfo(expand_home(path)).isDir()) {
        user_local_wf_status->set_error(QStringLiteral("Directory does not exist"));
        return;
    }
    // The path is stored as it stands in the picker, not expanded, which is why the constructor
    // expands it again before testing the folder.
    const Status saved = update_config([&path](Json& s) { settings::local_workflows_dir.put(s, u8(path)); });
    if (!saved) {
        // The chosen folder stays in the picker for another try.
        set_error_plain(user_local_wf_status, save_failed_text(saved));
        return;
    }
    // This number is counted straight from the folder, so the status line is filled at once, while
    // the cards follow from the listing started below.
    user_local_wf_status->set_ok(
        QStringLiteral("Loaded %1 workflow(s)").arg(count_workflow_files(expand_home(path))));
    _set_local_wf_loaded(true);
    _load_workflows();
}

// One object serves all pages of the process, so a changed value also affects pages that already
// exist.
WorkflowsPageTimings& WorkflowsTab::page_timings() {
    static WorkflowsPageTimings timings;
    return timings;
}

void WorkflowsTab::_refresh_model_catalog_in_background() {
    // The flag is set before the thread starts, so a second call cannot start another refresh
    // while the first is running. Nothing here clears it, so a failed refresh is not repeated by
    // this page. The work itself captures nothing and does not touch the page from its thread.
    if (_model_catalog_refresh_started) return;
    _model_catalog_refresh_started = true;
    // Once per page; its outcome is not shown (the catalog falls back by itself).
    run_in_thread([] { return refresh_model_catalog_if_due(); }, nullptr, {}, this);
}

}  // namespace ostrevan
