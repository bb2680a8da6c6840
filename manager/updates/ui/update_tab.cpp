/*
 * Builds the updates page and runs its work: a row for the manager, a row for the workflows, and a
 * grid of plug-in versions with install buttons. Checks and downloads go to a worker through
 * `run_in_thread`; their callbacks come back to the page, guarded by a `QPointer`, and set the
 * row's status, buttons and log. Three flags record a running manager download, workflow download
 * or plug-in run. Leaving the program goes through `request_exit` and `finish_pending_exit`, which
 * hold a quit or restart back while one of those flags is set. A callback therefore has to clear
 * its flag before it calls `finish_pending_exit`.
 */
#include "manager/updates/ui/update_tab.h"

#include "manager/app/config.h"
#include "manager/app/received_text.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/log_view.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wrapping_label.h"
#include "manager/setup/plugin_reinstall.h"
#include "manager/setup/release_states.h"
#include "manager/updates/ui/plugin_version_box.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace ostrevan {

namespace {

// 1024 * 1024 bytes. It is a double so that dividing by it keeps the fraction: 1572864 bytes give
// 1.5.
constexpr double kMegabyte = 1048576.0;
// The page's sizes; the theme gives its colours, by object name and the
// `fresh`, `live` and `look` markers.
const QString kVersionStyle = QStringLiteral("font-size: 11px;");
const QString kComboStyle = QStringLiteral(
    "QComboBox { border-width: 1px; border-style: solid; border-radius: 4px; padding: 2px 6px; font-size: "
    "11px; }");

// A flat name: no frame or fill of the theme's buttons.
const QString kNameStyle = QStringLiteral(
    "QPushButton#UpdatePluginName { font-size: 12px; font-weight: normal; text-align: left; "
    "background: transparent; border: none; padding: 2px 0px; }");

// A version cell in its usual colour, or `fresh`: just installed.
void set_version_look(QLabel* cell, bool fresh) {
    cell->setStyleSheet(kVersionStyle);
    set_style_marker(cell, "fresh", fresh);
}

// Megabytes with one decimal, without a unit: 5767168 bytes become "5.5". The translated text
// around it supplies the unit.
QString mb1(qint64 bytes) {
    return QString::number(double(bytes) / kMegabyte, 'f', 1);
}

// Status text for a row whose countdown runs. The manager and the plug-in countdown share it, so
// both rows read alike.
QString restart_status(int seconds) {
    return ostrevan::tr(QStringLiteral("update.status.restarting_in")).arg(seconds);
}

// The log's counterpart to `restart_status`, used for the first line of the manager countdown and
// again at its ticks.
QString manager_restart_text(int seconds) {
    return ostrevan::tr(QStringLiteral("update.log.manager_restarting")).arg(seconds);
}

// The widest a version cell grows; a longer text wraps inside it.
constexpr int kVersionCellMaxWidth = 260;

// A version as received, or a line made with one: it wraps where it must,
// with the whole text as its tooltip, and never widens the page. A version
// number that fits a line stays on one.
void set_version_text(QLabel* label, const QString& text) {
    _set_wrapping_label_text(label, text, VersionBreaks::Kept);
}

// Makes a version cell in the usual colour, owned by `parent`. Word wrap and the maximum width
// belong together: without the wrap a long version would be cut off at 260 pixels instead of
// taking another line.
QLabel* version_text(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setMaximumWidth(kVersionCellMaxWidth);
    label->setObjectName(QStringLiteral("update_version"));
    set_version_look(label, false);
    set_version_text(label, text);
    return label;
}

QFrame* sunken_line(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The host's installed version as recorded now (the built-in one when none
// is recorded).
QString installed_plugin_version(const QString& dcc_id) {
    // Asked for anew at each call instead of being kept in the page, because a plug-in run can
    // change the record between two calls.
    return get_installed_versions().plugin(dcc_id);
}

// The line that says the earlier version could not be recorded again.
QString version_not_restored_line(const PluginUpdateStep& step) {
    // The three values go in with one `arg` call, which fills the places in a single pass. With
    // chained calls, a "%2" inside a received name would be taken for a place to fill.
    return ostrevan::tr(QStringLiteral("update.log.version_not_restored"))
        .arg(bidi_isolated(step.name), bidi_isolated(step.installed_before), step.version_error);
}

}  // namespace

// Picks one of three texts. With a known total it shows both sizes and the percentage: 1048576 of
// 4194304 bytes give "1.0", "4.0" and "25". From 100 percent on it shows the finished text, and
// without a total just the size received so far.
QString manager_download_progress_text(qint64 bytes, qint64 total) {
    if (total > 0) {
        // Integer division rounds down, so 4194303 of 4194304 bytes are still 99 percent and the
        // finished text waits for the last byte. The test for a positive total above also keeps a
        // zero out of the divisor.
        const qint64 percent = bytes * 100 / total;
        if (percent >= 100) {
            // Uses `total`, not `bytes`, so the announced size is shown even if more bytes were
            // counted. No decimals here: 4194304 bytes read as "4".
            return ostrevan::tr(QStringLiteral("update.progress.complete"))
                .arg(QString::number(double(total) / kMegabyte, 'f', 0));
        }
        return ostrevan::tr(QStringLiteral("update.progress.downloading"))
            .arg(mb1(bytes), mb1(total), QString::number(percent));
    }
    // A total of zero or less counts as unknown, so there is no percentage to work out.
    return ostrevan::tr(QStringLiteral("update.progress.downloading_size")).arg(mb1(bytes));
}

// Built at the first call and kept until the program ends, so the returned reference stays valid.
// The constructor makes one grid row per id in this order, and the loops that look widgets up by
// id rely on that.
const QStringList& UpdateTab::DCC_NAMES() {
    // The plug-in packages the settings know, in their order.
    static const QStringList ids = [] {
        QStringList out;
        for (const auto& [id, version] : PLUGIN_VERSIONS()) out << id;
        return out;
    }();
    return ids;
}

// Lays the page out from top to bottom, connects the buttons and fills the plug-in rows.
// `page_host` may be null: the tab then has no parent, and the later uses of `host` test for it.
UpdateTab::UpdateTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    // A child of the tab, so it goes away with it. Workers are handed its poster and not the tab's
    // widgets, as they must not touch those from their own thread.
    bridge_ = new UICallbackBridge(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the scroll area. Without it the content would keep its
    // own width, and long texts would lead to sideways scrolling instead of wrapping.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 16, 20, 16);
    column->setSpacing(12);

    // Builds one title row and hands its status label and two buttons back through the reference
    // parameters, so the same code fills the members of three different rows. `version` may be
    // null for a row without a version cell. The returned layout has no owner until `addLayout`
    // takes it.
    auto row_of = [content](const QString& title, QLabel* version, QLabel*& status, QPushButton*& check,
                            QPushButton*& update, const QString& update_text) {
        auto* row = new QHBoxLayout;
        auto* name = new QLabel(title, content);
        name->setTextFormat(Qt::PlainText);
        row->addWidget(name);
        if (version) row->addWidget(version);
        // The status takes the room between the title and the buttons and
        // wraps there: a long list of offers or a server's error text never
        // widens the page and pushes the buttons out of view. It is shown
        // as plain text, as it may carry what a server sent.
        status = new QLabel(content);
        status->setObjectName(QStringLiteral("update_status"));
        status->setTextFormat(Qt::PlainText);
        status->setWordWrap(true);
        // `Ignored` drops the label's own width hint, so a long text does not ask for more room
        // than the stretch of 1 gives it.
        status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        set_status(status, {}, Look::Neutral);
        row->addWidget(status, 1);
        check = new QPushButton(ostrevan::tr(QStringLiteral("update.btn.check_row")), content);
        update = new QPushButton(update_text, content);
        update->setProperty("primary", true);
        // Hidden until a check has found something to install; the check's callback shows it.
        update->hide();
        row->addWidget(check);
        row->addWidget(update);
        return row;
    };

    // The running program's own version is compiled in, so unlike the workflows cell this one
    // needs no refresh while the page lives.
    mgr_version_label = version_text(QStringLiteral("v") + QString::fromLatin1(APP_VERSION), content);
    column->addLayout(row_of(ostrevan::tr(QStringLiteral("update.label.manager")), mgr_version_label,
                             mgr_status, mgr_check_btn, mgr_update_btn,
                             ostrevan::tr(QStringLiteral("update.btn.update"))));
    column->addWidget(sunken_line(content));
    wf_version_label = version_text(QStringLiteral("v") + get_installed_versions().workflows, content);
    column->addLayout(row_of(ostrevan::tr(QStringLiteral("update.label.workflows")), wf_version_label,
                             wf_status, wf_check_btn, wf_update_btn,
                             ostrevan::tr(QStringLiteral("update.btn.update"))));
    column->addWidget(sunken_line(content));
    // No version cell here: each plug-in has its own in the grid below.
    column->addLayout(row_of(ostrevan::tr(QStringLiteral("update.label.plugins")), nullptr, plugin_status,
                             plugin_check_btn, plugin_update_all_btn,
                             ostrevan::tr(QStringLiteral("update.btn.update_all"))));

    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    grid->setHorizontalSpacing(10);
    int line = 0;
    for (const QString& id : DCC_NAMES()) {
        auto* name = new QPushButton(plugin_display_name(id), content);
        name->setFlat(true);
        name->setObjectName(QStringLiteral("UpdatePluginName"));
        auto* version = version_text({}, content);
        auto* box = new PluginVersionBox(content);
        box->setMinimumWidth(170);
        box->setObjectName(QStringLiteral("update_version_box"));
        box->setStyleSheet(kComboStyle);
        auto* install = new QPushButton(content);
        // A click on the name opens the version list, as a click on the box does. With `box` as
        // the context object, the connection ends when the box is destroyed.
        connect(name, &QPushButton::clicked, box, [box] { box->showPopup(); });
        // This signal also fires when code changes the index, which is why
        // `_refresh_plugin_release_controls` blocks it while it fills the list.
        connect(box, &QComboBox::currentIndexChanged, this, [this, id] { _on_plugin_version_selected(id); });
        connect(install, &QPushButton::clicked, this, [this, id] { _download_selected_plugin_version(id); });
        grid->addWidget(name, line, 0);
        grid->addWidget(version, line, 1);
        grid->addWidget(box, line, 2);
        grid->addWidget(install, line, 3);
        // Later updates reach a row's widgets through these four maps, by id. They must be filled
        // before `_sync_plugin_name_button` below and the first refresh, which look their widgets
        // up here.
        plugin_name_buttons.insert(id, name);
        plugin_version_labels.insert(id, version);
        plugin_version_combos.insert(id, box);
        plugin_install_buttons.insert(id, install);
        _sync_plugin_name_button(id);
        ++line;
    }
    // Column 4 holds no widget. It takes the spare width, so the four used columns stay together
    // on the left.
    grid->setColumnStretch(4, 1);
    column->addLayout(grid);

    update_output = new QTextEdit(content);
    update_output->setReadOnly(true);
    update_output->setMaximumHeight(100);
    update_output->setObjectName(QStringLiteral("update_output"));
    update_output->setStyleSheet(
        QStringLiteral("QTextEdit { border-width: 1px; border-style: solid; font-size: 11px; }"));
    update_output->hide();
    log_ = new LogView(update_output, LogViewLimits{});
    // Lines from workers wait in this feed and reach the log in batches, along with a count of
    // those left out. `show_log` can drop the waiting ones, and `append_log` can bring them
    // forward.
    log_feed_ = new LineFeed(
        [this](QStringList lines, qint64 left_out) { log_->append_lines(std::move(lines), left_out); }, this);
    column->addWidget(update_output);
    column->addStretch(1);

    connect(mgr_check_btn, &QPushButton::clicked, this, &UpdateTab::_check_manager_update);
    connect(mgr_update_btn, &QPushButton::clicked, this, &UpdateTab::_download_manager_update);
    connect(wf_check_btn, &QPushButton::clicked, this, &UpdateTab::_check_workflow_updates);
    connect(wf_update_btn, &QPushButton::clicked, this, &UpdateTab::_download_workflow_update);
    connect(plugin_check_btn, &QPushButton::clicked, this, &UpdateTab::_check_plugin_updates);
    connect(plugin_update_all_btn, &QPushButton::clicked, this, &UpdateTab::_download_plugin_updates);

    // Gives the plug-in rows their first content: up to here the boxes are empty and the install
    // buttons have no text. It has to follow the grid loop, as it uses the widgets from the maps
    // without testing them for null.
    _refresh_plugin_release_controls();
    // The rows show the stored states at once; a refresh that the window
    // started may change them a moment later.
    connect(release_state_watch(), &ReleaseStateWatch::states_changed, this, [this] {
        // Both calls depend on whether a plug-in is enabled: the first sets the name's look and
        // whether it can be clicked, the second fills the rest of the row.
        for (const QString& id : DCC_NAMES()) _sync_plugin_name_button(id);
        _refresh_plugin_release_controls();
    });
}

// Makes the name clickable, with a hand cursor, just while the plug-in is enabled; otherwise its
// version list has nothing to choose from. An id without a row is passed over.
void UpdateTab::_sync_plugin_name_button(const QString& dcc_id) {
    QPushButton* name = plugin_name_buttons.value(dcc_id);
    if (!name) return;
    const bool live = is_plugin_softlaunch_enabled(dcc_id);
    name->setStyleSheet(kNameStyle);
    set_style_marker(name, "live", live);
    name->setCursor(live ? Qt::PointingHandCursor : Qt::ArrowCursor);
    name->setEnabled(live);
}

// ---- Shared pieces ----

void UpdateTab::set_status(QLabel* label, const QString& text, Look look) {
    // `look` is the index into both arrays, so their entries must follow the order of the values
    // of `Look`. A new value needs an entry in each, or the lookup reads past the end.
    static const char* const names[] = {"neutral", "good", "failure"};
    static const QString styles[] = {
        QStringLiteral("font-size: 11px;"),
        QStringLiteral("font-size: 11px; font-weight: bold;"),
        QStringLiteral("font-size: 11px;"),
    };
    // Wraps anywhere a version or a name runs long, whole in the tooltip;
    // a version of ordinary length stays on one line.
    _set_wrapping_label_text(label, text, VersionBreaks::Kept);
    label->setStyleSheet(styles[int(look)]);
    set_style_marker(label, "look", QString::fromLatin1(names[int(look)]));
}

// Starts a fresh log for a new run or report. Waiting worker lines are dropped before the view is
// cleared, or lines of an earlier run would turn up in the new log. A null string leaves the log
// blank, while an empty string that is not null would still be put in as a line.
void UpdateTab::show_log(const QString& first_line) {
    log_feed_->drop();
    log_->clear();
    update_output->show();
    if (!first_line.isNull()) append_log(first_line);
}

// Gives a run the function it logs with. The runs call it in their lambda's capture list, so feed
// and poster are read before the worker starts, and the worker itself does not reach into the tab.
std::function<void(const QString&)> UpdateTab::worker_log() {
    return feed_writer(log_feed_, bridge_->poster());
}

// The page's own lines show at once, after a worker's lines still waiting:
// they end a run or report on it. Plain text always: a server's message is
// never read as markup.
void UpdateTab::append_log(const QString& line) {
    log_feed_->flush();
    log_->put({line});
}

// Flushes first, as `append_log` does, so that text from here cannot overtake worker lines that
// are still waiting.
void UpdateTab::append_output(const QString& line) {
    log_feed_->flush();
    log_->append(line);
}

// Flushes before it reads, so the result includes lines the view has not shown yet. This is why
// the method changes state and is not const.
QString UpdateTab::output_text() {
    log_feed_->flush();
    return log_->text();
}

// The step length given to both countdowns: the host decides it, and without a host it is one
// second.
std::chrono::milliseconds UpdateTab::restart_tick() const {
    return host ? host->restart_tick() : std::chrono::milliseconds(1000);
}

// Names the row whose work must end before the program may leave; an empty string means nothing
// holds it. If several run at once, the first in this order is named, and the others follow as the
// earlier ones finish. A running countdown does not count as work here.
QString UpdateTab::busy_row() const {
    if (_mgr_download_running) return ostrevan::tr(QStringLiteral("update.label.manager"));
    if (_wf_download_running) return ostrevan::tr(QStringLiteral("update.label.workflows"));
    if (_plugin_run_running) return ostrevan::tr(QStringLiteral("update.label.plugins"));
    return {};
}

void UpdateTab::request_exit(Exit exit, QLabel* status) {
    // A quit wins over a restart: after a manager update the new build is
    // already running.
    if (pending_exit_ != Exit::Quit) pending_exit_ = exit;
    // The label follows the latest request, even when an earlier quit keeps its place over a
    // restart. If a plug-in restart is asked for during a workflow download, the plug-in row says
    // that it waits for the workflows, and the end of that download calls `finish_pending_exit`
    // again.
    pending_exit_status_ = status;
    finish_pending_exit();
}

void UpdateTab::finish_pending_exit() {
    // Makes the call harmless when no exit was asked for, so the download and plug-in callbacks
    // can end with it without testing first.
    if (pending_exit_ == Exit::None) return;
    const QString busy = busy_row();
    if (!busy.isEmpty()) {
        if (pending_exit_status_) {
            set_status(pending_exit_status_,
                       ostrevan::tr(QStringLiteral("update.status.restart_waits")).arg(busy), Look::Good);
        }
        return;
    }
    // Once the manager update is in place its new build runs (or its
    // replacer waits for this one): a restart would start a second program.
    const Exit exit = _mgr_update_applied ? Exit::Quit : pending_exit_;
    // Cleared before the exit is carried out, so a further call, even one made from within the
    // host's quit or restart, finds nothing pending and does not start a second exit.
    pending_exit_ = Exit::None;
    if (exit == Exit::Quit) {
        if (host) {
            host->quit_application();
        } else {
            QCoreApplication::quit();
        }
    } else if (host) {
        host->restart_manager();
    } else {
        // Without a host there is nothing here that could start the program again, so a restart
        // ends as a plain quit.
        QCoreApplication::quit();
    }
}

// ---- Manager row ----

void UpdateTab::_check_manager_update() {
    // "Open Updates" during the download or after it must not offer it again.
    if (_mgr_download_running || _mgr_update_applied) return;
    // Off until one of the two callbacks turns it on again, so that a second click cannot start an
    // overlapping check. Both callbacks must do this, or the row stays stuck after an error.
    mgr_check_btn->setEnabled(false);
    // An offer from an earlier check may no longer hold. The button comes back if the new answer
    // carries a download address.
    mgr_update_btn->hide();
    set_status(mgr_status, ostrevan::tr(QStringLiteral("update.status.checking_row")), Look::Neutral);
    // Becomes null when the tab is destroyed, so a callback that arrives later returns without
    // touching widgets that are gone.
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [] { return check_for_update(QString::fromLatin1(APP_VERSION)); },
        std::function<void(ManagerUpdateCheck)>([self](const ManagerUpdateCheck& r) {
            if (!self) return;
            if (r.available) {
                set_status(
                    self->mgr_status,
                    ostrevan::tr(QStringLiteral("update.status.available")).arg(bidi_isolated(r.latest)),
                    Look::Good);
                // Address and hash come from the same answer and are stored together;
                // `_download_manager_update` hands both to the worker.
                self->_download_url = r.url;
                self->_download_sha256 = r.sha256;
                // A newer version may be announced without an address. The status then names it,
                // but no button is shown, as `_download_manager_update` would return at once.
                if (!r.url.isEmpty()) {
                    self->mgr_update_btn->show();
                    self->mgr_update_btn->setEnabled(true);
                }
            } else {
                set_status(
                    self->mgr_status,
                    ostrevan::tr(QStringLiteral("update.status.up_to_date")).arg(bidi_isolated(r.latest)),
                    Look::Neutral);
            }
            self->mgr_check_btn->setEnabled(true);
        }),
        [self](const QString& error) {
            if (!self) return;
            set_status(self->mgr_status,
                       ostrevan::tr(QStringLiteral("update.status.check_failed")).arg(error), Look::Failure);
            self->mgr_check_btn->setEnabled(true);
        },
        this);
}

