/*
 * Runs the first-start setup as a card laid over its parent widget: five pages in one stack, with
 * a shared title, status line and row of buttons. The constructor builds the frame first and then
 * the pages. From then on _show_step() sets the texts and buttons for the page it shows, and the
 * pages report back through signals. Installs run inside the ComfyUI and plug-in pages; while
 * busy() holds, the controls that could leave the wizard or start a second run are off. Finish
 * saves the settings, then the service state when a key was typed, and ends in a countdown to the
 * restart. Skip on an earlier page only marks the setup complete, and closing saves nothing.
 */
#include "manager/setup/ui/setup_wizard.h"

#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wheel_to_page.h"
#include "manager/service/service_state.h"
#include "manager/setup/release_states.h"
#include "manager/setup/ui/setup_wizard_account_step.h"
#include "manager/setup/ui/setup_wizard_comfyui_step.h"
#include "manager/setup/ui/setup_wizard_consent_step.h"
#include "manager/setup/ui/setup_wizard_parts.h"
#include "manager/setup/ui/setup_wizard_plugin_step.h"
#include "manager/setup/ui/setup_wizard_step_dots.h"
#include "manager/setup/ui/setup_wizard_welcome_step.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace ostrevan {

using wizard::make_button;
using wizard::make_label;
using wizard::set_look;
using wizard::t;

namespace {

// The navigation row in two groups: Skip with the language box on the
// left, Back, the action and Next on the right. When a language's texts
// make the two wider than the card, the right group takes a row of its own
// below, still at the right, so the card keeps its width.
class FooterLayout : public QLayout {
public:
    // Between the groups on one row: the row's spacing and 16 more, so
    // that Back never touches the language box.
    static constexpr int kGap = 26;
    static constexpr int kRowSpacing = 10;

    // Takes over two layouts that have no parent yet. addChildLayout() makes them children of this
    // layout, while items_ is filled directly, so the order here fixes which group is the left one
    // (index 0) and which the right (index 1).
    FooterLayout(QLayout* left, QLayout* right) {
        setContentsMargins(0, 0, 0, 0);
        addChildLayout(left);
        addChildLayout(right);
        items_ = {left, right};
    }
    // A layout owns its items, and QLayout's own destructor does not delete those a subclass
    // stores. takeAt() returns null once the list is empty, which ends the loop.
    ~FooterLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }

    // Further items would be counted and deleted with the rest, but the size and placement code
    // reads only the first two.
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
    }
    // Qt takes items out until it gets null, so an index out of range must give null and not an
    // error. The caller owns the item it gets.
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[static_cast<std::size_t>(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    // The height depends on whether the groups fit side by side, so the layout around this one has
    // to ask heightForWidth() and not rely on the size hint alone.
    bool hasHeightForWidth() const override { return true; }
    // Example at a width of 524, both groups 40 high: widths of 250 and 240 need 250 + 26 + 240 =
    // 516, so one row of 40. Widths of 260 and 240 need 526, so two rows: 40 + 10 + 40 = 90.
    int heightForWidth(int width) const override {
        if (items_.size() < 2) return 0;
        const int left = items_[0]->sizeHint().height(), right = items_[1]->sizeHint().height();
        return one_row(width) ? std::max(left, right) : left + kRowSpacing + right;
    }
    // Prefers one row. The second row is never part of this hint; it only shows up through
    // heightForWidth().
    QSize sizeHint() const override {
        if (items_.size() < 2) return {};
        const QSize left = items_[0]->sizeHint(), right = items_[1]->sizeHint();
        return {left.width() + kGap + right.width(), std::max(left.height(), right.height())};
    }
    // The width is that of the wider group, not of both together. WizardCard takes its own minimum
    // from its layout, so a sum here would widen the card where the footer should wrap instead.
    QSize minimumSize() const override {
        if (items_.size() < 2) return {};
        const QSize left = items_[0]->minimumSize(), right = items_[1]->minimumSize();
        return {std::max(left.width(), right.width()), std::max(left.height(), right.height())};
    }
    // Places the groups by the same one_row() test that heightForWidth() used, so the space asked
    // for is the space filled. A group wider than the rectangle is cut to its width.
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        if (items_.size() < 2) return;
        const QSize left = items_[0]->sizeHint(), right = items_[1]->sizeHint();
        const int left_width = std::min(left.width(), rect.width());
        const int right_width = std::min(right.width(), rect.width());
        if (one_row(rect.width())) {
            const int height = std::max(left.height(), right.height());
            items_[0]->setGeometry({rect.x(), rect.y(), left_width, height});
            // QRect::right() is x + width - 1, hence the + 1. In a rectangle at x 0 that is 524
            // wide, a right group of 240 starts at 523 + 1 - 240 = 284 and ends flush with the
            // edge.
            items_[1]->setGeometry({rect.right() + 1 - right_width, rect.y(), right_width, height});
        } else {
            items_[0]->setGeometry({rect.x(), rect.y(), left_width, left.height()});
            items_[1]->setGeometry({rect.right() + 1 - right_width, rect.y() + left.height() + kRowSpacing,
                                    right_width, right.height()});
        }
    }

private:
    // Reads both items without a check, so callers first make sure that there are two.
    bool one_row(int width) const {
        return items_[0]->sizeHint().width() + kGap + items_[1]->sizeHint().width() <= width;
    }

    // Owned by this layout: index 0 is the left group, index 1 the right.
    std::vector<QLayoutItem*> items_;
};

