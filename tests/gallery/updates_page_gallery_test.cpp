// The Updates page in the gallery after its checks against the stand-in
// update server: a manager update on offer, a plug-in catalog with labelled
// releases and coming-soon rows, in both themes
// (build/gallery/updates_page_<theme>.png); and the same page under the
// update banner when the server sends a version of 300 digits and a name of
// 150 characters, in English and German
// (build/gallery/updates_page_long_<language>_<theme>.png).
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/style_markers.h"
#include "manager/updates/ui/update_banner.h"
#include "manager/updates/ui/update_tab.h"
#include "tests/gallery/fit_checks.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_home.h"
#include "tests/window/update_tab_test_face.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

Json plugin(const char* id, const char* name, const char* version, const char* state) {
    // The file name is derived from id and version: "houdini" with "2.0.0" gives
    // "houdini-2.0.0.zip". The digest has the 64 hex characters of a SHA-256 but belongs to no
    // real archive, so these entries serve for listing, not for installing.
    return Json{{"id", id},
                {"name", name},
                {"version", version},
                {"filename", std::string(id) + "-" + version + ".zip"},
                {"sha256", std::string(64, 'a')},
                {"state", state}};
}

// The page in `root`, after its Manager and Plugins checks have answered;
// nullptr when they did not.
UpdateTab* checked_page(QWidget* root) {
    root->setObjectName(QStringLiteral("app_root"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // Created without a parent; adding it to the layout makes `root` its parent, so deleting the
    // root deletes the page too, even when nullptr is returned below.
    auto* page = new UpdateTab(nullptr);
    layout->addWidget(page);
    page->_check_manager_update();
    face(page).check_plugin_updates();
    // The answers arrive through the event loop, which qWaitFor keeps running for up to 30
    // seconds. Both conditions are needed: no signals object left active, and the plug-in check
    // button enabled again.
    const bool answered = QTest::qWaitFor(
        [&] { return page->_active_signals.isEmpty() && face(page).plugin_check_btn()->isEnabled(); }, 30000);
    return answered ? page : nullptr;
}

class UpdatesGallery : public test::HomeTest {};

TEST_F(UpdatesGallery, UpdatesPageWithACatalog) {
    test::FakeUpdateServer server;
    server.start();
    server.use_as_update_base();
    const std::string url =
        server.url().toStdString() + test::kUpdateManagerPackage + "/ostrevan-manager-3.1.0";
    // The three platform keys carry the same link, so the offer appears whichever system runs the
    // test.
    server.set_manifest(test::kUpdateManagerManifest,
                        Json{{"version", "3.1.0"}, {"linux_url", url}, {"mac_url", url}, {"win_url", url}});
    // The helper fills just the common fields; the label and the list of older releases are added
    // to this one entry.
    Json houdini = plugin("houdini", "Houdini", "2.0.0", "enabled");
    houdini["label"] = "beta";
    houdini["versions"] = Json::array({Json{{"version", "1.9.0"}, {"filename", "houdini-1.9.0.zip"}}});
    server.set_manifest(
        test::kUpdatePluginsManifest,
        Json{{"plugins", Json::array({houdini, plugin("aftereffects", "After Effects", "1.1.2", "enabled"),
                                      plugin("blender", "Blender", "0.3.0", "enabled"),
                                      plugin("maya", "Maya", "0.3.0", "coming_soon")})}});

    // An ASSERT in this lambda returns from the lambda alone, so a failure ends the pass for one
    // theme and not the test function itself.
    test::for_each_theme([&](const test::ThemeShots& t) {
        auto root = std::make_unique<QWidget>();
        UpdateTab* page = checked_page(root.get());
        ASSERT_TRUE(page);
        // isHidden() reads the widget's own flag. The root has not been shown yet, so isVisible()
        // would be false here even for a button on offer.
        ASSERT_FALSE(face(page).plugin_update_all_btn()->isHidden());
        ASSERT_FALSE(face(page).mgr_update_btn()->isHidden());
        root->resize(860, 560);
        t.shot(root.get(), QStringLiteral("updates_page"), 0.98);
    });
}

// Versions of ordinary length read whole: a line breaks at the blank before
// one, never at its dots, in Japanese (whose version cells wrapped inside the
// number) and German (whose list of offers did).
TEST_F(UpdatesGallery, UpdatesPageKeepsVersionsWhole) {
    test::FakeUpdateServer server;
    server.start();
    server.use_as_update_base();
    const std::string url = server.url().toStdString() + test::kUpdateManagerPackage + "/ostrevan-manager";
    server.set_manifest(test::kUpdateManagerManifest,
                        Json{{"version", "3.10.12"}, {"linux_url", url}, {"mac_url", url}, {"win_url", url}});
    server.set_manifest(
        test::kUpdatePluginsManifest,
        Json{{"plugins", Json::array({plugin("houdini", "Houdini", "1.6.0", "enabled"),
                                      plugin("nuke", "Nuke", "0.12.4", "enabled"),
                                      plugin("cinema4d", "Cinema 4D", "0.2.4-rc.1", "enabled"),
                                      plugin("unreal", "Unreal Engine", "0.2.4", "enabled"),
                                      plugin("blender", "Blender", "0.3.10", "enabled"),
                                      plugin("maya", "Maya", "0.2.4", "enabled"),
                                      plugin("aftereffects", "After Effects", "1.1.2", "enabled"),
                                      plugin("photoshop", "Photoshop", "1.0.1", "enabled")})}});

    for (const char* language : {"ja", "de"}) {
        SCOPED_TRACE(language);
        // Set before the page is built, so that its texts are made in this language from the
        // start.
        init_language(QString::fromLatin1(language));
        test::for_each_theme([&](const test::ThemeShots& t) {
            auto root = std::make_unique<QWidget>();
            UpdateTab* page = checked_page(root.get());
            ASSERT_TRUE(page);
            ASSERT_FALSE(face(page).plugin_update_all_btn()->isHidden());
            const QSize size(860, 600);
            root->resize(size);
            // Must precede show(): the window then gets its real layout and show events without
            // appearing on the desktop.
            root->setAttribute(Qt::WA_DontShowOnScreen);
            root->show();
            // One layout pass can post events for another, as when a wrapped label changes its
            // height, so several rounds let the sizes settle before the picture.
            for (int i = 0; i < 8; ++i) QApplication::processEvents();
            t.shot(root.get(), QStringLiteral("updates_page_versions_%1").arg(QString::fromLatin1(language)),
                   0.98);
            // The offers fill more than one line, so the status wraps.
            QLabel* offers = face(page).plugin_status();
            // Guards the checks below against passing on a list that fits one line: with a font
            // height of 16 px, the label must be taller than 32 px.
            ASSERT_GT(offers->height(), 2 * offers->fontMetrics().height()) << offers->text().toStdString();
            EXPECT_EQ(test::split_version_report(root.get()), "");
            EXPECT_EQ(test::misfit_report(root.get()), "");
            EXPECT_EQ(test::clipped_label_report(root.get()), "");
            // Narrower, the lines break elsewhere; never inside a version.
            for (int width = size.width() - 20; width >= 480; width -= 20) {
                // Runs from 840 down to 480 px in steps of 20, 19 widths, at an unchanged height
                // of 600.
                root->resize(width, size.height());
                for (int i = 0; i < 8; ++i) QApplication::processEvents();
                EXPECT_EQ(test::split_version_report(root.get()), "") << "at " << width << " px";
            }
        });
    }
    // Reached even after a failed ASSERT above, since that leaves just the lambda; later tests in
    // this process start in English again.
    init_language(QStringLiteral("en"));
}

TEST_F(UpdatesGallery, UpdatesPageWithAVeryLongVersionAndName) {
    test::FakeUpdateServer server;
    server.start();
    server.use_as_update_base();
    // One unbroken run without a dot or blank, so ordinary word wrapping finds no place to split
    // it.
    const std::string digits(300, '7');
    const std::string url = server.url().toStdString() + test::kUpdateManagerPackage + "/ostrevan-manager";
    server.set_manifest(test::kUpdateManagerManifest,
                        Json{{"version", digits}, {"linux_url", url}, {"mac_url", url}, {"win_url", url}});
    Json houdini = plugin("houdini", "", digits.c_str(), "enabled");
    // The words with their trailing blank are 40 characters, and 110 more make 150.
    houdini["name"] = std::string("Houdini Bridge for Procedural Pipelines ").append(110, 'X');
    houdini["label"] = "Vorabversion für ausgewählte Studios mit erweitertem Zugriff auf Knoten";
    Json blender = plugin("blender", "", "2.0.0", "enabled");
    blender["name"] = "Blender\u202E Add-on";  // an override that must stay inside its name
    server.set_manifest(test::kUpdatePluginsManifest, Json{{"plugins", Json::array({houdini, blender})}});

    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        init_language(QString::fromLatin1(language));
        test::for_each_theme([&](const test::ThemeShots& t) {
            auto root = std::make_unique<QWidget>();
            root->setObjectName(QStringLiteral("app_root"));
            auto* layout = new QVBoxLayout(root.get());
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            // Declared after `root`, so it is destroyed first, while the widgets it built in the
            // root still exist.
            UpdateBanner banner(root.get(), {});
            QFrame* bar = banner.build();
            layout->addWidget(bar);
            auto* page = new UpdateTab(nullptr);
            // The stretch of 1 gives the page the height the banner leaves over.
            layout->addWidget(page, 1);
            ManagerUpdateCheck found;
            found.available = true;
            found.latest = QString::fromStdString(digits);
            found.url = QString::fromStdString(url);
            // The banner is handed its result directly, with the same version and link the server
            // offers the page, so both show one offer.
            banner._on_app_update_checked(found);
            page->_check_manager_update();
            face(page).check_plugin_updates();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return page->_active_signals.isEmpty() && face(page).plugin_check_btn()->isEnabled(); },
                30000));
            ASSERT_FALSE(face(page).plugin_update_all_btn()->isHidden());
            ASSERT_FALSE(face(page).mgr_update_btn()->isHidden());
            ASSERT_FALSE(bar->isHidden());
            const QSize size(860, 600);
            root->resize(size);
            root->setAttribute(Qt::WA_DontShowOnScreen);
            root->show();
            for (int i = 0; i < 8; ++i) QApplication::processEvents();
            t.shot(root.get(), QStringLiteral("updates_page_long_%1").arg(QString::fromLatin1(language)),
                   0.98);
            EXPECT_EQ(test::misfit_report(root.get()), "");
            EXPECT_EQ(test::clipped_label_report(root.get()), "");
            // A top-level window grows to its layout's minimum size, so a text that could not wrap
            // or shorten would have pushed the root past 860 by 600.
            EXPECT_EQ(root->size(), size);
            // Whatever part of the number the label has room for, the tooltip must hold all 300
            // digits.
            EXPECT_TRUE(banner._update_label->toolTip().contains(QString::fromStdString(digits)));
            EXPECT_TRUE(face(page).mgr_status()->toolTip().contains(QString::fromStdString(digits)));
        });
    }
    init_language(QStringLiteral("en"));
}

}  // namespace
}  // namespace ostrevan