void UpdateTab::_download_manager_update() {
    // Needs the address stored by a check, and refuses a second start while the first still runs.
    // Success leads to a countdown and a quit; failure gives the buttons back.
    if (_download_url.isEmpty() || _mgr_download_running) return;
    mgr_update_btn->setEnabled(false);
    mgr_check_btn->setEnabled(false);
    show_log(ostrevan::tr(QStringLiteral("update.log.downloading_manager")));
    _mgr_download_running = true;
    // Progress that arrives after the download ended is dropped by the flag.
    const UICallbackBridge::Poster post = bridge_->poster();
    QPointer<UpdateTab> self(this);
    // Runs inside the download, on the worker. The text is made there from plain numbers, and just
    // the posted part touches the page. That part tests both the tab and the running flag, since
    // it may arrive after either is gone.
    const DownloadProgress progress = [post, self](qint64 bytes, qint64 total) {
        const QString text = manager_download_progress_text(bytes, total);
        post([self, text] {
            if (!self || !self->_mgr_download_running) return;
            set_status(self->mgr_status, text, Look::Neutral);
            // Progress replaces the log instead of adding to it, so a long download leaves one
            // line that changes and not hundreds.
            self->log_feed_->drop();
            self->log_->clear();
            self->log_->put({text});
        });
    };
    // Address and hash are copied, so the worker does not read members of the tab from another
    // thread.
    const QString url = _download_url;
    const QString sha256 = _download_sha256;
    // Shared by both outcomes and called first in each. While the flag is set, `busy_row` would
    // name the manager and `finish_pending_exit` would go on waiting for a download that has
    // ended.
    auto finished = [self] {
        if (self) self->_mgr_download_running = false;
    };
    run_in_thread(
        [url, sha256, progress] {
            download_and_apply_update(url, sha256, progress);
            // The value carries no information and the result callback ignores it; a failure goes
            // to the error callback instead.
            return true;
        },
        std::function<void(bool)>([self, finished](bool) {
            finished();
            if (!self) return;
            // Set before `finish_pending_exit`, which reads it to turn a waiting restart into a
            // quit. It also keeps `_check_manager_update` from offering the update again.
            self->_mgr_update_applied = true;
            self->_start_manager_update_restart_countdown();
            // If a plug-in countdown asked for a restart during the download, the program quits
            // here at once and does not wait for the new countdown.
            self->finish_pending_exit();
        }),
        [self, finished](const QString& error) {
            finished();
            if (!self) return;
            const QString failed = ostrevan::tr(QStringLiteral("update.log.update_failed")).arg(error);
            self->show_log(failed);
            // The row no longer claims the download is being applied.
            set_status(self->mgr_status, failed, Look::Failure);
            // The stored address and hash are still there, so another click repeats the same
            // download without a new check.
            self->mgr_update_btn->setEnabled(true);
            self->mgr_check_btn->setEnabled(true);
            self->finish_pending_exit();
        },
        this);
}

