#include "manager/shell/ui/page_area.h"

#include "manager/account/account_session.h"
#include "manager/account/balance_ledger.h"
#include "manager/account/credits_backend.h"
#include "manager/account/ui/account_tab.h"
#include "manager/account/ui/cloud_tab.h"
#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/platform.h"
#include "manager/app/settings.h"
#include "manager/app/ui/page_host.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/setup/ui/setup_tab.h"
#include "manager/setup/ui/setup_wizard.h"
#include "manager/shell/ui/startup_sequence.h"
#include "manager/shell/ui/window_chrome.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "manager/updates/ui/update_tab.h"
#include "manager/workflows/ui/workflows_tab.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace ostrevan {

PageArea::PageArea(QWidget* window, PageHost& host, const StartupSequence& startup,
                   std::chrono::milliseconds page_fade)
    : window_(window), host_(host), startup_(startup), page_fade_(page_fade) {}

// Starts a new generation of the view and makes earlier tokens stale: after this returns 4, work
// that holds token 3 no longer passes _is_current_ui_generation.
int PageArea::_next_ui_generation(const QString& reason) {
    ++_ui_generation;
    _append_manager_diag(QStringLiteral("startup_id=%1 stage=ui_generation gen=%2 reason=%3")
                             .arg(startup_.diagnostic_id())
                             .arg(_ui_generation)
                             .arg(reason));
    return _ui_generation;
}

bool PageArea::_is_current_ui_generation(int token) const {
    // Once retired_ is set no token is current, not even the latest.
    return !retired_ && token == _ui_generation;
}

void PageArea::_reset_main_view_refs() {
    _sidebar = nullptr;
    _sidebar_col_layout = nullptr;
    _pages = nullptr;
    _main_area = nullptr;
    _titlebar = nullptr;
    engine_tab = nullptr;
    setup_tab = nullptr;
    workflows_tab = nullptr;
    update_tab = nullptr;
    cloud_tab = nullptr;
    account_tab = nullptr;
    spotlight_tab = nullptr;
    late_pages_.clear();
}

// Puts an empty widget where a page will be and remembers how to make it. make runs at most once,
// from page_at, and must return a widget.
QWidget* PageArea::stand_in_for(std::function<QWidget*()> make) {
    auto* stand_in = new QWidget;
    stand_in->setObjectName(QStringLiteral("page_stand_in"));
    late_pages_.push_back({stand_in, std::move(make)});
    return stand_in;
}

QWidget* PageArea::page_at(int index) {
    if (!_pages || index < 0 || index >= _pages->count()) return nullptr;
    QWidget* current = _pages->widget(index);
    const auto late = std::find_if(late_pages_.begin(), late_pages_.end(),
                                   [current](const LatePage& p) { return p.stand_in == current; });
    if (late == late_pages_.end()) return current;
    // The entry is taken out before the page is made, so a call for the same index from inside
    // make() cannot build it twice.
    const std::function<QWidget*()> make = std::move(late->make);
    late_pages_.erase(late);
    QWidget* page = make();
    _pages->insertWidget(index, page);
    _pages->removeWidget(current);
    delete current;
    return page;
}

// Turns a position counted from the Engine page as 0 into a stack index. Updates is 3, and becomes
// 4 when the Spotlight page stands first.
int PageArea::page_index(int without_spotlight) const {
    return (spotlight_enabled_ ? 1 : 0) + without_spotlight;
}

SetupTab* PageArea::applications_page() {
    page_at(page_index(1));
    return setup_tab;
}

UpdateTab* PageArea::updates_page() {
    page_at(_tab_index_updates);
    return update_tab;
}

CloudTab* PageArea::balance_page() {
    page_at(page_index(4));
    return cloud_tab;
}

AccountTab* PageArea::account_page() {
    page_at(page_index(5));
    return account_tab;
}

void PageArea::log_to_applications(const QString& line) {
    if (setup_tab) {
        setup_tab->append_install_log(line);
    } else {
        // Kept in order until the page is made, so install output is not lost and does not force
        // the page into being.
        applications_log_ << line;
    }
}

void PageArea::log_to_updates(const QString& line) {
    if (update_tab) {
        update_tab->append_output(line);
    } else {
        updates_log_ << line;
    }
}