// The card is 620 px wide, and wider only when something in it cannot be
// narrower: a row that does not fit would push its widgets out of the card.
class WizardCard : public QFrame {
public:
    static constexpr int kWidth = 620;
    // With a fixed horizontal policy the width of sizeHint() is the width the card gets; the
    // stretches beside it in build_frame() take up the rest of the window.
    explicit WizardCard(QWidget* parent) : QFrame(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override {
        QSize hint = QFrame::sizeHint();
        // A minimum of 560 gives 620, a minimum of 660 gives 660.
        hint.setWidth(std::max(kWidth, minimumSizeHint().width()));
        return hint;
    }
};

// The content stack is as tall as the page it shows, not as its tallest.
class PageStack : public QStackedWidget {
public:
    explicit PageStack(QWidget* parent) : QStackedWidget(parent) {
        // Layouts keep the size hints they have read. Without updateGeometry() the card would keep
        // the height of the page shown before.
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }
    // Only the height follows the current page. The width stays the stack's own hint, which covers
    // all pages, so changing the page does not change it.
    QSize sizeHint() const override {
        QSize hint = QStackedWidget::sizeHint();
        if (const QWidget* page = currentWidget()) hint.setHeight(page->sizeHint().height());
        return hint;
    }
};

}  // namespace

// ---- Construction ----

SetupWizardServices& SetupWizard::default_services() {
    // One object for the whole process, made on the first call. It is returned by reference, so
    // what a caller changes here is what wizards built later start from.
    static SetupWizardServices services;
    return services;
}

SetupWizardTimings& SetupWizard::default_timings() {
    static SetupWizardTimings timings;
    return timings;
}

