#pragma once

// The main window. This build holds the start-up steps that the shared
// state needs and a placeholder page area; the chrome, the pages and the
// engine wiring replace the placeholder as they arrive.

#include "manager/app/background.h"
#include "manager/service/service_state.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QStackedWidget;
class QVBoxLayout;

namespace ostrevan {

class ComfyUILauncher;
class EngineTab;
class WorkflowsTab;
class OstrevanTray;
namespace detail {
class IconSidebar;
class TitleBar;
}  // namespace detail

class BridgeManager : public QMainWindow, public AsyncOwner {
    Q_OBJECT
public:
    explicit BridgeManager(QWidget* parent = nullptr);
    ~BridgeManager() override;

    bool _accept_async_callback() override { return !closed_; }

    // The members through which the pages reach the shared objects. Pages
    // exist only between two builds of the page area, so they are held by
    // guarded pointers and tested before use.
    ServiceState state;
    std::unique_ptr<ComfyUILauncher> launcher;
    QPointer<OstrevanTray> _tray;
    bool _spotlight_enabled = false;
    QPointer<detail::IconSidebar> _sidebar;
    QPointer<detail::TitleBar> _titlebar;
    QPointer<QWidget> _main_area;
    QPointer<QVBoxLayout> _sidebar_col_layout;
    QPointer<QStackedWidget> _pages;
    QPointer<EngineTab> engine_tab;
    QPointer<WorkflowsTab> workflows_tab;

    const QString& startup_id() const { return startup_id_; }
    int startup_issue_count() const { return startup_issues_; }

    // Marks the state stopped, saves it and quits; safe to repeat.
    void shutdown();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs one start-up step; a failure is logged and recorded with its
    // stage, and start-up goes on with the step's default.
    void _run_startup_stage(const char* stage, const std::function<void()>& step);
    void build_placeholder_page();

    QString startup_id_;
    int startup_issues_ = 0;
    bool closed_ = false;
};

// Builds "startup_id=<id> stage=<stage> error=<error>".
QString startup_stage_error_entry(const QString& startup_id, const QString& stage, const QString& error);

}  // namespace ostrevan