// Creates the view and returns it without a parent, for the caller to place. The banner goes
// between the title bar and the pages.
QWidget* PageArea::build(bool spotlight_enabled, QWidget* banner) {
    // Set first, because page_index depends on it.
    spotlight_enabled_ = spotlight_enabled;
    auto* main_area = new QWidget;
    main_area->setObjectName(QStringLiteral("main_area"));
    _main_area = main_area;
    auto* main_layout = new QHBoxLayout(main_area);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);

    auto* sidebar = new detail::IconSidebar(nullptr, spotlight_enabled_);
    _sidebar = sidebar;
    auto* column = new detail::HoverColumn(sidebar, main_area);
    column->setObjectName(QStringLiteral("sidebar_col"));
    // The column's own vertical layout is used if it has one, and the sidebar is added only if it
    // is not in there already.
    auto* col_layout = qobject_cast<QVBoxLayout*>(column->layout());
    if (!col_layout) col_layout = new QVBoxLayout(column);
    col_layout->setContentsMargins(2, 10, 0, 10);
    col_layout->setSpacing(2);
    if (col_layout->indexOf(sidebar) < 0) col_layout->addWidget(sidebar, 1);
    _sidebar_col_layout = col_layout;

    auto* pages = new QStackedWidget;
    _pages = pages;

    // The Applications, Updates and Account pages are made when first
    // opened: nothing needs their widgets before, and their data lives
    // elsewhere (the settings, the release states, the shared state). The
    // others work from the start: the Engine page starts or checks the
    // engine, the Workflows page publishes the list, the Spotlight page is
    // the first shown. The Balance page fills the sidebar's balance: with
    // an account to load, it loads at once; without, all its first load
    // would show is the stored balance, so the sidebar gets that and the
    // page is made when first opened or once an account signs in.
    engine_tab = new EngineTab(&host_);
    workflows_tab = new WorkflowsTab(&host_);
    QWidget* balance_slot = nullptr;
    if (begin_balance_load().can_load()) {
        balance_slot = cloud_tab = new CloudTab(&host_);
    } else {
        host_.set_balance_label(_format_money_amount(stored_cloud_ledger(settings::Snapshot().object())));
        balance_slot = stand_in_for([this] {
            cloud_tab = new CloudTab(&host_);
            return cloud_tab.data();
        });
        connect(
            &account_session_signals(), &AccountSessionSignals::session_changed, balance_slot,
            [this] {
                if (!cloud_tab && begin_balance_load().can_load()) this->balance_page();
            },
            Qt::QueuedConnection);
    }
    spotlight_tab = spotlight_enabled_ ? new SpotlightTab(&host_) : nullptr;
    QWidget* setup_stand_in = stand_in_for([this] {
        setup_tab = new SetupTab(&host_);
        // The held list is emptied as it is taken, so each line reaches the page once and in its
        // first order.
        for (const QString& line : std::exchange(applications_log_, {})) setup_tab->append_install_log(line);
        return setup_tab.data();
    });
    QWidget* update_stand_in = stand_in_for([this] {
        update_tab = new UpdateTab(&host_);
        for (const QString& line : std::exchange(updates_log_, {})) update_tab->append_output(line);
        return update_tab.data();
    });
    QWidget* account_stand_in = stand_in_for([this] {
        account_tab = new AccountTab(&host_);
        return account_tab.data();
    });

    if (spotlight_tab) pages->addWidget(spotlight_tab);
    // This order is what page_index counts: Engine 0, Applications 1, Workflows 2, Updates 3,
    // Balance 4, Account 5. A page moved here needs its number changed wherever page_index is
    // called.
    for (QWidget* page : std::initializer_list<QWidget*>{engine_tab, setup_stand_in, workflows_tab,
                                                         update_stand_in, balance_slot, account_stand_in}) {
        pages->addWidget(page);
    }
    _tab_index_updates = page_index(3);
    _fade_anim = nullptr;

    connect(sidebar, &detail::IconSidebar::page_changed, this, &PageArea::_switch_page);
    connect(sidebar, &detail::IconSidebar::page_changed, this, &PageArea::_on_tab_changed);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    _titlebar = new detail::TitleBar(window_);
    right->addWidget(_titlebar);
    right->addWidget(banner);
    right->addWidget(pages, 1);

    main_layout->addWidget(column);
    main_layout->addLayout(right, 1);

    if (spotlight_enabled_ && spotlight_tab) _queue_sidebar_spotlight_alignment();
    return main_area;
}

