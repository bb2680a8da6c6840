// The set-up wizard as the main window shows it over its main area: the
// step table, consent, language, the ways out, the ComfyUI step with an
// installer the test drives, the plug-in run with a stand-in whole install,
// and the finish with its countdown and restart.

#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/translations.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/service/service_state.h"
#include "manager/shell/ui/bridge_manager.h"
#include "tests/gallery/fit_checks.h"
#include "tests/support/gate.h"
#include "tests/support/log_flood.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/test_home.h"
#include "tests/window/quiet_main_window.h"
#include "tests/window/setup_wizard_test_face.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// The text follows the language in force at the time of the call, so an expected value has to be
// fetched after init_language or the language box has switched, not before.
QString t(const char* key) {
    return ostrevan::tr(QString::fromLatin1(key));
}

// What a label shows, also when its text is rich.
QString shown_text(const QLabel* label) {
    // A label whose format is set to anything but rich hands back its text as it is. Only an
    // explicit RichText label takes the detour below, so its markup does not end up in a
    // comparison with a translation.
    if (label->textFormat() != Qt::RichText) return label->text();
    // Loading the markup into a document leaves just the characters a reader sees, which makes a
    // rich description comparable with the plain translated string.
    QTextDocument document;
    document.setHtml(label->text());
    // The raw text keeps no-break spaces; blocks end in paragraph marks.
    return document.toRawText()
        .replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'));
}

// The theme the program installs at start, which holds the wizard's
// colours; the window tests otherwise run without one.
struct ThemeInstalled {
    // The style applies to the whole application, not to one window, so the test creates this
    // before the wizard and keeps it alive while it takes its pictures.
    ThemeInstalled() { apply_theme(QStringLiteral("Dark")); }
    // Clears the style sheet again so that the tests after this one run unstyled. It does not
    // bring back an earlier sheet; it sets an empty one.
    ~ThemeInstalled() { qApp->setStyleSheet(QString()); }
};

// The callbacks of the one install the wizard started, for the test to
// drive as the installer's thread would.
struct FakeInstaller {
    // Counts up with each start and is never lowered by an end, so a test that loops over several
    // wizards assigns a fresh FakeInstaller before it expects starts to be 1.
    int starts = 0;
    // Holds the latest start; a second start overwrites the callbacks of the first.
    InstallCallbacks callbacks;
};

// Swaps the wizard's process-wide default services and timings for recording fakes, and puts the
// real ones back afterwards. A test that needs other timings or another service changes the
// defaults before it calls show(), so the wizard is built with them.
class SetupWizardTest : public test::HomeTest {
protected:
    // The copies are taken in the initialiser list, before the body overwrites the defaults
    // through the reference that default_services() returns.
    SetupWizardTest()
        : saved_services_(SetupWizard::default_services()), saved_timings_(SetupWizard::default_timings()) {
        // Both resets run here and again in the destructor, so that a folder one test configured
        // neither reaches the next test nor comes from the one before.
        detail::reset_comfyui_folder_state();
        detail::reset_install_dir_state();
        auto& services = SetupWizard::default_services();
        // The fake returns at once without reporting anything. The wizard therefore counts the
        // install as running until the test calls on_done or on_error through the stored
        // callbacks, which leaves room to check the busy state.
        services.install_comfyui = [this](InstallCallbacks callbacks) {
            ++installer_.starts;
            installer_.callbacks = std::move(callbacks);
            return std::make_shared<InstallRun>();
        };
        // Reports one line, "removing", so that a test can find the removal's output in the log.
        // The answer is removal_result_; left at its default it counts as success, and a reinstall
        // goes on to the install.
        services.uninstall_comfyui = [this](const LineCallback& on_line) {
            ++removals_;
            if (on_line) on_line(QStringLiteral("removing"));
            return removal_result_;
        };
        // The order matters to tests that hold the run: the count and the folders are recorded
        // before the wait, so runs_ reaches 1 while the run is still stuck at the gate. The steps
        // are returned after the gate opens; without a gate the run ends at once.
        services.run_full_install = [this](const QString&, const FullInstallFolders& folders) {
            ++runs_;
            last_folders_ = folders;
            if (hold_run_) hold_run_->wait();
            return run_steps_;
        };
        // The wizard reads elapsed time from clock_, so a test can jump ten minutes ahead by
        // storing a number instead of waiting.
        services.monotonic_seconds = [this] { return clock_.load(); };
        services.open_url = [this](const QUrl& url) {
            opened_.push_back(url.toString());
            return true;
        };
        // Title and text are joined with "|" into one entry, so a single string comparison checks
        // both. No window opens, which would otherwise block the test.
        services.show_warning = [this](QWidget*, const QString& title, const QString& text) {
            warnings_.push_back(title + QStringLiteral("|") + text);
        };
        // Records the question and answers with answer_, which is true unless a test changes it; a
        // reinstall is therefore confirmed by default.
        services.ask = [this](QWidget*, const QString&, const QString& text) {
            questions_.push_back(text);
            return answer_;
        };
        services.prompt_comfyui_dir = [this](QWidget*, const QString&) { return prompt_answer_; };
        // With a tick of one hour the elapsed line does not move during a test, so it cannot
        // overwrite a status text that the test is about to compare.
        SetupWizard::default_timings().elapsed_tick = 1h;
        SetupWizard::default_timings().finish_guard = 0ms;  // tests that want it set it
    }

    // Teardown runs in a fixed order: release a held run, destroy the window and its wizard, flush
    // pending deletions, and only then restore the real services. The fakes capture this fixture,
    // so whatever may still call them has to go while they are valid.
    ~SetupWizardTest() override {
        // A test that failed before opening the gate would leave the run blocked in wait() on its
        // own thread, so the gate is opened before the window is taken down.
        if (hold_run_) hold_run_->open();
        if (main_) {
            main_->hide();
            main_.reset();
        }
        stop_manager_api_server();
        // Objects released with deleteLater() go away when their event is delivered. No event loop
        // runs here, so the events are sent by hand while the fakes are still in place.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetupWizard::default_services() = saved_services_;
        SetupWizard::default_timings() = saved_timings_;
        // Tests that switch the language leave it switched; the others compare against English
        // literals such as "Retry Install".
        init_language(QStringLiteral("en"));
        detail::reset_comfyui_folder_state();
        detail::reset_install_dir_state();
    }

    // The main window with counting quit and restart hooks, and the wizard
    // it shows.
    SetupWizard* show(std::chrono::milliseconds restart_tick = 1h) {
        // The default restart tick of one hour keeps the finish countdown still, so a test moves
        // it with tick(). A test that wants it to run by itself passes a short tick, such as 5ms.
        auto options = test::quiet_window_options();
        options.services.quit_application = [this] { ++quits_; };
        options.services.restart_manager = [this] { ++restarts_; };
        options.timings.restart_tick = restart_tick;
        // The assignment builds the new window before it destroys an old one. Tests that call
        // show() in a loop reset main_ at the end of each pass, so two windows never overlap.
        main_ = std::make_unique<BridgeManager>(std::move(options));
        main_->page_area()._show_setup_wizard();
        // A plain pointer that is good only while the wizard is open. After a close or a skip the
        // page area's own pointer is empty, and the object itself goes with the next deferred
        // deletion.
        return main_->page_area()._wizard.data();
    }