// Counts down to the quit after a manager update. The countdown object is made at the first use
// and kept, so its signals are connected once; connecting at each start would handle every tick
// several times. The caller above passes no argument, so the default from the declaration applies.
void UpdateTab::_start_manager_update_restart_countdown(int seconds) {
    if (!_mgr_restart_countdown) {
        _mgr_restart_countdown = new RestartCountdown(this);
        connect(_mgr_restart_countdown, &RestartCountdown::ticked, this, [this](int left) {
            set_status(mgr_status, restart_status(left), Look::Good);
            show_log(manager_restart_text(left));
        });
        // The new build, or on Windows its replacer, already runs: quit only.
        connect(_mgr_restart_countdown, &RestartCountdown::finished, this,
                [this] { request_exit(Exit::Quit, mgr_status); });
    }
    _mgr_restart_countdown->start(seconds, restart_tick());
    // Read back from the countdown instead of using `seconds`, so the first text agrees with what
    // the countdown itself holds.
    const int left = _mgr_restart_countdown->seconds_left();
    // Nothing turns these on again: the update is in place, and what remains is the quit.
    mgr_update_btn->setEnabled(false);
    mgr_check_btn->setEnabled(false);
    show_log(manager_restart_text(left));
    set_status(mgr_status, restart_status(left), Look::Good);
}