SetupWizard::SetupWizard(PageHost* page_host, QWidget* parent)
    : QWidget(parent), services(default_services()), timings(default_timings()), host_(page_host) {
    _refresh_plugin_release_states_for_ui();
    setObjectName(QStringLiteral("SetupWizard"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFocusPolicy(Qt::StrongFocus);
    // The order matters: build_steps() adds its pages to the stack that build_frame() makes, and
    // the connections below need the buttons to exist.
    build_frame();
    build_steps();
    connect(close_btn_, &QPushButton::clicked, this, &SetupWizard::_dismiss_wizard);
    connect(skip_btn_, &QPushButton::clicked, this, &SetupWizard::_on_skip);
    connect(back_btn_, &QPushButton::clicked, this, &SetupWizard::_on_back);
    connect(next_btn_, &QPushButton::clicked, this, &SetupWizard::_on_next);
    connect(verify_btn_, &QPushButton::clicked, this, &SetupWizard::_on_verify);
    // Comes last because _show_step() ends in set_busy_controls(), which asks the ComfyUI and
    // plug-in pages whether they are busy.
    _show_step(0);
}

SetupWizard::~SetupWizard() = default;

void SetupWizard::build_frame() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 12, 0, 12);
    outer->addStretch(1);
    auto* centre = new QHBoxLayout();
    centre->addStretch(1);
    auto* card = new WizardCard(this);
    card->setObjectName(QStringLiteral("wizard_card"));
    card->setStyleSheet(QStringLiteral(
        "QFrame#wizard_card { border-width: 1px; border-style: solid; border-radius: 12px; }"));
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
    close_btn_->setProperty("wizard_part", QStringLiteral("close"));
    close_btn_->setStyleSheet(QStringLiteral(
        "QPushButton { border-width: 1px; border-style: solid; border-radius: 16px; font-size: 16px;"
        " font-weight: bold; padding: 0px; }"));
    close_row->addWidget(close_btn_);
    layout->addLayout(close_row);
    layout->addSpacing(6);

    dots_ = new detail::StepDots(TOTAL_STEPS, card);
    layout->addWidget(dots_);
    // The gaps under the dots and the divider go with them, so that the
    // steps without them give their room to the page.
    dots_gap_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(dots_gap_);
    title_label_ = new QLabel(card);
    title_label_->setTextFormat(Qt::PlainText);
    title_label_->setAlignment(Qt::AlignCenter);
    title_label_->setProperty("wizard_tone", QStringLiteral("title"));
    layout->addWidget(title_label_);
    layout->addSpacing(8);
    subtitle_label_ = make_label({}, "dim", QStringLiteral("font-size: 13px;"), card);
    // _show_step() hands this label HTML that carries the line height, while the title above stays
    // plain text.
    subtitle_label_->setTextFormat(Qt::RichText);
    subtitle_label_->setAlignment(Qt::AlignCenter);
    subtitle_label_->setWordWrap(true);
    layout->addWidget(subtitle_label_);
    layout->addSpacing(28);
    divider_ = new QFrame(card);
    divider_->setFixedHeight(1);
    divider_->setProperty("wizard_part", QStringLiteral("divider"));
    divider_->setStyleSheet(QStringLiteral("border: none;"));
    layout->addWidget(divider_);
    divider_gap_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(divider_gap_);
    stack_ = new PageStack(card);
    // All that lies on the pages is clear unless it has a look of its own.
    stack_->setProperty("wizard_part", QStringLiteral("pages"));
    layout->addWidget(stack_, 1);
    layout->addSpacing(12);
    // Errors with paths come here too: wrapped, never wider than the card.
    auto* status_line = new StatusLabel({}, QStringLiteral("info"), card);
    status_line->setAlignment(Qt::AlignCenter);
    status_line->setMinimumHeight(20);
    status_line_ = status_line;
    layout->addWidget(status_line_);
    layout->addSpacing(16);

    // Both rows are made without a parent; FooterLayout adopts them below. Their widgets are
    // children of the card from the start.
    auto* nav = new QHBoxLayout();
    nav->setSpacing(FooterLayout::kRowSpacing);
    skip_btn_ = make_button(t("wizard.btn.skip"), "secondary", card);
    nav->addWidget(skip_btn_);
    lang_caption_ = make_label(t("wizard.lang.label"), "faint", QStringLiteral("font-size: 11px;"), card);
    nav->addWidget(lang_caption_);
    lang_combo_ = new QComboBox(card);
    lang_combo_->setFixedWidth(130);
    leave_wheel_to_page(lang_combo_);
    lang_combo_->setMinimumHeight(40);
    lang_combo_->setCursor(Qt::PointingHandCursor);
    lang_combo_->setView(new QListView(lang_combo_));
    // The list's popup frame is styled too: its margins would show the
    // default window colour above and below the list. A theme rule that
    // picks the popup out through the box left them light: these stay here.
    lang_combo_->setStyleSheet(QStringLiteral(
        "QComboBox QAbstractItemView { background: #1a1a1a; color: #aaaaaa; border: 1px solid #333333; }"
        "QComboBox QFrame { background: #1a1a1a; border: none; }"));
    nav->addWidget(lang_combo_);
    auto* steps = new QHBoxLayout();
    steps->setSpacing(FooterLayout::kRowSpacing);
    back_btn_ = make_button(t("wizard.btn.back"), "secondary", card);
    steps->addWidget(back_btn_);
    verify_btn_ = make_button(t("wizard.btn.install"), "primary", card);
    steps->addWidget(verify_btn_);
    next_btn_ = make_button(t("wizard.btn.get_started"), "primary", card);
    steps->addWidget(next_btn_);
    layout->addLayout(new FooterLayout(nav, steps));

    const QString stored_language = settings::language.get();
    // A stored code that is not in LANGUAGES leaves the first entry selected.
    int current = 0;
    for (int i = 0; i < static_cast<int>(LANGUAGES.size()); ++i) {
        lang_combo_->addItem(QString::fromUtf8(LANGUAGES[i].name), QString::fromLatin1(LANGUAGES[i].code));
        if (stored_language == QLatin1String(LANGUAGES[i].code)) current = i;
    }
    lang_combo_->setCurrentIndex(current);
    // Connected only after the box is filled and set. Both steps can change the current index, and
    // _on_lang_changed() would then save the settings and call retext() on pages that
    // build_steps() has not made yet.
    connect(lang_combo_, &QComboBox::currentIndexChanged, this, &SetupWizard::_on_lang_changed);
}

