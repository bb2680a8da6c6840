#pragma once

// A feed card: a rounded cover picture with a slow slideshow, a bottom
// shade, title, subtitle, tag and topic chips, and dots that pick a picture.
// Uncached pictures are read off the GUI thread; until they arrive the card
// shows grey tiles in their places.

#include "manager/spotlight/spotlight_layout.h"
#include "manager/spotlight/ui/spotlight_timings.h"

#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QRegion>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QWidget>

class QHBoxLayout;
class QPainter;
class QLabel;
class QPropertyAnimation;
class QTimer;
class QToolButton;

namespace ostrevan::detail {

// The feed cards' crossfades, paced on one clock of about sixty frames a
// second, so that all fades running share each wake-up (each animation
// would otherwise wake on its own). Other motion (the lanes' steps) rides on
// these frames while any fade runs.
class SpotlightFades : public QObject {
    Q_OBJECT
public:
    static SpotlightFades* instance();
    static constexpr int kFrameMs = 16;
    int running() const { return int(_fades.size()); }
    // Starts `fade` held, and moves its time on at each frame until it
    // reaches its end (where it finishes as it would on its own) or is
    // stopped or deleted.
    void run(QAbstractAnimation* fade);

signals:
    void running_changed();
    // After every fade has moved on.
    void frame();

private:
    explicit SpotlightFades(QObject* parent);
    void tick();
    void drop(QAbstractAnimation* fade);
    struct Fade {
        QPointer<QAbstractAnimation> animation;
        QElapsedTimer clock;
    };
    QList<Fade> _fades;
    QTimer* _timer = nullptr;
};

// Cover-scaled picture in a rounded clip, with a cached scaling and a crossfade.
class SpotlightRoundedImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(float blendProgress READ blend_progress WRITE set_blend_progress)
public:
    explicit SpotlightRoundedImage(int radius = 22, QWidget* parent = nullptr);

    void set_source_pixmap(const QPixmap& pix);
    void transition_to_pixmap(const QPixmap& pix, int duration_ms = 1000);
    QPixmap current_pixmap() const;

    float blend_progress() const { return float(_blend); }
    void set_blend_progress(float value);

    int radius() const { return _radius; }
    // The picture of a feed card, one of many shown at a few fixed sizes:
    // its scalings are kept in the pixmap cache for the other cards of the
    // same size (not for a picture that changes size while it animates),
    // and its crossfade runs on the shared frames of SpotlightFades.
    void set_card_picture() { _card_picture = true; }
    // Scales a card picture for this widget's size ahead of its turn, off
    // the GUI thread, into the shared cache; the turn then only blits it.
    void prepare(const QPixmap& source);
    // Paints the picture as paintEvent does, with the painter at this widget's origin.
    void paint_picture(QPainter& painter);
    // Paints only the current, or only the incoming, picture at full opacity.
    void paint_base(QPainter& painter);
    void paint_next(QPainter& painter) { paint_source(painter, _next_pixmap, _next_cache); }
    double blend() const { return _blend; }
    bool fading() const { return !_next_pixmap.isNull(); }
    QPixmap next_pixmap() const { return _next_pixmap; }
    QPixmap base_pixmap() const { return _pixmap; }

signals:
    // The picture changed while this widget paints no updates of its own:
    // the card that paints it in its place must.
    void repaint_wanted();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void repaint_picture();
    // The picture cover-scaled for the widget's size, its shown part
    // clipped to the rounded shape, for one source.
    struct Scaled {
        QPixmap pixmap;
        qint64 key = 0;
    };
    const Scaled& scaled(const QPixmap& source, Scaled& cache);
    // The shared cache's key of a card picture's scaling; empty for others.
    QString shared_key(const QPixmap& source) const;
    // The picture cover-scaled for a widget of `device` pixels at `dpr`,
    // with the rounded shape cut out of the part that shows. Safe on any
    // thread.
    static QImage rounded_cover(const QImage& source, QSize device, qreal dpr, int radius);
    // The part of a cover of `cover` pixels that a widget of `device` pixels shows.
    static QRect shown_part(QSize cover, QSize device);
    QSize device_size() const;
    bool cover_fits(const QPixmap& cover) const;
    // The shared keys being scaled on a worker now.
    static QSet<QString>& preparing();
    void paint_source(QPainter& painter, const QPixmap& source, Scaled& cache);
    void collapse();
    void finish_blend();

    int _radius = 22;
    bool _card_picture = false;
    QPixmap _pixmap;
    QPixmap _next_pixmap;
    Scaled _cache;
    Scaled _next_cache;
    double _blend = 0.0;
    int _blend_step_shown = -1;  // the blend's opacity step last asked to be painted
    QPointer<QPropertyAnimation> _blend_anim;
};

// Transparent click surface over the card's lower part.
class SpotlightCardOverlay : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The dark shade behind the texts; square top, rounded bottom corners.
class SpotlightBottomGradient : public QWidget {
    Q_OBJECT
public:
    explicit SpotlightBottomGradient(int radius = 22, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int _radius = 22;
    QPixmap _shade;  // drawn for the current size
};

class SpotlightBentoCard : public QFrame {
    Q_OBJECT
public:
    // The card's texts, sources, payload and size are the layout's own card
    // spec; the payload reaches the click as a QVariant map.
    explicit SpotlightBentoCard(const SpotlightCardSpec& spec, SpotlightTimings timings = {},
                                QWidget* parent = nullptr);

