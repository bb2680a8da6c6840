// The Workflows page's listing: read on a worker, applied on the GUI
// thread, published into the shared state; the rows of the user workflows.

#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/platform.h"
#include "manager/app/resources.h"
#include "manager/app/settings.h"
#include "manager/app/translations.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/ui/collapsible_section.h"
#include "manager/workflows/ui/local_workflow_card.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflows_tab_parts.h"
#include "manager/workflows/workflow_listing.h"
#include "manager/workflows/workflow_meta.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace ostrevan {

using workflows_page::existing_file;
using workflows_page::show_report_texts;

namespace {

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

constexpr JsonFormat kRowEntryText{-1, false, ",", ":", false};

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
    // The rows whose card texts are still to be worked out, with their paths.
    std::vector<std::shared_ptr<WorkflowsTab::UserRow>> pending_rows;
    std::vector<QString> pending_paths;
};

// ------------------------------------------------------------------ listing

void WorkflowsTab::_load_workflows() {
    // One listing at a time: each holds the whole folder, and a page
    // visited often while a large folder was read ran out of memory. Visits
    // meanwhile ask for one more listing after it, however many they are.
    if (listing_running_) {
        listing_wanted_ = true;
        return;
    }
    listing_running_ = true;
    const quint64 serial = ++listing_serial_;
    const Json settings = settings::Snapshot().object();
    const QString comfy = comfyui_dir();
    const QString url = _active_comfyui_url();
    QPointer<WorkflowsTab> self(this);
    if (!listing_memo_) listing_memo_ = std::make_shared<WorkflowListingMemo>();
    if (!first_rows_post_) first_rows_post_ = new UICallbackBridge(this);
    run_in_thread(
        [self, settings, comfy, url, serial, started = card_changes_, memo = listing_memo_,
         heights = known_heights_, post = first_rows_post_->poster(), in_view = paths_near_view(),
         definitions = node_definitions_] {
            // A listing with its rows made, here rather than on the GUI thread.
            const auto with_rows = [&](WorkflowListing listing) {
                auto listed = std::make_shared<ListedWorkflows>();
                listed->listing = std::move(listing);
                listed->listing.started_after_change = started;
                make_user_rows(*listed, heights);
                return listed;
            };
            FirstListedRows first_rows;
            first_rows.rows = page_timings().first_rows;
            first_rows.unknown_files = page_timings().first_rows_after;
            first_rows.files = page_timings().first_rows_after_files;
            first_rows.deliver = [&](WorkflowListing first) {
                post([self, serial, listed = with_rows(std::move(first))] {
                    if (self && serial == self->listing_serial_) self->apply_first_rows(*listed);
                });
            };
            const std::shared_ptr<ListedWorkflows> listed = with_rows(collect_workflow_listing(
                settings, comfy, true, url, page_timings().listed_reports, memo.get(), &first_rows));
            report_rows_near_view(*listed, in_view, definitions, memo.get());
            WorkflowListing& listing = listed->listing;
            for (const auto* list : {&listing.hosted, &listing.local}) {
                for (const Json& entry : *list) listed->published.push_back(entry);
            }
            // The rows keep their entries as text; the state takes these.
            for (Json& entry : listing.user) listed->published.push_back(std::move(entry));
            std::vector<Json>().swap(listing.user);
            // The writer's copy of the list, made side by side: one entry
            // after another, thousands took a good part of the listing.
            const Json::array_t& from = listed->published.get_ref<const Json::array_t&>();
            listed->written = Json::array();
            Json::array_t& to = listed->written.get_ref<Json::array_t&>();
            to.resize(from.size());
            run_in_parallel(from.size(), [&from, &to](std::size_t i) { to[i] = from[i]; });
            if (const auto& hook = listing_worker_hook()) hook(serial);
            return listed;
        },
        std::function<void(std::shared_ptr<ListedWorkflows>)>(
            [self, serial](const std::shared_ptr<ListedWorkflows>& listed) {
                // Only the latest listing started may replace the page and the state.
                if (!self) return;
                if (serial == self->listing_serial_) self->apply_listing(*listed);
                self->listing_ended();
            }),
        [self, serial](const QString& error) {
            if (!self) return;
            if (serial != self->listing_serial_) {
                self->listing_ended();
                return;
            }
            // First rows shown ahead stay until the next listing; this one is told here.
            if (self->first_rows_shown_) {
                self->first_rows_shown_ = false;
                self->listing_reported_ = true;
            }
            log_error("ostrevan.manager.gui", QStringLiteral("Listing the workflows failed: ") + error);
            self->set_info(QStringLiteral("error"), error);
            emit self->workflows_listed();
            self->listing_ended();
        },
        this);
}

