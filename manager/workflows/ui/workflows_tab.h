#pragma once

// The Workflows page: the product-local, the user's own and the hosted
// workflows in three collapsible sections, the linked user folder, the
// missing-node check, Setup of a user workflow's mapping and Edit in
// ComfyUI. Every listing publishes the entries into the shared state.
//
// A listing reads and parses the files on a worker; its result is applied
// on the GUI thread only when no newer listing has been started since, so
// the page stays responsive with hundreds of workflows.

#include "manager/app/background.h"
#include "manager/app/json.h"
#include "manager/service/service_state.h"
#include "manager/workflows/mapping_status.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace ostrevan {

class PageHost;
class PathPicker;
class StatusLabel;
class WorkflowCard;
struct WorkflowListing;
struct ListedWorkflows;
class WorkflowListingMemo;

namespace detail {
class CollapsibleSection;
struct NodeCheckResult;
}  // namespace detail

// A card of the current listing as the page sees it, whatever its class.
struct WorkflowPageCard {
    QPointer<QWidget> widget;
    QPointer<WorkflowCard> workflow_card;  // set for hosted and user cards
    std::function<Json()> entry;
    std::function<std::optional<QString>()> workflow_file;
    std::function<void(const QString& kind, const QString& text)> set_status;
    std::function<void()> hide_status;
};

// How the page builds a long list of user cards. Only the cards within a
// screen of the visible part of the page are built: the first `first_cards`
// with the listing, then a slice at a time, each within `slice` on the GUI
// thread, so the page answers between slices. Cards more than
// `release_screens` screens away are released again.
struct WorkflowsPageTimings {
    std::chrono::milliseconds slice{16};
    // Built with the listing itself, whatever they cost (tests); the others
    // come in the page's turns.
    std::size_t first_cards = 0;
    // User cards are built and released a group of this many at a time.
    int cards_per_group = 8;
    // While the user section is out of sight (folded, or the page never
    // shown), the first this many cards are built.
    std::size_t unseen_cards = 24;
    int release_screens = 3;
    // The listing comes with the card texts of the first this many user
    // workflows; those of the others follow from a worker of their own.
    std::size_t listed_reports = 64;
    // A listing with more than `first_rows_after` files its memo does not
    // know, or more than `first_rows_after_files` files in all, shows its
    // first `first_rows` user cards before it has looked at the rest, when
    // the page is looked at from its top.
    std::size_t first_rows = 24;
    std::size_t first_rows_after = 1000;
    std::size_t first_rows_after_files = 4000;
};

class WorkflowsTab : public QWidget, public AsyncOwner {
    Q_OBJECT
public:
    explicit WorkflowsTab(PageHost* host);
    ~WorkflowsTab() override;

    bool _accept_async_callback() override { return true; }

    // The window that holds the page; null in a test that builds it alone.
    // The page's dialogs reach the window through it.
    PageHost* const host;

    // Lists the workflows anew and publishes them into the shared state.
    void _load_workflows();

    // Called on the listing's worker with the listing's number once the
    // files are read, before the result is handed back (tests hold a
    // listing there).
    static std::function<void(quint64 listing)>& listing_worker_hook();
    quint64 listing_serial() const { return listing_serial_; }
    // Called on the missing-node check's worker with the check's number once
    // the workflow files are read (tests hold a check there).
    static std::function<void(quint64 check)>& node_check_worker_hook();
    // Called on the worker that works out the card texts a listing left to
    // follow, before it does (tests hold the texts there).
    static std::function<void()>& card_texts_worker_hook();
    quint64 node_check_serial() const { return node_check_serial_; }
    // Process-wide; tests and benchmarks change them.
    static WorkflowsPageTimings& page_timings();
    // User cards of the latest listing that are wanted on the page (within
    // a screen of its visible part) and still to be built.
    std::size_t pending_user_cards() const;
    // The latest listing is reported, its wanted cards are built and the
    // cards it replaced are gone: nothing waits for a turn.
    bool settled() const;

Q_SIGNALS:
    // A listing's result was applied (also when it found nothing).
    void workflows_listed();
    // A Setup or missing-node check finished (whatever its outcome).
    void setup_finished();
    void missing_nodes_checked();

protected:
    // The places where other parts of the manager plug in.
    // The mapping editor: the mapping to save, or nothing when cancelled.
    virtual std::optional<Json> _open_mapping_editor(const QString& workflow_path, const QString& name,
                                                     const Json& parsed, const Json& sidecar,
                                                     const Json& entry);
    // Hands the workflow over to ComfyUI's own editor, in the browser.
    virtual void _open_workflow_in_comfy(const QString& name, const QString& workflow_id,
                                         const Json& workflow);

private:
    friend class WorkflowsTabTestFace;
    struct UserRow;