    // A managed ComfyUI tree (main.py and the environment's interpreter) in
    // the configured folder.
    void install_comfyui_tree() {
        // Works on the configured folder, so a test calls this before show() when the wizard is to
        // find the install.
        const QString folder = _get_configured_comfyui_dir();
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/.venv/bin")));
        // Empty files are enough for is_installed(), which the last check confirms. If the rule
        // for an installed tree changes, this helper fails first and points at the cause.
        for (const QString& file : {QStringLiteral("/main.py"), QStringLiteral("/.venv/bin/python")}) {
            QFile f(folder + file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(is_installed());
    }

    // Splitting gives at least one part even for an empty log, so last() is valid and returns an
    // empty string then. A log that ends in a line break also gives an empty string.
    static QString last_line(QTextEdit* log) { return log->toPlainText().split(QLatin1Char('\n')).last(); }

    // The wizard on its ComfyUI step, with an install started through the
    // action button.
    SetupWizard* show_installing() {
        // No tree is installed at this point, so step 2 is not done and the action button starts
        // an install. The click reaches the fake installer before it returns, so
        // installer_.callbacks is ready when this helper ends.
        SetupWizard* wizard = show();
        SetupWizardTestFace face(wizard);
        face.show_step(2);
        face.verify_btn()->click();
        return wizard;
    }

    // Calls the started install's callbacks from a thread of their own, as
    // the installer does.
    void drive_install(const std::function<void(const InstallCallbacks&)>& script) {
        // The callbacks are copied into the thread, while the script is taken by reference, which
        // holds because join() comes before the return. When this returns, every call has been
        // made, but the widgets catch up once events are processed; callers therefore wait with
        // qWaitFor.
        std::thread worker([cb = installer_.callbacks, &script] { script(cb); });
        worker.join();
    }

    std::unique_ptr<BridgeManager> main_;
    FakeInstaller installer_;
    int removals_ = 0;
    Status removal_result_;
    int runs_ = 0;
    FullInstallFolders last_folders_;
    // What the fake run returns. An empty list contains no failed step.
    std::vector<InstallStep> run_steps_;
    // Null lets the run end at once. A test that wants to look at the busy state sets a gate
    // before it clicks the action button and opens it later.
    std::shared_ptr<test::Gate> hold_run_;
    // Seconds on the wizard's clock. The elapsed time is the difference to the value at the start
    // of the install, so a test sets the start value before the click.
    std::atomic<double> clock_{0.0};
    std::vector<QString> opened_;
    std::vector<QString> warnings_;
    std::vector<QString> questions_;
    bool answer_ = true;
    std::optional<QString> prompt_answer_;
    int quits_ = 0;
    int restarts_ = 0;

private:
    SetupWizardServices saved_services_;
    SetupWizardTimings saved_timings_;
};

// ---- Frame ----

struct StepCase {
    // The page's index in the stack: 0 welcome, 1 consent, 2 ComfyUI, 3 plug-ins, 4 key.
    int step;
    // Applied to steps 2 and 3 alone, the two that can be verified; the other rows leave it false.
    bool done;
    bool dots;
    bool back;
    const char* action;  // key of the action button's text, or nullptr when hidden
    const char* next;    // key of Next's text, or nullptr when hidden
    // Compared only when next is set, so it may be null in the rows where Next is hidden.
    const char* next_look;
    bool skip;
};

// Walks one wizard through a table of steps and states. Steps 2 and 3 appear twice: while open
// they offer Install and hide Next, and once done they swap the two.
TEST_F(SetupWizardTest, EachStepOffersItsButtonsAndDots) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    ASSERT_TRUE(wizard);
    const StepCase cases[] = {
        {0, false, false, false, nullptr, "wizard.btn.get_started", "primary", true},
        {1, false, false, true, nullptr, "wizard.privacy.btn_continue", "primary", false},
        {2, false, true, true, "wizard.btn.install", nullptr, nullptr, true},
        {2, true, true, true, nullptr, "wizard.btn.next", "success", true},
        {3, false, true, true, "wizard.btn.install", nullptr, nullptr, true},
        {3, true, true, true, nullptr, "wizard.btn.next", "success", true},
        {4, false, true, true, nullptr, "wizard.btn.finish", "primary", true},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << (c.done ? " done" : ""));
        // The verified flags count from the first step with a dot, so step 2 is flag 0 and step 3
        // is flag 1. The flag is set before the step is shown, because showing the step is what
        // settles its buttons.
        if (c.step == 2 || c.step == 3) face.set_verified(c.step - 2, c.done);
        face.show_step(c.step);
        EXPECT_EQ(face.stack()->currentIndex(), c.step);
        // The main window is not shown in this test, so isVisible() would be false for every
        // widget. isHidden() tells what the wizard itself chose for the widget.
        EXPECT_EQ(!face.dots()->isHidden(), c.dots);
        EXPECT_EQ(!face.divider()->isHidden(), c.dots);
        if (c.dots) {
            // Three dots stand for steps 2 to 4, so step 2 lights dot 0 and step 4 lights dot 2.
            EXPECT_EQ(face.dots()->current(), c.step - 2);
        }
        EXPECT_EQ(!face.back_btn()->isHidden(), c.back);
        EXPECT_EQ(!face.skip_btn()->isHidden(), c.skip);
        EXPECT_EQ(!face.verify_btn()->isHidden(), c.action != nullptr);
        if (c.action) {
            EXPECT_EQ(face.verify_btn()->text(), t(c.action));
            EXPECT_TRUE(face.verify_btn()->isEnabled());
        }
        EXPECT_EQ(!face.next_btn()->isHidden(), c.next != nullptr);
        if (c.next) {
            EXPECT_EQ(face.next_btn()->text(), t(c.next));
            EXPECT_EQ(face.next_btn()->property("look").toString(), QString::fromLatin1(c.next_look));
        }
        EXPECT_TRUE(face.title_label()->styleSheet().contains(c.step == 0 ? QStringLiteral("20px")
                                                                          : QStringLiteral("18px")));
    }
    EXPECT_EQ(face.dots()->objectName(), QStringLiteral("_StepDots"));
}

// Checks single pixels of the painted row. With 100 px of width and a row of 44 px, the left edge
// is (100 - 44) / 2 = 28; a dot centred at 32 is 8 px wide, and the step of 18 px leaves gaps of
// 10.
TEST_F(SetupWizardTest, StepDotsDrawACentredRowWithOnlyTheCurrentDotLight) {
    detail::StepDots dots(3);
    dots.resize(100, 12);
    dots.set_current(1);
    QImage image(dots.size(), QImage::Format_ARGB32);
    // A transparent start lets the alpha checks below tell painted pixels from untouched ones.
    image.fill(Qt::transparent);
    // Leaving out the window background flag keeps the widget's own background off the image;
    // otherwise the pixels beside the dots would not stay transparent.
    dots.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Row 44 px wide from x = 28: dot centres at 32, 50 and 68.
    EXPECT_EQ(image.pixelColor(32, 6).name(), QStringLiteral("#333333"));
    EXPECT_EQ(image.pixelColor(50, 6).name(), QStringLiteral("#d0d0d0"));
    EXPECT_EQ(image.pixelColor(68, 6).name(), QStringLiteral("#333333"));
    // x = 26 and x = 74 lie just outside the row, which covers 28 up to 72. Paint there would mean
    // that the row is off centre or too wide.
    EXPECT_EQ(image.pixelColor(26, 6).alpha(), 0);
    EXPECT_EQ(image.pixelColor(74, 6).alpha(), 0);
}

