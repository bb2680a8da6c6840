/*
 * Carries the manager's own update from the check to the request to quit. A found update goes one
 * of three ways: applied at once, forced through the overlay, or offered in the banner, whose
 * button only asks for the Updates page. Checks and downloads run through run_in_thread and return
 * to this object through guarded pointers, because the banner, the overlay and the dialog can each
 * disappear in the meantime. A finished download starts the countdown, and its end emits
 * quit_requested; this class never quits the program itself.
 */
#include "manager/updates/ui/update_banner.h"

#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/received_text.h"
#include "manager/app/rich_text.h"
#include "manager/app/translations.h"
#include "manager/app/ui/wrapping_label.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace ostrevan {

namespace {

// One MB is 1,048,576 bytes here, so 1,572,864 bytes read "1.5".
QString mb_text(qint64 bytes) {
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

// A button shows a lone "&" only when it is doubled.
QString literal_button_text(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The most of a received version that a line of the banner or the overlay
// shows; the whole version is in the tooltip.
constexpr qsizetype kShownVersionLength = 32;
QString shown_version(const QString& version) {
    return cut_received_text(version, kShownVersionLength);
}

}  // namespace

// The window is kept as a plain pointer and serves as parent and thread context later on, so it
// has to outlive this object.
UpdateBanner::UpdateBanner(QWidget* window, Options options)
    : window_(window), options_(std::move(options)) {}

void UpdateBanner::window_resized() {
    // isHidden() asks whether the overlay itself was hidden, so an overlay in a window that is not
    // on screen at the moment is resized too.
    if (_force_update_overlay && !_force_update_overlay->isHidden())
        _force_update_overlay->setGeometry(window_->rect());
}

// The frame has no parent: whoever places it takes ownership. An earlier banner is not deleted
// here; the members simply move on to the new widgets, and become null when those are destroyed.
QFrame* UpdateBanner::build() {
    _update_banner = new QFrame;
    // The rule reaches every frame inside the banner, its label too, as it
    // always has; the theme gives the colours.
    _update_banner->setObjectName(QStringLiteral("update_banner"));
    _update_banner->setStyleSheet(
        QStringLiteral("QFrame { border-bottom-width: 1px; border-bottom-style: solid; }"));
    _update_banner->setFixedHeight(42);
    auto* layout = new QHBoxLayout(_update_banner);
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(8);
    // The text wraps inside the room the buttons leave; it never pushes
    // them out.
    _update_label = new QLabel(_update_banner);
    _update_label->setWordWrap(true);
    _update_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _update_label->setObjectName(QStringLiteral("update_banner_text"));
    _update_label->setStyleSheet(QStringLiteral("font-size: 12px;"));
    layout->addWidget(_update_label, 1);
    // No click handler yet: _on_app_update_checked connects the button once there is an offer.
    _update_btn = new QPushButton(ostrevan::tr(QStringLiteral("main.btn.update_now")), _update_banner);
    _update_btn->setFixedHeight(30);
    _update_btn->setMinimumWidth(132);
    _update_btn->setObjectName(QStringLiteral("update_banner_install"));
    _update_btn->setStyleSheet(QStringLiteral(
        "QPushButton { border-radius: 4px; padding: 4px 12px; font-weight: bold; font-size: 11px; "
        "border-width: 1px; border-style: solid; }"));
    layout->addWidget(_update_btn);
    _update_dismiss_btn = new QPushButton(QStringLiteral("x"), _update_banner);
    _update_dismiss_btn->setObjectName(QStringLiteral("update_banner_dismiss"));
    _update_dismiss_btn->setFixedSize(30, 30);
    _update_dismiss_btn->setStyleSheet(
        // No padding: the theme's padding of buttons would leave the "x" of
        // this 30 px button no room.
        QStringLiteral(
            "QPushButton { background: transparent; border: none; font-size: 13px; padding: 0px; }"));
    layout->addWidget(_update_dismiss_btn);
    connect(_update_dismiss_btn, &QPushButton::clicked, this, &UpdateBanner::_hide_update_banner);
    _update_banner->hide();
    return _update_banner;
}

// The check function is copied out of the options so that the worker never touches this object,
// which may be gone before the answer comes. No error handler is given, so a failed check leaves
// the banner as it was.
void UpdateBanner::_check_for_app_update() {
    auto check = options_.check_for_update;
    QPointer<UpdateBanner> self(this);
    run_in_thread(
        [check] {
            const QString current = QString::fromLatin1(APP_VERSION);
            return check ? check(current) : check_for_update(current);
        },
        std::function<void(ManagerUpdateCheck)>([self](const ManagerUpdateCheck& result) {
            if (self) self->_on_app_update_checked(result);
        }),
        {}, window_);
}

// The order of the cases matters: immediate application comes before the forced overlay, and the
// overlay before the banner. The first two therefore work without a banner having been built. An
// update without a URL is ignored, even a forced one.
void UpdateBanner::_on_app_update_checked(const ManagerUpdateCheck& result) {
    if (!result.available || result.url.isEmpty()) return;
    if (options_.apply_found_update) {
        _apply_app_update(result.url, result.sha256);
        return;
    }
    if (result.forced) {
        _show_force_update_overlay(result.latest, result.url, result.reason, result.sha256);
        return;
    }
    if (!_update_banner) {
        _append_manager_diag(QStringLiteral("startup_id=%1 stage=check_for_app_update info=banner_not_ready")
                                 .arg(options_.diagnostic_id ? options_.diagnostic_id() : QString()));
        return;
    }
    if (_update_btn) {
        // Every earlier connection of the click goes first; otherwise a second check would make
        // one click emit open_updates_page twice.
        disconnect(_update_btn, &QPushButton::clicked, nullptr, nullptr);
    }
    const QString offer = QStringLiteral("Update available (v%1) \u2014 A new version of Ostrevan is ready.");
    // The version keeps its direction to itself: the rest of the line reads on.
    _set_update_ui_state(offer.arg(bidi_isolated(shown_version(result.latest))),
                         QStringLiteral("Open Updates"), true, true);
    // The same sentence with the uncut version, since the label may show only part of it.
    if (_update_label) _update_label->setToolTip(plain_tool_tip(offer.arg(result.latest)));
    if (_update_btn) connect(_update_btn, &QPushButton::clicked, this, &UpdateBanner::open_updates_page);
}

void UpdateBanner::_hide_update_banner() {
    if (_update_banner) _update_banner->hide();
}

// Check and download both run in the worker, one after the other. An empty string as the result
// means there was nothing to install, so workflows_updated is emitted only after a download that
// returned without an error and had a version to report.
void UpdateBanner::_auto_update_workflows() {
    auto check = options_.check_workflow_updates;
    auto download = options_.download_workflow_update;
    QPointer<UpdateBanner> self(this);
    run_in_thread(
        [check, download]() -> QString {
            const WorkflowUpdateCheck found = check ? check() : check_workflow_updates();
            if (!found.available) return {};
            if (download) {
                // The empty progress function means that nothing of this download is shown in the
                // window.
                download({});
            } else {
                download_workflow_update();
            }
            return found.remote_version;
        },
        std::function<void(QString)>([self](const QString& version) {
            if (self && !version.isEmpty()) emit self->workflows_updated(version);
        }),
        // A refused package (a hash mismatch, an unsafe archive) must leave
        // a trace where support looks.
        [](const QString& error) {
            log_warning("ostrevan.updater",
                        QStringLiteral("Automatic workflow update failed: %1").arg(error));
        },
        window_);
}

void UpdateBanner::_show_force_update_overlay(const QString& latest, const QString& url,
                                              const QString& reason, const QString& sha256) {
    // Deleted later rather than at once, so that events still under way for the old overlay, such
    // as a click on its button, can finish.
    if (_force_update_overlay) _force_update_overlay->deleteLater();
    auto* overlay = new QFrame(window_);
    overlay->setObjectName(QStringLiteral("ForceUpdateOverlay"));

    auto* layout = new QVBoxLayout(overlay);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(16);
    // Adds one centred line and returns it for further settings. Plain text is forced because
    // version and reason come from the server and must not be read as markup.
    auto label = [&](const QString& text, const char* name, const QString& style) {
        auto* l = new QLabel(text, overlay);
        l->setObjectName(QLatin1String(name));
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
        l->setStyleSheet(style + QStringLiteral(" background: transparent;"));
        layout->addWidget(l, 0, Qt::AlignHCenter);
        return l;
    };
    label(QStringLiteral("\u26a0"), "force_update_sign", QStringLiteral("font-size: 48px;"));
    const QString version = shown_version(latest);
    label(QStringLiteral("Update Required \u2014 v%1").arg(version), "force_update_title",
          QStringLiteral("font-size: 20px; font-weight: bold;"))
        ->setToolTip(plain_tool_tip(latest));
    QLabel* why = label(reason, "force_update_reason", QStringLiteral("font-size: 13px;"));
    why->setWordWrap(true);
    // A centred wrapping label gets only its narrow size hint: it takes the
    // width its text needs wrapped at 440 px, and the height for that.
    why->ensurePolished();
    // Measured after polishing, so the 13 px font of the style sheet counts. The height of 100,000
    // is just ample room for any number of lines. A text 200 px wide gets a label of 202 px; one
    // of 439 px would need 441 and is held at 440.
    const int wrapped =
        why->fontMetrics()
            .boundingRect(QRect(0, 0, 440, 100000), Qt::AlignCenter | Qt::TextWordWrap, reason)
            .width();
    why->setFixedWidth(std::min(440, wrapped + 2));
    label(QStringLiteral("Your version: %1  \u2192  Required: %2")
              .arg(QString::fromLatin1(APP_VERSION), version),
          "force_update_versions", QStringLiteral("font-size: 11px;"));
    layout->addSpacing(8);
    const QString install = QStringLiteral("Download & Install v%1");
    auto* button = new QPushButton(overlay);
    button->setFixedSize(260, 40);
    button->setObjectName(QStringLiteral("force_update_install"));
    button->setStyleSheet(
        QStringLiteral("QPushButton { border-radius: 6px; font-size: 14px; font-weight: bold; }"));
    // The button keeps its size: a long version is cut to it, whole in the
    // tooltip.
    button->ensurePolished();
    // 24 of the 260 px are kept free, which leaves 236 for the text. Cutting comes before the
    // doubling of "&": the other way round, the doubled signs would be measured as two and a pair
    // could be split at the cut.
    button->setText(literal_button_text(
        button->fontMetrics().elidedText(install.arg(version), Qt::ElideRight, button->width() - 24)));
    button->setToolTip(plain_tool_tip(install.arg(latest)));
    layout->addWidget(button, 0, Qt::AlignHCenter);
    // The click handler belongs to this object, not to the button, so it holds the button through
    // a guarded pointer.
    QPointer<QPushButton> guarded(button);
    connect(button, &QPushButton::clicked, this, [this, guarded, url, sha256] {
        if (guarded) {
            // Disabled before the download begins, so a second click cannot start another one.
            guarded->setEnabled(false);
            guarded->setText(ostrevan::tr(QStringLiteral("main.btn.downloading")));
        }
        _apply_app_update(url, sha256);
    });
    _force_update_overlay = overlay;
    _force_update_btn = button;
    // A child added to a window that is already visible stays hidden until show(), and raise()
    // puts it above its siblings. From here on window_resized keeps it at the window's size.
    overlay->setGeometry(0, 0, window_->width(), window_->height());
    overlay->show();
    overlay->raise();
}

// An argument without a value leaves its part of the banner alone, and widgets that no longer
// exist are skipped. `show` can only reveal the banner: false does not hide it.
void UpdateBanner::_set_update_ui_state(const std::optional<QString>& text,
                                        const std::optional<QString>& button_text,
                                        std::optional<bool> button_enabled, bool show) {
    if (text && _update_label) _set_wrapping_label_text(_update_label, *text);
    if (_update_btn) {
        if (button_text) _update_btn->setText(*button_text);
        if (button_enabled) _update_btn->setEnabled(*button_enabled);
    }
    if (show && _update_banner) _update_banner->show();
}

// Returns as soon as the worker is started. From then on the progress function feeds
// _update_download_progress, success leads to the restart countdown, and an error closes the
// dialog and makes the banner's button usable again.
void UpdateBanner::_apply_app_update(const QString& url, const QString& sha256) {
    const QString downloading = ostrevan::tr(QStringLiteral("main.btn.downloading"));
    _set_update_ui_state(QStringLiteral("Downloading manager update..."), downloading, false, true);

    auto* dialog = new QProgressDialog(window_);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setLabelText(ostrevan::tr(QStringLiteral("main.progress.downloading")));
    dialog->setCancelButtonText(QStringLiteral("Cancel"));
    // Equal limits make a busy bar, which stays until a progress report brings a total size.
    dialog->setRange(0, 0);
    dialog->setWindowTitle(ostrevan::tr(QStringLiteral("main.progress.title")));
    // Without this the dialog would wait to see whether the work takes long enough to be worth
    // showing.
    dialog->setMinimumDuration(0);
    // By default the dialog resets and hides itself once its value reaches the maximum. It must
    // stay open at 100, because the restart countdown goes on in it.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumWidth(420);
    dialog->setLabelText(QStringLiteral("Preparing download..."));
    dialog->show();

    // Progress comes from the download's thread; the bridge posts it here.
    auto* bridge = new UICallbackBridge(dialog);
    // The bridge is the dialog's child and goes with it, so the progress function keeps a poster
    // and guarded pointers instead of the bridge itself.
    const UICallbackBridge::Poster post = bridge->poster();
    QPointer<UpdateBanner> self(this);
    QPointer<QProgressDialog> guarded(dialog);
    DownloadProgress progress = [post, self, guarded](qint64 bytes, qint64 total) {
        // Multiplied before dividing, as whole numbers would otherwise give 0 until the end: 50 of
        // 200 bytes give 25. An unknown total, zero or negative, gives -1, which selects the busy
        // display.
        const int percent = total > 0 ? int(bytes * 100 / total) : -1;
        post([self, guarded, percent, bytes, total] {
            if (self) self->_update_download_progress(guarded.data(), percent, bytes, total);
        });
    };
    auto apply = options_.download_and_apply_update;
    run_in_thread(
        [apply, url, sha256, progress] {
            if (apply) {
                apply(url, sha256, progress);
            } else {
                download_and_apply_update(url, sha256, progress);
            }
            // The value carries no meaning; it only gives the success callback something to
            // receive. Failure arrives through the error callback instead.
            return true;
        },
        std::function<void(bool)>([self, guarded](bool) {
            // The dialog may be gone by now; the countdown accepts null and then shows itself in
            // the banner alone.
            if (self) self->_start_app_update_restart_countdown(guarded.data());
        }),
        [self, guarded](const QString& error) {
            if (!self) return;
            if (guarded) guarded->close();
            self->_set_update_ui_state(QStringLiteral("Manager update failed. Please try again."),
                                       ostrevan::tr(QStringLiteral("main.btn.update_now")), true);
            auto* box = new QMessageBox(
                QMessageBox::Warning, ostrevan::tr(QStringLiteral("main.dialog.update_failed")),
                QStringLiteral("Could not apply update:\n") + error, QMessageBox::Ok, self->window_);
            // The error text is shown literally, whatever characters it contains.
            box->setTextFormat(Qt::PlainText);
            box->setObjectName(QStringLiteral("update_failed_box"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            // open() returns at once, so this callback does not block; the box deletes itself when
            // closed.
            box->open();
        },
        window_);
}

// Accepts a null dialog and then updates only the banner. The range is set only when the display
// changes between busy and percent, so it can switch either way if the total becomes known or is
// lost.
void UpdateBanner::_update_download_progress(QProgressDialog* dialog, int percent, qint64 bytes,
                                             qint64 total) {
    const QString downloading = ostrevan::tr(QStringLiteral("main.btn.downloading"));
    QString text;
    QString button;
    if (percent >= 0 && total > 0) {
        if (dialog && dialog->maximum() == 0) dialog->setRange(0, 100);
        if (dialog) dialog->setValue(percent);
        // For 5,242,880 of 10,485,760 bytes this reads "5.0 / 10.0 MB (50%)".
        text = QStringLiteral("Downloading manager update... %1 / %2 MB (%3%)")
                   .arg(mb_text(bytes), mb_text(total))
                   .arg(percent);
        button = QStringLiteral("%1 %2%").arg(downloading).arg(percent);
    } else {
        if (dialog && dialog->maximum() != 0) dialog->setRange(0, 0);
        text = QStringLiteral("Downloading manager update... %1 MB").arg(mb_text(bytes));
        button = QStringLiteral("%1 %2 MB").arg(downloading, mb_text(bytes));
    }
    if (dialog) dialog->setLabelText(text);
    // Neither the enabled state nor `show` is passed: the button stays disabled during the
    // download, and a banner the user has dismissed does not come back with each report.
    _set_update_ui_state(text, button);
}

namespace {
QString restart_message(int seconds) {
    return QStringLiteral("Manager update installed successfully. Restarting in %1 seconds...").arg(seconds);
}
}  // namespace

// The countdown object is made and connected once and reused by later starts. That is why its
// handlers read the dialog from the member, which each start replaces, instead of capturing the
// one passed here.
void UpdateBanner::_start_app_update_restart_countdown(QProgressDialog* dialog, int seconds) {
    if (!_app_restart_countdown) {
        _app_restart_countdown = new RestartCountdown(this);
        connect(_app_restart_countdown, &RestartCountdown::ticked, this, [this](int left) {
            if (_app_restart_dialog) _app_restart_dialog->setLabelText(restart_message(left));
            // Without `show`, so a banner dismissed during the countdown stays hidden.
            _set_update_ui_state(restart_message(left), QStringLiteral("Restarting in %1s").arg(left));
        });
        connect(_app_restart_countdown, &RestartCountdown::finished, this, [this] {
            if (_app_restart_dialog) _app_restart_dialog->close();
            // The updater has already started the new program, or on Windows
            // the replacer that starts it once this one has let go of its file.
            emit quit_requested();
        });
    }
    _app_restart_dialog = dialog;
    _app_restart_countdown->start(seconds, options_.restart_tick);
    // The first texts use what the countdown reports after its start, so they agree with the ticks
    // that follow.
    const int left = _app_restart_countdown->seconds_left();
    if (dialog) {
        // The update is already installed, so there is nothing left to cancel.
        dialog->setCancelButton(nullptr);
        // A download of unknown size leaves the bar in its busy state; the range has to be set
        // before 100 can show as full.
        dialog->setRange(0, 100);
        dialog->setValue(100);
        dialog->setLabelText(restart_message(left));
    }
    // Shown again even if it was dismissed during the download, since the program is about to
    // close, and with the button disabled.
    _set_update_ui_state(restart_message(left), QStringLiteral("Restarting in %1s").arg(left), false, true);
}

}  // namespace ostrevan
