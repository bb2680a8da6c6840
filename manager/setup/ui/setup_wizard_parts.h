#pragma once

// The building blocks the set-up wizard's steps share: the button looks,
// plain labels, link cards, the run logs and the scrolling page a step
// lays its content on.

#include <QFrame>
#include <QScrollArea>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace ostrevan::wizard {

// The translated text of `key`.
QString t(const char* key);

// The maker's web page at `path` ("/docs", "/privacy", "/account").
QString site_url(const QString& path);

// Sets one of the looks "primary", "secondary", "success" or "retry". The
// look is also kept as the property "look", so that what a button offers
// can be read back without parsing its style sheet.
void set_look(QPushButton* button, const char* look);
QPushButton* make_button(const QString& text, const char* look, QWidget* parent = nullptr);

// A plain-text label on a clear background in the given style (sizes and
// weights). Its colour is the theme's for `tone` ("title", "body", "info",
// "step", "dim", "faint", "accent", "success"); null leaves it to the theme.
QLabel* make_label(const QString& text, const char* tone, const QString& style, QWidget* parent = nullptr);
// A step's explanation: rich text at one and a half lines' height.
QLabel* info_label(const QString& text);

// A read-only log of a run, hidden until the run starts.
QTextEdit* make_log();
// `text` escaped, in `colour`.
QString span(const QString& colour, const QString& text);

// Clear background and no border, for what lies on the card.
inline constexpr const char* kClear = "background: transparent; border: none;";

// A card that runs its action on any mouse press.
class PressCard : public QFrame {
public:
    explicit PressCard(std::function<void()> on_press, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> on_press_;
};

// A card with a heading, an optional line under it and an arrow, that opens
// `url` through `open`.
QFrame* link_card(const QString& title, const QString& url, const QString& detail,
                  std::function<void(const QString&)> open);

// A step's page. It asks for the whole height of its content at its width,
// so that the card is as tall as the step needs while the window has room
// for it; in a lower window the card shrinks and the page scrolls.
class StepScroll : public QScrollArea {
public:
    StepScroll();
    QVBoxLayout* content() const { return content_; }
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QVBoxLayout* content_ = nullptr;
};

}  // namespace ostrevan::wizard
