// The set-up wizard in the gallery: every step over a page backdrop, the
// ComfyUI step while installing and after a failure, the plug-in step after
// a run with an issue, and the success dialog, in both themes, to
// <build>/gallery/setup_wizard_<state>_<theme>.png; and at the window's
// first size, in English and German, the consent step and the ComfyUI step
// after a clone failure.
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/style_markers.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_setup.h"
#include "tests/gallery/fit_checks.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"
#include "tests/window/setup_wizard_test_face.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

class SetupWizardGallery : public test::HomeTest {};

// Lets a change of text run through every layout up to the window, as the
// event loop would before the next paint: each level posts its request to
// the next.
void settle(QWidget* window) {
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    for (int i = 0; i < 8; ++i) QApplication::processEvents();
}

// The page area the wizard lies over, in a colour of its own.
void dress_backdrop(QWidget& backdrop, QSize size) {
    backdrop.setObjectName(QStringLiteral("backdrop"));
    backdrop.resize(size);
    backdrop.setStyleSheet(QStringLiteral("QWidget#backdrop { background: #3a3a46; }"));
}

// The context the wizard's pictures need and a ComfyUI install that only
// keeps its callbacks in `running`; returns the services to put back.
SetupWizardServices stand_in_services(const test::TestHome& home, InstallCallbacks& running) {
    AppContext ctx = home.context();
    ctx.host_icons_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons");
    AppContext::install(ctx);
    detail::reset_comfyui_folder_state();
    detail::reset_install_dir_state();
    const SetupWizardServices saved = SetupWizard::default_services();
    SetupWizard::default_services().install_comfyui = [&running](InstallCallbacks callbacks) {
        running = std::move(callbacks);
        return std::make_shared<InstallRun>();
    };
    return saved;
}

TEST_F(SetupWizardGallery, EveryStepInBothThemes) {
    InstallCallbacks running;
    const SetupWizardServices saved = stand_in_services(home, running);
    SetupWizard::default_services().run_full_install = [](const QString&, const FullInstallFolders&) {
        return std::vector<InstallStep>{
            {QStringLiteral("ComfyUI Link"), true, QStringLiteral("Linked into custom_nodes")},
            {QStringLiteral("Blender Plugin"), false, QStringLiteral("Permission denied")}};
    };
    SetupWizard::default_services().monotonic_seconds = [] { return 0.0; };

    test::for_each_theme([&](const test::ThemeShots& t) {
        auto shot = [&](QWidget* widget, const char* state) {
            t.shot(widget, QStringLiteral("setup_wizard_") + QString::fromLatin1(state), 0.98);
        };
        QWidget backdrop;
        dress_backdrop(backdrop, {1000, 900});
        auto* wizard = new SetupWizard(nullptr, &backdrop);
        SetupWizardTestFace face(wizard);
        wizard->setGeometry(backdrop.rect());

        shot(&backdrop, "welcome");
        face.show_step(1);
        face.privacy_check()->setChecked(true);
        shot(&backdrop, "consent");
        face.show_step(2);
        shot(&backdrop, "comfyui");
        face.verify_btn()->click();
        running.on_stage(3, QStringLiteral("Installing PyTorch"), 5);
        running.on_output(QStringLiteral("Collecting torch"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return face.comfy_stage()->text().startsWith(QStringLiteral("Step 3/5")); }, 5000));
        face.update_install_timer();
        shot(&backdrop, "comfyui_installing");
        running.on_error(QStringLiteral("pip install failed (exit 1)"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_install_btn()->isEnabled(); }, 5000));
        shot(&backdrop, "comfyui_failed");
        face.set_verified(0, true);
        face.show_step(3);
        shot(&backdrop, "plugins");
        face.verify_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return face.verify_btn()->isEnabled(); }, 5000));
        // The log of the run is at the end of the page.
        auto* page = qobject_cast<QScrollArea*>(face.stack()->widget(3));
        ASSERT_TRUE(page);
        backdrop.show();
        QApplication::processEvents();
        page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
        shot(&backdrop, "plugins_issue");
        face.show_step(4);
        shot(&backdrop, "account");
        face.api_key_edit()->setText(QStringLiteral("sk-gallery"));
        shot(&backdrop, "account_key");
        wizard->timings.restart_tick = 1h;
        face.show_success_screen();
        ASSERT_TRUE(face.success_dialog());
        shot(face.success_dialog(), "success");
        face.success_dialog()->close();
    });
    SetupWizard::default_services() = saved;
    detail::reset_comfyui_folder_state();
    detail::reset_install_dir_state();
}