// ---- Workflows row ----

void UpdateTab::_show_installed_workflows_version() {
    // Reads the record again and rewrites the cell. It runs when the page is shown, after a check
    // and after a download.
    set_version_text(wf_version_label,
                     QStringLiteral("v") + bidi_isolated(get_installed_versions().workflows));
}

// The record may have changed while the page was hidden, so the workflows cell is brought up to
// date whenever the page appears.
void UpdateTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _show_installed_workflows_version();
}

void UpdateTab::_check_workflow_updates() {
    // Follows the same pattern as the manager's check: button off, old offer hidden, and both
    // callbacks turn the button on again.
    wf_check_btn->setEnabled(false);
    wf_update_btn->hide();
    set_status(wf_status, ostrevan::tr(QStringLiteral("update.status.checking_row")), Look::Neutral);
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [] { return check_workflow_updates(); },
        std::function<void(WorkflowUpdateCheck)>([self](const WorkflowUpdateCheck& r) {
            if (!self) return;
            self->_show_installed_workflows_version();
            if (r.available) {
                set_status(self->wf_status,
                           ostrevan::tr(QStringLiteral("update.status.available"))
                               .arg(bidi_isolated(r.remote_version)),
                           Look::Good);
                self->wf_update_btn->show();
                self->wf_update_btn->setEnabled(true);
            } else {
                // The answer may leave the local version empty. The recorded one then takes its
                // place, so the status does not claim to be up to date without naming a version.
                const QString local =
                    r.local_version.isEmpty() ? get_installed_versions().workflows : r.local_version;
                set_status(self->wf_status,
                           ostrevan::tr(QStringLiteral("update.status.up_to_date")).arg(bidi_isolated(local)),
                           Look::Neutral);
            }
            self->wf_check_btn->setEnabled(true);
        }),
        [self](const QString& error) {
            if (!self) return;
            set_status(self->wf_status, ostrevan::tr(QStringLiteral("update.status.check_failed")).arg(error),
                       Look::Failure);
            self->wf_check_btn->setEnabled(true);
        },
        this);
}

