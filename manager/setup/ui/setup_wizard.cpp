#include "manager/setup/ui/setup_wizard.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/resources.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/app_icons.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_tree.h"
#include "manager/service/service_state.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/installer.h"
#include "manager/setup/release_states.h"
#include "manager/setup/ui/comfyui_folder_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace ostrevan {

namespace {

QString t(const char* key) {
    return ostrevan::tr(QString::fromLatin1(key));
}

const char* const kPrimary =
    "QPushButton { background: #d0d0d0; color: #111111; border: none; border-radius: 4px; padding: 9px 28px;"
    " font-weight: 600; font-size: 12px; }"
    "QPushButton:hover { background: #e8e8e8; }"
    "QPushButton:pressed { background: #ffffff; }"
    "QPushButton:disabled { background: #222222; color: #444444; }";
const char* const kSecondary =
    "QPushButton { background: #1a1a1a; color: #999999; border: 1px solid #2a2a2a; border-radius: 4px;"
    " padding: 9px 24px; font-weight: 500; font-size: 12px; }"
    "QPushButton:hover { background: #252525; color: #d0d0d0; border: 1px solid #444444; }"
    "QPushButton:disabled { background: #161616; color: #444444; border: 1px solid #222222; }";
const char* const kSuccessButton =
    "QPushButton { background: #22c55e; color: #ffffff; border: none; border-radius: 4px; padding: 9px 28px;"
    " font-weight: 600; font-size: 12px; }"
    "QPushButton:hover { background: #16a34a; }";
const char* const kRetry =
    "QPushButton { background: #ef4444; color: #ffffff; font-weight: bold; border: none; border-radius: 4px;"
    " padding: 8px 20px; }"
    "QPushButton:hover { background: #dc2626; }";
const char* const kLogLook =
    "QTextEdit { background: #0a0a0a; border: 1px solid #222222; border-radius: 6px; color: #888888;"
    " font-size: 11px; font-family: 'SF Mono', 'Menlo', 'Consolas', monospace; padding: 8px; }";
const char* const kClear = "background: transparent; border: none;";

// The look is also kept as a property, so that what a button offers can be
// read back without parsing its style sheet.
void set_look(QPushButton* button, const char* look) {
    const char* sheet = kPrimary;
    if (qstrcmp(look, "secondary") == 0) sheet = kSecondary;
    if (qstrcmp(look, "success") == 0) sheet = kSuccessButton;
    if (qstrcmp(look, "retry") == 0) sheet = kRetry;
    button->setStyleSheet(QString::fromLatin1(sheet));
    button->setProperty("look", QString::fromLatin1(look));
}

QPushButton* make_button(const QString& text, const char* look, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(40);
    button->setCursor(Qt::PointingHandCursor);
    set_look(button, look);
    return button;
}

QLabel* make_label(const QString& text, const QString& style, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style + QLatin1String(" ") + QLatin1String(kClear));
    return label;
}

// A card that opens its address on any mouse press.
class PressCard : public QFrame {
public:
    PressCard(std::function<void()> on_press, QWidget* parent = nullptr)
        : QFrame(parent), on_press_(std::move(on_press)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (on_press_) on_press_();
        event->accept();
    }

private:
    std::function<void()> on_press_;
};

