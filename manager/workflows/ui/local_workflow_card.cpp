/*
 * Shows one local workflow as a card with its needs, status and progress, and runs its setup.
 * _update_button_state compares the resolved models and nodes with the disk and derives the
 * button's label and the status line from that. A setup gathers a LocalSetupJob on the GUI thread,
 * hands it to a worker and comes back through posted hooks, then on_run_result or on_run_error.
 * The _downloading flag decides whether a click starts or cancels; the shared _cancel_download
 * flag is what reaches the worker.
 */
#include "manager/workflows/ui/local_workflow_card.h"

#include "manager/app/logging.h"
#include "manager/app/ui/flow_layout.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wrapping_label.h"
#include "manager/engine/gpu_profile.h"
#include "manager/service/service_state.h"
#include "manager/workflows/local_workflow_requirements.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>

namespace ostrevan {

namespace {

constexpr char kLocalCardLog[] = "ostrevan.workflows.local";

// A missing key and a null both give an empty text, so callers need one isEmpty test. A value that
// is no string, such as a numeric id, is turned into text instead of being dropped.
QString trimmed_key(const Json& object, std::string_view key) {
    const Json* value = json_find(object, key);
    if (!value || value->is_null()) return {};
    return (value->is_string() ? qstr(value->get_ref<const std::string&>()) : json_to_text(*value)).trimmed();
}

QString strip_slash(QString url) {
    url = url.trimmed();
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// A version "1.2" becomes "v1.2", while "v1.2" and "V2" stay as they are. Without a version the
// label shows the category, with no "v" in front.
QString version_text(const Json& info) {
    const QString version = trimmed_key(info, "version");
    if (version.isEmpty()) return trimmed_key(info, "category");
    if (version.startsWith(QLatin1Char('v')) || version.startsWith(QLatin1Char('V'))) return version;
    return QStringLiteral("v") + version;
}

}  // namespace

// models_dir and custom_nodes_dir are built from the member comfyui_dir, since the parameter has
// been moved from by then. Members are initialised in the order of their declaration, so
// comfyui_dir must stay declared ahead of both.
LocalWorkflowCard::LocalWorkflowCard(Json info, QString bridge, QString comfy, PageHost* page_host,
                                     QWidget* parent)
    : QFrame(parent),
      wf_info(std::move(info)),
      bridge_dir(std::move(bridge)),
      comfyui_dir(std::move(comfy)),
      models_dir(QDir(comfyui_dir).filePath(QStringLiteral("models"))),
      custom_nodes_dir(QDir(comfyui_dir).filePath(QStringLiteral("custom_nodes"))),
      host(page_host),
      _gpu_platform(_detect_gpu_platform()),
      _ui_bridge(new UICallbackBridge(this)),
      _nodes_feed(new LineFeed(
          [this](QStringList lines, qint64 left_out) { _nodes_log.append_lines(lines, left_out); }, this)) {
    // The look of the card and its children is the theme's (theme/pages/local_workflow_card.qss), by object
    // name.
    setObjectName(QStringLiteral("localWorkflowCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);

    auto* title_row = new QHBoxLayout();
    _title_lbl = new QLabel(this);
    _title_lbl->setWordWrap(true);
    _title_lbl->setObjectName(QStringLiteral("local_workflow_card_title"));
    const QString name = trimmed_key(wf_info, "name");
    // The trimmed name only decides whether there is one: a name of blanks shows as "Unknown", any
    // other is shown as it was written.
    _set_wrapping_label_text(_title_lbl,
                             name.isEmpty() ? QStringLiteral("Unknown") : json_string(wf_info, "name"));
    title_row->addWidget(_title_lbl, 1);
    _version_lbl = new QLabel(version_text(wf_info), this);
    _version_lbl->setTextFormat(Qt::PlainText);
    _version_lbl->setObjectName(QStringLiteral("local_workflow_card_version"));
    title_row->addWidget(_version_lbl, 0, Qt::AlignRight | Qt::AlignTop);
    layout->addLayout(title_row);

    _desc_lbl = new QLabel(this);
    _desc_lbl->setWordWrap(true);
    _desc_lbl->setObjectName(QStringLiteral("local_workflow_card_description"));
    _set_wrapping_label_text(_desc_lbl, json_string(wf_info, "description"));
    layout->addWidget(_desc_lbl);

    // Both labels start hidden and without text; _update_button_state fills them and shows each
    // only when its list has entries.
    for (QLabel** label : {&_models_lbl, &_nodes_lbl}) {
        *label = new QLabel(this);
        (*label)->setWordWrap(true);
        (*label)->setObjectName(QStringLiteral("local_workflow_card_needs"));
        (*label)->hide();
        layout->addWidget(*label);
    }

    status_lbl = new StatusLabel(QString(), QStringLiteral("info"), this);
    status_lbl->setWordWrap(true);
    status_lbl->setStyleSheet(QStringLiteral("font-size: 10px;"));
    layout->addWidget(status_lbl);

    _progress_row = new QWidget(this);
    auto* progress_layout = new QHBoxLayout(_progress_row);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_layout->setSpacing(8);
    _progress_bar = new QProgressBar(_progress_row);
    _progress_bar->setRange(0, 100);
    _progress_bar->setTextVisible(false);
    _progress_bar->setFixedHeight(8);
    _progress_bar->setObjectName(QStringLiteral("local_workflow_card_progress"));
    progress_layout->addWidget(_progress_bar, 1);
    _progress_pct = new QLabel(QStringLiteral("0%"), _progress_row);
    _progress_pct->setTextFormat(Qt::PlainText);
    // A fixed width keeps the bar from changing its length as the text goes from "0%" to "100%" or
    // "Stopping".
    _progress_pct->setFixedWidth(56);
    _progress_pct->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _progress_pct->setObjectName(QStringLiteral("local_workflow_card_progress_text"));
    progress_layout->addWidget(_progress_pct);
    _progress_row->hide();
    layout->addWidget(_progress_row);

    auto* buttons = new QWidget(this);
    // The themes paint plain widgets; the row must show the card behind it.
    buttons->setObjectName(QStringLiteral("local_workflow_card_actions"));
    auto* flow = new detail::FlowLayout(buttons, 0, 8);
    _download_btn = new QPushButton(QStringLiteral("Download"), buttons);
    _delete_btn = new QPushButton(QStringLiteral("Delete"), buttons);
    _download_btn->setObjectName(QStringLiteral("local_workflow_card_download"));
    _delete_btn->setObjectName(QStringLiteral("local_workflow_card_delete"));
    flow->addWidget(_download_btn);
    flow->addWidget(_delete_btn);
    layout->addWidget(buttons);
    _apply_download_button_style();

    connect(_download_btn, &QPushButton::clicked, this, [this] { _handle_download_button(); });
    connect(_delete_btn, &QPushButton::clicked, this, [this] { _delete_models(); });

    // The run reads the list from its worker: settle it here, once.
    (void)_resolve_custom_nodes();
    // Comes last because it writes to nearly all the widgets made above.
    _update_button_state(true);
}

// Nothing here raises the cancel flag: a running setup may go on after its card is gone, with its
// own copies of the job, the flag and the claim.
LocalWorkflowCard::~LocalWorkflowCard() = default;

// ------------------------------------------------------------ requirements

QString LocalWorkflowCard::_workflow_json_path() const {
    return local_workflow_json_path(wf_info);
}

Json LocalWorkflowCard::_workflow_metadata() const {
    return local_workflow_metadata(wf_info, _workflow_json_path());
}

std::vector<Json> LocalWorkflowCard::_resolve_models() const {
    return resolve_local_models(_workflow_metadata(), _gpu_platform);
}

// The list is kept only when the lookup reports it as listed, and then even an empty one is kept.
// Otherwise the next call looks again, so a list that turns up later is still found.
std::vector<Json> LocalWorkflowCard::_resolve_custom_nodes() {
    if (custom_nodes_) return *custom_nodes_;
    bool listed = false;
    std::vector<Json> nodes =
        resolve_local_custom_nodes(_workflow_metadata(), _workflow_json_path(), &listed);
    if (listed) custom_nodes_ = nodes;
    return nodes;
}

// The key under which a setup is claimed. The "name:" prefix keeps a workflow without an id from
// sharing a key with another whose id equals its name.
QString LocalWorkflowCard::workflow_key() const {
    const QString id = trimmed_key(wf_info, "id");
    return id.isEmpty() ? QStringLiteral("name:") + trimmed_key(wf_info, "name") : id;
}

// ------------------------------------------------------------------- look

void LocalWorkflowCard::_update_button_state(bool set_status) {
    // The needs and the state of the disk are worked out afresh at each call, so the card follows
    // files that came or went since the last one.
    const std::vector<Json> models = _resolve_models();
    const std::vector<Json> nodes = _resolve_custom_nodes();
    const QString source = trimmed_key(wf_info, "source").toLower();
    const bool product_local = source == QLatin1String("ostrevanlocal");
    const bool metadata_missing = product_local && models.empty() && nodes.empty();
    // An "ostrevanlocal" workflow keeps its button even when both lists are empty; one from
    // another source then has nothing to set up and shows none.
    const bool offered = !models.empty() || !nodes.empty() || product_local;
    const bool models_ok = local_models_installed(models_dir, models);
    const bool nodes_ok = local_custom_nodes_installed(custom_nodes_dir, nodes);
    const bool ready = models_ok && nodes_ok;

    _models_lbl->setVisible(!models.empty());
    _models_lbl->setText(QStringLiteral("%1 model file(s) required — %2 detected")
                             .arg(models.size())
                             .arg(_gpu_platform.toUpper()));
    _nodes_lbl->setVisible(!nodes.empty());
    _nodes_lbl->setText(QStringLiteral("%1 custom node(s) required").arg(nodes.size()));

    // The order matters: a failed run asks for a repair even if the files look complete. Otherwise
    // missing models give "Download", whatever the nodes' state, and models in place with a node
    // missing give "Complete Setup".
    QString action;
    if (_force_setup_required) {
        action = QStringLiteral("Repair Setup");
    } else if (!ready) {
        action = models_ok ? QStringLiteral("Complete Setup") : QStringLiteral("Download");
    } else {
        action = QStringLiteral("Verify Setup");
    }

    if (_downloading) {
        _progress_row->show();
        _progress_bar->setRange(0, 100);
        // A QProgressBar that has had no value yet reports -1, one below its minimum, which would
        // show as "-1%".
        _progress_pct->setText(
            QStringLiteral("%1%").arg(_progress_bar->value() < 0 ? 0 : _progress_bar->value()));
        _download_btn->show();
        _download_btn->setEnabled(true);
        _download_btn->setText(QStringLiteral("Cancel"));
        _apply_download_button_style(true, false);
        // Hidden for the length of a run, so that files still being written cannot be deleted from
        // here.
        _delete_btn->hide();
        return;  // the status line belongs to the run
    }
    _progress_row->hide();
    _progress_bar->setRange(0, 100);
    _download_btn->setVisible(offered);
    _download_btn->setEnabled(true);
    _download_btn->setText(action);
    _apply_download_button_style(false, false);
    // Delete needs the full set of models in place; a workflow that only needs custom nodes never
    // shows it.
    _delete_btn->setVisible(!models.empty() && models_ok);

    // Callers that write their own status line pass false, so that their message is not replaced
    // by the installed or missing text.
    if (!set_status) return;
    // Tested ahead of `ready`, so an "ostrevanlocal" workflow with two empty lists gets this
    // warning whatever the two checks said about them.
    if (metadata_missing) {
        status_lbl->set_warn(QStringLiteral("Setup metadata missing — click Verify Setup"));
    } else if (ready) {
        if (!models.empty() && !nodes.empty()) {
            status_lbl->set_ok(QStringLiteral("Installed — models and custom nodes ready"));
        } else if (!nodes.empty()) {
            status_lbl->set_ok(QStringLiteral("Installed — custom nodes ready"));
        } else {
            status_lbl->set_ok(QStringLiteral("Installed — models ready"));
        }
    } else {
        QStringList missing;
        if (!models_ok) missing << QStringLiteral("models");
        if (!nodes_ok) missing << QStringLiteral("custom nodes");
        status_lbl->set_info(QStringLiteral("Not installed — setup missing: ") +
                             missing.join(QStringLiteral(" + ")));
    }
}

// `disabled` wins over `cancel_look`, which is why a pressed Cancel, passing true for both, gets
// the "stopping" look. The marker is only set when the look changes.
void LocalWorkflowCard::_apply_download_button_style(bool cancel_look, bool disabled) {
    // The theme draws each look (theme/pages/local_workflow_card.qss, "setup_look").
    const char* look = disabled ? "stopping" : cancel_look ? "cancel" : "normal";
    if (_download_btn->property("setup_look").toString() != QLatin1String(look))
        set_style_marker(_download_btn, "setup_look", QString::fromLatin1(look));
}

// Takes a fraction, not a percentage: 0.426 shows as 43%, and 1.7 is held at 100%. The clamped
// fraction is kept for paintEvent, and update() asks for the repaint that moves the tint.
void LocalWorkflowCard::_set_download_progress(double fraction) {
    _download_progress = std::clamp(fraction, 0.0, 1.0);
    if (_progress_bar->minimum() != 0 || _progress_bar->maximum() != 100) _progress_bar->setRange(0, 100);
    const int value = static_cast<int>(std::lround(_download_progress * 100.0));
    _progress_bar->setValue(value);
    _progress_pct->setText(QStringLiteral("%1%").arg(value));
    update();
}

// Tints the card from the left in step with the progress. The full rounded rectangle is drawn each
// time and only the clip grows, so the left corners stay round and the moving edge stays straight.
// A card 402 pixels wide has an area of 400, so a fraction of 0.25 tints 100 pixels; a fraction of
// 0 paints nothing.
void LocalWorkflowCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (_download_progress <= 0.0) return;
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    const int width = static_cast<int>(area.width() * _download_progress);
    if (width <= 0) return;
    QPainter painter(this);
    painter.setClipRect(QRectF(area.left(), area.top(), width, area.height()));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    QColor fill(0xFE, 0x2E, 0x09);
    fill.setAlphaF(0.15f);
    painter.setBrush(fill);
    painter.drawRoundedRect(area, 6, 6);
}

// ------------------------------------------------------------- log window

void LocalWorkflowCard::_show_nodes_live_log(bool clear, const QString& title) {
    // Lines of a former run still waiting in the feed would otherwise turn up in the freshly
    // cleared log.
    if (clear) _nodes_feed->drop();
    _nodes_log.show(title, clear);
}

void LocalWorkflowCard::_append_nodes_live_log(const QString& text) {
    // Output lines wait in the feed while this text goes straight to the window; flushing first
    // keeps the two in the order they were produced.
    _nodes_feed->flush();
    _nodes_log.append(text);
}

void LocalWorkflowCard::_set_nodes_live_log_status(const QString& text, LiveLogWindow::Tone tone) {
    _nodes_log.set_status(text, tone);
}

void LocalWorkflowCard::_finish_nodes_live_log(bool success, const QString& message) {
    // The last lines of output must be in the log before it is marked as finished.
    _nodes_feed->flush();
    _nodes_log.finish(success, message);
}

// ---------------------------------------------------------------- the run

void LocalWorkflowCard::_post_ui(std::function<void()> callable) const {
    try {
        _ui_bridge->poster()(std::move(callable));
    } catch (...) {
        // never raised to the worker
    }
}

// One button serves both actions, and _downloading decides which, just as it decides the label in
// _update_button_state.
void LocalWorkflowCard::_handle_download_button() {
    if (_downloading) {
        _cancel_active_download();
    } else {
        _download_models();
    }
}

void LocalWorkflowCard::_download_models() {
    if (_downloading) return;
    // A run that a former card of this workflow started may still download
    // into the same files: one run at a time.
    std::shared_ptr<LocalSetupClaim> claim = LocalSetupClaim::acquire(comfyui_dir, workflow_key());
    // No claim means another run holds this workflow in the same ComfyUI folder. The check comes
    // before any state changes, so returning here leaves the card as it was.
    if (!claim) {
        status_lbl->set_warn(
            QStringLiteral("Setup is still running for this workflow — try again when it has finished"));
        return;
    }
    const QString name = trimmed_key(wf_info, "name");
    _show_nodes_live_log(
        true,
        QStringLiteral("Model Download Log — %1").arg(name.isEmpty() ? QStringLiteral("Workflow") : name));

    // These are set before _update_button_state, which reads _downloading to show Cancel and the
    // progress row. The cancel flag is lowered here too, so that a cancel from an earlier run
    // cannot stop this one.
    _downloading = true;
    _cancel_download->store(false);
    _force_setup_required = false;
    _set_download_progress(0.0);
    _update_button_state(false);

    // Everything the worker needs is collected here on the GUI thread, so that it does not have to
    // read the card's members.
    LocalSetupJob job;
    job.comfyui_dir = comfyui_dir;
    job.workflow_id = trimmed_key(wf_info, "id");
    job.models = _resolve_models();
    job.token = _huggingface_token();
    // Without a token the file is left alone, so an entry already in it is not overwritten with an
    // empty one.
    if (!job.token.isEmpty()) {
        _upsert_comfy_env(
            {{QStringLiteral("HF_TOKEN"), job.token}, {QStringLiteral("HUGGINGFACE_HUB_TOKEN"), job.token}});
    }
    job.custom_nodes = _resolve_custom_nodes();
    job.required_nodes = required_runtime_nodes(_workflow_metadata(), _workflow_json_path());
    job.packaged_workflows_dir = QDir(bridge_dir).filePath(QStringLiteral("workflows"));
    job.timings = _setup_timings;
    job.ca_bundle = _download_ca_bundle;
    job.connect_to = _download_connect_to;

    // What the worker holds: the poster (dead once the card is gone), guarded
    // pointers that only the GUI thread dereferences, and the cancel flag.
    const UICallbackBridge::Poster poster = _ui_bridge->poster();
    const QPointer<LocalWorkflowCard> self(this);
    LocalSetupHooks hooks;
    // A flood of output is a wake-up now and then, not a call per line.
    hooks.log = feed_writer(_nodes_feed, poster);
    // Called on the worker. The message and fraction are copied into the posted call, and `self`
    // is tested only there, on the GUI thread, where the card cannot vanish between the test and
    // its use.
    hooks.progress = [poster, self](const QString& message, double fraction) {
        poster([self, message, fraction] {
            if (!self) return;
            self->status_lbl->set_info(message);
            self->_set_nodes_live_log_status(message, LiveLogWindow::Tone::Running);
            self->_set_download_progress(fraction);
        });
    };
    // False tells the setup that the card is gone and the call will not run, so it need not wait
    // for an answer. True only means that the call was handed over.
    hooks.post_gui = [poster](std::function<void()> call) {
        if (!poster.alive()) return false;
        poster(std::move(call));
        return true;
    };
    // This hook and the next use the card directly, so they belong on the GUI thread, which
    // post_gui reaches. Once the card is gone, the engine comes from the settings and a restart is
    // refused.
    hooks.engine = [self] { return self ? self->_active_engine() : local_setup_engine_from_settings(); };
    hooks.restart = [self] {
        return self ? self->_restart_managed_comfyui()
                    : LocalSetupRestart{false, QStringLiteral("Manager context not found."), {}};
    };

    // job.cancel is a bare pointer into the shared flag. The worker's lambda captures `cancel` as
    // well, which keeps the flag alive if the card is destroyed during the run.
    auto cancel = _cancel_download;
    job.cancel = cancel.get();
    run_in_thread(
        [job = std::move(job), hooks = std::move(hooks), cancel, claim]() mutable -> Json {
            const LocalSetupOutcome outcome = run_local_workflow_setup(job, hooks);
            // The claim is given up before the result travels back, so that a click right after
            // the end is not refused because of the run that has just finished.
            claim.reset();
            // A failed outcome leaves the worker as an exception, whose text reaches on_run_error;
            // a cancelled run takes the same way and is told apart there by its text.
            if (!outcome.ok) throw std::runtime_error(outcome.error.toStdString());
            return Json{{"cancelled", false}};
        },
        std::function<void(Json)>([this](Json) { on_run_result(); }),
        [this](const QString& error) { on_run_error(error); }, this);
}

void LocalWorkflowCard::on_run_result() {
    // Must be cleared before _update_button_state, which would otherwise take the early exit for a
    // running setup and keep showing Cancel.
    _downloading = false;
    _cancel_download->store(false);
    _force_setup_required = false;
    _set_download_progress(0.0);
    _update_button_state(true);
    _finish_nodes_live_log(true, QStringLiteral("Model download complete"));
}

void LocalWorkflowCard::on_run_error(const QString& error) {
    _downloading = false;
    _cancel_download->store(false);
    _set_download_progress(0.0);
    // A cancel arrives as an error with this exact text. It is no defect of the setup, so the
    // button returns to its normal label instead of "Repair Setup".
    if (error == QLatin1String(DOWNLOAD_CANCELLED_SENTINEL)) {
        _force_setup_required = false;
        _update_button_state(false);
        const QString text =
            QStringLiteral("Download cancelled — temporary files removed, completed files kept");
        status_lbl->set_warn(text);
        _append_nodes_live_log(QStringLiteral("[WARN] ") + text);
        _finish_nodes_live_log(false, QStringLiteral("Download cancelled"));
        return;
    }
    // Makes the button read "Repair Setup" until the next run starts or Delete completes, even if
    // the files on disk look complete.
    _force_setup_required = true;
    // Passes false because the error text below is the status to show, not the one derived from
    // the disk.
    _update_button_state(false);
    status_lbl->set_error(QStringLiteral("Download failed: ") + error);
    _append_nodes_live_log(QStringLiteral("[FAIL] Download failed: ") + error);
    _finish_nodes_live_log(false, QStringLiteral("Download failed"));
}

void LocalWorkflowCard::_cancel_active_download() {
    // Only asks for the stop: _downloading stays true until the worker has ended and one of the
    // on_run handlers clears it. Until then the disabled button prevents a second request, and a
    // run that completes before noticing the flag still ends in on_run_result.
    if (!_downloading) return;
    _cancel_download->store(true);
    _download_btn->setEnabled(false);
    _download_btn->setText(QStringLiteral("Cancelling..."));
    _apply_download_button_style(true, true);
    status_lbl->set_warn(QStringLiteral("Cancelling download — removing partial files..."));
    _progress_row->show();
    _progress_pct->setText(QStringLiteral("Stopping"));
}

// ----------------------------------------------------------------- engine

LocalSetupEngine LocalWorkflowCard::_active_engine() const {
    // The override comes first, then the page. The page's address is taken from its engine
    // controls, then from the service state; if both are blank, the address from the settings
    // stays in place.
    if (_engine_override) return _engine_override();
    if (host) {
        LocalSetupEngine engine = local_setup_engine_from_settings();
        QString url;
        if (const std::optional<QString> source = host->engine_source()) {
            // Anything but the external source is the managed ComfyUI, as the page itself reads it.
            engine.managed = source->trimmed().toLower() != QLatin1String("local");
            url = strip_slash(host->engine_url().value_or(QString()));
        }
        if (url.isEmpty()) url = strip_slash(host->service_state().comfyui_url);
        if (!url.isEmpty()) engine.url = url;
        return engine;
    }
    return local_setup_engine_from_settings();
}

// Each refusal comes back as a record with false, a reason and no future to wait for. Only a
// managed engine is started; an external one, whose source is "local", is left alone.
LocalSetupRestart LocalWorkflowCard::_restart_managed_comfyui() {
    if (_restart_override) return _restart_override();
    if (!host) return {false, QStringLiteral("Manager context not found."), {}};
    const std::optional<QString> source = host->engine_source();
    if (!source) return {false, QStringLiteral("Engine controls unavailable."), {}};
    if (source->trimmed().toLower() == QLatin1String("local")) {
        return {false, QStringLiteral("Active engine source is Local ComfyUI (external)."), {}};
    }
    // The page's start stops the running managed ComfyUI itself first, on a
    // worker; the setup waits for its end off the GUI thread. A page that is
    // gone before says false.
    struct Outcome {
        // A promise may be set only once, and a second set_value would throw, so `told` lets just
        // the first answer through.
        std::promise<bool> promise;
        bool told = false;
        void tell(bool started) {
            if (told) return;
            told = true;
            promise.set_value(started);
        }
        // If the page drops the callback without calling it, the last shared owner to go answers
        // false here, and the waiting setup gets an answer instead of a broken promise.
        ~Outcome() { tell(false); }
    };
    auto outcome = std::make_shared<Outcome>();
    LocalSetupRestart record{true, {}, {}, outcome->promise.get_future().share()};
    // Once this method has returned, only the copies of this callback keep `outcome` alive, which
    // is what lets its destructor notice a page that went away.
    host->start_engine([outcome](bool started) { outcome->tell(started); });
    record.url = strip_slash(host->engine_url().value_or(QString()));
    return record;
}

// ------------------------------------------------------------- token, .env

QString LocalWorkflowCard::_huggingface_token() const {
    return huggingface_token(comfyui_dir);
}

QMap<QString, QString> LocalWorkflowCard::_read_comfy_env() const {
    return read_comfy_env(comfyui_dir);
}

bool LocalWorkflowCard::_upsert_comfy_env(const std::vector<std::pair<QString, QString>>& pairs) const {
    return upsert_comfy_env(comfyui_dir, pairs);
}

// ------------------------------------------------------------------ Delete

void LocalWorkflowCard::_delete_models() {
    const QString name = trimmed_key(wf_info, "name");
    const QString title = QStringLiteral("Delete Workflow Assets");
    const QString text =
        QStringLiteral(
            "Delete downloaded assets for '%1'?\n\nThis removes cached models/files for this workflow "
            "and can require re-download later.")
            .arg(name.isEmpty() ? QStringLiteral("this workflow") : name);
    // When _confirm is set, it answers in place of the message box. The box preselects No, so
    // pressing Enter does not delete anything.
    const bool yes =
        _confirm ? _confirm(title, text)
                 : plain_message_box(this, QMessageBox::Question, title, text,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    if (!yes) return;
    for (const Json& model : _resolve_models()) {
        // Only files inside the models folder, whatever the manifest names.
        const QString file = local_model_file(models_dir, model);
        if (file.isEmpty() || !QFileInfo::exists(file)) continue;
        QFile handle(file);
        if (!handle.remove()) {
            log_error(kLocalCardLog,
                      QStringLiteral("Could not delete %1: %2").arg(file, handle.errorString()));
            return;
        }
    }
    // With the files gone there is nothing to repair, so the label is again derived from the disk.
    // Custom nodes are not removed.
    _force_setup_required = false;
    const QString id = trimmed_key(wf_info, "id");
    // The cached workflow file is looked up by id, so a workflow known only by its name skips this
    // step.
    if (!id.isEmpty()) {
        if (const auto cached = get_cached_workflow_path(id); cached && QFileInfo::exists(*cached))
            QFile::remove(*cached);
    }
    _update_button_state(true);
}

}  // namespace ostrevan
