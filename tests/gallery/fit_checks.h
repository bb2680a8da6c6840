#pragma once

// Whether a page holds whatever it is told to show: no scroll area's
// content is wider than its viewport, every shown widget lies inside its
// parent (inside a scroll area's content only across: it may run below the
// viewport, not beside it), every shown widget of a scroll area's content
// lies across inside the part of the area that is not covered by its shown
// vertical scroll bar, and every shown push button's text lies inside the
// button's contents, padding and border taken off.

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>
#include <string>
#include <utility>

namespace ostrevan::test {

inline QString widget_name(const QWidget* w) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) name += QLatin1Char('#') + w->objectName();
    if (const auto* button = qobject_cast<const QPushButton*>(w))
        name += QStringLiteral(" \"%1\"").arg(button->text());
    return name;
}

// The text a button shows: "&&" is one ampersand, a lone "&" marks a key.
inline QString shown_button_text(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// The room a button gives its text, as its style draws it.
inline int button_text_room(const QPushButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    if (button->isFlat()) option.features |= QStyleOptionButton::Flat;
    int room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    if (!button->icon().isNull()) room -= button->iconSize().width() + 4;
    return room;
}

inline bool text_fits(const QPushButton* button) {
    return button->fontMetrics().horizontalAdvance(shown_button_text(button->text())) <=
           button_text_room(button);
}

// Whether `w` is drawn in the viewport of `area` itself, not inside a
// scrolled widget of its own in between (a log's lines, say).
inline bool scrolled_directly_by(const QWidget* w, const QAbstractScrollArea* area) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (p == area->viewport()) return true;
        if (qobject_cast<const QAbstractScrollArea*>(p)) return false;
    }
    return false;
}

// The columns of `area`, in its own coordinates, where its content can be
// seen: the viewport, less a shown vertical scroll bar lying over it.
inline std::pair<int, int> seen_columns(const QAbstractScrollArea* area) {
    const QRect view(area->viewport()->mapTo(area, QPoint(0, 0)), area->viewport()->size());
    int left = view.left();
    int right = view.right();
    if (const QScrollBar* bar = area->verticalScrollBar(); bar && bar->isVisible()) {
        const int bar_left = bar->mapTo(area, QPoint(0, 0)).x();
        const int bar_right = bar_left + bar->width() - 1;
        if (bar_left > view.center().x()) {
            right = std::min(right, bar_left - 1);
        } else {
            left = std::max(left, bar_right + 1);
        }
    }
    return {left, right};
}

// What of a scroll area's content lies beside what can be seen of it, one
// line each.
inline QStringList hidden_beside(const QScrollArea* area) {
    QStringList out;
    if (!area->widget() || !area->widget()->isVisible()) return out;
    const auto [left, right] = seen_columns(area);
    QList<QWidget*> parts = area->widget()->findChildren<QWidget*>();
    parts.prepend(area->widget());
    for (QWidget* part : parts) {
        if (!part->isVisible() || !scrolled_directly_by(part, area)) continue;
        const int x = part->mapTo(area, QPoint(0, 0)).x();
        const int end = x + part->width() - 1;
        if (x < left || end > right) {
            out << QStringLiteral("%1: columns %2 to %3 beside what %4 shows (%5 to %6)")
                       .arg(widget_name(part))
                       .arg(x)
                       .arg(end)
                       .arg(widget_name(area))
                       .arg(left)
                       .arg(right);
        }
    }
    return out;
}