// The card is 620 px wide on every step in every language: where the
// navigation texts run long (German at the plug-in step), its buttons take
// a second row instead of widening the card. German's steps go to the
// gallery (setup_wizard_de_<step>_<theme>.png), and Dutch's consent step.
TEST_F(SetupWizardGallery, CardKeepsItsWidthOnEveryStepInEveryLanguage) {
    InstallCallbacks running;
    const SetupWizardServices saved = stand_in_services(home, running);
    struct Step {
        int index;
        bool done;
        const char* name;
    };
    const Step steps[] = {{0, false, "welcome"},     {1, false, "consent"}, {2, false, "comfyui"},
                          {2, true, "comfyui_done"}, {3, false, "plugins"}, {3, true, "plugins_done"},
                          {4, false, "account"}};
    for (const LanguageEntry& language : LANGUAGES) {
        const QString code = QString::fromLatin1(language.code);
        SCOPED_TRACE(language.code);
        init_language(code);
        ASSERT_TRUE(update_config([&](Json& settings) { settings["language"] = language.code; }));
        test::for_each_theme([&](const test::ThemeShots& t) {
            if (code != QLatin1String("de") && t.suffix != QLatin1String("dark")) return;
            QWidget backdrop;
            dress_backdrop(backdrop, {1000, 900});
            auto* wizard = new SetupWizard(nullptr, &backdrop);
            SetupWizardTestFace face(wizard);
            wizard->setGeometry(backdrop.rect());
            const QFrame* card = wizard->findChild<QFrame*>(QStringLiteral("wizard_card"));
            ASSERT_TRUE(card);
            for (const Step& step : steps) {
                SCOPED_TRACE(step.name);
                if (step.index >= 2) face.set_verified(step.index - 2, step.done);
                face.show_step(step.index);
                settle(&backdrop);
                // Dutch: the consent's tick box wraps its text.
                if (code == QLatin1String("nl") && step.index == 1)
                    t.shot(&backdrop, QStringLiteral("setup_wizard_nl_consent"), 0.98);
                if (code == QLatin1String("de"))
                    t.shot(&backdrop, QStringLiteral("setup_wizard_de_") + QString::fromLatin1(step.name),
                           0.98);
                EXPECT_EQ(card->width(), 620);
                EXPECT_EQ(test::misfit_report(wizard), "");
                for (const QPushButton* b :
                     {face.skip_btn(), face.back_btn(), face.verify_btn(), face.next_btn()}) {
                    if (!b->isVisible()) continue;
                    EXPECT_TRUE(card->rect().contains(b->geometry())) << b->text().toStdString();
                }
            }
        });
    }
    init_language(QStringLiteral("en"));
    SetupWizard::default_services() = saved;
    detail::reset_comfyui_folder_state();
    detail::reset_install_dir_state();
}

TEST_F(SetupWizardGallery, LongTextsAtTheFirstWindowSizeInEnglishAndGerman) {
    InstallCallbacks running;
    const SetupWizardServices saved = stand_in_services(home, running);
    SetupWizard::default_services().monotonic_seconds = [] { return 0.0; };
    // A clone failure as git reports it, with the long folder it names.
    const QString clone_error = QStringLiteral(
        "Failed to clone ComfyUI: fatal: unable to access 'https://github.com/comfyanonymous/ComfyUI.git/': "
        "Could not resolve host: github.com (/home/artist-with-a-long-name/Library/Application Support/"
        "Ostrevan/comfy/comfyui_ostrevan/ComfyUI-clone-tmp-0123456789abcdef)");
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        init_language(QString::fromLatin1(language));
        ASSERT_TRUE(update_config([&](Json& settings) { settings["language"] = language; }));
        const QString lang = QString::fromLatin1(language);
        test::for_each_theme([&](const test::ThemeShots& t) {
            QWidget backdrop;
            dress_backdrop(backdrop, {1100, 720});
            auto* wizard = new SetupWizard(nullptr, &backdrop);
            SetupWizardTestFace face(wizard);
            wizard->setGeometry(backdrop.rect());
            face.show_step(1);
            settle(&backdrop);
            t.shot(&backdrop, QStringLiteral("setup_wizard_consent_") + lang, 0.98);
            // Decline & Exit in view without scrolling.
            EXPECT_EQ(face.decline_btn()->visibleRegion().boundingRect(), face.decline_btn()->rect());
            EXPECT_EQ(test::misfit_report(wizard), "");

            face.show_step(2);
            face.verify_btn()->click();
            running.on_output(
                QStringLiteral("Cloning into '/home/artist-with-a-long-name/Library/Application Support/"
                               "Ostrevan/comfy/comfyui_ostrevan/ComfyUI-clone-tmp-0123456789abcdef'..."));
            running.on_error(clone_error);
            ASSERT_TRUE(QTest::qWaitFor([&] { return face.comfy_install_btn()->isEnabled(); }, 5000));
            settle(&backdrop);
            t.shot(&backdrop, QStringLiteral("setup_wizard_clone_failed_") + lang, 0.98);
            EXPECT_EQ(test::misfit_report(wizard), "");
        });
    }
    init_language(QStringLiteral("en"));
    SetupWizard::default_services() = saved;
    detail::reset_comfyui_folder_state();
    detail::reset_install_dir_state();
}

}  // namespace
}  // namespace ostrevan