    std::vector<WorkflowPageCard> cards;
    bool _model_catalog_refresh_started = false;

    QPushButton* check_nodes_btn = nullptr;
    QPushButton* refresh_btn = nullptr;
    StatusLabel* info_label = nullptr;
    detail::CollapsibleSection* local_section = nullptr;
    detail::CollapsibleSection* user_section = nullptr;
    detail::CollapsibleSection* cloud_section = nullptr;
    QLabel* user_local_wf_info = nullptr;
    PathPicker* user_local_wf_picker = nullptr;
    QPushButton* user_local_wf_load_btn = nullptr;
    StatusLabel* user_local_wf_status = nullptr;
    QLabel* user_local_wf_hint = nullptr;
    QGroupBox* missing_group = nullptr;
    QTextEdit* missing_text = nullptr;
    QLabel* cloud_notice_ = nullptr;  // the hosted section's first line, made once

    void _toggle_local_workflows();
    void _set_local_wf_loaded(bool loaded);
    void _check_missing_nodes();
    void _show_node_check(const detail::NodeCheckResult& result, quint64 generation,
                          const std::vector<std::size_t>& hosted);
    void _open_workflow_setup(WorkflowCard* card);
    struct SetupParse {
        Json parsed;
        Json sidecar;
        std::shared_ptr<const Json> node_definitions;  // null: the engine did not answer
    };
    // Throws with the parser's reason when the workflow cannot be parsed.
    static SetupParse _parse_workflow_for_setup(const QString& workflow_path, const QString& comfyui_url);
    QString _save_workflow_mapping(const QString& workflow_path, Json& mapping);
    void _open_local_workflow_in_comfy(const Json& entry);
    void _refresh_model_catalog_in_background();
    // The card of a product-local workflow.
    WorkflowPageCard _make_local_workflow_card(const Json& entry);

    // The state the page publishes into: the main window's, or the page's
    // own when it runs without one.
    ServiceState& _state();
    // The URL of the ComfyUI in use: the Engine page's, else the state's,
    // else the settings'.
    QString _active_comfyui_url();

