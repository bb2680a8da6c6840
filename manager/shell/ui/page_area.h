#pragma once

// The main window's page area: the sidebar, the title bar and the stack of
// pages beside it, the fade between pages, the set-up wizard over them and
// the sidebar's alignment with the Spotlight page. Each rebuild starts a new
// generation; answers started for an older one are dropped by their callers.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

class QFrame;
class QPropertyAnimation;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace ostrevan {

class AccountTab;
class CloudTab;
class EngineTab;
class PageHost;
class SetupTab;
class SetupWizard;
class SpotlightTab;
class StartupSequence;
class UpdateTab;
class WorkflowsTab;
namespace detail {
class IconSidebar;
class TitleBar;
}  // namespace detail

class PageArea : public QObject {
    Q_OBJECT
public:
    // `window` is the frameless main window the area fills; the pages reach
    // the shared objects through `host`.
    PageArea(QWidget* window, PageHost& host, const StartupSequence& startup,
             std::chrono::milliseconds page_fade);

    // A new generation, recorded in the diagnostics with its reason.
    int _next_ui_generation(const QString& reason);
    int _ui_generation_token() const { return _ui_generation; }
    bool _is_current_ui_generation(int token) const;
    // After this, no generation is current any more (the window is going).
    void retire() { retired_ = true; }

    // Forgets the widgets of the last build (the window deletes them).
    void _reset_main_view_refs();
    // Builds the sidebar, the pages and the column with the title bar,
    // `banner` and the pages; returns the area, for the window's layout.
    QWidget* build(bool spotlight_enabled, QWidget* banner);

    // The pages made on first opening, made now when they are not yet.
    SetupTab* applications_page();
    UpdateTab* updates_page();
    CloudTab* balance_page();
    AccountTab* account_page();
    // Lines for the Applications page's install log and the Updates page's
    // output; a page made later starts with the lines sent before.
    void log_to_applications(const QString& line);
    void log_to_updates(const QString& line);

    // The Updates page, with its own check started.
    void _open_update_tab();
    void _show_setup_wizard();
    void _queue_sidebar_spotlight_alignment();

    QWidget* window() const { return window_; }
    bool spotlight_enabled() const { return spotlight_enabled_; }

    QPointer<QWidget> _main_area;
    QPointer<detail::IconSidebar> _sidebar;
    QPointer<QVBoxLayout> _sidebar_col_layout;
    QPointer<QStackedWidget> _pages;
    QPointer<EngineTab> engine_tab;
    QPointer<WorkflowsTab> workflows_tab;
    QPointer<UpdateTab> update_tab;
    QPointer<SpotlightTab> spotlight_tab;
    QPointer<detail::TitleBar> _titlebar;
    QPointer<SetupWizard> _wizard;

private:
    friend class PageAreaTestFace;

    // The page at `index` of the stack; a page made on its first opening is
    // made now. Null outside the stack.
    QWidget* page_at(int index);
    void _switch_page(int index);
    void _align_sidebar_icons_with_spotlight_top(int retries = 8);

    QPointer<SetupTab> setup_tab;
    QPointer<CloudTab> cloud_tab;
    QPointer<AccountTab> account_tab;
    int _tab_index_updates = 3;
    QPointer<QPropertyAnimation> _fade_anim;

    // A page's place in the stack: the Spotlight page, when on, comes first.
    int page_index(int without_spotlight) const;
    // A stand-in in the stack until the user first opens the page.
    struct LatePage {
        QPointer<QWidget> stand_in;
        std::function<QWidget*()> make;
    };
    QWidget* stand_in_for(std::function<QWidget*()> make);

    void _on_tab_changed(int index);
    void _dismiss_setup_wizard();

    QWidget* window_;
    PageHost& host_;
    const StartupSequence& startup_;
    std::chrono::milliseconds page_fade_;
    bool spotlight_enabled_ = false;
    bool retired_ = false;
    int _ui_generation = 0;
    std::vector<LatePage> late_pages_;
    QStringList applications_log_;
    QStringList updates_log_;
};

}  // namespace ostrevan