void UpdateTab::_download_workflow_update() {
    // Unlike the manager's download this one reports no progress and asks for no restart of its
    // own. The flag keeps out a second start and holds back an exit that another row asks for.
    if (_wf_download_running) return;
    wf_update_btn->setEnabled(false);
    wf_check_btn->setEnabled(false);
    show_log(ostrevan::tr(QStringLiteral("update.log.downloading_workflows")));
    _wf_download_running = true;
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [] { return download_workflow_update(); },
        std::function<void(QString)>([self](const QString& folder) {
            if (!self) return;
            // Cleared first, because `finish_pending_exit` at the end of this callback still
            // counts the row as busy while it is set.
            self->_wf_download_running = false;
            self->append_log(ostrevan::tr(QStringLiteral("update.log.workflows_updated")).arg(folder));
            self->_show_installed_workflows_version();
            set_status(self->wf_status, ostrevan::tr(QStringLiteral("update.status.workflows_updated")),
                       Look::Neutral);
            self->wf_update_btn->hide();
            self->wf_check_btn->setEnabled(true);
            // Has to come before `finish_pending_exit`, which may end the program. The reload
            // stands in for a restart, and without a host it is skipped.
            if (self->host) self->host->reload_workflows();
            self->finish_pending_exit();
        }),
        [self](const QString& error) {
            if (!self) return;
            self->_wf_download_running = false;
            self->append_log(ostrevan::tr(QStringLiteral("update.log.workflows_failed")).arg(error));
            // The offer stays visible after a failure, so the download can be tried again without
            // a new check.
            self->wf_update_btn->setEnabled(true);
            self->wf_check_btn->setEnabled(true);
            self->finish_pending_exit();
        },
        this);
}

// ---- Plugins section ----

bool UpdateTab::plugin_section_held() const {
    // True while a plug-in run works or its countdown has seconds left; with 3 left the section is
    // held, with 0 it is not. The countdown pointer is null until a reinstall has succeeded once,
    // hence the test before its use.
    return _plugin_run_running ||
           (_plugin_restart_countdown && _plugin_restart_countdown->seconds_left() > 0);
}

