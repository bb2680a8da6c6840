#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/platform.h"
#include "manager/app/resources.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/flow_layout.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/engine/comfyui_source.h"
#include "manager/workflows/edit_in_comfyui.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/model_catalog.h"
#include "manager/workflows/ui/local_workflow_card.h"
#include "manager/workflows/ui/mapping_editor.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/workflows/workflow_listing.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace ostrevan {

namespace detail {

CollapsibleSection::CollapsibleSection(const QString& title, bool expanded, QWidget* parent)
    : QWidget(parent), title_(title), expanded_(expanded) {
    setObjectName(QStringLiteral("_CollapsibleSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new QPushButton(this);
    header_->setFlat(true);
    header_->setCursor(Qt::PointingHandCursor);
    header_->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: none; color: #e0e0e0; font-size: "
                       "12px; font-weight: bold; "
                       "text-align: left; padding: 8px 0px; }"
                       "QPushButton:hover { color: #ffffff; }"));
    connect(header_, &QPushButton::clicked, this, &CollapsibleSection::toggle);
    layout->addWidget(header_);
    content_ = new QWidget(this);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(0, 4, 0, 0);
    content_layout_->setSpacing(8);
    layout->addWidget(content_);
    content_->setVisible(expanded_);
    write_header(std::nullopt);
}

void CollapsibleSection::set_count(int count) {
    write_header(count);
}

void CollapsibleSection::toggle() {
    expanded_ = !expanded_;
    content_->setVisible(expanded_);
    write_header(std::nullopt);
}

void CollapsibleSection::write_header(std::optional<int> count) {
    QString text = (expanded_ ? QStringLiteral("\u25be  ") : QStringLiteral("\u25b8  ")) + title_;
    if (count) text += QStringLiteral("  (%1)").arg(*count);
    header_->setText(text);
}

}  // namespace detail

namespace {

constexpr double kServerCheckSeconds = 5.0;
constexpr double kNodeDefinitionsSeconds = 15.0;
constexpr int kMaxListedMissingTypes = 5;

// A card's required node types: its `required_nodes` with the node types
// of its workflow file, each once in first-seen order.
QStringList required_node_types(const Json& entry, const std::optional<QString>& file) {
    QStringList types;
    if (const Json* required = json_find(entry, "required_nodes"); required && required->is_array()) {
        for (const Json& node : *required) {
            const QString type =
                (node.is_string() ? qstr(node.get<std::string>()) : json_to_text(node)).trimmed();
            if (!type.isEmpty() && !types.contains(type)) types << type;
        }
    }
    if (file && QFileInfo(*file).isFile()) {
        if (const std::optional<QStringList> found = extract_workflow_node_types(*file)) {
            for (const QString& type : *found) {
                if (!types.contains(type)) types << type;
            }
        }
    }
    return types;
}

struct NodeCheckCard {
    std::size_t card_index = 0;  // in the page's cards
    QString name;                // from the entry, on the worker
    Json entry;
    std::optional<QString> file;
    // A user workflow without a card gives its entry's text and its path
    // instead, read on the worker: thousands of them took the GUI thread
    // tens of ms.
    std::string entry_text;
    QString path;
};

struct NodeCheckResult {
    std::map<QString, QStringList> missing;  // type -> workflow names, types ascending
    // Per snapshot card: its page index and its missing types in order.
    std::map<std::size_t, QStringList> card_missing;
};

QLabel* grey_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #999999; font-size: 11px;"));
    return label;
}

// The layout of a group of user cards. The layouts above ask each group
// its height (and its least height) for the same few widths again and
// again in every pass; Qt's box layout keeps one width only, and the least
// height none, so every pass measured every card on the page again. The
// answers hold until the group is invalidated, as Qt's own do.
class CardGroupLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    int heightForWidth(int width) const override { return measured(width).height; }
    int minimumHeightForWidth(int width) const override { return measured(width).minimum; }
    void invalidate() override {
        known_.fill(Measure{});
        QVBoxLayout::invalidate();
    }

private:
    struct Measure {
        int width = -1;
        int height = 0;
        int minimum = 0;
    };
    const Measure& measured(int width) const {
        for (const Measure& known : known_) {
            if (known.width == width) return known;
        }
        Measure& slot = known_[next_];
        next_ = (next_ + 1) % known_.size();
        slot = {width, QVBoxLayout::heightForWidth(width), 0};
        // Qt's least height asks heightForWidth() again: the slot answers it.
        slot.minimum = QVBoxLayout::minimumHeightForWidth(width);
        return slot;
    }
    mutable std::array<Measure, 4> known_{};
    mutable std::size_t next_ = 0;
};

void take_all(QVBoxLayout* layout, int keep) {
    while (layout->count() > keep) {
        QLayoutItem* item = layout->takeAt(keep);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace

// A listing as the worker hands it over. The entries to publish (hosted,
// product and user, in that order) are copied there, once for the shared
// state and once for its file, so the GUI thread takes them over instead of
// copying hundreds of entries.
struct ListedWorkflows {
    WorkflowListing listing;
    Json published = Json::array();
    Json written;
    // Made there too: thousands of them took the GUI thread tens of ms.
    std::vector<std::shared_ptr<WorkflowsTab::UserRow>> rows;
    std::vector<WorkflowPageCard> row_cards;
};

std::function<void(quint64)>& WorkflowsTab::listing_worker_hook() {
    static std::function<void(quint64)> hook;
    return hook;
}

std::function<void(quint64)>& WorkflowsTab::node_check_worker_hook() {
    static std::function<void(quint64)> hook;
    return hook;
}

WorkflowsTab::WorkflowsTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    if (!host) own_state_ = ServiceState::load();
    build_page();
    const Json settings = load_config();
    const QString linked = config_string(settings, "local_workflows_dir").trimmed();
    _set_local_wf_loaded(!linked.isEmpty() && QFileInfo(expand_home(linked)).isDir());
    _refresh_model_catalog_in_background();
    _load_workflows();
}

WorkflowsTab::~WorkflowsTab() {
    // The listing's state write lands before the page (or the program) goes.
    if (state_write_) ServiceState::wait_for_save(state_write_);
}

ServiceState& WorkflowsTab::_state() {
    if (host) return host->service_state();
    if (!own_state_) own_state_ = ServiceState::load();
    return *own_state_;
}

void WorkflowsTab::build_page() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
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
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &WorkflowsTab::schedule_card_window);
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
    layout->addStretch(1);
}

bool WorkflowsTab::eventFilter(QObject* watched, QEvent* event) {
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize) schedule_card_window();
    return QWidget::eventFilter(watched, event);
}

void WorkflowsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    schedule_card_window();
}

void WorkflowsTab::set_info(const QString& kind, const QString& text) {
    info_label->setText(text);
    info_label->set_status(kind);
    info_label->show();
}

void WorkflowsTab::_set_local_wf_loaded(bool loaded) {
    user_local_wf_picker->set_locked(loaded);
    user_local_wf_load_btn->setText(loaded ? QStringLiteral("Unload") : QStringLiteral("Load"));
    user_local_wf_load_btn->setProperty("danger", loaded);
    user_local_wf_load_btn->setProperty("primary", !loaded);
    repolish(user_local_wf_load_btn);
}