// Next is one button shared by all steps, so its enabled state has to be worked out anew on each
// step change. The test leaves the consent step and returns to it to see that the tick and the
// button still agree.
TEST_F(SetupWizardTest, ContinueFollowsTheConsentTickAcrossBack) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.next_btn()->click();
    ASSERT_EQ(face.current_step(), 1);
    EXPECT_FALSE(face.next_btn()->isEnabled());
    face.privacy_check()->setChecked(true);
    EXPECT_TRUE(face.next_btn()->isEnabled());
    face.privacy_check()->setChecked(false);
    EXPECT_FALSE(face.next_btn()->isEnabled());
    face.privacy_check()->setChecked(true);
    face.back_btn()->click();
    EXPECT_EQ(face.current_step(), 0);
    EXPECT_TRUE(face.next_btn()->isEnabled());  // Get Started
    face.next_btn()->click();
    EXPECT_TRUE(face.privacy_check()->isChecked());
    EXPECT_TRUE(face.next_btn()->isEnabled());
    face.next_btn()->click();
    EXPECT_EQ(face.current_step(), 2);
    // The tick lives in the wizard alone; going on from the consent step writes no record of it to
    // the settings.
    EXPECT_FALSE(load_config().contains("privacy_consent"));
}

// Starts from a stored language that the box does not offer, then picks German and checks that the
// pages already built change their texts, including the welcome page that is not in view.
TEST_F(SetupWizardTest, TheLanguageBoxStoresAndRetextsThePages) {
    ASSERT_TRUE(update_config([](Json& s) { s["language"] = "xx"; }));
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    EXPECT_EQ(face.lang_combo()->currentIndex(), 0);  // unknown language: the first entry
    // Falling back to the first entry is a matter of display. Filling the box must not count as a
    // choice by the user, or opening the wizard would overwrite the stored setting.
    EXPECT_EQ(json_string(load_config(), "language"), QStringLiteral("xx"));
    face.next_btn()->click();
    face.privacy_check()->setChecked(true);
    // Looks the entry up by its code rather than its position, so the order of the list may
    // change. findData gives -1 when the code is missing, which the next line turns into a clear
    // failure.
    const int german = face.lang_combo()->findData(QStringLiteral("de"));
    ASSERT_GE(german, 0);
    face.lang_combo()->setCurrentIndex(german);
    EXPECT_EQ(json_string(load_config(), "language"), QStringLiteral("de"));
    EXPECT_EQ(current_language(), QStringLiteral("de"));
    const QString german_title = ostrevan::tr(QStringLiteral("wizard.privacy.title"));
    EXPECT_EQ(face.title_label()->text(), german_title);
    EXPECT_EQ(shown_text(face.privacy_desc()), ostrevan::tr(QStringLiteral("wizard.privacy.desc")));
    EXPECT_EQ(shown_text(face.welcome_desc()), ostrevan::tr(QStringLiteral("wizard.welcome.desc")));
    EXPECT_EQ(face.next_btn()->text(), ostrevan::tr(QStringLiteral("wizard.privacy.btn_continue")));
    // The check above would also hold if the German text were missing and both sides fell back to
    // English. This one proves that the text has really changed.
    EXPECT_NE(face.next_btn()->text(), QStringLiteral("Continue"));
    EXPECT_TRUE(face.next_btn()->isEnabled());  // still tied to the tick
    face.privacy_check()->setChecked(false);
    EXPECT_FALSE(face.next_btn()->isEnabled());
}

// Skipping counts as finishing: completion is stored and the wizard closes, but without the
// restart that the last step brings.
TEST_F(SetupWizardTest, SkipOnTheWelcomeStepStoresCompletionAndCloses) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    // Watches the object itself. The page area lets go of its pointer at once, while the wizard is
    // deleted later, so the two are checked separately.
    QPointer<SetupWizard> guard(wizard);
    face.skip_btn()->click();
    EXPECT_TRUE(json_bool(load_config(), "setup_complete", false));
    EXPECT_FALSE(main_->page_area()._wizard);
    // The effect laid over the pages while the wizard is up has to be gone as well, or the main
    // area would stay blurred behind nothing.
    EXPECT_EQ(main_->page_area()._pages->graphicsEffect(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guard);
    EXPECT_EQ(restarts_, 0);
}

// Leaving by the close button or Escape is not completion, so nothing is stored and the wizard may
// be offered again. Two ways out on three steps make six fresh windows.
TEST_F(SetupWizardTest, CloseAndEscapeStoreNothingOnAnyStep) {
    for (const bool escape : {false, true}) {
        for (const int step : {0, 2, 4}) {
            SCOPED_TRACE(testing::Message() << (escape ? "escape" : "close") << " on step " << step);
            SetupWizard* wizard = show();
            SetupWizardTestFace face(wizard);
            face.show_step(step);
            if (escape) {
                QTest::keyClick(wizard, Qt::Key_Escape);
            } else {
                face.close_btn()->click();
            }
            EXPECT_FALSE(main_->page_area()._wizard);
            EXPECT_FALSE(load_config().contains("setup_complete"));
            // The next pass starts without a window, so its wizard is not mistaken for the one
            // just closed.
            main_.reset();
        }
    }
}

// The other tests send Escape straight to the wizard. Here the key goes to whatever holds the
// focus in a shown and active window, as it does for a user, so the test fails if the wizard does
// not take the focus.
TEST_F(SetupWizardTest, TheShownWizardTakesTheFocusSoEscapeReachesIt) {
    auto options = test::quiet_window_options();
    main_ = std::make_unique<BridgeManager>(std::move(options));
    main_->show();
    main_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main_.get()));
    main_->page_area()._show_setup_wizard();
    SetupWizard* wizard = main_->page_area()._wizard.data();
    ASSERT_TRUE(wizard);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == wizard; }, 5000));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(main_->page_area()._wizard);
}

TEST_F(SetupWizardTest, DeclineClosesTheWindowThroughItsQuitAndStoresNothing) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    // The window has to be on screen first; otherwise the check that it is no longer visible after
    // Decline would pass without proving anything.
    main_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    // Taken before the first click and compared as a whole at the end, so any key that Decline
    // might write shows up, not just the ones a test thinks of.
    const Json before = load_config();
    face.next_btn()->click();
    // Shown as "Decline & Exit": a single "&" would only mark a shortcut.
    EXPECT_EQ(face.decline_btn()->text(), QStringLiteral("Decline && Exit"));
    face.decline_btn()->click();
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(
        warnings_[0].startsWith(t("wizard.privacy.title") + QStringLiteral("|Ostrevan requires agreement")));
    EXPECT_EQ(quits_, 1);
    EXPECT_FALSE(main_->isVisible());
    EXPECT_EQ(load_config(), before);
}

TEST_F(SetupWizardTest, LinksOpenTheMakersPagesThroughTheOpener) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    // Splitting at the quotation marks and taking part 1 gives the address in the first href of
    // the label's markup. Emitting the signal stands in for the click, since hitting the link with
    // a mouse would depend on the text layout.
    emit face.docs_link()->linkActivated(face.docs_link()->text().section(QLatin1Char('"'), 1, 1));
    face.show_step(1);
    QTest::mouseClick(face.privacy_card(), Qt::LeftButton);
    face.show_step(4);
    QTest::mouseClick(face.account_card(), Qt::LeftButton);
    const QString site = test::closed_url();
    // The order of the list is the order of the three clicks, so a link that opens twice or not at
    // all also fails here.
    EXPECT_EQ(opened_,
              (std::vector<QString>{site + QStringLiteral("/docs"), site + QStringLiteral("/privacy"),
                                    site + QStringLiteral("/account")}));
}

// ---- ComfyUI step ----

TEST_F(SetupWizardTest, AnInstalledComfyUIMakesTheStepDone) {
    // Built before the wizard, so that the step is found done from the start instead of after an
    // install.
    install_comfyui_tree();
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(2);
    EXPECT_EQ(face.comfy_status()->text(), QStringLiteral("ComfyUI is already installed"));
    EXPECT_TRUE(face.comfy_install_btn()->isHidden());
    EXPECT_FALSE(face.comfy_reinstall_btn()->isHidden());
    EXPECT_EQ(face.next_btn()->property("look").toString(), QStringLiteral("success"));
    EXPECT_TRUE(face.verify_btn()->isHidden());
}