// Rebuilds each plug-in row from the installed versions, the last catalog and the saved choices.
// It also resets the cells to their usual colour, so a `fresh` mark must be set after this call
// and not before it.
void UpdateTab::_refresh_plugin_release_controls() {
    const InstalledVersions installed = get_installed_versions();
    for (const QString& id : DCC_NAMES()) {
        QLabel* cell = plugin_version_labels.value(id);
        PluginVersionBox* box = plugin_version_combos.value(id);
        QPushButton* install = plugin_install_buttons.value(id);
        // Clearing, filling and `setCurrentIndex` would otherwise emit `currentIndexChanged`, and
        // `_on_plugin_version_selected` would save an entry the user did not choose. The blocker
        // ends with its pass of the loop, also on the `continue` below.
        const QSignalBlocker quiet(box);
        box->clear();
        if (!is_plugin_softlaunch_enabled(id)) {
            set_version_text(cell, ostrevan::tr(QStringLiteral("update.label.coming_soon")));
            set_version_look(cell, false);
            box->add_option(ostrevan::tr(QStringLiteral("update.label.coming_soon")),
                            {QString(), QString(), QString(), QStringLiteral("coming soon")});
            box->setToolTip(plain_tool_tip(box->currentText()));
            box->setEnabled(false);
            install->setEnabled(false);
            install->setText(ostrevan::tr(QStringLiteral("update.label.coming_soon")));
            install->setToolTip(plain_tool_tip(_plugin_softlaunch_message(id)));
            continue;
        }
        const QString version = installed.plugin(id);
        set_version_text(
            cell, ostrevan::tr(QStringLiteral("update.label.installed_version")).arg(bidi_isolated(version)));
        set_version_look(cell, false);

        QString latest;
        std::vector<PluginReleaseOption> options =
            plugin_release_options(_plugin_release_catalog, id, &latest);
        // With no release to offer, the list still shows the installed version, or a dash if that
        // is empty. The entry has no file name, so the install button stays off for it.
        if (options.empty())
            options.push_back({version.isEmpty() ? QStringLiteral("\u2014") : version, {}, {}, {}});

        // The list can be opened if at least one entry differs from the installed version. With
        // 1.2.0 installed, the entries 1.3.0 and 1.2.0 enable it, while 1.2.0 alone leaves it off.
        bool differs = false;
        for (const PluginReleaseOption& option : options) {
            box->add_option(plugin_option_text(option, version, latest), option);
            if (option.version != version) differs = true;
        }
        const QString chosen = get_selected_plugin_version(id);
        // A saved choice goes before the installed version, so a pick survives a refresh.
        const QString wanted = chosen.isEmpty() ? version : chosen;
        // Entry 0 is the fallback when the wanted version is not listed. For the entries 1.3.0,
        // 1.2.0 and 1.1.0, a wanted 1.2.0 selects index 1 and a wanted 0.9.0 selects index 0. If a
        // version were listed twice, the later entry would win.
        int selected = 0;
        for (int i = 0; i < int(options.size()); ++i) {
            if (options[size_t(i)].version == wanted) selected = i;
        }
        box->setCurrentIndex(selected);
        box->setToolTip(plain_tool_tip(box->currentText()));
        box->setEnabled(differs);
        // Called by hand, because the blocked signal does not lead to it.
        _sync_plugin_install_button(id);
    }
}

// Sets the install button from the entry now chosen in the list. It must run after a change of
// that choice, of the installed version or of whether the section is held; the button does not
// notice these by itself.
void UpdateTab::_sync_plugin_install_button(const QString& dcc_id) {
    PluginVersionBox* box = plugin_version_combos.value(dcc_id);
    QPushButton* install = plugin_install_buttons.value(dcc_id);
    if (!box || !install || !is_plugin_softlaunch_enabled(dcc_id)) return;
    const PluginReleaseOption option = box->option_at(box->currentIndex());
    const QString version = option.version.trimmed();
    // An entry can be installed if it has a version, has a file to fetch and differs from what is
    // installed. With 1.2.0 installed, 1.3.0 with a file is an offer, and so is an older 1.1.0
    // with a file, since no order is compared.
    const bool offer = !version.isEmpty() && !option.filename.trimmed().isEmpty() &&
                       version != installed_plugin_version(dcc_id);
    if (offer) {
        install->setText(ostrevan::tr(QStringLiteral("update.btn.install")));
        install->setToolTip({});
    } else {
        install->setText(ostrevan::tr(QStringLiteral("update.btn.installed")));
        install->setToolTip(ostrevan::tr(QStringLiteral("update.tooltip.installed")));
    }
    // The text tells what the choice is, the enabled state also whether it may start now: during a
    // run or countdown an offer keeps its install text but cannot be clicked.
    install->setEnabled(offer && !plugin_section_held());
}

void UpdateTab::_on_plugin_version_selected(const QString& dcc_id) {
    if (!is_plugin_softlaunch_enabled(dcc_id)) return;
    PluginVersionBox* box = plugin_version_combos.value(dcc_id);
    if (!box) return;
    // Saved at once on a change of the list, so that the next refresh finds the choice again.
    const Status saved =
        set_selected_plugin_version(dcc_id, box->option_at(box->currentIndex()).version.trimmed());
    // The choice stays in the list for this run; the log (which wraps,
    // where the row's status line would widen the page) says it is not kept.
    if (!saved) {
        // Shown without clearing, so the message joins the report of an earlier run instead of
        // wiping it.
        update_output->show();
        append_log(save_failed_text(saved));
    }
    _sync_plugin_install_button(dcc_id);
}

void UpdateTab::_check_plugin_updates() {
    // A check would change the offers and buttons under a run or countdown, so it does not start
    // while the section is held.
    if (plugin_section_held()) return;
    plugin_check_btn->setEnabled(false);
    plugin_update_all_btn->hide();
    set_status(plugin_status, ostrevan::tr(QStringLiteral("update.status.checking_row")), Look::Neutral);
    using Answer = std::pair<std::vector<PluginUpdate>, PluginReleaseCatalog>;
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [] {
            // Offers and catalog are fetched by the same worker, one after the other, and return
            // as one answer, so the status line and the version lists change together.
            std::vector<PluginUpdate> updates = check_plugin_updates();
            return Answer{std::move(updates), get_plugin_release_catalog()};
        },
        std::function<void(Answer)>([self](const Answer& answer) {
            if (!self) return;
            // Both are stored before the refresh, which builds the lists from the new catalog. The
            // offers also stay for `_download_plugin_updates`, which installs what this check
            // found.
            self->_plugin_updates = answer.first;
            self->_plugin_release_catalog = answer.second;
            self->_refresh_plugin_release_controls();
            if (!self->_plugin_updates.empty()) {
                QStringList offers;
                for (const PluginUpdate& u : self->_plugin_updates) {
                    // Received names and versions each keep their direction to
                    // themselves: an override in one cannot turn the rest.
                    offers << QStringLiteral("%1 \u2192 v%2")
                                  .arg(bidi_isolated(u.name), bidi_isolated(u.available_version));
                }
                set_status(self->plugin_status,
                           ostrevan::tr(QStringLiteral("update.status.plugin_updates"))
                               .arg(offers.join(QStringLiteral(", "))),
                           Look::Good);
                self->plugin_update_all_btn->show();
            } else {
                set_status(self->plugin_status,
                           ostrevan::tr(QStringLiteral("update.status.plugins_up_to_date")), Look::Neutral);
            }
            // A run that started meanwhile keeps the section's buttons.
            const bool held = self->plugin_section_held();
            self->plugin_update_all_btn->setEnabled(!held);
            self->plugin_check_btn->setEnabled(!held);
        }),
        [self](const QString& error) {
            if (!self) return;
            set_status(self->plugin_status,
                       ostrevan::tr(QStringLiteral("update.status.check_failed")).arg(error), Look::Failure);
            self->plugin_check_btn->setEnabled(!self->plugin_section_held());
        },
        this);
}