void WorkflowsTab::_toggle_local_workflows() {
    const Json settings = load_config();
    if (!config_string(settings, "local_workflows_dir").trimmed().isEmpty()) {
        const Status saved = update_config([](Json& s) { s["local_workflows_dir"] = ""; });
        if (!saved) {
            // Still loaded, as the settings still say.
            set_error_plain(user_local_wf_status, save_failed_text(saved));
            return;
        }
        user_local_wf_picker->set_path(QString());
        _set_local_wf_loaded(false);
        user_local_wf_status->set_info(QStringLiteral("No folder set"));
        _load_workflows();
        return;
    }
    const QString path = user_local_wf_picker->path();
    if (path.isEmpty()) {
        user_local_wf_status->set_info(QStringLiteral("No folder set"));
        return;
    }
    if (!QFileInfo(expand_home(path)).isDir()) {
        user_local_wf_status->set_error(QStringLiteral("Directory does not exist"));
        return;
    }
    const Status saved = update_config([&path](Json& s) { s["local_workflows_dir"] = u8(path); });
    if (!saved) {
        // The chosen folder stays in the picker for another try.
        set_error_plain(user_local_wf_status, save_failed_text(saved));
        return;
    }
    user_local_wf_status->set_ok(
        QStringLiteral("Loaded %1 workflow(s)").arg(count_workflow_files(expand_home(path))));
    _set_local_wf_loaded(true);
    _load_workflows();
}

QStringList WorkflowsTab::_collect_local_workflow_dirs(const Json& settings) {
    return collect_local_workflow_dirs(settings, comfyui_dir());
}

// ------------------------------------------------------------------ listing

void WorkflowsTab::_load_workflows() {
    const quint64 serial = ++listing_serial_;
    const Json settings = load_config();
    const QString comfy = comfyui_dir();
    const QString url = _active_comfyui_url();
    QPointer<WorkflowsTab> self(this);
    if (!listing_memo_) listing_memo_ = std::make_shared<WorkflowListingMemo>();
    run_in_thread(
        [settings, comfy, url, serial, started = card_changes_, memo = listing_memo_,
         heights = known_heights_] {
            auto listed = std::make_shared<ListedWorkflows>();
            listed->listing = collect_workflow_listing(settings, comfy, true, url,
                                                       page_timings().listed_reports, memo.get());
            listed->listing.started_after_change = started;
            make_user_rows(*listed, heights);
            WorkflowListing& listing = listed->listing;
            for (const auto* list : {&listing.hosted, &listing.local}) {
                for (const Json& entry : *list) listed->published.push_back(entry);
            }
            // The rows keep their entries as text; the state takes these.
            for (Json& entry : listing.user) listed->published.push_back(std::move(entry));
            std::vector<Json>().swap(listing.user);
            listed->written = listed->published;
            if (const auto& hook = listing_worker_hook()) hook(serial);
            return listed;
        },
        std::function<void(std::shared_ptr<ListedWorkflows>)>(
            [self, serial](const std::shared_ptr<ListedWorkflows>& listed) {
                // Only the latest listing started may replace the page and the state.
                if (!self || serial != self->listing_serial_) return;
                self->apply_listing(*listed);
            }),
        [self, serial](const QString& error) {
            if (!self || serial != self->listing_serial_) return;
            log_error("ostrevan.manager.gui", QStringLiteral("Listing the workflows failed: ") + error);
            self->set_info(QStringLiteral("error"), error);
            emit self->workflows_listed();
        },
        this);
}

void WorkflowsTab::clear_listing() {
    // The old groups of user cards stay on screen until the next turn (see
    // retire_outgoing_groups()); the old hosted and product cards leave the
    // page at once, hidden (their sections are out of sight now, so that
    // costs no layout), and are deleted in slices of their own.
    if (user_) {
        if (user_->box) outgoing_groups_.push_back(user_->box);
        for (const std::shared_ptr<UserRow>& row : user_->rows) remember_height(*row);
    }
    leftovers_ = std::make_shared<Leftovers>();
    leftovers_->user = std::move(user_);
    leftovers_->card_rows.swap(card_rows_);
    state_write_pending_ = false;
    for (WorkflowPageCard& card : cards) {
        if (!card.widget || card.widget->parentWidget()->objectName() == QLatin1String("workflow_card_group"))
            continue;
        card.widget->hide();
        retiring_.push_back(card.widget);
    }
    if (!retiring_.empty()) want_turn();
    leftovers_->cards.swap(cards);
    ++cards_generation_;
    card_state_index_.clear();
    take_all(cloud_section->content_layout(), 0);
    take_all(local_section->content_layout(), 0);
}

WorkflowPageCard WorkflowsTab::page_card_for(WorkflowCard* card) {
    WorkflowPageCard page_card;
    page_card.widget = card;
    page_card.workflow_card = card;
    QPointer<WorkflowCard> guard(card);
    page_card.entry = [guard] { return guard ? guard->wf_info : Json::object(); };
    page_card.workflow_file = [guard]() -> std::optional<QString> {
        return guard ? guard->workflow_file() : std::nullopt;
    };
    page_card.set_status = [guard](const QString& kind, const QString& text) {
        if (guard) guard->set_status_badge(kind, text);
    };
    page_card.hide_status = [guard] {
        if (guard) guard->status_lbl->hide();
    };
    return page_card;
}

WorkflowPageCard WorkflowsTab::_make_local_workflow_card(const Json& entry) {
    // The page is the card's parent (also once a section holds it), so the
    // card finds the page's host, and with it the Engine page, through it.
    auto* card = new LocalWorkflowCard(entry, BRIDGE_DIR(), comfyui_dir(), host, this);
    WorkflowPageCard page_card;
    page_card.widget = card;
    const QPointer<LocalWorkflowCard> guard(card);
    page_card.entry = [guard] { return guard ? guard->wf_info : Json::object(); };
    page_card.workflow_file = [guard]() -> std::optional<QString> {
        const QString path = guard ? guard->_workflow_json_path() : QString();
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    };
    page_card.set_status = [guard](const QString& kind, const QString& text) {
        if (!guard) return;
        guard->status_lbl->setText(text);
        guard->status_lbl->set_status(kind);
        guard->status_lbl->show();
    };
    page_card.hide_status = [guard] {
        if (guard) guard->status_lbl->hide();
    };
    return page_card;
}

void WorkflowsTab::store_card_entry(const WorkflowCard* card) {
    const auto it = card_state_index_.find(card);
    if (it == card_state_index_.end()) return;
    Json& list = _state().workflows;
    if (!list.is_array() || it->second >= list.size()) return;
    Json& published = list[it->second];
    if (workflow_entry_id(published) != workflow_entry_id(card->wf_info)) return;
    published = card->wf_info;
}

void WorkflowsTab::note_card_change(const QString& workflow_path) {
    card_changed_at_[workflow_path] = ++card_changes_;
}

bool WorkflowsTab::changed_since(const QString& workflow_path, quint64 change) const {
    const auto it = card_changed_at_.find(workflow_path);
    return it != card_changed_at_.end() && it->second > change;
}