void PageArea::_switch_page(int index) {
    // Choosing the page already shown starts no new fade.
    if (!_pages || index < 0 || index >= _pages->count() || index == _pages->currentIndex()) return;
    QWidget* page = page_at(index);
    _pages->setCurrentIndex(index);
    auto* effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0.0);
    // The page owns the effect, and setting a new one deletes the one before. A fade cut short by
    // another therefore finds own_effect null and leaves the newer effect alone.
    page->setGraphicsEffect(effect);
    auto* anim = new QPropertyAnimation(effect, "opacity", page);
    anim->setDuration(int(page_fade_.count()));
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> guarded(page);
    QPointer<QGraphicsOpacityEffect> own_effect(effect);
    connect(anim, &QPropertyAnimation::finished, page, [this, guarded, own_effect] {
        // A later fade on the same page has put its own effect there.
        if (guarded && own_effect && guarded->graphicsEffect() == own_effect)
            guarded->setGraphicsEffect(nullptr);
        // The fade drew the page into window-sized pictures; once freed they
        // leave holes between smaller blocks that stay resident until the
        // heap is trimmed (on a worker: a trim can take tens of ms).
        run_in_thread([] { _release_unused_heap(); }, std::function<void()>{}, {}, this);
    });
    _fade_anim = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void PageArea::_on_tab_changed(int index) {
    if (!_pages) return;
    QWidget* page = _pages->widget(index);
    if (!page) return;
    // The list is loaded again on each visit, not just when the page is made.
    if (workflows_tab && page == workflows_tab) workflows_tab->_load_workflows();
    if (spotlight_tab && page == spotlight_tab) _queue_sidebar_spotlight_alignment();
}

// Opens the Updates page without a fade and starts a check for a manager update.
void PageArea::_open_update_tab() {
    if (_sidebar) _sidebar->set_current(_sidebar->updates_index());
    // Comes before the index is set, so the real page is shown and update_tab is there for the
    // check.
    updates_page();
    if (_pages) _pages->setCurrentIndex(_tab_index_updates);
    if (update_tab) update_tab->_check_manager_update();
}

void PageArea::_queue_sidebar_spotlight_alignment() {
    detail::queue_sidebar_spotlight_alignment(this);
}

void PageArea::_align_sidebar_icons_with_spotlight_top(int retries) {
    detail::align_sidebar_icons_with_spotlight_top(this, retries);
}

void PageArea::_show_setup_wizard() {
    // A wizard already on screen is brought forward, not built again, so what the user has entered
    // stays.
    if (_wizard && !_wizard->isHidden()) {
        _wizard->raise();
        _wizard->activateWindow();
        return;
    }
    if (_pages) {
        // Blurs the page stack alone; _dismiss_setup_wizard takes the effect off again.
        auto* blur = new QGraphicsBlurEffect(_pages);
        blur->setBlurRadius(15);
        _pages->setGraphicsEffect(blur);
    }
    // The wizard covers the main area if there is one, else the window's central widget, else the
    // window itself.
    QWidget* parent = _main_area.data();
    if (auto* main = qobject_cast<QMainWindow*>(window_); !parent && main) parent = main->centralWidget();
    if (!parent) parent = window_;
    _wizard = new SetupWizard(&host_, parent);
    _wizard->timings.restart_tick = host_.restart_tick();
    _wizard->services.restart_manager = [this] { host_.restart_manager(); };
    connect(_wizard, &SetupWizard::finished, this, &PageArea::_dismiss_setup_wizard);
    // The parent's rect starts at 0,0 in the parent's own coordinates, so the wizard covers it
    // fully.
    _wizard->setGeometry(parent->rect());
    _wizard->show();
    _wizard->raise();
}

void PageArea::_dismiss_setup_wizard() {
    if (_pages) _pages->setGraphicsEffect(nullptr);
    if (_wizard) {
        _wizard->hide();
        // This slot is called from the wizard's own finished signal, so the wizard must outlive
        // the call.
        _wizard->deleteLater();
        _wizard = nullptr;
    }
    // The wizard may have changed the saved folders: an Applications page that exists shows them,
    // and the launcher, if there is one, takes the ComfyUI folder now configured.
    if (setup_tab) setup_tab->show_saved_folders(settings::Snapshot().object());
    if (ComfyUILauncher* launcher = host_.comfyui_launcher())
        launcher->comfyui_path = _get_configured_comfyui_dir();
}

}  // namespace ostrevan