// The last step of a plug-in callback: it may end the program, so log lines and button states must
// be done before it. The callbacks have cleared the flag earlier for their refresh, and clearing
// it again here does no harm.
void UpdateTab::end_plugin_run() {
    _plugin_run_running = false;
    finish_pending_exit();
}

// Gives the section back after a run that leads to no countdown. The running flag must be false by
// now, or the refresh would leave the install buttons off. The button for all updates comes on
// just if the last check's offers are not empty.
void UpdateTab::set_plugin_section_after_run() {
    plugin_update_all_btn->setEnabled(!_plugin_updates.empty());
    plugin_check_btn->setEnabled(true);
    _refresh_plugin_release_controls();
}

void UpdateTab::_download_selected_plugin_version(const QString& dcc_id) {
    if (!is_plugin_softlaunch_enabled(dcc_id) || plugin_section_held()) return;
    PluginVersionBox* box = plugin_version_combos.value(dcc_id);
    if (!box) return;
    const PluginReleaseOption option = box->option_at(box->currentIndex());
    const QString version = option.version.trimmed();
    const QString filename = option.filename.trimmed();
    if (version.isEmpty() || filename.isEmpty()) return;
    // Read before the run starts, since the step may change the record. It travels with the step,
    // so that a failed reinstall can be reported with the version that was there before.
    const QString installed_before = installed_plugin_version(dcc_id);
    const QString name = plugin_display_name(dcc_id);

    // Set before the worker starts. From here on `plugin_section_held` is true, which keeps other
    // plug-in runs and checks out, and a pending exit waits.
    _plugin_run_running = true;
    plugin_update_all_btn->setEnabled(false);
    plugin_check_btn->setEnabled(false);
    for (QPushButton* button : plugin_install_buttons) button->setEnabled(false);
    show_log(ostrevan::tr(QStringLiteral("update.log.installing")).arg(name, bidi_isolated(version)));

    const QString sha256 = option.sha256.trimmed();
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [dcc_id, name, filename, version, sha256, installed_before, log = worker_log()] {
            // The temporary `Snapshot` lives until the whole return expression is done, so it
            // outlasts the step that works with its `object()`.
            return run_plugin_update_step(dcc_id, name, filename, version, sha256, installed_before,
                                          settings::Snapshot().object(), log);
        },
        std::function<void(PluginUpdateStep)>([self, name](const PluginUpdateStep& step) {
            if (!self) return;
            const PluginReinstall& r = step.reinstall;
            // `outcome` has three states: true for reinstalled, false for tried and failed, and
            // empty for not tried. Comparing with an optional that holds true lets just the first
            // one through.
            const bool reinstalled = r.outcome == std::optional<bool>(true);
            if (reinstalled) {
                self->append_log(ostrevan::tr(QStringLiteral("update.log.installed")).arg(name, r.message));
                self->_plugin_run_running = false;
                // Comes before the cell is marked, as the refresh would reset both its text and
                // its colour.
                self->_refresh_plugin_release_controls();
                if (QLabel* cell = self->plugin_version_labels.value(step.id)) {
                    // Two blanks: rich text keeps a blank before a no-break space.
                    set_version_text(cell, ostrevan::tr(QStringLiteral("update.label.installed_version"))
                                               .arg(bidi_isolated(step.version)));
                    set_version_look(cell, true);
                }
                // Comes after the refresh, which may have turned install buttons on; starting the
                // countdown turns them off again.
                self->_start_plugin_update_restart_countdown();
            } else {
                // Tests whether there is a value, not what it is. The true case went the other way
                // above, so a value here means a reinstall that failed, and no value means it was
                // skipped.
                if (r.outcome) {
                    self->append_log(
                        ostrevan::tr(QStringLiteral("update.log.reinstall_failed")).arg(name, r.message));
                    if (!step.version_error.isEmpty()) self->append_log(version_not_restored_line(step));
                } else {
                    // Tag, host name and the installer's message: nothing here to translate.
                    self->append_log(QStringLiteral("[SKIP] %1: %2").arg(name, r.message));
                }
                // Must be false before the refresh inside `set_plugin_section_after_run`;
                // otherwise the section would count as held and the install buttons would stay
                // off.
                self->_plugin_run_running = false;
                self->set_plugin_section_after_run();
            }
            self->end_plugin_run();
        }),
        [self, name](const QString& error) {
            if (!self) return;
            self->append_log(QStringLiteral("[FAIL] %1: %2").arg(name, error));
            self->_plugin_run_running = false;
            self->set_plugin_section_after_run();
            self->end_plugin_run();
        },
        this);
}