namespace {

void show_report_texts(WorkflowCard* card, const QString& workflow_path,
                       const WorkflowMappingReport& report) {
    card->set_status_badge(report.status.kind, report.status.text);
    card->status_lbl->setToolTip(plain_tool_tip(workflow_mapping_tooltip(workflow_path, report)));
    card->set_mapping_meta(report.callout_text, report.callout_kind);
}

}  // namespace

SharedMappingReport WorkflowsTab::fresh_report(const QString& workflow_path) const {
    return std::make_shared<const WorkflowMappingReport>(
        workflow_mapping_report(workflow_path, node_definitions_ ? *node_definitions_ : Json()));
}

void WorkflowsTab::apply_card_report(WorkflowCard* card, const QString& workflow_path) {
    const SharedMappingReport report = fresh_report(workflow_path);
    show_report_texts(card, workflow_path, *report);
    card->refresh_local_actions(report->ready);
    // A card built again later shows this report, not the listing's.
    if (const auto row = card_rows_.find(card); row != card_rows_.end()) {
        row->second->report = report;
        row->second->status.reset();
        row->second->read_at_change = card_changes_;
    }
}

void WorkflowsTab::apply_listing(ListedWorkflows& listed) {
    // Every card shown into a visible section would lay out the whole page
    // again (hundreds of wrapped labels per card); the hosted and product
    // sections are filled while hidden and laid out once when they are shown
    // again. User cards go into hidden groups of their own and the old ones
    // leave in the next turn, so their section stays shown: hiding it would
    // send every old card a hide event in this turn.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    listing_reported_ = false;
    std::vector<QWidget*> refill;
    for (detail::CollapsibleSection* section : {cloud_section, local_section}) {
        if (section->content()->isVisible()) {
            section->content()->hide();
            refill.push_back(section->content());
        }
    }
    apply_listing_hidden(listed);
    complete_row_reports();
    // The first few user cards come with the page (applying the listing
    // has had its share of the turn); the others follow a slice at a time,
    // so the page answers all along.
    build_user_cards(std::chrono::milliseconds(0), page_timings().first_cards);
    for (QWidget* content : refill) content->show();
    if (focused && focused != QApplication::focusWidget() && focused->isVisible() && isAncestorOf(focused)) {
        focused->setFocus(Qt::OtherFocusReason);
    }
    // The replaced groups go in the next turn, and the slices follow in
    // turns of their own.
    window_due_ = true;
    want_turn();
}

void WorkflowsTab::report_listing() {
    if (listing_reported_ || pending_user_cards() > 0 || state_write_pending_ || !outgoing_groups_.empty() ||
        window_due_ || reports_pending_) {
        return;
    }
    listing_reported_ = true;
    // A listing reads and parses every file on several threads, and the
    // replaced cards and rows are freed here: glibc keeps all of it resident
    // in its arenas unless asked, which made the page's memory grow with
    // each listing of a large folder.
    run_in_thread(
        [] {
            _release_unused_heap();
            return true;
        },
        nullptr, {}, this);
    emit workflows_listed();
}

void WorkflowsTab::complete_row_reports() {
    reports_pending_ = false;
    if (!user_) return;
    std::vector<std::shared_ptr<UserRow>> rows;
    std::vector<QString> paths;
    for (const std::shared_ptr<UserRow>& row : user_->rows) {
        if (!row->report_pending) continue;
        const QString& path = row->path;
        if (path.isEmpty()) {
            row->report_pending = false;
            continue;
        }
        rows.push_back(row);
        paths.push_back(path);
    }
    if (rows.empty()) return;
    reports_pending_ = true;
    const quint64 generation = cards_generation_;
    const quint64 started = card_changes_;
    std::shared_ptr<const Json> definitions = node_definitions_;
    QPointer<WorkflowsTab> self(this);
    const auto done = [self, generation](bool) {
        if (!self || generation != self->cards_generation_) return;
        self->reports_pending_ = false;
        self->report_listing();
    };
    run_in_thread(
        [paths, definitions, memo = listing_memo_] {
            static const Json no_definitions;
            return std::make_shared<std::vector<SharedMappingReport>>(
                workflow_user_reports(paths, definitions ? *definitions : no_definitions, memo.get()));
        },
        std::function<void(std::shared_ptr<std::vector<SharedMappingReport>>)>(
            [self, generation, started, rows = std::move(rows),
             done](const std::shared_ptr<std::vector<SharedMappingReport>>& reports) {
                if (!self || generation != self->cards_generation_) return;
                for (std::size_t i = 0; i < rows.size() && i < reports->size(); ++i) {
                    UserRow& row = *rows[i];
                    if (!row.report_pending) continue;
                    row.report_pending = false;
                    // A card changed meanwhile has worked out its own texts.
                    if (row.report) continue;
                    row.report = std::move((*reports)[i]);
                    row.read_at_change = started;
                    WorkflowCard* card = row.card;
                    if (!card || !card->workflow_file()) continue;
                    show_report_texts(card, row.path, *row.report);
                    card->refresh_local_actions(row.report->ready);
                    if (row.status) card->set_status_badge(row.status->first, row.status->second);
                }
                done(true);
            }),
        [self, done](const QString& error) {
            if (self)
                log_error("ostrevan.manager.gui",
                          QStringLiteral("Working out the cards' texts failed: ") + error);
            done(false);
        },
        this);
}

WorkflowsPageTimings& WorkflowsTab::page_timings() {
    static WorkflowsPageTimings timings;
    return timings;
}

bool WorkflowsTab::settled() const {
    return listing_reported_ && pending_user_cards() == 0 && !window_due_ && outgoing_groups_.empty() &&
           retiring_.empty();
}

std::size_t WorkflowsTab::pending_user_cards() const {
    if (!user_) return 0;
    std::size_t pending = 0;
    for (const std::size_t index : user_->queue) {
        const UserGroup& group = user_->groups[index];
        pending += group.end - group.first - group.built;
    }
    return pending;
}

void WorkflowsTab::track_card(WorkflowCard* card, std::size_t state_index) {
    card_state_index_[card] = state_index;
    connect(card, &WorkflowCard::entry_changed, this, [this, card] {
        if (const std::optional<QString> file = card->workflow_file()) note_card_change(*file);
        store_card_entry(card);
    });
    connect(card, &WorkflowCard::setup_version_write_failed, this, [this](const QString& message) {
        set_info(QStringLiteral("error"), message);
        _append_manager_diag(message);
    });
    // The card may already have adjusted its entry (the shown version).
    store_card_entry(card);
}

namespace {

constexpr JsonFormat kRowEntryText{-1, false, ",", ":", false};

// The workflow file of a card that is not built, found as its card would.
std::optional<QString> existing_file(const QString& path) {
    if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
    return std::nullopt;
}

}  // namespace

Json WorkflowsTab::UserRow::entry() const {
    std::optional<Json> parsed = parse_json(entry_text);
    return parsed ? std::move(*parsed) : Json::object();
}

void WorkflowsTab::UserRow::set_entry(const Json& entry) {
    entry_text = dump_json(entry, kRowEntryText);
    entry_text.shrink_to_fit();
    path = json_field_text(entry, "path");
}

