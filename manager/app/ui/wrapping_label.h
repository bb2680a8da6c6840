#pragma once

#include "manager/app/rich_text.h"

#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QString>

#include <array>

namespace ostrevan {

// Puts a long name or path into `label` as rich text that may break after
// separators, with the plain text as its tooltip. Callers turn on word wrap.
void _set_wrapping_label_text(QLabel* label, const QString& text,
                              VersionBreaks versions = VersionBreaks::Allowed);

// A label that measures its wrapped text once per width. Layouts ask a
// word-wrapped label for its height at the same few widths again and again,
// and QLabel lays the text out anew for each question: on a page of
// hundreds of cards that is most of the time spent. The heights are given
// again while the text and everything else that shapes it stay the same.
class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(QWidget* parent = nullptr) : QLabel(parent) {}
    explicit WrappedLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}

    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;
    // The height at `width` when not cached; QLabel's own by default.
    virtual int measure_height(int width) const;

private:
    // What the height depends on besides the width.
    struct Shape {
        QString text;
        QFont font;
        QMargins margins;
        int margin = 0;
        int indent = 0;
        int frame = 0;
        int format = 0;
        bool wrap = false;
        bool operator==(const Shape&) const = default;
    };
    Shape shape() const;

    struct Height {
        int width = -1;
        int height = 0;
    };
    mutable Shape measured_;
    mutable std::array<Height, 4> heights_{};
    mutable std::size_t next_ = 0;
};

}  // namespace ostrevan