void UpdateTab::_download_plugin_updates() {
    // Installs the offers of the last check one after the other. Without offers, or while a run or
    // countdown holds the section, nothing happens.
    if (_plugin_updates.empty() || plugin_section_held()) return;
    _plugin_run_running = true;
    plugin_update_all_btn->setEnabled(false);
    plugin_check_btn->setEnabled(false);
    for (QPushButton* button : plugin_install_buttons) button->setEnabled(false);
    // A null string opens an empty log: the first lines come from the steps themselves.
    show_log(QString());

    // The worker goes through its own copy, so the member can be read or replaced on the page
    // meanwhile.
    const std::vector<PluginUpdate> updates = _plugin_updates;
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [updates, log = worker_log()] {
            // One snapshot serves the whole run, so each step works with the same settings even if
            // they are changed halfway.
            const settings::Snapshot settings;
            std::vector<PluginUpdateStep> steps;
            for (const PluginUpdate& u : updates) {
                // Caught per plug-in, so a failure at one becomes a failed step and the rest still
                // get their turn. Outside the loop, one exception would lose the results of the
                // steps already done.
                try {
                    // Each offer carries its release's hash from the check
                    // that made it.
                    steps.push_back(run_plugin_update_step(u.id, u.name, u.filename, u.available_version,
                                                           u.sha256, u.installed_version, settings.object(),
                                                           log));
                } catch (const std::exception& e) {
                    // The values must follow the order of the fields in `PluginUpdateStep`. The
                    // false says that nothing was downloaded, which is how the callback below
                    // recognises a failure and prints the error text after it.
                    steps.push_back({u.id,
                                     u.name,
                                     u.available_version,
                                     false,
                                     QString::fromUtf8(e.what()),
                                     {},
                                     u.installed_version,
                                     {}});
                }
            }
            return steps;
        },
        std::function<void(std::vector<PluginUpdateStep>)>([self](
                                                               const std::vector<PluginUpdateStep>& steps) {
            if (!self) return;
            // One successful reinstall is enough for the restart, whatever the other steps
            // returned.
            bool any_reinstalled = false;
            for (const PluginUpdateStep& step : steps) {
                if (!step.downloaded) {
                    self->append_log(
                        QStringLiteral("[FAIL] %1: %2").arg(bidi_isolated(step.name), step.error));
                    // A step without a download has no reinstall to report, and its cell keeps the
                    // version it shows.
                    continue;
                }
                self->append_log(ostrevan::tr(QStringLiteral("update.log.package_updated"))
                                     .arg(bidi_isolated(step.name), bidi_isolated(step.version)));
                const PluginReinstall& r = step.reinstall;
                if (r.outcome == std::optional<bool>(true)) {
                    any_reinstalled = true;
                    self->append_log(ostrevan::tr(QStringLiteral("update.log.reinstalled"))
                                         .arg(bidi_isolated(step.name), r.message));
                } else if (r.outcome) {
                    self->append_log(ostrevan::tr(QStringLiteral("update.log.reinstall_failed"))
                                         .arg(bidi_isolated(step.name), r.message));
                    if (!step.version_error.isEmpty()) self->append_log(version_not_restored_line(step));
                } else if (!r.message.isEmpty()) {
                    // Reached when no reinstall was tried. The message gives the reason; if it is
                    // empty, the line about the package above has to do.
                    self->append_log(
                        QStringLiteral("[SKIP] %1: %2").arg(bidi_isolated(step.name), r.message));
                }
                if (QLabel* cell = self->plugin_version_labels.value(step.id)) {
                    // Two blanks: rich text keeps a blank before a no-break space.
                    set_version_text(cell, QStringLiteral("%1 \u00A0v%2")
                                               .arg(bidi_isolated(step.name), bidi_isolated(step.version)));
                    set_version_look(cell, true);
                }
            }
            self->_plugin_run_running = false;
            if (any_reinstalled) {
                self->_start_plugin_update_restart_countdown();
            } else {
                self->plugin_update_all_btn->hide();
                set_status(self->plugin_status, ostrevan::tr(QStringLiteral("update.status.plugins_updated")),
                           Look::Neutral);
                self->plugin_check_btn->setEnabled(true);
                // Only the install buttons are set again here. A full refresh would also reset the
                // cells that were just marked as fresh.
                for (const QString& id : DCC_NAMES()) self->_sync_plugin_install_button(id);
            }
            self->end_plugin_run();
        }),
        [self](const QString& error) {
            if (!self) return;
            self->append_log(ostrevan::tr(QStringLiteral("update.log.plugins_failed")).arg(error));
            self->_plugin_run_running = false;
            // The offers are kept, so the whole run can be started again without a new check.
            self->plugin_update_all_btn->setEnabled(true);
            self->plugin_check_btn->setEnabled(true);
            for (const QString& id : DCC_NAMES()) self->_sync_plugin_install_button(id);
            self->end_plugin_run();
        },
        this);
}

// Counts down to a restart after a plug-in was reinstalled. As with the manager's countdown, the
// object is made once and reused, so its signals are not connected twice. Run it after the row
// refreshes, because it ends by turning buttons off.
void UpdateTab::_start_plugin_update_restart_countdown(int seconds) {
    if (!_plugin_restart_countdown) {
        _plugin_restart_countdown = new RestartCountdown(this);
        connect(_plugin_restart_countdown, &RestartCountdown::ticked, this, [this](int left) {
            set_status(plugin_status, restart_status(left), Look::Good);
            // Added to the log, where the manager's ticks replace it: the report of what was
            // installed stays readable above the countdown.
            append_log(ostrevan::tr(QStringLiteral("update.log.restarting_in")).arg(left));
        });
        // Asks for a restart, but `finish_pending_exit` may turn it into a quit if a manager
        // update is already in place, or let it wait for another row's download.
        connect(_plugin_restart_countdown, &RestartCountdown::finished, this,
                [this] { request_exit(Exit::Restart, plugin_status); });
    }
    _plugin_restart_countdown->start(seconds, restart_tick());
    const int left = _plugin_restart_countdown->seconds_left();
    plugin_update_all_btn->setEnabled(false);
    plugin_check_btn->setEnabled(false);
    // A blank line between the report of the run and the countdown.
    append_log(QString());
    append_log(ostrevan::tr(QStringLiteral("update.log.plugin_restarting")).arg(left));
    set_status(plugin_status, restart_status(left), Look::Good);
    // No new plug-in run may start under the countdown.
    for (QPushButton* button : plugin_install_buttons) button->setEnabled(false);
}

}  // namespace ostrevan
