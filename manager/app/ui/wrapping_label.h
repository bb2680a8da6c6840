#pragma once

class QLabel;
class QString;

namespace ostrevan {

// Puts a long name or path into `label` as rich text that may break after
// separators, with the plain text as its tooltip. Callers turn on word wrap.
void _set_wrapping_label_text(QLabel* label, const QString& text);

}  // namespace ostrevan