// Follows one install from the click to its end. In between it tries every way to start a second
// one, and the ways to close the wizard under the running one.
TEST_F(SetupWizardTest, AnInstallThatEndsWellOffersNext) {
    SetupWizard* wizard = show_installing();
    SetupWizardTestFace face(wizard);
    ASSERT_EQ(installer_.starts, 1);
    EXPECT_EQ(face.status_line()->text(), QStringLiteral("Starting ComfyUI installation..."));
    EXPECT_FALSE(face.comfy_install_btn()->isEnabled());
    EXPECT_FALSE(face.skip_btn()->isEnabled());
    // A second start while one runs is refused, through either button.
    face.verify_btn()->click();
    // A disabled button ignores click(), so the handlers are also called directly. That shows that
    // they refuse by themselves and do not rely on the button's state.
    face.install_comfyui();
    face.verify_comfyui();
    EXPECT_EQ(installer_.starts, 1);
    // Nor can the wizard be closed under it and opened again for a second one.
    EXPECT_FALSE(face.close_btn()->isEnabled());
    QTest::keyClick(wizard, Qt::Key_Escape);
    face.close_btn()->click();
    ASSERT_TRUE(main_->page_area()._wizard);

    drive_install([](const InstallCallbacks& cb) {
        cb.on_stage(1, QStringLiteral("Cloning ComfyUI"), 5);
        cb.on_output(QStringLiteral("cloning"));
        cb.on_stage(5, QStringLiteral("Verifying"), 5);
        cb.on_done();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.verified(0); }, 5000));
    // A stage that has begun shows the stages before it as complete, so stage 5 of 5 alone stands
    // at 4; on_done brings the bar to 5.
    EXPECT_EQ(face.comfy_progress()->value(), 5);
    EXPECT_EQ(face.comfy_stage()->text(), QStringLiteral("Done"));
    EXPECT_EQ(face.comfy_status()->text(), QStringLiteral("ComfyUI installed successfully"));
    EXPECT_TRUE(face.comfy_log()->toPlainText().contains(QStringLiteral("cloning")));
    EXPECT_FALSE(face.next_btn()->isHidden());
    EXPECT_EQ(face.next_btn()->property("look").toString(), QStringLiteral("success"));
    EXPECT_TRUE(face.status_line()->text().isEmpty());
    EXPECT_TRUE(face.skip_btn()->isEnabled());
}

// An install that prints 100,000 lines ends with a bounded log: the count
// of the lines left out first, then the newest lines, then the run's end;
// Copy Log copies what the log shows.
TEST_F(SetupWizardTest, AFloodOfInstallOutputEndsAsABoundedTail) {
    constexpr int kSent = 100'000;
    const struct {
        const char* end;
        std::function<void(const InstallCallbacks&)> finish;
        // The lines expected after the newest output: none for a good end, and the error line for
        // a failed one.
        QStringList after;
    } cases[] = {
        {"installed", [](const InstallCallbacks& cb) { cb.on_done(); }, {}},
        {"failed",
         [](const InstallCallbacks& cb) { cb.on_error(QStringLiteral("pip failed")); },
         {QStringLiteral("[ERROR] pip failed")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        // The count carries over from the pass before, so without this the check for exactly one
        // start would fail on the second case.
        installer_ = {};
        SetupWizardTestFace face(show_installing());
        ASSERT_EQ(installer_.starts, 1);
        // Created after the install has started, so that it covers the flood and not the wizard's
        // construction. The limit below is 100,000 / 20 = 5,000 calls, far under one for each
        // line.
        const test::QueuedCallCount queued;
        drive_install([&c](const InstallCallbacks& cb) {
            for (int i = 0; i < kSent; ++i) cb.on_output(test::flood_line(i));
            c.finish(cb);
        });
        // The flood is worked off in this test's event loop. Waiting for the end of the install,
        // not for a given line, makes sure that the log has its final content when it is read.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !face.comfy_busy(); }, 60000));
        const QString shown = face.comfy_log()->toPlainText();
        test::expect_flood_tail(shown, 10'000, 0, kSent, c.after);
        // One batch, not a queued call per line.
        EXPECT_LT(queued.calls(), kSent / 20);
        face.comfy_copy_btn()->click();
        EXPECT_EQ(QApplication::clipboard()->text(), shown);
        main_.reset();
    }
}

TEST_F(SetupWizardTest, AnInstallThatFailsAtStageThreeOffersRetry) {
    SetupWizardTestFace face(show_installing());
    ASSERT_EQ(installer_.starts, 1);
    drive_install([](const InstallCallbacks& cb) {
        cb.on_stage(3, QStringLiteral("Installing PyTorch"), 5);
        cb.on_error(QStringLiteral("pip failed"));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_install_btn()->isEnabled(); }, 5000));
    // Stage 3 had begun but not ended, so two of the five stages are complete and the bar stays at
    // 2.
    EXPECT_EQ(face.comfy_progress()->value(), 2);
    EXPECT_EQ(last_line(face.comfy_log()), QStringLiteral("[ERROR] pip failed"));
    EXPECT_EQ(face.comfy_install_btn()->text(), QStringLiteral("Retry Install"));
    EXPECT_EQ(face.comfy_install_btn()->property("look").toString(), QStringLiteral("retry"));
    EXPECT_EQ(face.verify_btn()->text(), QStringLiteral("Retry"));
    EXPECT_TRUE(face.verify_btn()->isEnabled());
    EXPECT_EQ(face.comfy_stage()->text(), QStringLiteral("Failed"));
    EXPECT_EQ(face.comfy_status()->text(), QStringLiteral("pip failed"));
    // The start message does not stay under the error.
    EXPECT_EQ(face.status_line()->text(), QString());
    EXPECT_FALSE(face.verified(0));
    EXPECT_TRUE(face.next_btn()->isHidden());
    // Retry starts a second install now that the first has ended, and the
    // button that reads "Installing…" no longer looks like a failure.
    face.verify_btn()->click();
    EXPECT_EQ(installer_.starts, 2);
    EXPECT_EQ(face.comfy_install_btn()->text(), t("setup.status.installing"));
    EXPECT_EQ(face.comfy_install_btn()->property("look").toString(), QStringLiteral("primary"));
}

// The tree a failed install leaves (main.py, the environment, the mark of
// an install begun) is not an install: Retry installs again.
TEST_F(SetupWizardTest, RetryAfterAFailedInstallInstallsAgain) {
    // Without the mark this tree would pass as installed, so the mark alone is what makes the
    // difference in this test.
    install_comfyui_tree();
    const QString folder = _get_configured_comfyui_dir();
    QFile mark(install_started_mark_path(folder));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.close();
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(2);
    EXPECT_NE(face.comfy_status()->text(), QStringLiteral("ComfyUI is already installed"));
    EXPECT_FALSE(face.verified(0));
    // Before the fix of the mark in place, a click here could just find the tree and tick the
    // step. It has to reach the installer instead, and the step stays open until that install
    // reports its end.
    face.verify_btn()->click();
    EXPECT_EQ(installer_.starts, 1);
    EXPECT_FALSE(face.verified(0));
}

TEST_F(SetupWizardTest, TheElapsedLineCountsMinutesAndSeconds) {
    // Set before show(), so that the line refreshes fast enough to follow the jumps of the clock
    // below.
    SetupWizard::default_timings().elapsed_tick = 10ms;
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(2);
    // The start is set to 100 rather than 0, so a line that showed the clock itself instead of the
    // difference would be caught: at 165 it has to read 1:05, with the seconds padded to two
    // digits.
    clock_ = 100.0;
    face.verify_btn()->click();
    for (const auto& [seconds, text] : {std::pair{65.0, "Installing ComfyUI... 1:05 elapsed"},
                                        std::pair{600.0, "Installing ComfyUI... 10:00 elapsed"}}) {
        clock_ = 100.0 + seconds;
        const QString expected = QString::fromLatin1(text);
        ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_status()->text() == expected; }, 5000)) << text;
    }
    installer_.callbacks.on_error(QStringLiteral("stopped"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return face.comfy_status()->text() == QStringLiteral("stopped"); }, 5000));
    EXPECT_FALSE(face.elapsed_counting());
    // Were the count still running, 1000 - 100 = 900 seconds would turn the status into "15:00
    // elapsed" and wipe out the error text.
    clock_ = 1000.0;
    QCoreApplication::processEvents();
    EXPECT_EQ(face.comfy_status()->text(), QStringLiteral("stopped"));
}