// The card is 620 px wide, and wider only when the navigation row needs it
// in a language whose button texts are longer: a row that does not fit
// would push its buttons out of the card.
class WizardCard : public QFrame {
public:
    static constexpr int kWidth = 620;
    explicit WizardCard(QWidget* parent) : QFrame(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override {
        QSize hint = QFrame::sizeHint();
        hint.setWidth(std::max(kWidth, minimumSizeHint().width()));
        return hint;
    }
};

// A page's scroll area asks for the whole height of its content at its
// width, so that the card is as tall as the step needs while the window has
// room for it; in a lower window the card shrinks and the page scrolls.
class FitScroll : public QScrollArea {
public:
    QSize sizeHint() const override {
        QSize hint = QScrollArea::sizeHint();
        QLayout* content = widget() ? widget()->layout() : nullptr;
        if (!content) return hint;
        const int w = std::max(1, viewport()->width());
        const int h = content->hasHeightForWidth() ? content->totalHeightForWidth(w)
                                                   : content->totalSizeHint().height();
        hint.setHeight(h + 2 * frameWidth());
        return hint;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // The content's height follows the width.
        if (event->oldSize().width() != event->size().width()) updateGeometry();
    }
};

// The content stack is as tall as the page it shows, not as its tallest.
class PageStack : public QStackedWidget {
public:
    explicit PageStack(QWidget* parent) : QStackedWidget(parent) {
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override {
        QSize hint = QStackedWidget::sizeHint();
        if (const QWidget* page = currentWidget()) hint.setHeight(page->sizeHint().height());
        return hint;
    }
};

QString docs_html() {
    return QStringLiteral("<a href=\"%1\" style=\"color: #555555; text-decoration: none;\">%2 \u2197</a>")
        .arg(SetupWizard::site_url(QStringLiteral("/docs")), t("wizard.welcome.docs").toHtmlEscaped());
}

QString elapsed_text(double seconds) {
    const int whole = std::max(0, static_cast<int>(seconds));
    return QStringLiteral("Installing ComfyUI... %1:%2 elapsed")
        .arg(whole / 60)
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

void append_html(QTextEdit* log, const QString& html) {
    log->append(html);
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

QString span(const QString& colour, const QString& text) {
    return QStringLiteral("<span style=\"color: %1;\">%2</span>").arg(colour, text.toHtmlEscaped());
}

struct PluginRow {
    const char* id;
    const char* caption_key;  // translated; the two read-only rows have fixed English captions
    const char* caption;
    const char* hint_key;
    const char* hint;
    const char* icon;
    const char* setting;
    std::optional<QString> (*detect)(HostSystem);
};

const PluginRow kPluginRows[] = {
    {"houdini", "wizard.label.houdini", nullptr, "setup.hint.houdini", nullptr, "houdini", "houdini_pref_dir",
     find_houdini_pref_dir},
    {"blender", "wizard.label.blender", nullptr, "setup.hint.blender", nullptr, "blender",
     "blender_addons_dir", find_blender_addons_dir},
    {"cinema4d", "wizard.label.c4d", nullptr, "setup.hint.c4d", nullptr, "cinema4d", "cinema4d_plugins_dir",
     find_cinema4d_plugins_dir},
    {"unreal", "wizard.label.unreal", nullptr, "setup.hint.unreal", nullptr, "unrealengine",
     "unreal_engine_dir", find_unreal_engine_dir},
    {"maya", "wizard.label.maya", nullptr, "setup.hint.maya", nullptr, "maya", "maya_scripts_dir",
     find_maya_scripts_dir},
    {"nuke", "wizard.label.nuke", nullptr, "setup.hint.nuke", nullptr, "nuke", "nuke_plugin_dir",
     find_nuke_plugin_dir},
    {"aftereffects", "wizard.label.ae", nullptr, "setup.hint.ae", nullptr, "aftereffects",
     "ae_extensions_dir", find_ae_extensions_dir},
    {"photoshop", nullptr, "Photoshop", nullptr, "Photoshop UXP plugin directory", "photoshop", "ps_uxp_dir",
     find_ps_uxp_plugins_dir},
    {"figma", nullptr, "Figma", nullptr, "Figma plugin directory", "figma", "figma_plugin_dir", nullptr},
};
constexpr int kStoredPluginRows = 7;  // Photoshop and Figma are shown only

}  // namespace

// ---- Step dots ----

namespace detail {

StepDots::StepDots(int total, QWidget* parent) : QWidget(parent), total_(total) {
    setObjectName(QStringLiteral("_StepDots"));
    setFixedHeight(12);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StepDots::set_current(int index) {
    current_ = index;
    update();
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double row = total_ * 8 + (total_ - 1) * 10;
    double x = (width() - row) / 2.0;
    const double y = height() / 2.0;
    for (int i = 0; i < total_; ++i) {
        painter.setBrush(QColor(i == current_ ? QStringLiteral("#d0d0d0") : QStringLiteral("#333333")));
        painter.drawEllipse(QRect(static_cast<int>(x), static_cast<int>(y - 4), 8, 8));
        x += 18;
    }
}

}  // namespace detail

// ---- Construction ----

SetupWizardServices& SetupWizard::default_services() {
    static SetupWizardServices services;
    return services;
}

SetupWizardTimings& SetupWizard::default_timings() {
    static SetupWizardTimings timings;
    return timings;
}

QString SetupWizard::site_url(const QString& path) {
    QString base = app_context().env.website_url;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + path;
}

SetupWizard::SetupWizard(PageHost* page_host, QWidget* parent)
    : QWidget(parent), host(page_host), services(default_services()), timings(default_timings()) {
    _refresh_plugin_release_states_for_ui();
    setObjectName(QStringLiteral("SetupWizard"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#SetupWizard { background: rgba(0, 0, 0, 200); }"));
    setFocusPolicy(Qt::StrongFocus);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 12, 0, 12);
    outer->addStretch(1);
    auto* centre = new QHBoxLayout();
    centre->addStretch(1);
    auto* card = new WizardCard(this);
    card->setObjectName(QStringLiteral("wizard_card"));
    card->setStyleSheet(QStringLiteral(
        "QFrame#wizard_card { background: #111111; border: 1px solid #1e1e1e; border-radius: 12px; }"));
    centre->addWidget(card);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(48, 36, 48, 32);
    layout->setSpacing(0);

    auto* close_row = new QHBoxLayout();
    close_row->addStretch(1);
    close_btn_ = new QPushButton(QStringLiteral("x"), card);
    close_btn_->setFixedSize(32, 32);
    close_btn_->setToolTip(QStringLiteral("Close wizard"));
    close_btn_->setCursor(Qt::PointingHandCursor);
    close_btn_->setStyleSheet(QStringLiteral(
        "QPushButton { background: #171717; color: #d0d0d0; border: 1px solid #2b2b2b; border-radius: 16px;"
        " font-size: 16px; font-weight: bold; padding: 0px; }"
        "QPushButton:hover { background: #202020; color: #ffffff; border: 1px solid #444444; }"
        "QPushButton:disabled { background: #111111; color: #3a3a3a; border: 1px solid #1e1e1e; }"));
    close_row->addWidget(close_btn_);
    layout->addLayout(close_row);
    layout->addSpacing(6);

    dots = new detail::StepDots(TOTAL_STEPS, card);
    layout->addWidget(dots);
    // The gaps under the dots and the divider go with them, so that the
    // steps without them give their room to the page.
    dots_gap_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(dots_gap_);
    title_label = new QLabel(card);
    title_label->setTextFormat(Qt::PlainText);
    title_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_label);
    layout->addSpacing(8);
    subtitle_label = make_label({}, QStringLiteral("color: #666666; font-size: 13px;"), card);
    subtitle_label->setTextFormat(Qt::RichText);
    subtitle_label->setAlignment(Qt::AlignCenter);
    subtitle_label->setWordWrap(true);
    layout->addWidget(subtitle_label);
    layout->addSpacing(28);
    divider = new QFrame(card);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #222222; border: none;"));
    layout->addWidget(divider);
    divider_gap_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(divider_gap_);
    stack = new PageStack(card);
    stack->setStyleSheet(QString::fromLatin1(kClear));
    layout->addWidget(stack, 1);
    layout->addSpacing(12);
    // Errors with paths come here too: wrapped, never wider than the card.
    status_line = new StatusLabel({}, QStringLiteral("info"), card);
    status_line->setAlignment(Qt::AlignCenter);
    status_line->setMinimumHeight(20);
    layout->addWidget(status_line);
    layout->addSpacing(16);

    auto* nav = new QHBoxLayout();
    nav->setSpacing(10);
    skip_btn = make_button(t("wizard.btn.skip"), "secondary", card);
    nav->addWidget(skip_btn);
    lang_caption =
        make_label(t("wizard.lang.label"), QStringLiteral("color: #555555; font-size: 11px;"), card);
    nav->addWidget(lang_caption);
    lang_combo = new QComboBox(card);
    lang_combo->setFixedWidth(130);
    lang_combo->setMinimumHeight(40);
    lang_combo->setCursor(Qt::PointingHandCursor);
    lang_combo->setView(new QListView(lang_combo));
    // The list's popup frame is styled too: its margins would show the
    // default window colour above and below the list.
    lang_combo->setStyleSheet(QStringLiteral(
        "QComboBox QAbstractItemView { background: #1a1a1a; color: #aaaaaa; border: 1px solid #333333; }"
        "QComboBox QFrame { background: #1a1a1a; border: none; }"));
    nav->addWidget(lang_combo);
    // However long the texts, Back never touches the language box.
    nav->addSpacing(16);
    nav->addStretch(1);
    back_btn = make_button(t("wizard.btn.back"), "secondary", card);
    nav->addWidget(back_btn);
    verify_btn = make_button(t("wizard.btn.install"), "primary", card);
    nav->addWidget(verify_btn);
    next_btn = make_button(t("wizard.btn.get_started"), "primary", card);
    nav->addWidget(next_btn);
    layout->addLayout(nav);

    const QString stored_language = settings::language.get();
    int current = 0;
    for (int i = 0; i < static_cast<int>(LANGUAGES.size()); ++i) {
        lang_combo->addItem(QString::fromUtf8(LANGUAGES[i].name), QString::fromLatin1(LANGUAGES[i].code));
        if (stored_language == QLatin1String(LANGUAGES[i].code)) current = i;
    }
    lang_combo->setCurrentIndex(current);
    connect(lang_combo, &QComboBox::currentIndexChanged, this, &SetupWizard::_on_lang_changed);

    install_timer_ = new QTimer(this);
    install_timer_->setInterval(timings.elapsed_tick);
    connect(install_timer_, &QTimer::timeout, this, &SetupWizard::_update_install_timer);

    _build_steps();

    connect(close_btn_, &QPushButton::clicked, this, &SetupWizard::_dismiss_wizard);
    connect(skip_btn, &QPushButton::clicked, this, &SetupWizard::_on_skip);
    connect(back_btn, &QPushButton::clicked, this, &SetupWizard::_on_back);
    connect(next_btn, &QPushButton::clicked, this, &SetupWizard::_on_next);
    connect(verify_btn, &QPushButton::clicked, this, &SetupWizard::_on_verify);
    _show_step(0);
}

SetupWizard::~SetupWizard() = default;

double SetupWizard::now_seconds() const {
    if (services.monotonic_seconds) return services.monotonic_seconds();
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed() / 1000.0;
}

QWidget* SetupWizard::main_window() const {
    if (host && host->page_parent()) return host->page_parent()->window();
    return window();
}

void SetupWizard::open(const QString& url) {
    const QUrl target(url);
    if (services.open_url) {
        services.open_url(target);
    } else {
        QDesktopServices::openUrl(target);
    }
}

void SetupWizard::set_status(const QString& text, bool grey) {
    // Errors carry paths and what the system said: never markup.
    status_line->setTextFormat(Qt::PlainText);
    status_line->setText(text);
    status_line->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px; %2")
            .arg(grey ? QStringLiteral("#999999") : QStringLiteral("#ef4444"), QLatin1String(kClear)));
}

// ---- Page building blocks ----

std::pair<QWidget*, QVBoxLayout*> SetupWizard::_page() {
    auto* scroll = new FitScroll();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget();
    inner->setAttribute(Qt::WA_TranslucentBackground);
    inner->setStyleSheet(QString::fromLatin1(kClear));
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    scroll->setWidget(inner);
    inner->installEventFilter(scroll);
    return {scroll, layout};
}

QLabel* SetupWizard::_info_label(const QString& text) {
    auto* label = make_label({}, QStringLiteral("color: #888888; font-size: 13px;"));
    label->setTextFormat(Qt::RichText);
    label->setText(_line_height_html(text, 150));
    label->setWordWrap(true);
    return label;
}

QFrame* SetupWizard::_link_card(const QString& title, const QString& url, const QString& detail) {
    auto* card = new PressCard([this, url] { open(url); });
    card->setObjectName(QStringLiteral("wizard_link_card"));
    card->setStyleSheet(QStringLiteral(
        "QFrame#wizard_link_card { background: #1a1a1a; border: 1px solid #262626; border-radius: 8px; }"
        "QFrame#wizard_link_card:hover { background: #1c1a17; border: 1px solid #FE2E09; }"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    // Translations run longer than the card is wide: they wrap.
    auto* heading = make_label(title, QStringLiteral("color: #FE2E09; font-size: 12px; font-weight: 600;"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    if (!detail.isEmpty()) {
        auto* line = make_label(detail, QStringLiteral("color: #555555; font-size: 11px;"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    row->addLayout(column, 1);
    row->addWidget(make_label(QStringLiteral("\u2197"), QStringLiteral("color: #FE2E09; font-size: 14px;")));
    return card;
}

void SetupWizard::_build_steps() {
    stack->addWidget(build_welcome());
    stack->addWidget(build_consent());
    stack->addWidget(build_comfyui());
    stack->addWidget(build_plugins());
    stack->addWidget(build_account());
}

QWidget* SetupWizard::build_welcome() {
    auto [page, layout] = _page();
    layout->setSpacing(16);
    if (const auto icon = _load_icon_pixmap(72)) {
        auto* logo = new QLabel();
        logo->setPixmap(*icon);
        logo->setAlignment(Qt::AlignCenter);
        logo->setStyleSheet(QString::fromLatin1(kClear));
        layout->addWidget(logo);
        layout->addSpacing(4);
    }
    welcome_desc = make_label({}, QStringLiteral("color: #aaaaaa; font-size: 13px;"));
    welcome_desc->setTextFormat(Qt::RichText);
    welcome_desc->setAlignment(Qt::AlignCenter);
    welcome_desc->setWordWrap(true);
    layout->addWidget(welcome_desc);
    layout->addSpacing(8);
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        auto* badge = new QLabel(QString::number(i + 1));
        badge->setStyleSheet(
            QStringLiteral("background: #222222; color: #888888; border-radius: 13px;"
                           " font-size: 12px; font-weight: 600; border: none;"));
        badge->setFixedSize(26, 26);
        badge->setAlignment(Qt::AlignCenter);
        row->addWidget(badge);
        row->addSpacing(14);
        welcome_steps[i] = make_label({}, QStringLiteral("color: #777777; font-size: 13px;"));
        // 200 px, or what a longer translation needs.
        welcome_steps[i]->setMinimumWidth(200);
        row->addWidget(welcome_steps[i]);
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addSpacing(12);
    docs_link = make_label({}, QStringLiteral("font-size: 12px;"));
    docs_link->setAlignment(Qt::AlignCenter);
    docs_link->setTextFormat(Qt::RichText);
    docs_link->setOpenExternalLinks(false);
    connect(docs_link, &QLabel::linkActivated, this, [this](const QString& url) { open(url); });
    layout->addWidget(docs_link);
    layout->addStretch(1);
    retext_welcome_and_consent();
    return page;
}

QWidget* SetupWizard::build_consent() {
    // The text scrolls when the window is low; the tick box and Decline &
    // Exit stay under it, in view, whatever the language's length.
    auto* page = new QWidget();
    page->setAttribute(Qt::WA_TranslucentBackground);
    page->setStyleSheet(QString::fromLatin1(kClear));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto [text, layout] = _page();
    privacy_desc = make_label({}, QStringLiteral("color: #aaaaaa; font-size: 13px;"));
    privacy_desc->setTextFormat(Qt::RichText);
    privacy_desc->setWordWrap(true);
    layout->addWidget(privacy_desc);
    layout->addSpacing(8);
    privacy_card = _link_card(t("wizard.privacy.policy_link"), site_url(QStringLiteral("/privacy")));
    layout->addWidget(privacy_card);
    column->addWidget(text, 1);
    column->addSpacing(12);
    privacy_check = new QCheckBox();
    privacy_check->setCursor(Qt::PointingHandCursor);
    privacy_check->setStyleSheet(QStringLiteral(
        "QCheckBox { color: #cccccc; font-size: 13px; spacing: 10px; background: transparent; }"
        "QCheckBox::indicator { width: 18px; height: 18px; background: #111; border: 2px solid #444;"
        " border-radius: 4px; }"
        "QCheckBox::indicator:hover { border: 2px solid #888; }"
        "QCheckBox::indicator:checked { background: #e04040; border: 2px solid #e04040; }"));
    connect(privacy_check, &QCheckBox::toggled, this, &SetupWizard::_on_privacy_toggled);
    column->addWidget(privacy_check);
    column->addSpacing(16);
    decline_btn = new QPushButton();
    decline_btn->setFlat(true);
    decline_btn->setCursor(Qt::PointingHandCursor);
    decline_btn->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: #555; font-size: 11px; border: none; "
                       "padding: 6px 0px; }"
                       "QPushButton:hover { color: #f87171; }"));
    connect(decline_btn, &QPushButton::clicked, this, &SetupWizard::_on_privacy_decline);
    column->addWidget(decline_btn, 0, Qt::AlignHCenter);
    retext_welcome_and_consent();
    return page;
}

void SetupWizard::retext_welcome_and_consent() {
    if (welcome_desc) {
        welcome_desc->setText(_line_height_html(t("wizard.welcome.desc"), 150));
        welcome_steps[0]->setText(t("wizard.step.setup_comfyui"));
        welcome_steps[1]->setText(t("wizard.step.install_dcc"));
        welcome_steps[2]->setText(t("wizard.step.cloud_nodes"));
        docs_link->setText(docs_html());
    }
    if (privacy_desc) {
        privacy_desc->setText(_line_height_html(t("wizard.privacy.desc"), 160));
        privacy_check->setText(t("wizard.privacy.checkbox"));
        // A lone "&" would be taken for a shortcut mark and vanish.
        decline_btn->setText(t("wizard.privacy.btn_decline").replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
}

QWidget* SetupWizard::build_comfyui() {
    auto [page, layout] = _page();
    layout->addWidget(_info_label(t("wizard.step1.desc")));
    layout->addSpacing(4);
    comfy_status = new StatusLabel({}, QStringLiteral("info"));
    comfy_status->setStyleSheet(QStringLiteral("font-size: 12px;"));
    layout->addWidget(comfy_status);
    comfy_picker = new PathPicker(QStringLiteral("ComfyUI Directory"), _get_configured_comfyui_dir(), true,
                                  t("setup.info.comfyui"), QStringLiteral("comfyui"));
    // Browse asks for the install location instead of a plain folder.
    QObject::disconnect(comfy_picker->browse_btn, &QPushButton::clicked, comfy_picker, &PathPicker::_browse);
    connect(comfy_picker->browse_btn, &QPushButton::clicked, this, &SetupWizard::_choose_wizard_comfyui_dir);
    layout->addWidget(comfy_picker);
    auto* buttons = new QHBoxLayout();
    comfy_install_btn = make_button(t("setup.btn.install_comfyui"), "primary", nullptr);
    comfy_reinstall_btn = make_button(t("setup.btn.reinstall"), "secondary", nullptr);
    comfy_reinstall_btn->hide();
    buttons->addWidget(comfy_install_btn);
    buttons->addWidget(comfy_reinstall_btn);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(comfy_install_btn, &QPushButton::clicked, this, [this] {
        try {
            _wiz_install_comfyui(false);
        } catch (const std::exception& e) {
            set_status(QStringLiteral("Wizard error: ") + QString::fromUtf8(e.what()));
        }
    });
    connect(comfy_reinstall_btn, &QPushButton::clicked, this, &SetupWizard::_wiz_reinstall_comfyui);
    comfy_progress = new QProgressBar();
    comfy_progress->setRange(0, INSTALL_TOTAL_STAGES);
    comfy_progress->setValue(0);
    comfy_progress->setTextVisible(false);
    comfy_progress->setFixedHeight(6);
    comfy_progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: #1a1a1a; border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: #00aaff; border-radius: 3px; }"));
    comfy_progress->hide();
    layout->addWidget(comfy_progress);
    comfy_stage = make_label({}, QStringLiteral("color: #666666; font-size: 10px;"));
    comfy_stage->hide();
    layout->addWidget(comfy_stage);
    comfy_log = new QTextEdit();
    comfy_log->setReadOnly(true);
    comfy_log->setFixedHeight(180);
    comfy_log->setLineWrapMode(QTextEdit::NoWrap);
    comfy_log->setStyleSheet(QString::fromLatin1(kLogLook));
    comfy_log->hide();
    layout->addWidget(comfy_log);
    comfy_copy_btn = make_button(QStringLiteral("Copy Log"), "secondary", nullptr);
    comfy_copy_btn->hide();
    connect(comfy_copy_btn, &QPushButton::clicked, this, &SetupWizard::_copy_comfy_log);
    layout->addWidget(comfy_copy_btn, 0, Qt::AlignLeft);
    auto* note = make_label(
        QStringLiteral(
            "The installer may open a terminal window to install dependencies like Git or Python."),
        QStringLiteral("color: #555555; font-size: 10px;"));
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);
    if (is_installed()) {
        comfy_status->set_ok(t("wizard.comfyui.already_installed"));
        comfy_install_btn->hide();
        comfy_reinstall_btn->show();
        comfy_reinstall_btn->setEnabled(true);
        _verified[0] = true;
    }
    return page;
}

QWidget* SetupWizard::build_plugins() {
    auto [page, layout] = _page();
    layout->setSpacing(8);
    layout->addWidget(_info_label(t("wizard.step2.desc")));
    layout->addWidget(_info_label(t("setup.info.plugin_install_eta")));
    layout->addSpacing(2);
    const Json settings = load_config();
    for (const PluginRow& row : kPluginRows) {
        const QString id = QString::fromLatin1(row.id);
        QString start = config_string(settings, row.setting).trimmed();
        if (start.isEmpty() && row.detect) start = row.detect(current_host_system()).value_or(QString());
        const QString caption = row.caption_key ? t(row.caption_key) : QString::fromLatin1(row.caption);
        const QString hint = row.hint_key ? t(row.hint_key) : QString::fromLatin1(row.hint);
        auto* picker = new PathPicker(caption, start, true, hint, QString::fromLatin1(row.icon));
        const bool read_only = &row - kPluginRows >= kStoredPluginRows;
        const bool locked = read_only || !is_plugin_softlaunch_enabled(id);
        if (locked) {
            picker->set_locked(true);
            picker->browse_btn->hide();
        }
        plugin_pickers.emplace_back(id, picker);
        _shown_plugin_locks.push_back(locked);
        layout->addWidget(picker);
    }
    plugin_status = new StatusLabel({}, QStringLiteral("info"));
    plugin_status->setStyleSheet(QStringLiteral("font-size: 12px;"));
    layout->addWidget(plugin_status);
    install_log = new QTextEdit();
    install_log->setReadOnly(true);
    install_log->setFixedHeight(180);
    install_log->setLineWrapMode(QTextEdit::NoWrap);
    install_log->setStyleSheet(QString::fromLatin1(kLogLook));
    install_log->hide();
    layout->addWidget(install_log);
    install_copy_btn = make_button(QStringLiteral("Copy Log"), "secondary", nullptr);
    install_copy_btn->hide();
    connect(install_copy_btn, &QPushButton::clicked, this, &SetupWizard::_copy_install_log);
    layout->addWidget(install_copy_btn, 0, Qt::AlignLeft);
    layout->addStretch(1);
    // The rows show the stored states at once; a refresh that the window
    // started may change them a moment later.
    connect(release_state_watch(), &ReleaseStateWatch::states_changed, this,
            &SetupWizard::_follow_release_states);
    return page;
}

void SetupWizard::_follow_release_states() {
    for (std::size_t i = 0; i < plugin_pickers.size() && i < _shown_plugin_locks.size(); ++i) {
        const auto& [id, picker] = plugin_pickers[i];
        const bool read_only = int(i) >= kStoredPluginRows;
        const bool locked = read_only || !is_plugin_softlaunch_enabled(id);
        if (_shown_plugin_locks[i] == locked) continue;
        _shown_plugin_locks[i] = locked;
        picker->set_locked(locked);
        picker->browse_btn->setVisible(!locked);
    }
}

QWidget* SetupWizard::build_account() {
    auto [page, layout] = _page();
    layout->addWidget(_info_label(t("wizard.step3.desc")));
    layout->addSpacing(4);
    const QString account = site_url(QStringLiteral("/account"));
    account_card = new PressCard([this, account] { open(account); });
    account_card->setObjectName(QStringLiteral("wizard_account_card"));
    account_card->setStyleSheet(
        QStringLiteral("QFrame#wizard_account_card { background: #1a1a12; border: 1px solid #333322; "
                       "border-radius: 8px; }"));
    auto* card_row = new QHBoxLayout(account_card);
    card_row->setContentsMargins(14, 10, 14, 10);
    auto* card_column = new QVBoxLayout();
    card_column->setSpacing(2);
    for (QLabel* label :
         {make_label(t("wizard.step3.signup_title"),
                     QStringLiteral("color: #FE2E09; font-size: 12px; font-weight: 600;")),
          make_label(t("wizard.step3.signup_sub"), QStringLiteral("color: #555555; font-size: 11px;"))}) {
        label->setWordWrap(true);
        card_column->addWidget(label);
    }
    card_row->addLayout(card_column, 1);
    card_row->addWidget(
        make_label(QStringLiteral("\u2197"), QStringLiteral("color: #FE2E09; font-size: 14px;")));
    layout->addWidget(account_card);

    account_note = make_label(QStringLiteral("Ostrevan Cloud workflows use your <a href=\"%1\" "
                                             "style=\"color: #9dc1ff; text-decoration: none;\">"
                                             "Ostrevan account</a> and cloud balance.")
                                  .arg(account),
                              QStringLiteral("color: #FE2E09; font-size: 11px; font-weight: 600;"));
    account_note->setWordWrap(true);
    account_note->setTextFormat(Qt::RichText);
    connect(account_note, &QLabel::linkActivated, this, [this](const QString& url) { open(url); });
    layout->addWidget(account_note);

    auto* key_row = new QHBoxLayout();
    auto* key_title = make_label(t("wizard.step3.api_step2"),
                                 QStringLiteral("color: #777777; font-size: 12px; font-weight: 600;"));
    key_title->setWordWrap(true);
    key_row->addWidget(key_title, 1);
    optional_badge = make_label(QStringLiteral("Optional"),
                                QStringLiteral("color: #888888; font-size: 11px; font-weight: 700;"));
    key_row->addWidget(optional_badge);
    layout->addLayout(key_row);
    auto* key_note =
        make_label(QStringLiteral("Optional. Add a key only if your ComfyUI API service is protected."),
                   QStringLiteral("color: #888888; font-size: 11px;"));
    key_note->setWordWrap(true);
    layout->addWidget(key_note);
    api_status = new QLabel();
    api_status->setWordWrap(true);
    api_status->setTextFormat(Qt::RichText);
    connect(api_status, &QLabel::linkActivated, this, [this](const QString& url) { open(url); });
    layout->addWidget(api_status);
    api_key_edit = new QLineEdit(settings::comfyui_api_key.get());
    api_key_edit->setEchoMode(QLineEdit::Password);
    api_key_edit->setMinimumHeight(40);
    api_key_edit->setPlaceholderText(t("wizard.step3.api_placeholder"));
    api_key_edit->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #0d0d0d; border: 1px solid #2a2a2a; border-radius: 6px; padding: 8px 12px;"
        " color: #d0d0d0; font-size: 13px; }"
        "QLineEdit:focus { border: 1px solid #444444; }"));
    connect(api_key_edit, &QLineEdit::textChanged, this, &SetupWizard::_update_wizard_api_status);
    layout->addWidget(api_key_edit);
    api_link_card = _link_card(t("wizard.step3.api_link_title"), account, t("wizard.step3.api_link_sub"));
    layout->addWidget(api_link_card);
    layout->addStretch(1);
    _update_wizard_api_status();
    return page;
}

// ---- Frame ----

void SetupWizard::_show_step(int index) {
    if (index != _current_step || !step_shown_.isValid()) step_shown_.start();
    _current_step = index;
    stack->setCurrentIndex(index);
    set_status({});

    static const char* const kTitles[] = {"wizard.welcome.title", "wizard.privacy.title",
                                          "wizard.step1.title", "wizard.step2.title", "wizard.step3.title"};
    static const char* const kSubtitles[] = {"wizard.welcome.subtitle", "wizard.privacy.subtitle",
                                             "wizard.step1.subtitle", "wizard.step2.subtitle",
                                             "wizard.step3.subtitle"};
    title_label->setText(t(kTitles[index]));
    title_label->setStyleSheet(QStringLiteral("color: #f0f0f0; font-weight: 700; font-size: %1px; %2")
                                   .arg(index == 0 ? 20 : 18)
                                   .arg(QLatin1String(kClear)));
    subtitle_label->setText(_line_height_html(t(kSubtitles[index]), 140));

    const bool numbered = index >= 2;
    dots->setVisible(numbered);
    divider->setVisible(numbered);
    dots_gap_->changeSize(0, numbered ? 24 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    divider_gap_->changeSize(0, numbered ? 24 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    if (QLayout* frame = dots->parentWidget()->layout()) frame->invalidate();
    if (numbered) dots->set_current(index - 2);

    back_btn->setText(t("wizard.btn.back"));
    skip_btn->setText(t("wizard.btn.skip"));
    back_btn->setVisible(index != 0);
    skip_btn->setVisible(index != 1);
    verify_btn->hide();
    next_btn->setEnabled(true);
    set_look(next_btn, "primary");
    switch (index) {
        case 0:
            next_btn->setText(t("wizard.btn.get_started"));
            next_btn->show();
            break;
        case 1:
            next_btn->setText(t("wizard.privacy.btn_continue"));
            next_btn->show();
            next_btn->setEnabled(privacy_check->isChecked());
            break;
        case 2:
        case 3:
            if (_verified[index - 2]) {
                next_btn->setText(t("wizard.btn.next"));
                set_look(next_btn, "success");
                next_btn->show();
            } else {
                next_btn->hide();
                verify_btn->setText(t("wizard.btn.install"));
                verify_btn->setEnabled(true);
                verify_btn->show();
            }
            break;
        default:
            next_btn->setText(t("wizard.btn.finish"));
            next_btn->show();
            _update_wizard_api_status();
            break;
    }
    set_busy_controls();
}

// A running install, removal or plug-in run keeps its step's action, Skip
// and Finish off, so that neither a second run nor the restart can start
// under it.
void SetupWizard::set_busy_controls() {
    const bool busy = comfy_busy_ || plugins_busy_;
    skip_btn->setEnabled(!busy);
    close_btn_->setEnabled(!busy);
    if (_current_step == 4) next_btn->setEnabled(!busy);
    if (_current_step == 2 && comfy_busy_) verify_btn->setEnabled(false);
    if (_current_step == 3 && plugins_busy_) verify_btn->setEnabled(false);
    if (comfy_busy_) comfy_install_btn->setEnabled(false);
}

void SetupWizard::_on_next() {
    if (_current_step >= 4) {
        // Install on step 3 sits where Finish sits on step 4, and a quick run
        // shows step 4 within the same double click: that second click is
        // not a Finish.
        if (step_shown_.isValid() && step_shown_.elapsed() < timings.finish_guard.count()) return;
        _complete_setup_with_restart();
        return;
    }
    _show_step(_current_step + 1);
}

void SetupWizard::_on_back() {
    if (_current_step > 0) _show_step(_current_step - 1);
}

void SetupWizard::_on_skip() {
    if (comfy_busy_ || plugins_busy_) return;
    if (_current_step == 4) {
        _complete_setup_with_restart();
        return;
    }
    const Status saved = update_config([](Json& s) { s["setup_complete"] = true; });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    emit finished();
}

void SetupWizard::_dismiss_wizard() {
    // Closed during a run, the wizard could be opened again and start a
    // second one beside it: it stays until the run ends.
    if (comfy_busy_ || plugins_busy_) return;
    emit finished();
}

void SetupWizard::_on_verify() {
    try {
        if (_current_step == 2) _verify_comfyui();
        if (_current_step == 3) _verify_plugins();
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Wizard error: ") + QString::fromUtf8(e.what()));
    }
}

void SetupWizard::_on_privacy_toggled(bool ticked) {
    if (_current_step == 1) next_btn->setEnabled(ticked);
}

void SetupWizard::_on_privacy_decline() {
    const QString title = t("wizard.privacy.title");
    const QString text = t("wizard.privacy.decline_msg");
    if (services.show_warning) {
        services.show_warning(this, title, text);
    } else {
        plain_message_box(this, QMessageBox::Warning, title, text);
    }
    // Closing the main window stops ComfyUI, the local API and the sidecars
    // and then quits, so nothing is left running behind the exit.
    if (QWidget* window = main_window(); window && window != this) {
        window->close();
    } else {
        QCoreApplication::quit();
    }
}

void SetupWizard::_on_lang_changed(int index) {
    const QString code = lang_combo->itemData(index).toString();
    const Status saved = update_config([&](Json& s) { s["language"] = u8(code); });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    init_language(code);
    retext_welcome_and_consent();
    _show_step(_current_step);
}

bool SetupWizard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SetupWizard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        _dismiss_wizard();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SetupWizard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (parentWidget()) {
        setGeometry(parentWidget()->rect());
        parentWidget()->installEventFilter(this);
    }
    // Escape reaches the wizard only while it (or a child) has the focus.
    setFocus(Qt::OtherFocusReason);
}

// ---- ComfyUI step ----

void SetupWizard::_choose_wizard_comfyui_dir() {
    const QString current = comfy_picker->path();
    const std::optional<QString> chosen = services.prompt_comfyui_dir
                                              ? services.prompt_comfyui_dir(this, current)
                                              : _prompt_for_comfyui_dir(this, current);
    if (!chosen) return;
    Status saved;
    comfy_picker->set_path(_set_configured_comfyui_dir(*chosen, &saved));
    if (!saved) set_status(save_failed_text(saved));
}

void SetupWizard::_verify_comfyui() {
    if (comfy_busy_) return;
    if (is_installed()) {
        _comfy_done();
        return;
    }
    _wiz_install_comfyui(false);
}

void SetupWizard::_wiz_install_comfyui(bool keep_log) {
    if (comfy_busy_) return;
    const QString target = _resolve_selected_comfyui_dir(comfy_picker->path());
    Status saved;
    comfy_picker->set_path(_set_configured_comfyui_dir(target, &saved));
    // An install into a folder the settings do not name would be lost to
    // the next start.
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    comfy_busy_ = true;
    comfy_install_btn->setText(t("setup.status.installing"));
    // A retry in progress is no longer a failure to look at.
    set_look(comfy_install_btn, "primary");
    comfy_install_btn->setEnabled(false);
    comfy_reinstall_btn->setEnabled(false);
    verify_btn->setEnabled(false);
    if (!keep_log) comfy_log->clear();
    comfy_log->show();
    comfy_copy_btn->show();
    comfy_progress->setRange(0, INSTALL_TOTAL_STAGES);
    comfy_progress->setValue(0);
    comfy_progress->show();
    comfy_stage->setText(t("setup.status.starting"));
    comfy_stage->show();
    comfy_status->set_info(QStringLiteral("Installing ComfyUI (this may take a few minutes)..."));
    set_status(QStringLiteral("Starting ComfyUI installation..."), true);
    set_busy_controls();
    install_started_ = now_seconds();
    install_timer_->setInterval(timings.elapsed_tick);
    install_timer_->start();

    if (install_signals_) install_signals_->deleteLater();
    auto* job_signals = new WorkerSignals(this);
    install_signals_ = job_signals;
    connect(job_signals, &WorkerSignals::log, this, [this](const QString& line) {
        comfy_log->append(line.toHtmlEscaped());
        comfy_log->verticalScrollBar()->setValue(comfy_log->verticalScrollBar()->maximum());
    });
    connect(job_signals, &WorkerSignals::stage, this, [this](int step, const QString& label, int total) {
        comfy_progress->setRange(0, total);
        comfy_progress->setValue(step - 1);
        comfy_stage->setText(QStringLiteral("Step %1/%2: %3").arg(step).arg(total).arg(label));
    });
    connect(job_signals, &WorkerSignals::error, this, &SetupWizard::on_comfy_failed);
    connect(job_signals, &WorkerSignals::done, this, [this] {
        comfy_busy_ = false;
        comfy_progress->setValue(comfy_progress->maximum());
        comfy_stage->setText(t("setup.status.done"));
        _comfy_done();
    });
    const WorkerSignals::Handle handle = job_signals->handle();
    InstallCallbacks callbacks;
    callbacks.on_output = [handle](const QString& line) { handle.log(line); };
    callbacks.on_error = [handle](const QString& message) { handle.error(message); };
    callbacks.on_done = [handle] { handle.done(); };
    callbacks.on_stage = [handle](int step, const QString& label, int total) {
        handle.stage(step, label, total);
    };
    try {
        install_run_ = services.install_comfyui ? services.install_comfyui(std::move(callbacks))
                                                : install(std::move(callbacks));
    } catch (const std::exception& e) {
        on_comfy_failed(QString::fromUtf8(e.what()));
    }
}

void SetupWizard::on_comfy_failed(const QString& message) {
    comfy_busy_ = false;
    _stop_install_timer();
    comfy_log->append(QStringLiteral("[ERROR] ") + message.toHtmlEscaped());
    comfy_status->set_error(message);
    comfy_install_btn->show();
    comfy_install_btn->setText(t("setup.status.retry"));
    set_look(comfy_install_btn, "retry");
    comfy_install_btn->setEnabled(true);
    comfy_reinstall_btn->setEnabled(true);
    if (_current_step == 2 && !_verified[0]) {
        verify_btn->setText(t("wizard.btn.retry"));
        verify_btn->setEnabled(true);
    }
    comfy_stage->setText(t("setup.status.failed"));
    // The error is in the step's status; the start message is over.
    set_status({});
    set_busy_controls();
}

void SetupWizard::_comfy_done() {
    _stop_install_timer();
    comfy_picker->set_path(_get_configured_comfyui_dir());
    comfy_status->set_ok(t("wizard.comfyui.installed_success"));
    comfy_install_btn->hide();
    comfy_reinstall_btn->show();
    comfy_reinstall_btn->setEnabled(true);
    _verified[0] = true;
    if (_current_step == 2) {
        verify_btn->hide();
        next_btn->setText(t("wizard.btn.next_step"));
        set_look(next_btn, "success");
        next_btn->setEnabled(true);
        next_btn->show();
        set_status({});
    }
    set_busy_controls();
}

bool SetupWizard::elapsed_counting() const {
    return install_timer_ && install_timer_->isActive();
}

void SetupWizard::_update_install_timer() {
    comfy_status->set_info(elapsed_text(now_seconds() - install_started_));
}

void SetupWizard::_stop_install_timer() {
    install_timer_->stop();
}

void SetupWizard::_wiz_reinstall_comfyui() {
    if (comfy_busy_) return;
    const QString target = _resolve_selected_comfyui_dir(comfy_picker->path());
    // The folder must be one that may go before the question is asked.
    if (const auto refusal = comfyui_deletion_refusal(target)) {
        const QString text = QStringLiteral("Failed to remove existing install: ") + *refusal;
        comfy_log->show();
        comfy_log->append(QStringLiteral("[ERROR] ") + text.toHtmlEscaped());
        comfy_status->set_error(text);
        return;
    }
    const QString title = t("setup.btn.reinstall");
    const QString question = t("setup.confirm.reinstall_comfyui").replace(QStringLiteral("{folder}"), target);
    const bool yes = services.ask ? services.ask(this, title, question)
                                  : plain_message_box(this, QMessageBox::Question, title, question,
                                                      QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    if (!yes) return;
    Status saved;
    comfy_picker->set_path(_set_configured_comfyui_dir(target, &saved));
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    comfy_busy_ = true;
    comfy_reinstall_btn->setEnabled(false);
    comfy_install_btn->show();
    comfy_install_btn->setEnabled(false);
    comfy_log->clear();
    comfy_log->show();
    comfy_copy_btn->show();
    comfy_status->set_info(QStringLiteral("Removing existing ComfyUI installation..."));
    set_busy_controls();

    auto* lines = new WorkerSignals(this);
    connect(lines, &WorkerSignals::log, this,
            [this](const QString& line) { append_html(comfy_log, line.toHtmlEscaped()); });
    const WorkerSignals::Handle handle = lines->handle();
    auto remover = services.uninstall_comfyui;
    QPointer<WorkerSignals> guarded(lines);
    run_in_thread(
        [remover, handle] {
            const LineCallback on_line = [handle](const QString& line) { handle.log(line); };
            const Status removed = remover ? remover(on_line) : uninstall(on_line, true);
            if (!removed) throw std::runtime_error(removed.message.toStdString());
        },
        std::function<void()>([this, guarded] {
            if (guarded) guarded->deleteLater();
            comfy_log->append(QStringLiteral("Removed existing install. Starting clean reinstall..."));
            comfy_install_btn->setText(t("setup.btn.install_comfyui"));
            set_look(comfy_install_btn, "primary");
            comfy_install_btn->setEnabled(true);
            comfy_busy_ = false;
            _wiz_install_comfyui(true);
        }),
        [this, guarded](const QString& error) {
            if (guarded) guarded->deleteLater();
            comfy_busy_ = false;
            comfy_log->append(QStringLiteral("[ERROR] Failed to remove existing install: ") +
                              error.toHtmlEscaped());
            comfy_status->set_error(QStringLiteral("Failed to remove existing install: ") + error);
            comfy_reinstall_btn->setEnabled(true);
            comfy_install_btn->setText(t("setup.status.retry"));
            comfy_install_btn->setEnabled(true);
            verify_btn->setEnabled(true);
            set_busy_controls();
        },
        this);
}

void SetupWizard::_copy_comfy_log() {
    QApplication::clipboard()->setText(comfy_log->toPlainText());
    comfy_status->set_info(QStringLiteral("ComfyUI install log copied to clipboard."));
}

void SetupWizard::_copy_install_log() {
    QApplication::clipboard()->setText(install_log->toPlainText());
    plugin_status->set_info(QStringLiteral("Install log copied to clipboard."));
}

// ---- Plug-in step ----

void SetupWizard::_verify_plugins() {
    if (plugins_busy_) return;
    set_status(QStringLiteral("Starting plugin installation..."), true);
    const QString comfy = _set_configured_comfyui_dir(_resolve_selected_comfyui_dir(comfy_picker->path()));
    std::vector<QString> folders;
    for (int i = 0; i < kStoredPluginRows; ++i) {
        const auto& [id, picker] = plugin_pickers[static_cast<std::size_t>(i)];
        folders.push_back(_enabled_plugin_path(id, picker->path()));
    }
    const Status saved = update_config([&](Json& s) {
        s["comfyui_path"] = u8(comfy);
        for (int i = 0; i < kStoredPluginRows; ++i)
            s[kPluginRows[i].setting] = u8(folders[static_cast<std::size_t>(i)]);
    });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }

    plugins_busy_ = true;
    verify_btn->setText(t("setup.status.plugins_installing"));
    verify_btn->setEnabled(false);
    plugin_status->set_info(t("setup.status.plugins_installing"));
    install_log->clear();
    install_log->show();
    install_copy_btn->show();
    install_log->append(span(QStringLiteral("#999"), QStringLiteral("Info:")) + QStringLiteral(" ") +
                        span(QStringLiteral("#666"), t("setup.info.plugin_install_eta")));
    set_busy_controls();

    auto given = [&](int i) -> std::optional<QString> {
        const QString& folder = folders[static_cast<std::size_t>(i)];
        return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
    };
    FullInstallFolders run;
    run.comfyui = comfy.isEmpty() ? std::nullopt : std::optional<QString>(comfy);
    run.houdini = given(0);
    run.blender = given(1);
    run.cinema4d = given(2);
    run.unreal = given(3);
    run.maya = given(4);
    run.nuke = given(5);
    run.aftereffects = given(6);
    auto runner = services.run_full_install;
    run_in_thread(
        [runner, run, bridge = BRIDGE_DIR()] {
            return runner ? runner(bridge, run) : run_full_install(bridge, run);
        },
        std::function<void(std::vector<InstallStep>)>([this](const std::vector<InstallStep>& steps) {
            plugins_busy_ = false;
            QStringList failures;
            for (const InstallStep& step : steps) {
                install_log->append((step.ok ? span(QStringLiteral("#22c55e"), QStringLiteral("\u2713"))
                                             : span(QStringLiteral("#ef4444"), QStringLiteral("\u2717"))) +
                                    QStringLiteral(" ") +
                                    span(QStringLiteral("#999"), step.name + QStringLiteral(":")) +
                                    QStringLiteral(" ") + span(QStringLiteral("#666"), step.message));
                if (!step.ok) failures << step.name + QStringLiteral(": ") + step.message;
            }
            if (!failures.isEmpty()) {
                const QString count = QStringLiteral("%1 issue(s)").arg(failures.size());
                plugin_status->set_warn(count);
                set_status(count + QStringLiteral(". See full details in the install log."));
                install_log->append(QString());
                install_log->append(
                    span(QStringLiteral("#ef4444"), QStringLiteral("Failures (copy log for full text):")));
                for (const QString& failure : failures) {
                    install_log->append(span(QStringLiteral("#ef4444"), QStringLiteral("- ") + failure));
                }
                if (_current_step == 3) {
                    verify_btn->setText(t("wizard.btn.retry"));
                    verify_btn->setEnabled(true);
                }
                set_busy_controls();
                return;
            }
            plugin_status->set_ok(t("setup.status.plugins_success"));
            _verified[1] = true;
            _show_step(4);
        }),
        [this](const QString& error) {
            plugins_busy_ = false;
            install_log->append(span(QStringLiteral("#ef4444"), QStringLiteral("\u2717 Error:")) +
                                QStringLiteral(" ") + span(QStringLiteral("#666"), error));
            plugin_status->set_error(error);
            set_status(QStringLiteral("Install failed. See full details in the install log."));
            if (_current_step == 3) {
                verify_btn->setText(t("wizard.btn.retry"));
                verify_btn->setEnabled(true);
            }
            set_busy_controls();
        },
        this);
}

// ---- Account and key, finish ----

void SetupWizard::_update_wizard_api_status() {
    if (!api_key_edit->text().trimmed().isEmpty()) {
        optional_badge->hide();
        api_status->setText(
            QStringLiteral("<span style=\"color: #7fbf7f; font-size: 11px;\">API key added. Ostrevan "
                           "can authenticate against ComfyUI API services.</span>"));
    } else {
        optional_badge->show();
        api_status->setText(
            QStringLiteral("<span style=\"color: #888888; font-size: 11px;\">Optional. Leave this "
                           "empty unless your ComfyUI API service requires an API key.</span>"));
    }
}

void SetupWizard::_complete_setup_with_restart() {
    if (comfy_busy_ || plugins_busy_) return;
    const QString key = api_key_edit->text().trimmed();
    // The settings go first: the window fills the shared state from them at
    // every start, so a state file that fails to save is mended by the
    // restart, while the other order could leave a key only in state.json.
    const Status saved = update_config([&](Json& s) {
        if (!key.isEmpty()) s["comfyui_api_key"] = u8(key);
        s["setup_complete"] = true;
    });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    if (!key.isEmpty() && host) {
        ServiceState& state = host->service_state();
        state.comfyui_api_key = key;
        const Status written = state.save();
        if (!written) {
            set_status(QStringLiteral("Could not save state.json: ") + written.message);
            return;
        }
    }
    _show_success_screen();
}

void SetupWizard::_show_success_screen() {
    hide();
    auto* dialog = new QDialog(main_window());
    success_dialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Setup Complete"));
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->setFixedSize(400, 280);
    dialog->setStyleSheet(QStringLiteral("QDialog { background: #111111; }"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(40, 30, 40, 30);
    layout->addStretch(1);
    auto* tick = make_label(QStringLiteral("\u2714"), QStringLiteral("color: #22c55e; font-size: 48px;"));
    tick->setAlignment(Qt::AlignCenter);
    layout->addWidget(tick);
    layout->addSpacing(12);
    auto* heading = make_label(QStringLiteral("Setup Complete"),
                               QStringLiteral("color: #f0f0f0; font-size: 20px; font-weight: 700;"));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    layout->addSpacing(6);
    auto* text = make_label(QStringLiteral("You're all set! Ostrevan will restart to apply setup."),
                            QStringLiteral("color: #aaaaaa; font-size: 13px;"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addSpacing(16);
    if (!countdown) {
        countdown = new RestartCountdown(this);
        connect(countdown, &RestartCountdown::ticked, this, [this](int left) {
            if (success_dialog) countdown_label->setText(QStringLiteral("Restarting in %1...").arg(left));
        });
        connect(countdown, &RestartCountdown::finished, this, [this] {
            if (success_dialog) success_dialog->close();
            if (services.restart_manager) services.restart_manager();
        });
    }
    const int seconds = 5;
    countdown_label = make_label(QStringLiteral("Restarting in %1...").arg(seconds),
                                 QStringLiteral("color: #555555; font-size: 12px;"));
    countdown_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(countdown_label);
    layout->addStretch(1);
    dialog->show();
    countdown->start(seconds, timings.restart_tick);
}

}  // namespace ostrevan
