#pragma once

// The article page of the feed: back arrow, hero picture with a meta line,
// and beside it (below it under 1080 px) the section, title, subtitle, two
// rows of inline pictures, the Markdown body and an optional link button.
// The body is inert: no raw HTML, no resource of its own is loaded, and its
// links do not react; the link button opens https addresses only.

#include "manager/spotlight/spotlight_api.h"

#include <QTextEdit>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace ostrevan::detail {

class SpotlightRoundedImage;

// A read-only text view whose document never fetches images or other
// resources, neither from files nor from the network. Its text wraps at a
// width that the article sets (`wrap_at`), not at each width the widget
// passes through: a long body laid out again at every step of a window's
// drag held the window for over 100 ms a step.
class SpotlightArticleBody : public QTextEdit {
    Q_OBJECT
public:
    explicit SpotlightArticleBody(QWidget* parent = nullptr);
    QVariant loadResource(int type, const QUrl& name) override;

    int wrap_width() const { return lineWrapColumnOrWidth(); }
    void wrap_at(int width);
    // The width the text should wrap at in the widget's present size.
    int fitting_width() const;
    // How many of the article's chunks the document holds.
    int chunks = 0;

signals:
    void width_changed();

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class SpotlightArticleView : public QWidget {
    Q_OBJECT
public:
    // A long body is laid out for a new width once that width has held for
    // `width_settle_ms`; until then it shows as it stood, cut at its right
    // edge when the view became narrower.
    explicit SpotlightArticleView(QWidget* parent = nullptr, int width_settle_ms = 120);

    void set_post(const SpotlightEditorialPost& post);
    void focus_default();

    // Opens the link button's address; the desktop's browser unless replaced.
    std::function<bool(const QUrl& url)> open_url;

    QToolButton* back_btn = nullptr;
    QScrollArea* scroll = nullptr;
    SpotlightRoundedImage* hero = nullptr;
    QLabel* meta_lbl = nullptr;
    QWidget* right_col = nullptr;
    QLabel* section_lbl = nullptr;
    QLabel* title_lbl = nullptr;
    QLabel* subtitle_lbl = nullptr;
    SpotlightArticleBody* body = nullptr;
    QPushButton* cta_btn = nullptr;

    const std::optional<SpotlightEditorialPost>& post() const { return _post; }
    bool two_column() const { return _two_column; }
    int hero_load_token() const { return _hero_load_token; }
    int inline_load_token() const { return _inline_load_token; }
    // True once the whole body stands in the view: a long one is laid out
    // a chunk per turn of the event loop after `set_post`.
    bool body_ready() const { return body->chunks >= _body_chunks.size(); }
    // True once, besides, it is laid out for the width it has now: a long
    // body is laid out again beside the one shown, a chunk per turn, and
    // takes its place when whole.
    bool body_settled() const;
    // While held, the chunks still to come wait: an opacity effect on the
    // text column draws the whole column, not only what is in sight, and
    // the transition's fade of a column some 40,000 px high held the window
    // for half a second a frame.
    void hold_body(bool hold);
    // The meta line of a post: date and chips, joined by a bullet.
    static QString meta_line(const SpotlightEditorialPost& post);
    // The size the article's pictures are decoded to cover.
    QSize picture_need() const;

signals:
    void back_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class SpotlightArticleViewTestFace;

    void build_top_bar(QVBoxLayout* outer);
    QWidget* build_reading_area(QVBoxLayout* outer);
    void build_left_column();
    void build_right_column(int width_settle_ms);
    SpotlightArticleBody* make_body();

    void apply_layout_mode(bool two_column);
    void sync_body_height(SpotlightArticleBody* target);
    void follow_body_width();
    void start_relayout();
    void schedule_body_step();
    void body_step(int token);
    void show_relaid_body();
    void load_hero(const QString& url, int token);
    void set_inline_images(const QStringList& urls);
    void open_cta();

    QWidget* canvas = nullptr;
    QBoxLayout* cols = nullptr;
    QWidget* left_col = nullptr;
    // Two rows of inline pictures: three above, two below.
    QWidget* inline_images = nullptr;
    QWidget* inline_images_secondary = nullptr;
    SpotlightRoundedImage* inline_a = nullptr;
    SpotlightRoundedImage* inline_b = nullptr;
    SpotlightRoundedImage* inline_c = nullptr;
    SpotlightRoundedImage* inline_d = nullptr;
    SpotlightRoundedImage* inline_e = nullptr;

    std::optional<SpotlightEditorialPost> _post;
    bool _two_column = true;
    bool _syncing_body = false;
    int _hero_load_token = 0;
    int _inline_load_token = 0;
    int _body_token = 0;
    QStringList _body_chunks;  // the whole body, in order; a plain text when empty
    bool _body_held = false;
    bool _body_step_queued = false;
    // The body laid out beside the shown one for a new width, hidden until
    // it is whole; 0 while there is none.
    SpotlightArticleBody* _spare_body = nullptr;
    int _relayout_width = 0;
    QTimer* _width_settle = nullptr;
};

}  // namespace ostrevan::detail