    void build_page();
    // Both take over the listing's entries. The first rows of a listing
    // (`first_rows`) show its first cards ahead of it: they leave the state,
    // the counts and the status lines as they are, and the listing is not
    // reported until the whole of it has come.
    void apply_listing(ListedWorkflows& listed, bool first_rows = false);
    void apply_listing_hidden(ListedWorkflows& listed, bool first_rows);
    void apply_first_rows(ListedWorkflows& listed);
    bool first_rows_shown_ = false;
    UICallbackBridge* first_rows_post_ = nullptr;
    // Queues the write of the state a listing published; `written_workflows`
    // is a copy of its workflow list.
    void save_listed_state(Json written_workflows);
    void clear_listing();
    void set_info(const QString& kind, const QString& text);
    void store_card_entry(const WorkflowCard* card);
    WorkflowPageCard page_card_for(WorkflowCard* card);
    void apply_card_report(WorkflowCard* card, const QString& workflow_path);
    // The card texts of the workflow as its files are now.
    std::shared_ptr<const WorkflowMappingReport> fresh_report(const QString& workflow_path) const;
    void track_card(WorkflowCard* card, std::size_t state_index);
    // Builds wanted user cards until `budget` has passed and at least
    // `least` steps of it are taken (see build_user_cards()); with
    // `stop_when_shown`, stops once a group is shown. True when none is left.
    bool build_user_cards(std::chrono::steady_clock::duration budget, std::size_t least = 1,
                          bool stop_when_shown = false);
    // What each step of a user card (making, polishing, measuring) and the
    // showing of a group of them take, at most of late.
    std::array<std::chrono::steady_clock::duration, 3> step_cost_{};
    std::chrono::steady_clock::duration show_cost_{};
    // Emits workflows_listed once the listing's wanted cards are built and
    // its state is written, once per listing.
    void report_listing();
    bool listing_reported_ = true;
    // Works out the texts of the rows the listing left without, on a worker.
    void complete_row_reports(std::vector<std::shared_ptr<UserRow>> rows, std::vector<QString> paths);
    bool reports_pending_ = false;
    quint64 state_write_ = 0;  // the latest listing's write of the state
    bool state_write_pending_ = false;
    // The page's waiting work (a look at the scrolling, a slice of cards,
    // deletions) runs in turns of one timer, one turn in each pass of the
    // event loop, each within the slice's time.
    void want_turn();
    void take_turn();
    QTimer* turn_ = nullptr;
    bool window_due_ = false;
    void show_user_card_groups();
    // Whatever reads every card first has the wanted ones built.
    void finish_user_cards();
    // Hides the groups of user cards that a listing replaced and shows the
    // new ones. A listing is applied in one turn and its old groups are
    // hidden in the next: hiding sends each of the old cards a hide event,
    // too much for one turn on top of the new listing.
    void retire_outgoing_groups();
    std::vector<QPointer<QWidget>> outgoing_groups_;
    // Deletes cards of earlier listings until `budget` has passed; the
    // page's turns go on until none is left.
    void delete_retiring(std::chrono::steady_clock::duration budget);
    std::deque<QPointer<QWidget>> retiring_;  // oldest first
    // A group of the latest listing's cards has been shown.
    bool listing_shown_ = true;