TEST_F(SetupWizardTest, BrowseMakesTheChosenFolderTheConfiguredOne) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    // The fake prompt returns this folder when Browse asks for one. The choice has to reach the
    // field, the configured folder and the stored settings together.
    prompt_answer_ = home.file(QStringLiteral("engines/comfyui_ostrevan"));
    face.comfy_picker()->browse_btn->click();
    EXPECT_EQ(face.comfy_picker()->path(), *prompt_answer_);
    EXPECT_EQ(_get_configured_comfyui_dir(), *prompt_answer_);
    EXPECT_EQ(json_string(load_config(), "comfyui_path"), *prompt_answer_);
}

// A ComfyUI folder the settings could not keep would be lost to the next
// start: Browse, Install and Reinstall each say so, and nothing is
// installed or removed.
TEST_F(SetupWizardTest, AFolderThatCannotBeSavedIsToldAndNothingRuns) {
    // The configured folder holds an install so that the step offers Reinstall. The folder chosen
    // below is a different one, so each of the three ways has a change to save.
    install_comfyui_tree();
    // An empty folder, which Reinstall may clear.
    const QString chosen = home.file(QStringLiteral("engines/comfyui_ostrevan"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    const struct {
        const char* way;
        std::function<void(SetupWizardTestFace&)> act;
    } ways[] = {
        {"Browse", [](SetupWizardTestFace& face) { face.comfy_picker()->browse_btn->click(); }},
        {"Install", [](SetupWizardTestFace& face) { face.install_comfyui(); }},
        {"Reinstall", [](SetupWizardTestFace& face) { face.comfy_reinstall_btn()->click(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        SetupWizard* wizard = show();
        SetupWizardTestFace face(wizard);
        face.show_step(2);
        // Browse gets the folder from the prompt, Install and Reinstall from the field; both are
        // set so that one setup serves all three ways.
        prompt_answer_ = chosen;
        face.comfy_picker()->set_path(chosen);
        const Json before = load_config();
        {
            // The lock lives just for the action. The inner scope ends it before the settings are
            // read again and before the next pass opens a new window.
            test::ReadOnlyFolder locked(get_config_dir());
            if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
            way.act(face);
        }
        EXPECT_TRUE(face.status_line()->text().startsWith(
            t("common.status.save_failed").section(QStringLiteral("%1"), 0, 0)))
            << face.status_line()->text().toStdString();
        // The fixed part of the message is the template without its two characters "%1". A longer
        // text means that a reason was filled in; a template of 30 characters, for example, needs
        // at least 29 on screen.
        EXPECT_GT(face.status_line()->text().size(), t("common.status.save_failed").size() - 2);
        EXPECT_EQ(load_config(), before);
        EXPECT_EQ(installer_.starts, 0);
        EXPECT_EQ(removals_, 0);
        main_.reset();
    }
}

TEST_F(SetupWizardTest, ReinstallAsksRemovesAndInstallsAgain) {
    install_comfyui_tree();
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(2);
    const QString folder = _get_configured_comfyui_dir();

    // A refusal comes first: the question is asked with the folder's name in it, and nothing is
    // removed.
    answer_ = false;
    face.comfy_reinstall_btn()->click();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0],
              QStringLiteral("Remove %1 and install ComfyUI again? Your models are kept.").arg(folder));
    EXPECT_EQ(removals_, 0);

    answer_ = true;
    face.comfy_reinstall_btn()->click();
    // The removal has to end before the install starts, so once the start is seen the removal
    // count is final and its output is in the log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return installer_.starts == 1; }, 5000));
    EXPECT_EQ(removals_, 1);
    const QString log = face.comfy_log()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("removing")));
    EXPECT_TRUE(log.contains(QStringLiteral("Removed existing install. Starting clean reinstall...")));
    EXPECT_TRUE(face.verified(0));  // Next stays offered during the reinstall
    EXPECT_FALSE(face.comfy_reinstall_btn()->isEnabled());
}

TEST_F(SetupWizardTest, ReinstallShowsTheRefusalAndTheRemovalFailure) {
    install_comfyui_tree();
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(2);

    // A folder that is no ComfyUI tree and holds something is never removed.
    const QString foreign = home.file(QStringLiteral("work/comfyui_ostrevan"));
    home.write(QStringLiteral("work/comfyui_ostrevan/thesis.txt"), "mine");
    face.comfy_picker()->set_path(foreign);
    face.comfy_reinstall_btn()->click();
    // The refusal comes before the question: the user is not asked to confirm something that will
    // not be done.
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(removals_, 0);
    EXPECT_TRUE(
        face.comfy_status()->text().startsWith(QStringLiteral("Failed to remove existing install: ")));
    // Longer than the fixed beginning, so the message also gives a reason.
    EXPECT_GT(face.comfy_status()->text().size(),
              QStringLiteral("Failed to remove existing install: ").size());
    EXPECT_TRUE(QFile::exists(foreign + QStringLiteral("/thesis.txt")));

    // With the field empty the reinstall is no longer held back by the foreign folder and gets as
    // far as the removal, which now reports a failure.
    face.comfy_picker()->set_path(QString());
    removal_result_ = Status{false, QStringLiteral("disk busy")};
    face.comfy_reinstall_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_reinstall_btn()->isEnabled(); }, 5000));
    EXPECT_EQ(face.comfy_status()->text(), QStringLiteral("Failed to remove existing install: disk busy"));
    EXPECT_EQ(last_line(face.comfy_log()),
              QStringLiteral("[ERROR] Failed to remove existing install: disk busy"));
    EXPECT_EQ(face.comfy_install_btn()->text(), QStringLiteral("Retry Install"));
    // A failed removal ends the reinstall; installing over a half-removed tree is not attempted.
    EXPECT_EQ(installer_.starts, 0);
}

// ---- Plug-in step ----