WorkflowPageCard WorkflowsTab::page_card_for_row(const std::shared_ptr<UserRow>& shared) {
    WorkflowPageCard page_card;
    page_card.widget = shared->card.data();
    page_card.workflow_card = shared->card;
    // Whether built or not, the row answers: a card that is not built is
    // still counted, checked and written to. The page's cards and its rows
    // are replaced and freed together (see clear_listing()), so a plain
    // pointer does; a shared one made each of these four a heap copy.
    UserRow* row = shared.get();
    page_card.entry = [row] { return row->card ? row->card->wf_info : row->entry(); };
    page_card.workflow_file = [row]() -> std::optional<QString> {
        return row->card ? row->card->workflow_file() : existing_file(row->path);
    };
    page_card.set_status = [row](const QString& kind, const QString& text) {
        row->status = std::make_pair(kind, text);
        if (row->card) row->card->set_status_badge(kind, text);
    };
    page_card.hide_status = [row] {
        if (row->card) row->card->status_lbl->hide();
    };
    return page_card;
}

std::size_t WorkflowsTab::height_key(const QString& path) {
    // A path's hash, not the path: thousands of paths took a megabyte, and
    // two paths of one hash only share a first guess at a height.
    return static_cast<std::size_t>(qHash(path, 0x5eed));
}

void WorkflowsTab::make_user_rows(ListedWorkflows& listed, const QHash<std::size_t, int>& heights) {
    WorkflowListing& listing = listed.listing;
    const std::size_t first = listing.hosted.size() + listing.local.size();
    listing.user_reports.resize(listing.user.size());
    listed.rows.resize(listing.user.size());
    listed.row_cards.resize(listing.user.size());
    // Side by side: one after another, thousands of rows took a good part of
    // the listing's time.
    run_in_parallel(listing.user.size(), [&](std::size_t i) {
        auto row = std::make_shared<UserRow>();
        row->set_entry(listing.user[i]);
        // One copy of the path, shared with the listing's memo.
        if (i < listing.user_paths.size() && listing.user_paths[i] == row->path) {
            row->path = listing.user_paths[i];
        }
        row->report = std::move(listing.user_reports[i]);
        row->report_pending = !row->report && i >= listing.reported;
        row->state_index = first + i;
        row->page_index = first + i;
        row->read_at_change = listing.started_after_change;
        row->height = heights.value(height_key(row->path), 0);
        listed.row_cards[i] = page_card_for_row(row);
        listed.rows[i] = std::move(row);
    });
    std::vector<SharedMappingReport>().swap(listing.user_reports);
    std::vector<QString>().swap(listing.user_paths);
}

void WorkflowsTab::remember_height(UserRow& row) {
    // The height a shown card has now, for the place it leaves.
    if (!row.card || !row.card->isVisible() || row.card->height() <= 0) return;
    // At its width now (see release_group()).
    const int measured = row.card->width() > 0 ? row.card->heightForWidth(row.card->width()) : -1;
    row.height = measured > 0 ? measured : row.card->height();
    if (!row.path.isEmpty()) known_heights_[height_key(row.path)] = row.height;
}

int WorkflowsTab::placeholder_height(const UserGroup& group) const {
    const int spacing = std::max(0, user_section->content_layout()->spacing());
    int height = 0;
    for (std::size_t i = group.first; i < group.end; ++i) {
        const int known = user_->rows[i]->height;
        height += (known > 0 ? known : estimated_card_height_) + (i > group.first ? spacing : 0);
    }
    return height;
}

void WorkflowsTab::build_user_card(UserGroup& group, UserRow& row) {
    // A Setup save or a version change after the listing began (or after
    // the row was last read) is newer than the row's report: that card is
    // worked out again here.
    const QString path = row.path;
    const bool stale = !path.isEmpty() && changed_since(path, row.read_at_change);
    if (stale && row.report) {
        row.report = fresh_report(path);
        row.status.reset();
    }
    row.read_at_change = card_changes_;
    auto* card = new WorkflowCard(
        row.entry(), user_->bridge, group.widget,
        [this](const Json& entry) { _open_local_workflow_in_comfy(entry); },
        [this](WorkflowCard* c) { _open_workflow_setup(c); },
        // Until its texts come the card offers nothing that needs a mapping
        // (and does not work the mapping out itself, here).
        row.report           ? std::optional<bool>(row.report->ready)
        : row.report_pending ? std::optional<bool>(false)
                             : std::nullopt);
    if (row.report && card->workflow_file()) {
        show_report_texts(card, path, *row.report);
    }
    if (row.status) card->set_status_badge(row.status->first, row.status->second);
    if (stale) {
        const QString display = _workflow_display_name_from_sidecar(_load_workflow_mapping_sidecar(path));
        if (!display.isEmpty()) card->set_display_name(display);
    }
    // Kept hidden until its group is complete: the group is shown as one.
    card->hide();
    group.layout->addWidget(card);
    // Polished and measured here, within the slice's time: left to the
    // next layout pass, the cards of several slices would be measured in
    // one stretch.
    card->ensurePolished();
    const QMargins margins = user_section->content_layout()->contentsMargins();
    const int width = user_section->content()->width() - margins.left() - margins.right();
    if (width > 0) {
        row.height = card->heightForWidth(width);
        if (row.height > 0) {
            estimated_card_height_ = row.height;
            if (!path.isEmpty()) known_heights_[height_key(path)] = row.height;
            // Laid out here at the size it will have, and its size hints
            // asked (which measure its texts at other widths): left to the
            // turn that shows the group, all of that came there, for eight
            // cards at once.
            card->resize(width, row.height);
            if (QLayout* inner = card->layout()) inner->activate();
            (void)card->sizeHint();
            (void)card->minimumSizeHint();
        }
    }
    row.card = card;
    const std::shared_ptr<UserRow> shared = user_->rows[group.first + group.built];
    card_rows_[card] = shared;
    track_card(card, row.state_index);
    cards[row.page_index].widget = card;
    cards[row.page_index].workflow_card = card;
    ++group.built;
}

void WorkflowsTab::complete_group(std::size_t index) {
    UserGroup& group = user_->groups[index];
    group.complete = true;
    // A group above the visible part that comes out taller or shorter than
    // the place it held would move what the user looks at: the page
    // scrolls by the difference.
    const int held = group.widget->height();
    const bool above = scroll_ && group.widget->isVisible() &&
                       group.widget->mapTo(scroll_->widget(), QPoint(0, 0)).y() + held <=
                           scroll_->verticalScrollBar()->value();
    // Its cards are shown while it is hidden, and it is shown again as one:
    // each card shown into a shown group laid out every layout up to the
    // window again at once, eight times per group.
    const bool shown = group.widget->isVisible();
    if (shown) group.widget->hide();
    for (std::size_t i = group.first; i < group.end; ++i) {
        if (user_->rows[i]->card) user_->rows[i]->card->show();
    }
    group.widget->setMinimumHeight(0);
    group.widget->setMaximumHeight(QWIDGETSIZE_MAX);
    if (shown) group.widget->show();
    if (above) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar* bar = scroll_->verticalScrollBar();
        bar->setValue(bar->value() + group.widget->height() - held);
    }
}

namespace {

// A widget and its descendants in the focus chain, which follow it there
// (they are made with it).
std::vector<QWidget*> focus_block(QWidget* widget) {
    std::vector<QWidget*> block{widget};
    for (QWidget* next = widget->nextInFocusChain(); next != widget && widget->isAncestorOf(next);
         next = next->nextInFocusChain()) {
        block.push_back(next);
    }
    return block;
}

}  // namespace