// The order of the addWidget() calls fixes the step numbers used throughout: 0 welcome, 1 consent,
// 2 ComfyUI, 3 plug-ins, 4 account. A page put in between would shift the tables and the switch in
// _show_step() and the tests of current_step_.
void SetupWizard::build_steps() {
    welcome_ = new wizard::WelcomeStep();
    connect(welcome_, &wizard::WelcomeStep::open_link, this, &SetupWizard::open);
    stack_->addWidget(welcome_);

    consent_ = new wizard::ConsentStep();
    connect(consent_, &wizard::ConsentStep::open_link, this, &SetupWizard::open);
    connect(consent_, &wizard::ConsentStep::tick_changed, this, &SetupWizard::_on_privacy_toggled);
    connect(consent_, &wizard::ConsentStep::declined, this, &SetupWizard::_on_privacy_decline);
    stack_->addWidget(consent_);

    comfy_ = new wizard::ComfyUIStep(services, timings);
    connect(comfy_, &wizard::ComfyUIStep::status, this, &SetupWizard::set_status);
    connect(comfy_, &wizard::ComfyUIStep::busy_changed, this, &SetupWizard::set_busy_controls);
    connect(comfy_, &wizard::ComfyUIStep::install_started, this, [this] { verify_btn_->setEnabled(false); });
    connect(comfy_, &wizard::ComfyUIStep::install_failed, this, &SetupWizard::on_comfy_failed);
    connect(comfy_, &wizard::ComfyUIStep::installed, this, &SetupWizard::on_comfy_installed);
    connect(comfy_, &wizard::ComfyUIStep::removal_failed, this, [this] { verify_btn_->setEnabled(true); });
    stack_->addWidget(comfy_);

    plugins_ = new wizard::PluginStep(services);
    connect(plugins_, &wizard::PluginStep::status, this, &SetupWizard::set_status);
    connect(plugins_, &wizard::PluginStep::busy_changed, this, &SetupWizard::set_busy_controls);
    connect(plugins_, &wizard::PluginStep::run_started, this, [this] {
        verify_btn_->setText(t("setup.status.plugins_installing"));
        verify_btn_->setEnabled(false);
    });
    connect(plugins_, &wizard::PluginStep::run_failed, this, &SetupWizard::on_plugins_failed);
    // A finished plug-in run moves on without a click, unlike the ComfyUI install, which waits for
    // Next. This is why _on_next() guards Finish against a click meant for the step before.
    connect(plugins_, &wizard::PluginStep::installed, this, [this] { _show_step(4); });
    stack_->addWidget(plugins_);

    account_ = new wizard::AccountStep();
    connect(account_, &wizard::AccountStep::open_link, this, &SetupWizard::open);
    stack_->addWidget(account_);
}

// Falls back to the wizard's own top-level window when there is no host or the host has no page
// parent. That can be the wizard itself, which _on_privacy_decline() checks for.
QWidget* SetupWizard::main_window() const {
    if (host_ && host_->page_parent()) return host_->page_parent()->window();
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
    status_line_->setTextFormat(Qt::PlainText);
    status_line_->setText(text);
    status_line_->setStyleSheet(QStringLiteral("font-size: 12px; ") + QLatin1String(wizard::kClear));
    set_style_marker(status_line_, "wizard_tone", grey ? QStringLiteral("quiet") : QStringLiteral("alert"));
}