// A run with a failed step and a run that failed as a whole both keep the
// step, with the failure in the status lines and the log, and offer Retry.
TEST_F(SetupWizardTest, ARunThatFailsKeepsTheStepWithRetry) {
    const struct {
        const char* run;
        std::vector<InstallStep> steps;
        // A thrown error has to be caught by the wizard and shown like any other failure, with its
        // message in the status and the log.
        const char* error;  // what the run raises, or nullptr
        const char* status_line;
        const char* plugin_status;
        const char* last_log_line;
    } cases[] = {
        {"one failed plug-in",
         {{QStringLiteral("ComfyUI Link"), true, QStringLiteral("linked")},
          {QStringLiteral("Blender Plugin"), false, QStringLiteral("no permission")}},
         nullptr,
         "1 issue(s). See full details in the install log.",
         "1 issue(s)",
         "- Blender Plugin: no permission"},
        {"an error of the run",
         {},
         "bash missing",
         "Install failed. See full details in the install log.",
         "bash missing",
         "\u2717 Error: bash missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        runs_ = 0;
        // Takes the place of the fixture's fake for each case, before show() builds the wizard. It
        // either throws or returns the steps of the case.
        SetupWizard::default_services().run_full_install = [this, &c](const QString&,
                                                                      const FullInstallFolders&) {
            ++runs_;
            if (c.error) throw std::runtime_error(c.error);
            return c.steps;
        };
        SetupWizard* wizard = show();
        SetupWizardTestFace face(wizard);
        // Marks the ComfyUI step as done without an install, since this test is about the step
        // after it.
        face.set_verified(0, true);
        face.show_step(3);
        face.verify_btn()->click();
        // The action button is disabled during the run, so its return marks the end of the run for
        // both kinds of failure.
        ASSERT_TRUE(QTest::qWaitFor([&] { return face.verify_btn()->isEnabled(); }, 5000));
        EXPECT_EQ(runs_, 1);
        EXPECT_EQ(face.status_line()->text(), QString::fromUtf8(c.status_line));
        EXPECT_EQ(face.plugin_status()->text(), QString::fromUtf8(c.plugin_status));
        EXPECT_EQ(face.verify_btn()->text(), QStringLiteral("Retry"));
        EXPECT_EQ(face.current_step(), 3);
        EXPECT_FALSE(face.verified(1));
        EXPECT_EQ(last_line(face.install_log()), QString::fromUtf8(c.last_log_line));
        main_.reset();
    }
}

TEST_F(SetupWizardTest, ARunWithoutFailuresStoresTheFoldersAndGoesToTheKey) {
    // Maya is set to "coming_soon", and photoshop has no entry at all. These are the two hosts
    // whose folders the run must not receive, while blender stands for an enabled one.
    Json states = Json::object();
    for (const char* id : {"houdini", "blender", "cinema4d", "unreal", "maya", "nuke", "aftereffects"})
        states[id] = "enabled";
    states["maya"] = "coming_soon";
    ASSERT_TRUE(set_plugin_release_states(states));
    // Each of the three has a folder stored beforehand, so the checks after the run can tell a
    // folder that was kept from one that was cleared or held back.
    ASSERT_TRUE(update_config([&](Json& s) {
        s["blender_addons_dir"] = u8(home.file(QStringLiteral("blender/addons")));
        s["maya_scripts_dir"] = u8(home.file(QStringLiteral("maya/scripts")));
        s["ps_uxp_dir"] = u8(home.file(QStringLiteral("ps")));
    }));
    run_steps_ = {{QStringLiteral("ComfyUI Link"), true, QStringLiteral("linked")}};
    hold_run_ = std::make_shared<test::Gate>();
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.set_verified(0, true);
    face.show_step(3);
    PathPicker* maya = nullptr;
    PathPicker* photoshop = nullptr;
    for (const auto& [id, picker] : face.plugin_pickers()) {
        if (id == QStringLiteral("maya")) maya = picker;
        if (id == QStringLiteral("photoshop")) photoshop = picker;
    }
    ASSERT_TRUE(maya && photoshop);
    EXPECT_TRUE(maya->line->isReadOnly());
    EXPECT_TRUE(photoshop->line->isReadOnly());
    face.verify_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs_ == 1; }, 5000));
    // While the run works, neither a second run nor Skip can start.
    EXPECT_FALSE(face.verify_btn()->isEnabled());
    EXPECT_FALSE(face.skip_btn()->isEnabled());
    // Called directly, past the disabled buttons, to show that the handlers themselves refuse
    // while the run is held at the gate. runs_ is checked to be 1 once the run is over.
    face.verify_plugins();
    face.skip();
    EXPECT_FALSE(load_config().contains("setup_complete"));
    hold_run_->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.current_step() == 4; }, 5000));
    EXPECT_EQ(runs_, 1);
    EXPECT_TRUE(face.verified(1));
    EXPECT_EQ(face.plugin_status()->text(), QStringLiteral("All plugins installed successfully."));
    // The enabled host's stored folder goes into the run, while the two held-back hosts have no
    // value there at all, which is different from an empty path.
    EXPECT_EQ(last_folders_.host(QStringLiteral("blender")), home.file(QStringLiteral("blender/addons")));
    EXPECT_FALSE(last_folders_.host(QStringLiteral("maya")).has_value());
    EXPECT_FALSE(last_folders_.host(QStringLiteral("photoshop")).has_value());
    EXPECT_EQ(last_folders_.comfyui, _get_configured_comfyui_dir());
    const Json settings = load_config();
    // The default "unset" separates a key stored as empty from one that is absent: the run stores
    // an empty folder for Maya. The Photoshop folder, checked below, keeps its old value.
    EXPECT_EQ(json_string(settings, "maya_scripts_dir", QStringLiteral("unset")), QString());
    EXPECT_EQ(json_string(settings, "blender_addons_dir"), home.file(QStringLiteral("blender/addons")));
    EXPECT_EQ(json_string(settings, "ps_uxp_dir"), home.file(QStringLiteral("ps")));
    EXPECT_EQ(json_string(settings, "comfyui_path"), _get_configured_comfyui_dir());
    // The restart belongs to the finish, not to the plug-in run.
    EXPECT_EQ(restarts_, 0);
}

// ---- Key and finish ----

TEST_F(SetupWizardTest, FinishStoresTheTrimmedKeyCountsDownAndRestarts) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(4);
    EXPECT_FALSE(face.optional_badge()->isHidden());
    // The spaces on both sides check two things: the field counts as filled while typing, and the
    // stored key is trimmed when Finish is clicked.
    face.api_key_edit()->setText(QStringLiteral("  sk-123  "));
    EXPECT_TRUE(face.optional_badge()->isHidden());
    EXPECT_TRUE(face.api_status()->text().contains(QStringLiteral("API key added.")));
    EXPECT_FALSE(load_config().contains("comfyui_api_key"));  // nothing stored while typing
    face.next_btn()->click();

    const Json settings = load_config();
    EXPECT_EQ(json_string(settings, "comfyui_api_key"), QStringLiteral("sk-123"));
    EXPECT_TRUE(json_bool(settings, "setup_complete", false));
    // The key is written to two places, the settings and the service state, and both have to
    // agree. The state file holds it in readable form, so its permissions are limited to the
    // owner.
    EXPECT_EQ(ServiceState::load().comfyui_api_key, QStringLiteral("sk-123"));
    EXPECT_EQ(std::filesystem::status(STATE_FILE().toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(wizard->isHidden());
    EXPECT_TRUE(main_->page_area()._wizard);  // not finished: the blur stays until the restart
    ASSERT_TRUE(face.success_dialog());
    EXPECT_EQ(face.success_dialog()->parentWidget(), main_.get());
    EXPECT_EQ(face.countdown_label()->text(), QStringLiteral("Restarting in 5..."));
    // The window's own tick is an hour, so the test does the counting. Four ticks lead from 5 down
    // to 1 without a restart, and the fifth, after the loop, restarts once and stops the timer.
    for (int n = 4; n >= 1; --n) {
        face.countdown()->tick();
        EXPECT_EQ(face.countdown_label()->text(), QStringLiteral("Restarting in %1...").arg(n));
        EXPECT_EQ(restarts_, 0);
    }
    face.countdown()->tick();
    EXPECT_EQ(restarts_, 1);
    EXPECT_FALSE(face.countdown()->isActive());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(face.success_dialog());
}

// Skip on the last step takes the same way as Finish. A key of blanks trims to nothing, and
// nothing means "keep what is stored", so the old key survives in both places.
TEST_F(SetupWizardTest, SkipOnTheKeyStepFinishesWithABlankKeyKeepingTheStoredOne) {
    ASSERT_TRUE(update_config([](Json& s) { s["comfyui_api_key"] = "old-key"; }));
    SetupWizard* wizard = show(5ms);
    SetupWizardTestFace face(wizard);
    // The settings hold the old key already; the window's state gets it as well, so the test can
    // see that neither copy is emptied.
    main_->state.comfyui_api_key = QStringLiteral("old-key");
    ASSERT_TRUE(main_->state.save());
    face.show_step(4);
    EXPECT_EQ(face.api_key_edit()->text(), QStringLiteral("old-key"));
    face.api_key_edit()->setText(QStringLiteral("   "));
    // Empties the tracked pointer first, so that the check after the click can be met only by a
    // dialog which that click opened.
    face.success_dialog().clear();
    face.skip_btn()->click();
    ASSERT_TRUE(face.success_dialog());
    face.success_dialog()->close();  // closing early stops nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts_ == 1; }, 5000));
    EXPECT_EQ(json_string(load_config(), "comfyui_api_key"), QStringLiteral("old-key"));
    EXPECT_EQ(ServiceState::load().comfyui_api_key, QStringLiteral("old-key"));
    EXPECT_TRUE(json_bool(load_config(), "setup_complete", false));
}

TEST_F(SetupWizardTest, FinishWaitsWhileAReinstallRuns) {
    install_comfyui_tree();
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.show_step(2);
    // The question is answered with yes by default, so this removes the tree and starts an install
    // that stays open until on_done is called below.
    face.comfy_reinstall_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return installer_.starts == 1; }, 5000));
    face.next_btn()->click();  // the step stays done: the user may go on
    face.next_btn()->click();
    ASSERT_EQ(face.current_step(), 4);
    EXPECT_FALSE(face.next_btn()->isEnabled());
    EXPECT_FALSE(face.skip_btn()->isEnabled());
    // Both ways to end the wizard are also tried past their disabled buttons; neither may store
    // completion or start the countdown while the install runs.
    face.complete_setup_with_restart();
    face.skip();
    EXPECT_FALSE(load_config().contains("setup_complete"));
    EXPECT_FALSE(face.success_dialog());
    // The end of the install frees Finish and Skip but leaves the user on the key step instead of
    // taking them back to the ComfyUI step.
    installer_.callbacks.on_done();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.next_btn()->isEnabled(); }, 5000));
    EXPECT_TRUE(face.skip_btn()->isEnabled());
    EXPECT_EQ(face.current_step(), 4);
    face.next_btn()->click();
    EXPECT_TRUE(face.success_dialog());
}