// What does not fit inside `root`, one line each; empty when all does.
inline QStringList misfits(QWidget* root) {
    QStringList out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (!w->isVisible()) continue;
        if (auto* area = qobject_cast<QScrollArea*>(w);
            area && area->widget() && area->widget()->isVisible()) {
            if (area->widget()->width() > area->viewport()->width()) {
                out << QStringLiteral("%1: content %2 px wide in a viewport of %3 px")
                           .arg(widget_name(area->widget()))
                           .arg(area->widget()->width())
                           .arg(area->viewport()->width());
            }
            out << hidden_beside(area);
        }
        if (auto* button = qobject_cast<QPushButton*>(w); button && !text_fits(button)) {
            out << QStringLiteral("%1: text %2 px wide in %3 px")
                       .arg(widget_name(button))
                       .arg(button->fontMetrics().horizontalAdvance(shown_button_text(button->text())))
                       .arg(button_text_room(button));
        }
        if (w == root || w->isWindow()) continue;
        QWidget* parent = w->parentWidget();
        if (!parent) continue;
        const QRect r = w->geometry();
        const QRect inside = parent->rect();
        const auto* area =
            parent->parentWidget() ? qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
        const bool scrolled_content = area && area->viewport() == parent;
        const bool fits =
            scrolled_content ? r.left() >= inside.left() && r.right() <= inside.right() : inside.contains(r);
        if (!fits) {
            out << QStringLiteral("%1: at (%2, %3) %4 x %5 outside %6 (%7 x %8)")
                       .arg(widget_name(w))
                       .arg(r.x())
                       .arg(r.y())
                       .arg(r.width())
                       .arg(r.height())
                       .arg(widget_name(parent))
                       .arg(inside.width())
                       .arg(inside.height());
        }
    }
    return out;
}

// The same as one text for a test's message: empty when all fits.
inline std::string misfit_report(QWidget* root) {
    return misfits(root).join(QLatin1Char('\n')).toStdString();
}

// The shown labels under `root` that cut their own text: narrower than the
// longest piece of it that cannot break, or, wrapping, lower than its
// lines. One line each; empty when every label shows all of its text.
inline QStringList clipped_labels(QWidget* root) {
    QStringList out;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        const int needed_width = label->minimumSizeHint().width();
        const int needed_height =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        if (needed_width > label->width() || needed_height > label->height()) {
            out << QStringLiteral("QLabel \"%1\": needs %2 x %3, has %4 x %5")
                       .arg(label->text().left(60))
                       .arg(needed_width)
                       .arg(needed_height)
                       .arg(label->width())
                       .arg(label->height());
        }
    }
    return out;
}
inline std::string clipped_label_report(QWidget* root) {
    return clipped_labels(root).join(QLatin1Char('\n')).toStdString();
}

// The version numbers ("v1.5.99", "0.2.4-rc.1") that a shown wrapping
// label under `root` draws across two lines, laid out at the label's width
// as its text is. One line each; empty when every version stands whole.
inline QStringList versions_split_across_lines(QWidget* root) {
    static const QRegularExpression version(QStringLiteral(R"([vV]?\d+(?:\.\d+)+(?:-[0-9A-Za-z.]+)?)"));
    // What draws nothing: break opportunities, joiners, direction isolates.
    static const QRegularExpression invisible(QStringLiteral("[\\x{200B}\\x{2060}\\x{2066}-\\x{2069}]"));
    QStringList out;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty()) continue;
        QTextDocument doc;
        doc.setDocumentMargin(0);
        doc.setDefaultFont(label->font());
        if (label->textFormat() == Qt::PlainText) {
            doc.setPlainText(label->text());
        } else {
            doc.setHtml(label->text());
        }
        doc.setTextWidth(label->contentsRect().width());
        doc.size();  // lays the text out
        QStringList lines;
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            for (int i = 0; layout && i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                lines << block.text().mid(line.textStart(), line.textLength()).remove(invisible);
            }
        }
        const QString shown = doc.toPlainText().remove(invisible);
        for (const QRegularExpressionMatch& m : version.globalMatch(shown)) {
            const QString v = m.captured();
            if (std::none_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(v); })) {
                out << QStringLiteral("QLabel \"%1\": \"%2\" breaks, lines \"%3\"")
                           .arg(shown.left(60), v, lines.join(QStringLiteral("\" \"")));
            }
        }
    }
    return out;
}
inline std::string split_version_report(QWidget* root) {
    return versions_split_across_lines(root).join(QLatin1Char('\n')).toStdString();
}

}  // namespace ostrevan::test