// ---- Navigation ----

void SetupWizard::_show_step(int index) {
    // Restarts the clock only when the step really changes, so showing the same step again, as a
    // language change does, does not lengthen the guard on Finish. The isValid() test covers the
    // first call, when the clock has not run yet.
    if (index != current_step_ || !step_shown_.isValid()) step_shown_.start();
    current_step_ = index;
    stack_->setCurrentIndex(index);
    // Clears the message of the step before. A message meant to be seen with the new step has to
    // be set after this call.
    set_status({});

    // Both tables are indexed by the step, so index must be 0 to 4. The keys count from the first
    // numbered page: index 2 reads "wizard.step1".
    static const char* const kTitles[] = {"wizard.welcome.title", "wizard.privacy.title",
                                          "wizard.step1.title", "wizard.step2.title", "wizard.step3.title"};
    static const char* const kSubtitles[] = {"wizard.welcome.subtitle", "wizard.privacy.subtitle",
                                             "wizard.step1.subtitle", "wizard.step2.subtitle",
                                             "wizard.step3.subtitle"};
    title_label_->setText(t(kTitles[index]));
    title_label_->setStyleSheet(QStringLiteral("font-weight: 700; font-size: %1px; %2")
                                    .arg(index == 0 ? 20 : 18)
                                    .arg(QLatin1String(wizard::kClear)));
    subtitle_label_->setText(_line_height_html(t(kSubtitles[index]), 140));

    // Pages 2, 3 and 4 are the numbered ones and light dots 0, 1 and 2.
    const bool numbered = index >= 2;
    dots_->setVisible(numbered);
    divider_->setVisible(numbered);
    dots_gap_->changeSize(0, numbered ? 24 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    divider_gap_->changeSize(0, numbered ? 24 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // A spacer's changeSize() does not tell the layout. Without invalidate() the card's layout
    // would go on using the old gaps.
    if (QLayout* frame = dots_->parentWidget()->layout()) frame->invalidate();
    if (numbered) dots_->set_current(index - 2);

    // Set on each call and not just once, because _on_lang_changed() shows the current step again
    // to bring these texts into the new language.
    back_btn_->setText(t("wizard.btn.back"));
    skip_btn_->setText(t("wizard.btn.skip"));
    back_btn_->setVisible(index != 0);
    skip_btn_->setVisible(index != 1);
    // Puts the shared buttons back to a known state first, so that a success look or a disabled
    // Next left by another step does not carry over. The switch then changes only what its page
    // needs.
    verify_btn_->hide();
    next_btn_->setEnabled(true);
    set_look(next_btn_, "primary");
    switch (index) {
        case 0:
            next_btn_->setText(t("wizard.btn.get_started"));
            next_btn_->show();
            break;
        case 1:
            next_btn_->setText(t("wizard.privacy.btn_continue"));
            next_btn_->show();
            next_btn_->setEnabled(consent_->ticked());
            break;
        case 2:
        case 3:
            // Either Next or the install button is visible, never both. Coming back to a step that
            // is done offers Next and not a second install.
            if (index == 2 ? comfy_->done() : plugins_->done()) {
                next_btn_->setText(t("wizard.btn.next"));
                set_look(next_btn_, "success");
                next_btn_->show();
            } else {
                next_btn_->hide();
                verify_btn_->setText(t("wizard.btn.install"));
                verify_btn_->setEnabled(true);
                verify_btn_->show();
            }
            break;
        default:
            next_btn_->setText(t("wizard.btn.finish"));
            next_btn_->show();
            account_->show_key_status();
            break;
    }
    // Has to come after the switch, which enables buttons without asking about runs. When the
    // language changes during a plug-in run, step 3 is shown again with its action enabled, and
    // this call turns it off.
    set_busy_controls();
}

bool SetupWizard::busy() const {
    return comfy_->busy() || plugins_->busy();
}

// A running install, removal or plug-in run keeps its step's action, Skip
// and Finish off, so that neither a second run nor the restart can start
// under it.
void SetupWizard::set_busy_controls() {
    const bool any = busy();
    skip_btn_->setEnabled(!any);
    close_btn_->setEnabled(!any);
    // Next is tied to runs only on the last step, where it finishes and restarts. On the consent
    // step its state belongs to the tick, and elsewhere it only moves to the next page.
    if (current_step_ == 4) next_btn_->setEnabled(!any);
    // These two lines only switch the action off. When a run ends, the failure handlers or
    // _show_step() switch it on again.
    if (current_step_ == 2 && comfy_->busy()) verify_btn_->setEnabled(false);
    if (current_step_ == 3 && plugins_->busy()) verify_btn_->setEnabled(false);
    comfy_->hold_while_busy();
}

// elapsed() counts milliseconds from the moment the step was shown. With a guard of 400, a click
// 150 ms after step 4 appears is dropped and one after 450 ms finishes the setup.
void SetupWizard::_on_next() {
    if (current_step_ >= 4) {
        // Install on step 3 sits where Finish sits on step 4, and a quick run
        // shows step 4 within the same double click: that second click is
        // not a Finish.
        if (step_shown_.isValid() && step_shown_.elapsed() < timings.finish_guard.count()) return;
        _complete_setup_with_restart();
        return;
    }
    _show_step(current_step_ + 1);
}

void SetupWizard::_on_back() {
    if (current_step_ > 0) _show_step(current_step_ - 1);
}

void SetupWizard::_on_skip() {
    if (busy()) return;
    // On the last step Skip does the same as Finish, including saving a typed key and restarting.
    // On the steps before, it only marks the setup complete and closes without a restart; if that
    // save fails, the wizard stays open with the reason.
    if (current_step_ == 4) {
        _complete_setup_with_restart();
        return;
    }
    const Status saved = update_config([](Json& s) { settings::setup_complete.put(s, true); });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    emit finished();
}

void SetupWizard::_dismiss_wizard() {
    // Closed during a run, the wizard could be opened again and start a
    // second one beside it: it stays until the run ends.
    if (busy()) return;
    // Unlike Skip, this does not set setup_complete.
    emit finished();
}

// One button serves both install steps, so the current step decides what runs. The plug-in run
// gets the folder picked on the ComfyUI page. An exception must not leave a slot and pass through
// Qt's event loop, so it ends up in the status line.
void SetupWizard::_on_verify() {
    try {
        if (current_step_ == 2) comfy_->verify();
        if (current_step_ == 3) plugins_->run(comfy_->picked_path());
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Wizard error: ") + QString::fromUtf8(e.what()));
    }
}

// The action button is shared with the plug-in step. A failure that arrives while another step is
// shown must not change that step's button; _show_step() sets it up again when the user returns.
void SetupWizard::on_comfy_failed() {
    if (current_step_ == 2 && !comfy_->done()) {
        verify_btn_->setText(t("wizard.btn.retry"));
        verify_btn_->setEnabled(true);
    }
}

void SetupWizard::on_comfy_installed() {
    // On another step there is nothing to swap: _show_step() asks done() when step 2 is shown
    // again.
    if (current_step_ != 2) return;
    verify_btn_->hide();
    next_btn_->setText(t("wizard.btn.next_step"));
    set_look(next_btn_, "success");
    next_btn_->setEnabled(true);
    next_btn_->show();
    set_status({});
}

void SetupWizard::on_plugins_failed() {
    if (current_step_ != 3) return;
    verify_btn_->setText(t("wizard.btn.retry"));
    verify_btn_->setEnabled(true);
}

void SetupWizard::_on_privacy_toggled(bool ticked) {
    // Next is shared by the steps, and only the consent step makes it depend on the tick.
    if (current_step_ == 1) next_btn_->setEnabled(ticked);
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
        // Reached when main_window() gives no window other than the wizard itself, so there is no
        // main window whose closing could end the program.
        QCoreApplication::quit();
    }
}

void SetupWizard::_on_lang_changed(int index) {
    const QString code = lang_combo_->itemData(index).toString();
    // Saved before it is applied: when the save fails, the texts stay in the language they were in
    // and the reason is shown.
    const Status saved = update_config([&](Json& s) { settings::language.put(s, u8(code)); });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    init_language(code);
    welcome_->retext();
    consent_->retext();
    // Showing the same step again sets the title, subtitle and buttons in the new language. It
    // also clears the status line.
    _show_step(current_step_);
}

bool SetupWizard::eventFilter(QObject* watched, QEvent* event) {
    // Keeps the wizard covering its parent. The parent already has its new size when the event
    // arrives, and the event is passed on so that the parent still handles it.
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SetupWizard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape takes the same way as the close button, so it too does nothing during a run.
        _dismiss_wizard();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SetupWizard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (parentWidget()) {
        // The filter is first installed here, so a resize of the parent before the first show
        // would go unseen; the size is therefore taken directly. Installing the same filter again
        // on a later show does not make it run twice.
        setGeometry(parentWidget()->rect());
        parentWidget()->installEventFilter(this);
    }
    // Escape reaches the wizard only while it (or a child) has the focus.
    setFocus(Qt::OtherFocusReason);
}

// ---- Finish ----

void SetupWizard::_complete_setup_with_restart() {
    if (busy()) return;
    const QString key = account_->typed_key();
    // The settings go first: the window fills the shared state from them at
    // every start, so a state file that fails to save is mended by the
    // restart, while the other order could leave a key only in state.json.
    const Status saved = update_config([&](Json& s) {
        // An empty field leaves the stored key as it is and does not erase it.
        if (!key.isEmpty()) settings::comfyui_api_key.put(s, u8(key));
        settings::setup_complete.put(s, true);
    });
    if (!saved) {
        set_status(save_failed_text(saved));
        return;
    }
    if (!key.isEmpty() && host_) {
        ServiceState& state = host_->service_state();
        // The snapshot is taken after update_config() has succeeded, so it holds the key just
        // saved. Without a typed key the state file is not written here at all.
        state.take_mirrored_settings(settings::Snapshot().object());
        const Status written = state.save();
        if (!written) {
            set_status(QStringLiteral("Could not save state.json: ") + written.message);
            // Stays on the step with no restart. Pressing Finish again repeats both saves, which
            // does no harm as they write the same values.
            return;
        }
    }
    _show_success_screen();
}

void SetupWizard::_show_success_screen() {
    hide();
    // The dialog hangs from the main window because the wizard has just been hidden. It is opened
    // with show() and not exec(), so this method goes on to start the countdown.
    auto* dialog = new QDialog(main_window());
    success_dialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Setup Complete"));
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->setFixedSize(400, 280);
    dialog->setProperty("wizard_part", QStringLiteral("success"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(40, 30, 40, 30);
    layout->addStretch(1);
    auto* tick = make_label(QStringLiteral("\u2714"), "success", QStringLiteral("font-size: 48px;"));
    tick->setAlignment(Qt::AlignCenter);
    layout->addWidget(tick);
    layout->addSpacing(12);
    auto* heading = make_label(QStringLiteral("Setup Complete"), "title",
                               QStringLiteral("font-size: 20px; font-weight: 700;"));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    layout->addSpacing(6);
    auto* text = make_label(QStringLiteral("You're all set! Ostrevan will restart to apply setup."), "body",
                            QStringLiteral("font-size: 13px;"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addSpacing(16);
    // Made and connected once and owned by the wizard, not the dialog. Connecting again on a
    // second showing would run the restart twice; the lambdas read the members, so they find the
    // current dialog and label.
    if (!countdown_) {
        countdown_ = new RestartCountdown(this);
        connect(countdown_, &RestartCountdown::ticked, this, [this](int left) {
            // The label is a child of the dialog and is deleted with it, hence the test before
            // touching it.
            if (success_dialog_) countdown_label_->setText(QStringLiteral("Restarting in %1...").arg(left));
        });
        connect(countdown_, &RestartCountdown::finished, this, [this] {
            if (success_dialog_) success_dialog_->close();
            // Does not depend on the dialog: closing it early does not stop the countdown, and the
            // restart still follows.
            if (services.restart_manager) services.restart_manager();
        });
    }
    const int seconds = 5;
    countdown_label_ = make_label(QStringLiteral("Restarting in %1...").arg(seconds), "faint",
                                  QStringLiteral("font-size: 12px;"));
    countdown_label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(countdown_label_);
    layout->addStretch(1);
    dialog->show();
    // Started last, as the ticks write to the label made just above.
    countdown_->start(seconds, timings.restart_tick);
}

}  // namespace ostrevan