TEST_F(SetupWizardTest, AStateFileThatCannotBeWrittenStopsTheFinishAfterTheSettings) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    // A folder in the state file's place makes its replacement fail.
    QFile::remove(STATE_FILE());
    // The inner folder makes the blocking one non-empty, so it cannot simply be replaced by a
    // file.
    ASSERT_TRUE(QDir().mkpath(STATE_FILE() + QStringLiteral("/blocked")));
    face.show_step(4);
    face.api_key_edit()->setText(QStringLiteral("sk-9"));
    face.next_btn()->click();
    // The settings are written before the state, so a failure here leaves the key stored but the
    // wizard open on its step, without a countdown, and the user can try again.
    EXPECT_TRUE(face.status_line()->text().startsWith(QStringLiteral("Could not save state.json")));
    EXPECT_FALSE(wizard->isHidden());
    EXPECT_FALSE(face.success_dialog());
    EXPECT_EQ(face.current_step(), 4);
    // The settings, which the next start fills the state from, hold the key.
    EXPECT_EQ(json_string(load_config(), "comfyui_api_key"), QStringLiteral("sk-9"));
}

// ---- Fit ----

QString failed_clone_text() {
    // Long on purpose, with an address and a path that offer few places to break a line; text like
    // this pushes a layout wider when a label does not wrap inside long words.
    return QStringLiteral(
        "Failed to clone ComfyUI: fatal: unable to access "
        "'https://github.com/comfyanonymous/ComfyUI.git/': Could not resolve host: github.com "
        "(/home/artist-with-a-long-name/Library/Application Support/Ostrevan/comfy/comfyui_ostrevan/"
        "ComfyUI-clone-tmp-0123456789abcdef)");
}

TEST_F(SetupWizardTest, AFailedCloneKeepsTheComfyUIStepInsideTheCard) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    main_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    face.show_step(2);
    face.verify_btn()->click();
    ASSERT_EQ(installer_.starts, 1);
    installer_.callbacks.on_error(failed_clone_text());
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_install_btn()->isEnabled(); }, 5000));
    // The same long text goes into the line at the bottom by hand, so both places that show errors
    // are under strain at once.
    face.status_line()->setText(QStringLiteral("Wizard error: ") + failed_clone_text());
    EXPECT_EQ(face.comfy_status()->text(), failed_clone_text());
    auto* page = qobject_cast<QScrollArea*>(face.stack()->currentWidget());
    ASSERT_TRUE(page);
    // The window's first size, the smallest it takes, and one between.
    bool scrolled = false;
    for (const QSize size : {QSize(1100, 720), QSize(960, 580), QSize(1100, 640)}) {
        SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
        main_->resize(size);
        QApplication::processEvents();
        EXPECT_EQ(test::misfit_report(wizard), "");
        // Checks that the content did not force the window larger than asked: a minimum width that
        // has grown with the text would show up here.
        EXPECT_EQ(main_->size(), size);
        // The field's hint, Browse, the buttons and the log are where the
        // mouse and Tab reach them: inside the card, and beside the page's
        // scroll bar rather than under it.
        const QRect card = face.stack()->parentWidget()->geometry();
        const QScrollBar* bar = page->verticalScrollBar();
        // Remembers whether the bar showed at any of the sizes. Without that the check against its
        // left edge would never have been used, which the last line of the test rules out.
        scrolled = scrolled || bar->isVisible();
        // The last column of pixels the user can see, in the wizard's coordinates. QRect::right()
        // is left + width - 1, so both branches take 1 off: with a bar that begins at x = 700, a
        // part may reach 699.
        const int seen_right = bar->isVisible() ? bar->mapTo(wizard, QPoint(0, 0)).x() - 1
                                                : page->viewport()->mapTo(wizard, QPoint(0, 0)).x() +
                                                      page->viewport()->width() - 1;
        const QWidget* parts[] = {face.comfy_picker()->browse_btn, face.comfy_picker()->line,
                                  face.comfy_install_btn(), face.comfy_copy_btn(), face.comfy_log()};
        for (const QWidget* part : parts) {
            ASSERT_TRUE(part->isVisible()) << test::widget_name(part).toStdString();
            // Parts sit at different depths of the page, so each is mapped into the wizard's
            // coordinates before its edges are compared.
            const QRect r(part->mapTo(wizard, QPoint(0, 0)), part->size());
            // Below the fold is fine: the page scrolls down, not across.
            EXPECT_GE(r.left(), card.left()) << test::widget_name(part).toStdString();
            EXPECT_LE(r.right(), card.right()) << test::widget_name(part).toStdString();
            EXPECT_LE(r.right(), seen_right) << test::widget_name(part).toStdString();
        }
    }
    // The lower sizes make the page scroll, which is where the content
    // must leave room for the bar.
    EXPECT_TRUE(scrolled);
}

// The wizard as the main window lays it over its main area, at the
// window's first size.
struct Overlay {
    // Parent of the wizard and so its owner: the wizard created with new below is deleted when
    // this member is destroyed, and needs no delete of its own.
    QWidget backdrop;
    SetupWizard* wizard = nullptr;
    Overlay() {
        backdrop.resize(1100, 720);
        // No main window stands behind this wizard, so the quit and restart hooks are out of play
        // and the test covers the layout alone.
        wizard = new SetupWizard(nullptr, &backdrop);
        // The wizard gets its place by hand here, since there is no page area to lay it over.
        wizard->setGeometry(backdrop.rect());
        backdrop.show();
    }
};

