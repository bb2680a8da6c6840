#pragma once

// The warning boxes of the Workflows page and its cards go through one
// function, so that tests can take the message instead of a modal box.

#include <QString>

#include <functional>

class QWidget;

namespace ostrevan {

using WorkflowWarningHook = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

// A warning box with `title` and `text`, or the hook's handling when set.
void show_workflow_warning(QWidget* parent, const QString& title, const QString& text);

// Replaces the box (an empty hook restores it); returns the previous hook.
WorkflowWarningHook set_workflow_warning_hook(WorkflowWarningHook hook);

}  // namespace ostrevan
