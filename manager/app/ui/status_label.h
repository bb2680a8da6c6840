#pragma once

// A label whose text colour follows a status ("ok", "error", "warn",
// "info"); the colours come from the theme's rules on the property.
//
// Its text is what an installer, a validator or a server said, so it is
// always plain text, and it wraps to the width the layout gives it: between
// words where it can, inside a long path or token where it must. It never
// asks for more width than one short word, so no message widens its page.

#include "manager/app/ui/wrapping_label.h"

class QTextLayout;

namespace ostrevan {

class StatusLabel : public WrappedLabel {
    Q_OBJECT
public:
    explicit StatusLabel(const QString& text = {}, const QString& status = QStringLiteral("info"),
                         QWidget* parent = nullptr);

    void set_status(const QString& status);
    void set_ok(const QString& text);
    void set_error(const QString& text);
    void set_warn(const QString& text);
    void set_info(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    int measure_height(int width) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines of `width` pixels; the height it takes.
    int lay_out(QTextLayout& layout, int width) const;
    int single_line_width() const;
    QMargins text_margins() const;
};

}  // namespace ostrevan