void WorkflowsTab::listing_ended() {
    listing_running_ = false;
    if (std::exchange(listing_wanted_, false)) _load_workflows();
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
    // The hosted section's notice stays: made again for each listing, its
    // rich text was styled and laid out anew each time.
    take_all(cloud_section->content_layout(), cloud_notice_ ? 1 : 0);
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

void WorkflowsTab::apply_first_rows(ListedWorkflows& listed) {
    // They are the first rows: only over the top of the page, as the user
    // sees it, do they show what the whole listing will.
    if (listed.rows.empty() || !isVisible() || !user_section->content()->isVisible() || !scroll_ ||
        scroll_->verticalScrollBar()->value() > scroll_->viewport()->height()) {
        return;
    }
    apply_listing(listed, true);
}

void WorkflowsTab::apply_listing(ListedWorkflows& listed, bool first_rows) {
    // Every card shown into a visible section would lay out the whole page
    // again (hundreds of wrapped labels per card); the hosted and product
    // sections are filled while hidden and laid out once when they are shown
    // again. User cards go into hidden groups of their own and the old ones
    // leave in the next turn, so their section stays shown: hiding it would
    // send every old card a hide event in this turn.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    listing_reported_ = false;
    listing_shown_ = false;
    first_rows_shown_ = first_rows;
    std::vector<QWidget*> refill;
    for (detail::CollapsibleSection* section : {cloud_section, local_section}) {
        if (section->content()->isVisible()) {
            section->content()->hide();
            refill.push_back(section->content());
        }
    }
    apply_listing_hidden(listed, first_rows);
    complete_row_reports(std::move(listed.pending_rows), std::move(listed.pending_paths));
    // Applying the listing has had its share of the turn: the user cards
    // follow a slice at a time, so the page answers all along (`first_cards`
    // are made, polished and measured here, three steps each).
    build_user_cards(std::chrono::milliseconds(0), page_timings().first_cards * 3);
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
    if (listing_reported_ || first_rows_shown_ || pending_user_cards() > 0 || state_write_pending_ ||
        !outgoing_groups_.empty() || window_due_ || reports_pending_) {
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

void WorkflowsTab::complete_row_reports(std::vector<std::shared_ptr<UserRow>> rows,
                                        std::vector<QString> paths) {
    reports_pending_ = false;
    if (!user_ || rows.empty()) return;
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
            if (const auto& hook = card_texts_worker_hook()) hook();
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

Json WorkflowsTab::UserRow::entry() const {
    std::optional<Json> parsed = parse_json(entry_text);
    return parsed ? std::move(*parsed) : Json::object();
}

void WorkflowsTab::UserRow::set_entry(const Json& entry) {
    entry_text = dump_json(entry, kRowEntryText);
    entry_text.shrink_to_fit();
    path = json_field_text(entry, "path");
    height_key = path.isEmpty() ? 0 : WorkflowsTab::height_key(path);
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
        row->height = row->height_key ? heights.value(row->height_key, 0) : 0;
        listed.row_cards[i] = page_card_for_row(row);
        listed.rows[i] = std::move(row);
    });
    // The rows whose texts are still to be worked out, found here rather
    // than on the GUI thread.
    for (const std::shared_ptr<UserRow>& row : listed.rows) {
        if (!row->report_pending) continue;
        if (row->path.isEmpty()) {
            row->report_pending = false;
        } else {
            listed.pending_rows.push_back(row);
            listed.pending_paths.push_back(row->path);
        }
    }
    std::vector<SharedMappingReport>().swap(listing.user_reports);
    std::vector<QString>().swap(listing.user_paths);
}

QSet<QString> WorkflowsTab::paths_near_view() const {
    QSet<QString> paths;
    if (!user_ || !scroll_ || !isVisible()) return paths;
    const int screen = std::max(1, scroll_->viewport()->height());
    const int view_top = scroll_->verticalScrollBar()->value();
    // Whole groups, as update_card_window() wants them.
    for (const UserGroup& group : user_->groups) {
        if (!group.widget || !group.widget->isVisible()) continue;
        const int top = group.widget->mapTo(scroll_->widget(), QPoint(0, 0)).y();
        if (top + group.widget->height() < view_top - screen || top > view_top + 2 * screen) continue;
        for (std::size_t i = group.first; i < group.end; ++i) {
            if (!user_->rows[i]->path.isEmpty()) paths.insert(user_->rows[i]->path);
        }
    }
    return paths;
}

void WorkflowsTab::report_rows_near_view(ListedWorkflows& listed, const QSet<QString>& paths,
                                         const std::shared_ptr<const Json>& page_definitions,
                                         WorkflowListingMemo* memo) {
    // The cards the user looks at are built first, at once: with their texts
    // still to come (their worker busy with the rest of the listing, as on a
    // machine of few cores) they came out shorter than the places they held
    // and grew again when the texts came, and the page moved under the user.
    // Their texts come with the listing instead.
    std::vector<std::size_t> picked;
    std::vector<QString> picked_paths;
    for (std::size_t i = 0; i < listed.pending_paths.size(); ++i) {
        if (!paths.contains(listed.pending_paths[i])) continue;
        picked.push_back(i);
        picked_paths.push_back(listed.pending_paths[i]);
    }
    if (picked.empty()) return;
    // The definitions the page will work the other texts out with.
    const std::shared_ptr<const Json> definitions =
        listed.listing.node_definitions ? listed.listing.node_definitions : page_definitions;
    static const Json no_definitions;
    std::vector<SharedMappingReport> reports =
        workflow_user_reports(picked_paths, definitions ? *definitions : no_definitions, memo);
    std::vector<std::shared_ptr<UserRow>> rows;
    std::vector<QString> rest;
    std::size_t next = 0;
    for (std::size_t i = 0; i < listed.pending_rows.size(); ++i) {
        if (next < picked.size() && picked[next] == i) {
            UserRow& row = *listed.pending_rows[i];
            row.report = std::move(reports[next++]);
            row.report_pending = false;
            continue;
        }
        rows.push_back(std::move(listed.pending_rows[i]));
        rest.push_back(std::move(listed.pending_paths[i]));
    }
    listed.pending_rows = std::move(rows);
    listed.pending_paths = std::move(rest);
}

void WorkflowsTab::apply_listing_hidden(ListedWorkflows& listed, bool first_rows) {
    WorkflowListing& listing = listed.listing;
    clear_listing();
    if (listing.node_definitions) node_definitions_ = listing.node_definitions;

    if (!cloud_notice_) {
        auto* notice = new QLabel(cloud_section->content());
        notice->setTextFormat(Qt::RichText);
        notice->setWordWrap(true);
        notice->setOpenExternalLinks(true);
        notice->setObjectName(QStringLiteral("workflows_cloud_notice"));
        notice->setText(
            QStringLiteral("Hosted workflows use your <a href=\"%1\" style=\"color: #9dc1ff; "
                           "text-decoration: none;\">Ostrevan account</a> and cloud balance. The ComfyUI API "
                           "key in Settings is only used for authenticated local ComfyUI servers.")
                .arg(app_context().env.account_portal_url.toHtmlEscaped()));
        cloud_section->content_layout()->addWidget(notice);
        cloud_notice_ = notice;
    }

    if (listing.empty() && listed.rows.empty()) {
        set_info(QStringLiteral("warn"), ostrevan::tr(QStringLiteral("workflows.status.no_workflows")));
        free_leftovers();
        return;
    }

    if (!first_rows) {
        ServiceState& state = _state();
        leftovers_->workflows = std::exchange(state.workflows, std::move(listed.published));
        state.local_workflows_dir = listing.local_workflows_dir;
        save_listed_state(std::move(listed.written));
    }
    free_leftovers();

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
    // The paths' keys come from the worker, and room for them all is made
    // at once: a folder of thousands of new files grew the table many times.
    known_heights_.reserve(known_heights_.size() + static_cast<qsizetype>(list->rows.size()));
    for (const std::shared_ptr<UserRow>& row : list->rows) {
        if (row->height > 0) continue;
        row->height = estimated_card_height_;
        if (row->height_key) known_heights_[row->height_key] = row->height;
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
    if (first_rows) return;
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

}  // namespace ostrevan