TEST_F(SetupWizardTest, DeclineIsInViewOnTheConsentStepInEveryLanguage) {
    for (const LanguageEntry& language : LANGUAGES) {
        SCOPED_TRACE(language.code);
        // Set before the overlay is built, so that the wizard takes its texts in this language
        // from the start. The fixture's destructor goes back to English.
        init_language(QString::fromLatin1(language.code));
        Overlay overlay;
        SetupWizard* wizard = overlay.wizard;
        SetupWizardTestFace face(wizard);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay.backdrop));
        face.show_step(1);
        QApplication::processEvents();
        // Whole, and not clipped by any scroll area above it.
        QPushButton* decline = face.decline_btn();
        ASSERT_TRUE(decline->isVisible());
        // The visible region shrinks when a parent or a scroll area cuts the button off. Equal to
        // the full rectangle, it means that the whole button can be seen without scrolling.
        EXPECT_EQ(decline->visibleRegion().boundingRect(), decline->rect());
        EXPECT_TRUE(face.privacy_check()->visibleRegion().boundingRect() == face.privacy_check()->rect());
        EXPECT_EQ(test::misfit_report(wizard), "");
    }
}

TEST_F(SetupWizardTest, EveryButtonFitsItsTextInEveryLanguage) {
    // Button texts differ in length between languages, so the layout is measured in every state
    // that puts another text on a button, not just in the normal steps.
    for (const LanguageEntry& language : LANGUAGES) {
        SCOPED_TRACE(language.code);
        init_language(QString::fromLatin1(language.code));
        Overlay overlay;
        SetupWizard* wizard = overlay.wizard;
        SetupWizardTestFace face(wizard);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay.backdrop));
        // Every step with the buttons it offers, the Retry texts of a failed
        // step and the busy text of the plug-in run too.
        for (int step = 0; step <= 4; ++step) {
            face.show_step(step);
            QApplication::processEvents();
            EXPECT_EQ(test::misfit_report(wizard), "") << "step " << step;
        }
        face.show_step(2);
        // A new wizard is built for each language, but the fake's count runs on, so it is reset
        // before the check for one start.
        installer_ = {};
        face.verify_btn()->click();
        ASSERT_EQ(installer_.starts, 1);
        installer_.callbacks.on_error(QStringLiteral("pip failed"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_install_btn()->isEnabled(); }, 5000));
        QApplication::processEvents();
        EXPECT_EQ(face.verify_btn()->text(), t("wizard.btn.retry"));
        EXPECT_EQ(face.comfy_install_btn()->text(), t("setup.status.retry"));
        EXPECT_EQ(test::misfit_report(wizard), "") << "failed install";
        face.show_step(3);
        // The busy text is set by hand, because the fit depends on the text alone and a real run
        // would end before it could be measured.
        face.verify_btn()->setText(t("setup.status.plugins_installing"));
        QApplication::processEvents();
        EXPECT_EQ(test::misfit_report(wizard), "") << "plug-in run";
        // The gap beside the language box stays, or Back has gone to the
        // row below it.
        const QRect back = face.back_btn()->geometry(), box = face.lang_combo()->geometry();
        EXPECT_TRUE(back.top() > box.bottom() || back.left() - box.right() >= 16)
            << "Back at " << back.left() << "," << back.top() << ", the box ends at " << box.right() << ","
            << box.bottom();
    }
}

TEST_F(SetupWizardTest, FinishRightAfterTheRunShowedTheKeyStepIsIgnored) {
    // Long enough for the first click below to fall inside the guard; the other tests run with 0ms
    // so that they can finish at once.
    SetupWizard::default_timings().finish_guard = 500ms;
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    face.set_verified(0, true);
    face.show_step(3);
    // The run ends at once, and the second click of a double click lands on
    // Finish where Install was.
    face.verify_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face.current_step() == 4; }, 5000));
    // Sent as soon as the key step appears, well inside the 500ms. It must neither store
    // completion nor open the dialog.
    face.next_btn()->click();
    EXPECT_FALSE(face.success_dialog());
    EXPECT_FALSE(json_bool(load_config(), "setup_complete", false));
    // A click once the step has been seen finishes.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Clicks on each check until the guard has run out. The wait ends with the first click
            // that opens the dialog, so Finish is not clicked again after that.
            face.next_btn()->click();
            return bool(face.success_dialog());
        },
        5000));
    EXPECT_TRUE(json_bool(load_config(), "setup_complete", false));
}

TEST_F(SetupWizardTest, BusyControlsLookDisabled) {
    // Without the theme the disabled look would not come from the program's own style. It is
    // created before the wizard and goes at the end of the test, before the fixture takes the
    // window down.
    const ThemeInstalled theme;
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    QPushButton* close = face.close_btn();
    // Taken before the install starts, as the picture of the enabled button that the busy one has
    // to differ from.
    const QImage enabled = close->grab().toImage();
    face.show_step(2);
    face.verify_btn()->click();
    ASSERT_FALSE(close->isEnabled());
    EXPECT_NE(close->grab().toImage(), enabled);
}

TEST_F(SetupWizardTest, TheWizardTextsKeepTheirLineHeights) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    struct Case {
        QLabel* label;
        const char* key;
        // The line height as a multiple of the font's own spacing: 1.6 for the consent text and
        // 1.5 for the welcome text.
        double spacing;
    };
    const Case cases[] = {{face.privacy_desc(), "wizard.privacy.desc", 1.6},
                          {face.welcome_desc(), "wizard.welcome.desc", 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The font may come from the style sheet, which takes effect when the widget is polished;
        // without this the copy below could get the wrong font.
        c.label->ensurePolished();
        // The same text at the same size and width, at the font's own spacing.
        QLabel plain(t(c.key));
        plain.setFont(c.label->font());
        plain.setWordWrap(true);
        plain.setTextFormat(Qt::PlainText);
        const int width = 520;
        // The extra height shows between lines, so a text of one or two lines would prove little;
        // the next line asks for at least three.
        const int lines = plain.heightForWidth(width) / plain.fontMetrics().lineSpacing();
        ASSERT_GT(lines, 2);
        // The factor is lowered by 0.15 to allow for rounding and for edges without extra space. A
        // plain height of 200 px has to become at least 290 px at 1.6, and 270 px at 1.5.
        EXPECT_GE(c.label->heightForWidth(width),
                  static_cast<int>(plain.heightForWidth(width) * (c.spacing - 0.15)));
        EXPECT_EQ(shown_text(c.label), t(c.key));
    }
}

TEST_F(SetupWizardTest, TheLanguageListHasNoLightStrips) {
    SetupWizard* wizard = show();
    SetupWizardTestFace face(wizard);
    main_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    face.lang_combo()->showPopup();
    // The list sits in a window of its own that is a little larger than the list. Grabbing that
    // window also takes in the strips above and below the entries, where a light background would
    // show through.
    QWidget* popup = face.lang_combo()->view()->window();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 5000));
    const QImage picture = popup->grab().toImage();
    // The three rows at the top and the three at the bottom, read at half the width, away from the
    // corners and the side borders.
    for (int y : {0, 1, 2, picture.height() - 3, picture.height() - 2, picture.height() - 1}) {
        const QColor colour = picture.pixelColor(picture.width() / 2, y);
        // The list or its current entry, not the default window colour.
        EXPECT_LT(colour.lightness(), 200) << "row " << y << " " << colour.name().toStdString();
    }
    face.lang_combo()->hidePopup();
}

}  // namespace
}  // namespace ostrevan