    // One user workflow of the listing, whether its card is built or not:
    // what a card shows is kept here while it is not.
    struct UserRow {
        // Its entry as compact JSON text and the workflow's path: a parsed
        // entry took a kilobyte in each of thousands of rows.
        std::string entry_text;
        QString path;
        Json entry() const;
        void set_entry(const Json& entry);
        std::shared_ptr<const WorkflowMappingReport> report;  // shared with the listing memo
        // A missing-node check's line, shown over the report's.
        std::optional<std::pair<QString, QString>> status;
        std::size_t state_index = 0;
        std::size_t page_index = 0;  // in `cards`
        quint64 read_at_change = 0;
        int height = 0;              // the card's last measured height, 0: not known
        std::size_t height_key = 0;  // of its path (see height_key()), 0: none
        QPointer<WorkflowCard> card;
        bool report_pending = false;  // its texts are still being worked out
    };
    // A run of user rows that is built and released together. Only a group
    // that is wanted has a widget (holding the place of its cards until they
    // are built); each run of the others is one gap of their height, so a
    // listing of thousands makes a handful of widgets, not one per group.
    struct UserGroup {
        QPointer<QWidget> widget;
        QPointer<QVBoxLayout> layout;
        std::size_t first = 0;
        std::size_t end = 0;
        std::size_t built = 0;     // rows of the group whose cards are made, in order
        std::size_t polished = 0;  // of those, the ones polished
        std::size_t ready = 0;     // and measured: ready to be shown
        bool wanted = false;
        bool complete = false;
        // Without a widget: the gap it lies in, and its place in that gap.
        std::size_t gap = 0;
        int gap_offset = 0;
    };
    struct UserCards {
        std::vector<std::shared_ptr<UserRow>> rows;
        std::vector<UserGroup> groups;
        QPointer<QWidget> box;                // holds the groups and the gaps between them
        std::vector<QPointer<QWidget>> gaps;  // in the order of the box
        std::deque<std::size_t> queue;        // wanted groups still to build, nearest first
        QString bridge;
    };
    std::unique_ptr<UserCards> user_;
    // What a listing replaces (thousands of rows, page cards and entries),
    // freed on a worker: freeing them took the GUI thread tens of ms.
    struct Leftovers {
        std::unique_ptr<UserCards> user;
        std::vector<WorkflowPageCard> cards;
        std::map<const WorkflowCard*, std::shared_ptr<UserRow>> card_rows;
        Json workflows;
    };
    std::shared_ptr<Leftovers> leftovers_;
    void free_leftovers();
    std::map<const WorkflowCard*, std::shared_ptr<UserRow>> card_rows_;
    // Card heights by workflow path (its hash), carried across listings, so a new
    // listing holds the places of its cards at their sizes and the page
    // stays where it was.
    QHash<std::size_t, int> known_heights_;
    static std::size_t height_key(const QString& path);
    int estimated_card_height_ = 160;
    QScrollArea* scroll_ = nullptr;
    // Works out which groups are near the visible part of the page, queues
    // those to build and releases those far from it.
    void update_card_window();
    void schedule_card_window();
    void build_user_card(UserGroup& group, UserRow& row);
    void polish_user_card(UserGroup& group, UserRow& row);
    void measure_user_card(UserGroup& group, UserRow& row);
    // Gives a wanted group its widget (see restack_groups()).
    void make_group_widget(UserGroup& group);
    // Puts the box's widgets in order: each group with a widget, and one gap
    // for each run of groups without.
    void restack_groups();
    // Where a group lies on the page: its top, and its height.
    std::pair<int, int> group_place(const UserGroup& group) const;
    void complete_group(std::size_t index);
    void release_group(std::size_t index);
    int placeholder_height(const UserGroup& group) const;
    void remember_height(UserRow& row);
    static WorkflowPageCard page_card_for_row(const std::shared_ptr<UserRow>& row);
    // The rows of a listing's user workflows and their page cards, made on
    // the listing's worker; `heights` are the known card heights by path.
    friend struct ListedWorkflows;
    static void make_user_rows(ListedWorkflows& listed, const QHash<std::size_t, int>& heights);
    // The workflows whose cards stand within a screen of the visible part.
    QSet<QString> paths_near_view() const;
    // Works out the texts of those of `paths` whose texts the listing left
    // to follow, on the listing's worker (see _load_workflows()).
    static void report_rows_near_view(ListedWorkflows& listed, const QSet<QString>& paths,
                                      const std::shared_ptr<const Json>& page_definitions,
                                      WorkflowListingMemo* memo);
    // The widgets of a card that Tab stops at, in order.
    static std::vector<QWidget*> tab_stops(QWidget* card);
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // Marks a user workflow's card as changed now (a Setup save, a version
    // change), so a listing that began before does not put back older texts.
    void note_card_change(const QString& workflow_path);
    bool changed_since(const QString& workflow_path, quint64 change) const;

    std::optional<ServiceState> own_state_;
    // What the last listing read, so the next reads only what changed.
    std::shared_ptr<WorkflowListingMemo> listing_memo_;
    quint64 listing_serial_ = 0;
    bool listing_running_ = false;
    bool listing_wanted_ = false;  // asked for while one ran: one more after it
    // Starts the listing asked for while this one ran, if any.
    void listing_ended();
    quint64 node_check_serial_ = 0;
    // Counts the card sets: a check's per-card result fits only the cards
    // it was started with.
    quint64 cards_generation_ = 0;
    std::map<const WorkflowCard*, std::size_t> card_state_index_;
    quint64 card_changes_ = 0;
    std::map<QString, quint64> card_changed_at_;  // workflow path -> its latest change
    // The node definitions of the latest listing or Setup that got any.
    std::shared_ptr<const Json> node_definitions_;
};

}  // namespace ostrevan
