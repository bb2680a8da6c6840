#pragma once

// Error texts that carry what the system said (a path, an error message)
// on a status label: shown as written, never read as markup, and wrapped
// instead of widening the page.

#include "manager/app/ui/status_label.h"

namespace ostrevan {

void set_error_plain(StatusLabel* label, const QString& text);

}  // namespace ostrevan