    QString card_id;
    QVariant payload;

    void set_slideshow_paused(bool paused);
    // Set by the lane: whether the card is in or near sight. Such a card,
    // while neither the pointer nor the focus is in it, paints itself from
    // a still picture of its texts, chips and dots, and its child widgets
    // paint nothing, so a moving lane blits one picture per card. The child
    // widgets stay shown, in the Tab order and for screen readers. A card
    // out of sight changes its picture without a crossfade.
    void set_near_view(bool in_reach);
    bool painting_still() const { return _still; }
    // The opaque colour that shows around the card where it lies (its
    // lane's strip); invalid when not known. With it, the still layers
    // paint the corners in it and cover the card whole.
    void set_backdrop(const QColor& colour);
    int base_width() const { return _base_width; }
    void lock_width(int width);
    // The part of the card, in its own coordinates, that its painting
    // always covers opaquely: all of it while it paints its still layers
    // over a known backdrop, else all but the rounded corners. Empty when
    // the card's background leaves more to what lies behind it.
    QRegion opaque_region() const;
    QRect global_rect() const;
    QPixmap transition_pixmap() const;

    // The cover picture, which the page's transition fills from the article.
    SpotlightRoundedImage* hero() const { return _hero; }

    // For the page and tests: what the card shows now.
    int current_index() const { return _current_image; }
    int picture_count() const { return int(_pixmaps.size()); }
    int dot_count() const;
    bool dots_visible() const;
    QString active_source() const;
    bool slideshow_armed() const;
    bool loading() const { return _pending > 0; }
    const QList<QPixmap>& pictures() const { return _pixmaps; }
    QList<QToolButton*> dots() const { return _dot_buttons; }
    QToolButton* tag_chip() const { return _footer_left; }
    QLabel* topic_chip() const { return _footer_right; }
    // The payload a click emits now.
    QVariant click_payload() const;
    // Shows picture i (modulo the count); a duration below 0 means the usual fade.
    void show_image(int index, int duration_ms = -1, bool restart_hold = false);

signals:
    void clicked(const QVariant& payload);
    void tag_clicked(const QString& tag);
    // Every read of this card's pictures has ended.
    void pictures_settled();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool live() const;
    // In or near sight and not clipped away: a lane's card somebody may see.
    bool seen() const;
    void refresh_still(bool redraw = false);
    void apply_still();
    bool faces_opaque() const;
    void update_opaque();
    // The card as its still paints it over one of the hero's two pictures.
    const QPixmap& face(bool incoming);
    void update_frame_cache();
    void draw_frame_cache(bool hover);
    void load_pictures();
    void picture_arrived(int slot, const QPixmap& pixmap);
    void settle();
    void grey_tiles(int count);
    void rebuild_dots();
    void mark_dots();
    void start_slideshow();
    void schedule_hold(bool first);
    void advance();
    // Scales ahead what the card shows next on screen, off the GUI thread.
    void prepare_pictures();
    static constexpr int kPrepareAheadPx = 96;  // a lane moves this far in about 4 s

    SpotlightTimings _timings;
    QStringList _image_urls;
    QList<QPixmap> _pixmaps;
    QStringList _pixmap_sources;  // the source each picture stands for
    // The sources taken, with what arrived for each (null: none or failed).
    QStringList _taken;
    QList<QPixmap> _loaded;
    int _pending = 0;
    int _current_image = 0;
    int _image_count_hint = 1;
    QList<QToolButton*> _dot_buttons;
    QTimer* _auto_image_timer = nullptr;
    bool _slideshow_paused = false;
    int _base_width = 298;
    int _base_height = 404;
    QPixmap _frame_cache;  // the styled background for the current size
    bool _frame_cache_hover = false;
    QSize _frame_device_size;  // of the background last drawn, kept or not
    bool _in_lane = false;
    bool _near_view = false;
    bool _still = false;
    bool _still_queued = false;
    bool _still_stale = true;
    bool _dots_stale = false;    // the dots' styles wait for the card to paint live
    QPixmap _overlay_still;      // the shade, texts, chips and dots as they stand
    bool _frame_opaque = false;  // the styled background covers all but the corners
    QColor _backdrop;
    // Background, picture and still in one layer, for the picture shown and
    // the one a crossfade brings in: a frame of the fade blends two layers.
    struct Face {
        QPixmap pixmap;
        qint64 source = 0;
    };
    Face _face;
    Face _next_face;

    SpotlightRoundedImage* _hero = nullptr;
    SpotlightBottomGradient* _overlay_back = nullptr;
    SpotlightCardOverlay* _overlay = nullptr;
    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
    QToolButton* _footer_left = nullptr;
    QLabel* _footer_right = nullptr;
    QWidget* _dots_wrap = nullptr;
    QHBoxLayout* _dots_row = nullptr;
};

}  // namespace ostrevan::detail