std::vector<QWidget*> WorkflowsTab::tab_stops(QWidget* card) {
    std::vector<QWidget*> stops;
    for (QWidget* widget : focus_block(card)) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisible())
            stops.push_back(widget);
    }
    return stops;
}

bool WorkflowsTab::focusNextPrevChild(bool next) {
    // Cards are built in the order the user scrolls to them, so Qt's focus
    // chain (the order of making) does not follow the list: from a user
    // card, Tab goes to the next stop in it, else into the card below (the
    // one above for Shift+Tab) when it is built.
    QWidget* focused = QApplication::focusWidget();
    WorkflowCard* card = nullptr;
    for (QWidget* widget = focused; widget && widget != this && !card; widget = widget->parentWidget()) {
        card = qobject_cast<WorkflowCard*>(widget);
    }
    const auto row = card && user_ ? card_rows_.find(card) : card_rows_.end();
    if (row != card_rows_.end() && !user_->rows.empty()) {
        const std::vector<QWidget*> stops = tab_stops(card);
        const auto at = std::find(stops.begin(), stops.end(), focused);
        if (at != stops.end()) {
            if (next && at + 1 != stops.end()) {
                (*(at + 1))->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (!next && at != stops.begin()) {
                (*(at - 1))->setFocus(Qt::BacktabFocusReason);
                return true;
            }
        }
        const std::size_t first_page_index = user_->rows.front()->page_index;
        std::size_t index = row->second->page_index - first_page_index;
        while (next ? index + 1 < user_->rows.size() : index > 0) {
            index = next ? index + 1 : index - 1;
            WorkflowCard* neighbour = user_->rows[index]->card;
            if (!neighbour || !neighbour->isVisible()) break;
            const std::vector<QWidget*> neighbour_stops = tab_stops(neighbour);
            if (neighbour_stops.empty()) continue;
            (next ? neighbour_stops.front() : neighbour_stops.back())
                ->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}

void WorkflowsTab::release_group(std::size_t index) {
    UserGroup& group = user_->groups[index];
    // Its gap holds the place of its cards at the heights they take at their
    // width now (see remember_height()): the group's own geometry can still
    // be that of an earlier width (the scroll bar came after the first cards
    // were laid out), and a stale place moves everything below it once the
    // layout catches up.
    for (std::size_t i = group.first; i < group.first + group.built; ++i) {
        UserRow& row = *user_->rows[i];
        if (!row.card) continue;
        remember_height(row);
        row.set_entry(row.card->wf_info);
        card_state_index_.erase(row.card.data());
        card_rows_.erase(row.card.data());
        row.card->hide();
        retiring_.push_back(row.card.data());
        row.card = nullptr;
        cards[row.page_index].widget = nullptr;
        cards[row.page_index].workflow_card = nullptr;
    }
    group.built = 0;
    group.complete = false;
    group.wanted = false;
    // Its place goes back to a gap (the caller restacks the box).
    if (group.widget) {
        group.widget->hide();
        retiring_.push_back(group.widget.data());
    }
    group.widget = nullptr;
    group.layout = nullptr;
    user_->queue.erase(std::remove(user_->queue.begin(), user_->queue.end(), index), user_->queue.end());
    if (!retiring_.empty()) want_turn();
}

void WorkflowsTab::make_group_widget(UserGroup& group) {
    if (group.widget) return;
    auto* widget = new QWidget(user_->box);
    widget->setObjectName(QStringLiteral("workflow_card_group"));
    auto* layout = new CardGroupLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(user_section->content_layout()->spacing());
    group.widget = widget;
    group.layout = layout;
    widget->setFixedHeight(std::max(1, placeholder_height(group)));
}

void WorkflowsTab::restack_groups() {
    if (!user_ || !user_->box) return;
    UserCards& list = *user_;
    QLayout* layout = list.box->layout();
    while (layout->count() > 0) delete layout->takeAt(0);
    const int spacing = std::max(0, layout->spacing());
    std::size_t used = 0;
    for (std::size_t g = 0; g < list.groups.size();) {
        if (list.groups[g].widget) {
            layout->addWidget(list.groups[g].widget);
            ++g;
            continue;
        }
        // A run of groups without widgets: one gap as tall as they would be,
        // with the spacing between them.
        int height = 0;
        for (const std::size_t first = g; g < list.groups.size() && !list.groups[g].widget; ++g) {
            if (g > first) height += spacing;
            list.groups[g].gap = used;
            list.groups[g].gap_offset = height;
            height += placeholder_height(list.groups[g]);
        }
        if (used == list.gaps.size()) {
            auto* gap = new QWidget(list.box);
            gap->setObjectName(QStringLiteral("workflow_card_gap"));
            list.gaps.emplace_back(gap);
        }
        QWidget* gap = list.gaps[used++];
        gap->setFixedHeight(std::max(1, height));
        layout->addWidget(gap);
        if (gap->isHidden()) gap->show();
    }
    // Spare gaps wait hidden for the next restacking.
    for (std::size_t i = used; i < list.gaps.size(); ++i) {
        if (list.gaps[i] && !list.gaps[i]->isHidden()) list.gaps[i]->hide();
    }
}

std::pair<int, int> WorkflowsTab::group_place(const UserGroup& group) const {
    QWidget* page_content = scroll_->widget();
    if (group.widget) return {group.widget->mapTo(page_content, QPoint(0, 0)).y(), group.widget->height()};
    const QWidget* gap = group.gap < user_->gaps.size() ? user_->gaps[group.gap].data() : nullptr;
    const int top = gap ? gap->mapTo(page_content, QPoint(0, 0)).y() : 0;
    return {top + group.gap_offset, placeholder_height(group)};
}

bool WorkflowsTab::build_user_cards(std::chrono::milliseconds budget, std::size_t least) {
    if (!user_) return true;
    UserCards& list = *user_;
    // Showing a group's cards comes out of the slice's time too; and a slice
    // stops before a card that would overrun it, judged by the last one.
    const auto until = std::chrono::steady_clock::now() + budget - list.show_cost;
    std::size_t built = 0;
    while (!list.queue.empty()) {
        if (built >= least && std::chrono::steady_clock::now() + list.card_cost >= until) break;
        const std::size_t index = list.queue.front();
        UserGroup& group = list.groups[index];
        if (group.first + group.built < group.end) {
            const auto card_started = std::chrono::steady_clock::now();
            build_user_card(group, *list.rows[group.first + group.built]);
            list.card_cost = std::chrono::steady_clock::now() - card_started;
            ++built;
        }
        if (group.first + group.built >= group.end) {
            list.queue.pop_front();
            const auto show_started = std::chrono::steady_clock::now();
            complete_group(index);
            list.show_cost = std::chrono::steady_clock::now() - show_started;
        }
    }
    show_user_card_groups();
    if (!list.queue.empty()) return false;
    // Old cards left while these were built are deleted in turns of their own.
    if (!retiring_.empty()) want_turn();
    return true;
}

void WorkflowsTab::schedule_card_window() {
    if (!user_) return;
    window_due_ = true;
    want_turn();
}

void WorkflowsTab::update_card_window() {
    if (!user_ || user_->groups.empty()) return;
    UserCards& list = *user_;
    std::vector<std::size_t> wanted;
    bool released = false;
    QWidget* content = user_section->content();
    const bool seen = content->isVisible() && scroll_ && scroll_->viewport()->height() > 0;
    const int screen = scroll_ ? std::max(1, scroll_->viewport()->height()) : 1;
    const int top = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
    // Out of sight, or with the page at its top, the first cards are
    // wanted: what shows at once when the section is opened or the page
    // is looked at from the start.
    const auto first_rows = [&list, &wanted] {
        const std::size_t rows = std::min(list.rows.size(), page_timings().unseen_cards);
        for (std::size_t g = 0; g < list.groups.size() && list.groups[g].first < rows; ++g)
            wanted.push_back(g);
    };
    if (!seen || top <= screen) first_rows();
    if (seen && list.box && !list.box->isHidden()) {
        // Places are read once the pending layout has been done.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const int view_top = scroll_->verticalScrollBar()->value();
        const int bottom = view_top + screen;
        const int keep = screen * std::max(1, page_timings().release_screens);
        const QWidget* focused = QApplication::focusWidget();
        std::vector<std::pair<int, std::size_t>> near;  // distance from the visible part, group
        std::vector<std::size_t> far;
        for (std::size_t g = 0; g < list.groups.size(); ++g) {
            UserGroup& group = list.groups[g];
            const auto [y, height] = group_place(group);
            const int end = y + height;
            const int distance = end < view_top ? view_top - end : (y > bottom ? y - bottom : 0);
            if (distance <= screen) {
                near.emplace_back(distance, g);
            } else if (distance > keep && (group.built > 0 || group.wanted || group.widget) &&
                       !(focused && group.widget && group.widget->isAncestorOf(focused)) &&
                       std::find(wanted.begin(), wanted.end(), g) == wanted.end()) {
                far.push_back(g);
            }
        }
        for (const std::size_t g : far) release_group(g);
        released = !far.empty();
        std::stable_sort(near.begin(), near.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The nearest first, then the first cards.
        std::vector<std::size_t> ordered;
        for (const auto& item : near) ordered.push_back(item.second);
        ordered.insert(ordered.end(), wanted.begin(), wanted.end());
        wanted = std::move(ordered);
    }
    bool restack = released;
    for (const std::size_t g : wanted) {
        UserGroup& group = list.groups[g];
        if (group.wanted) continue;
        group.wanted = true;
        list.queue.push_back(g);
        if (!group.widget) {
            make_group_widget(group);
            restack = true;
        }
    }
    if (restack) restack_groups();
}

void WorkflowsTab::want_turn() {
    // One zero-time timer for all of the page's waiting work. Every timer
    // that is due runs in the same pass of the event loop, one after the
    // other, with no input or painting between them: separate timers for the
    // slices, the look at the scrolling and the deletions added up to one
    // long stretch.
    if (!turn_) {
        turn_ = new QTimer(this);
        turn_->setSingleShot(true);
        turn_->setInterval(0);
        connect(turn_, &QTimer::timeout, this, &WorkflowsTab::take_turn);
    }
    if (!turn_->isActive()) turn_->start();
}

void WorkflowsTab::take_turn() {
    using std::chrono::milliseconds;
    const auto started = std::chrono::steady_clock::now();
    const milliseconds slice = page_timings().slice;
    const auto left = [&] {
        return slice - std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    };
    // The groups a listing replaced leave in a turn of their own: hiding
    // them sends each of their cards a hide event.
    if (!outgoing_groups_.empty()) {
        retire_outgoing_groups();
        want_turn();
        return;
    }
    if (window_due_) {
        window_due_ = false;
        update_card_window();
    }
    if (pending_user_cards() > 0) {
        // A look at the scrolling that took the slice leaves the cards to
        // the next turn; old cards go within the slice's time too.
        if (slice.count() == 0 || left() > milliseconds(0)) {
            if (!retiring_.empty()) delete_retiring(std::max(left() / 2, milliseconds(0)));
            // What was built moved the places below it: look again.
            if (build_user_cards(std::max(left(), milliseconds(0)))) window_due_ = true;
        }
    } else if (!retiring_.empty()) {
        delete_retiring(std::max(left(), milliseconds(0)));
    }
    if (!window_due_ && pending_user_cards() == 0) report_listing();
    if (window_due_ || pending_user_cards() > 0 || !retiring_.empty()) want_turn();
}

void WorkflowsTab::retire_outgoing_groups() {
    if (outgoing_groups_.empty()) return;
    for (const QPointer<QWidget>& group : outgoing_groups_) {
        if (!group) continue;
        group->hide();
        // Its cards go one by one, before it: deleting the box deletes them
        // all in one turn.
        for (WorkflowCard* card : group->findChildren<WorkflowCard*>()) retiring_.emplace_back(card);
        retiring_.push_back(group);
    }
    outgoing_groups_.clear();
    want_turn();
    show_user_card_groups();
}

void WorkflowsTab::show_user_card_groups() {
    // Old and new cards are never on screen together.
    if (!outgoing_groups_.empty() || !user_) return;
    if (user_->box && user_->box->isHidden()) user_->box->show();
}

void WorkflowsTab::delete_retiring(std::chrono::milliseconds budget) {
    // Deleting a card takes it out of its section's layout as well.
    const auto until = std::chrono::steady_clock::now() + budget;
    while (!retiring_.empty()) {
        delete retiring_.front().data();
        retiring_.pop_front();
        if (std::chrono::steady_clock::now() >= until) break;
    }
}

void WorkflowsTab::finish_user_cards() {
    retire_outgoing_groups();
    if (pending_user_cards() == 0) return;
    build_user_cards(std::chrono::hours(1));
    // The next turn finds no card left and reports the listing.
    want_turn();
}

void WorkflowsTab::apply_listing_hidden(ListedWorkflows& listed) {
    WorkflowListing& listing = listed.listing;
    clear_listing();
    if (listing.node_definitions) node_definitions_ = listing.node_definitions;

    auto* notice = new QLabel(cloud_section->content());
    notice->setTextFormat(Qt::RichText);
    notice->setWordWrap(true);
    notice->setOpenExternalLinks(true);
    notice->setStyleSheet(QStringLiteral("color: #9a9a9a; font-size: 11px;"));
    notice->setText(
        QStringLiteral("Hosted workflows use your <a href=\"%1\" style=\"color: #9dc1ff; "
                       "text-decoration: none;\">Ostrevan account</a> and cloud balance. The ComfyUI API "
                       "key in Settings is only used for authenticated local ComfyUI servers.")
            .arg(app_context().env.account_portal_url.toHtmlEscaped()));
    cloud_section->content_layout()->addWidget(notice);

    if (listing.empty() && listed.rows.empty()) {
        set_info(QStringLiteral("warn"), ostrevan::tr(QStringLiteral("workflows.status.no_workflows")));
        free_leftovers();
        return;
    }

    ServiceState& state = _state();
    leftovers_->workflows = std::exchange(state.workflows, std::move(listed.published));
    free_leftovers();
    state.local_workflows_dir = listing.local_workflows_dir;
    save_listed_state(std::move(listed.written));

    std::size_t index = 0;
    const auto track = [this, &index](WorkflowCard* card) { track_card(card, index); };
    const QString bridge = BRIDGE_DIR();
    for (const Json& entry : listing.hosted) {
        auto* card = new WorkflowCard(entry, bridge, cloud_section->content());
        card->status_lbl->hide();
        card->set_mapping_meta(QString());
        cloud_section->content_layout()->addWidget(card);
        track(card);
        cards.push_back(page_card_for(card));
        ++index;
    }
    cloud_section->set_count(static_cast<int>(listing.hosted.size()));

    for (const Json& entry : listing.local) {
        WorkflowPageCard page_card = _make_local_workflow_card(entry);
        if (page_card.widget) local_section->content_layout()->addWidget(page_card.widget);
        if (page_card.workflow_card) track(page_card.workflow_card);
        cards.push_back(std::move(page_card));
        ++index;
    }
    local_section->set_count(static_cast<int>(listing.local.size()));

    // A row per user workflow, made on the worker; their cards are built by
    // build_user_cards() when they come near the visible part of the page,
    // in slices. A row keeps the height it was given last time, measured or
    // estimated, so the page is as tall as before and stays where it was.
    auto list = std::make_unique<UserCards>();
    list->bridge = bridge;
    list->rows = std::move(listed.rows);
    for (const std::shared_ptr<UserRow>& row : list->rows) {
        if (row->height > 0) continue;
        row->height = estimated_card_height_;
        if (!row->path.isEmpty()) known_heights_[height_key(row->path)] = row->height;
    }
    cards.reserve(cards.size() + listed.row_cards.size());
    std::move(listed.row_cards.begin(), listed.row_cards.end(), std::back_inserter(cards));
    std::vector<WorkflowPageCard>().swap(listed.row_cards);
    // The groups hold the places of their cards, hidden until the old ones
    // have left (see show_user_card_groups()).
    const auto per_group = static_cast<std::size_t>(std::max(1, page_timings().cards_per_group));
    QVBoxLayout* user = user_section->content_layout();
    user_ = std::move(list);
    // The groups of a listing sit in one box that comes and goes as one:
    // showing or hiding thousands of groups one by one in a shown section
    // lays the section out again for each of them.
    auto* box = new QWidget(user_section->content());
    box->setObjectName(QStringLiteral("workflow_card_groups"));
    box->hide();
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(0, 0, 0, 0);
    box_layout->setSpacing(user->spacing());
    user_->box = box;
    user_->groups.reserve((user_->rows.size() + per_group - 1) / per_group);
    for (std::size_t first = 0; first < user_->rows.size(); first += per_group) {
        UserGroup group;
        group.first = first;
        group.end = std::min(first + per_group, user_->rows.size());
        user_->groups.push_back(std::move(group));
    }
    restack_groups();
    user->addWidget(box);
    update_card_window();
    const auto user_count = static_cast<int>(user_->rows.size());
    user_section->set_count(user_count);

    user_section->show();
    const bool linked = !listing.local_workflows_dir.isEmpty();
    _set_local_wf_loaded(linked);
    if (linked) {
        user_local_wf_hint->setText(
            QStringLiteral("Use Setup / Edit Setup on each local workflow card to map prompt, inputs, "
                           "outputs, video, and exposed "
                           "controls."));
        user_local_wf_status->set_ok(QStringLiteral("Loaded %1 workflow(s)").arg(user_count));
    } else {
        user_local_wf_hint->setText(
            QStringLiteral("Pick a Local Workflow Folder above and click Load to enable User Local Workflows "
                           "and the Setup / Edit "
                           "Setup mapping flow."));
        user_local_wf_status->set_info(QStringLiteral("No folder set"));
    }
    user_local_wf_hint->show();

    set_info(QStringLiteral("ok"),
             workflow_listing_status_text(static_cast<int>(listing.hosted.size()),
                                          static_cast<int>(listing.local.size()), user_count));
}

void WorkflowsTab::free_leftovers() {
    if (!leftovers_) return;
    // Emptied inside the task, so the freeing happens there whichever thread
    // lets go of the task last.
    run_in_thread(
        [leftovers = std::move(leftovers_)] {
            leftovers->user.reset();
            std::vector<WorkflowPageCard>().swap(leftovers->cards);
            leftovers->card_rows.clear();
            leftovers->workflows = Json();
            return true;
        },
        nullptr, {}, this);
    leftovers_.reset();
}

void WorkflowsTab::save_listed_state(Json written_workflows) {
    // Written on the state's writer thread (hundreds of entries, synced to
    // disk, would hold the page), from the worker's copy of the entries;
    // the listing is reported once the write is done.
    state_write_ = _state().save_queued(std::move(written_workflows), [](const Status& saved) {
        if (!saved)
            log_warning("ostrevan.manager.gui", QStringLiteral("Could not save the state: ") + saved.message);
    });
    state_write_pending_ = true;
    const quint64 generation = cards_generation_;
    const QPointer<WorkflowsTab> self(this);
    run_in_thread(
        [ticket = state_write_] {
            ServiceState::wait_for_save(ticket);
            return true;
        },
        std::function<void(bool)>([self, generation](bool) {
            if (!self || generation != self->cards_generation_) return;
            self->state_write_pending_ = false;
            self->report_listing();
        }),
        {}, this);
}

// ------------------------------------------------------------ missing nodes

void WorkflowsTab::_check_missing_nodes() {
    finish_user_cards();
    QString url = without_trailing_slash(_state().comfyui_url.trimmed());
    if (url.isEmpty() && host) {
        if (const std::optional<QString> page_url = host->engine_url())
            url = without_trailing_slash(*page_url);
    }
    check_nodes_btn->setEnabled(false);
    set_info(QStringLiteral("info"), ostrevan::tr(QStringLiteral("workflows.status.checking")));

    // Only the snapshot crosses to the worker; the workflow files are read
    // there, once, and the cards are updated from that single reading.
    std::vector<NodeCheckCard> snapshot;
    std::vector<const UserRow*> unbuilt(cards.size(), nullptr);
    if (user_) {
        for (const std::shared_ptr<UserRow>& row : user_->rows) {
            if (!row->card && row->page_index < unbuilt.size()) unbuilt[row->page_index] = row.get();
        }
    }
    auto hosted = std::make_shared<std::vector<std::size_t>>();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const WorkflowPageCard& card = cards[i];
        if (!card.entry) continue;
        if (const UserRow* row = unbuilt[i]) {
            snapshot.push_back({i, {}, {}, {}, row->entry_text, row->path});
            continue;
        }
        const Json entry = card.entry();
        if (is_hosted_api_entry(entry)) {
            hosted->push_back(i);
            continue;
        }
        snapshot.push_back({i, {}, entry, card.workflow_file ? card.workflow_file() : std::nullopt, {}, {}});
    }
    const quint64 serial = ++node_check_serial_;
    const quint64 generation = cards_generation_;
    const QString not_reachable = ostrevan::tr(QStringLiteral("workflows.status.not_reachable"));
    QPointer<WorkflowsTab> self(this);
    run_in_thread(
        [url, snapshot = std::move(snapshot), not_reachable, serial]() mutable {
            if (!check_server(url, kServerCheckSeconds)) throw std::runtime_error(u8(not_reachable));
            QString error;
            const std::optional<QStringList> listed =
                get_installed_node_types(url, kNodeDefinitionsSeconds, &error);
            if (!listed) throw std::runtime_error(u8(error.isEmpty() ? not_reachable : error));
            const QSet<QString> installed(listed->begin(), listed->end());
            NodeCheckResult result;
            for (NodeCheckCard& card : snapshot) {
                if (!card.entry_text.empty()) {
                    card.entry = parse_json(card.entry_text).value_or(Json::object());
                    if (is_hosted_api_entry(card.entry)) continue;
                    card.file = existing_file(card.path);
                }
                card.name =
                    json_find(card.entry, "name") ? json_field_text(card.entry, "name") : QStringLiteral("?");
                QStringList& card_missing = result.card_missing[card.card_index];
                for (const QString& type : required_node_types(card.entry, card.file)) {
                    if (installed.contains(type)) continue;
                    card_missing << type;
                    QStringList& users = result.missing[type];
                    if (!users.contains(card.name)) users << card.name;
                }
            }
            if (const auto& hook = node_check_worker_hook()) hook(serial);
            return result;
        },
        std::function<void(NodeCheckResult)>([self, serial, generation,
                                              hosted](const NodeCheckResult& result) {
            // A newer check owns the button and the texts; it reports itself.
            if (!self || serial != self->node_check_serial_) return;
            self->check_nodes_btn->setEnabled(true);
            // A listing replaced the cards meanwhile: the result is about
            // cards that are gone, and the listing's own texts stay.
            if (generation != self->cards_generation_) {
                emit self->missing_nodes_checked();
                return;
            }
            for (const std::size_t i : *hosted) {
                const WorkflowPageCard& card = self->cards[i];
                if (card.hide_status) card.hide_status();
            }
            for (std::size_t i = 0; i < self->cards.size(); ++i) {
                const WorkflowPageCard& card = self->cards[i];
                const auto found = result.card_missing.find(i);
                if (found == result.card_missing.end() || !card.set_status) continue;
                const QStringList& missing = found->second;
                if (missing.isEmpty()) {
                    card.set_status(QStringLiteral("ok"),
                                    ostrevan::tr(QStringLiteral("workflows.card.all_installed")));
                } else {
                    QString text = QStringLiteral("Missing %1 node(s): ").arg(missing.size()) +
                                   missing.mid(0, kMaxListedMissingTypes).join(QStringLiteral(", "));
                    if (missing.size() > kMaxListedMissingTypes) text += QStringLiteral("...");
                    card.set_status(QStringLiteral("warn"), text);
                }
            }
            if (result.missing.empty()) {
                self->missing_group->hide();
                self->set_info(QStringLiteral("ok"),
                               ostrevan::tr(QStringLiteral("workflows.status.all_installed")));
            } else {
                self->missing_text->clear();
                QStringList lines;
                for (const auto& [type, users] : result.missing) {
                    lines
                        << QStringLiteral("  %1  (used by: %2)").arg(type, users.join(QStringLiteral(", ")));
                }
                self->missing_text->setPlainText(lines.join(QLatin1Char('\n')));
                self->missing_group->show();
                self->set_info(QStringLiteral("warn"),
                               QStringLiteral("%1 missing node type(s) found.").arg(result.missing.size()));
            }
            emit self->missing_nodes_checked();
        }),
        [self, serial](const QString& error) {
            if (!self || serial != self->node_check_serial_) return;
            self->set_info(QStringLiteral("error"), error);
            self->check_nodes_btn->setEnabled(true);
            emit self->missing_nodes_checked();
        },
        this);
}

// -------------------------------------------------------------------- setup

QString WorkflowsTab::_active_comfyui_url() {
    if (const std::optional<QString> page_url = host ? host->engine_url() : std::nullopt) {
        const QString url = without_trailing_slash(page_url->trimmed());
        if (!url.isEmpty()) return url;
    }
    const QString state_url = without_trailing_slash(_state().comfyui_url.trimmed());
    if (!state_url.isEmpty()) return state_url;
    // This page reads the source more leniently than the Engine page does.
    const Json settings = load_config();
    const ComfyUISourceSettings ports = read_comfyui_source_settings(settings);
    const bool local =
        config_string(settings, "comfyui_source").trimmed().toLower() == QLatin1String(COMFYUI_SOURCE_LOCAL);
    return comfyui_loopback_url(local ? ports.local_port : ports.ostrevan_port);
}

WorkflowsTab::SetupParse WorkflowsTab::_parse_workflow_for_setup(const QString& workflow_path,
                                                                 const QString& comfyui_url) {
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
    log_workflow_issues(workflow_path, issues);
    if (!parsed)
        throw std::runtime_error(
            u8(error.isEmpty() ? QStringLiteral("The workflow could not be parsed.") : error));
    return {std::move(*parsed), _load_workflow_mapping_sidecar(workflow_path), std::move(definitions)};
}

QString WorkflowsTab::_save_workflow_mapping(const QString& workflow_path, Json& mapping) {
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
    if (mapping.is_null()) return std::nullopt;
    return mapping;
}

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
    const QString url = _active_comfyui_url();
    const QString path = *file;
    const Json entry = card->wf_info;
    QPointer<WorkflowsTab> self(this);
    QPointer<WorkflowCard> card_guard(card);
    run_in_thread(
        [path, url] { return _parse_workflow_for_setup(path, url); },
        std::function<void(SetupParse)>([self, card_guard, path, name, entry](const SetupParse& setup) {
            if (!self) return;
            const std::optional<Json> chosen =
                self->_open_mapping_editor(path, name, setup.parsed, setup.sidecar, entry);
            if (!self) return;
            if (!chosen) {
                self->set_info(QStringLiteral("info"), QStringLiteral("Workflow setup cancelled."));
                emit self->setup_finished();
                return;
            }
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
            self->note_card_change(path);
            // The card's status is checked with the definitions the editor used.
            if (setup.node_definitions) self->node_definitions_ = setup.node_definitions;
            if (card_guard) {
                self->apply_card_report(card_guard, path);
                const QString display = _workflow_display_name_from_sidecar(mapping);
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
    QString id = workflow_entry_id(entry);
    if (id.isEmpty()) id = workflow_file_stem(path);
    _open_workflow_in_comfy(name, id, *workflow);
}

void WorkflowsTab::_open_workflow_in_comfy(const QString& name, const QString& workflow_id,
                                           const Json& workflow) {
    // The reachability check and the uploads run on a worker, so a slow
    // ComfyUI never freezes the window; the answer comes back here.
    const QPointer<WorkflowsTab> self(this);
    start_workflow_edit_in_comfy(
        _active_comfyui_url(), name, workflow_id, workflow,
        [self, name](const ComfyEditResult& result) {
            if (!self) return;
            const QString title = QString::fromLatin1(EDIT_IN_COMFYUI_TITLE);
            if (!result.ok) {
                show_workflow_warning(self, title, result.warning);
                return;
            }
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

void WorkflowsTab::_refresh_model_catalog_in_background() {
    if (_model_catalog_refresh_started) return;
    _model_catalog_refresh_started = true;
    // Once per page; its outcome is not shown (the catalog falls back by itself).
    run_in_thread([] { return refresh_model_catalog_if_due(); }, nullptr, {}, this);
}

}  // namespace ostrevan
