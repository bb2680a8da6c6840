#pragma once

// Whether a page holds whatever it is told to show: no scroll area's
// content is wider than its viewport, every shown widget lies inside its
// parent (inside a scroll area's content only across: it may run below the
// viewport, not beside it), and every shown push button's text lies inside
// the button's contents, padding and border taken off.

#include <QAbstractScrollArea>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <string>

namespace ostrevan::test {

inline QString widget_name(const QWidget* w) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) name += QLatin1Char('#') + w->objectName();
    if (const auto* button = qobject_cast<const QPushButton*>(w)) name += QStringLiteral(" \"%1\"").arg(button->text());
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
    return button->fontMetrics().horizontalAdvance(shown_button_text(button->text())) <= button_text_room(button);
}

// What does not fit inside `root`, one line each; empty when all does.
inline QStringList misfits(QWidget* root) {
    QStringList out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (!w->isVisible()) continue;
        if (auto* area = qobject_cast<QScrollArea*>(w); area && area->widget() && area->widget()->isVisible()) {
            if (area->widget()->width() > area->viewport()->width()) {
                out << QStringLiteral("%1: content %2 px wide in a viewport of %3 px")
                           .arg(widget_name(area->widget()))
                           .arg(area->widget()->width())
                           .arg(area->viewport()->width());
            }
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
        const auto* area = parent->parentWidget() ? qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
        const bool scrolled_content = area && area->viewport() == parent;
        const bool fits = scrolled_content ? r.left() >= inside.left() && r.right() <= inside.right() : inside.contains(r);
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
inline std::string misfit_report(QWidget* root) { return misfits(root).join(QLatin1Char('\n')).toStdString(); }

}  // namespace ostrevan::test
