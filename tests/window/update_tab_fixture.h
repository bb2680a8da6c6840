#pragma once

// The Updates page inside the quiet main window, against the stand-in
// update server, with restarts and quits counted instead of done.

#include "manager/app/json.h"
#include "manager/service/manager_api.h"
#include "manager/setup/release_states.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/updates/self_update.h"
#include "manager/updates/ui/update_tab.h"
#include "manager/updates/updater.h"
#include "tests/support/label_text.h"
#include "tests/updates/updater_fixture.h"
#include "tests/window/quiet_main_window.h"
#include "tests/window/update_tab_test_face.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace ostrevan::test {

// One plug-in of the manifest.
inline Json entry(const char* id, const char* name, const char* version, const std::string& sha,
                  const char* state = "enabled") {
    return Json{{"id", id},           {"name", name},
                {"version", version}, {"filename", std::string(id) + "-" + version + ".zip"},
                {"sha256", sha},      {"state", state}};
}

class UpdateTabTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // An ffmpeg that is found at once, so no download is tried.
        const QString ffmpeg = home.file(QStringLiteral("bin/ffmpeg"));
        home.write(QStringLiteral("bin/ffmpeg"), "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(ffmpeg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("OSTREVAN_FFMPEG_PATH", ffmpeg.toUtf8());
        ffmpeg_note = QStringLiteral(" | ffmpeg ready at ") + ffmpeg;
    }
    void TearDown() override {
        window.reset();
        stop_manager_api_server();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(0);
        set_self_update_seams({});
        qunsetenv("OSTREVAN_FFMPEG_PATH");
        UpdaterTest::TearDown();
    }

    // The page in the quiet main window; restarts and quits are counted.
    UpdateTab* make_page(std::chrono::milliseconds tick = std::chrono::milliseconds(5)) {
        auto o = quiet_window_options();
        o.timings.restart_tick = tick;
        o.services.quit_application = [q = quits] { ++*q; };
        o.services.restart_manager = [r = restarts] { ++*r; };
        // The window's own start-up checks stay off the stand-in.
        o.services.check_for_update = [](const QString& version) {
            return ManagerUpdateCheck{false, version};
        };
        o.services.check_workflow_updates = [] { return WorkflowUpdateCheck{}; };
        window = std::make_unique<BridgeManager>(o);
        UpdateTab* page = window->page_area().updates_page();
        EXPECT_TRUE(page);
        // The release states that the window asked for while it was built.
        EXPECT_TRUE(QTest::qWaitFor([] { return !release_state_refresh_running(); }, 10000));
        return page;
    }

    void plugins(const Json& entries) {
        server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", entries}});
    }

    static QString log_of(UpdateTab* page) { return without_isolates(page->output_text()); }
    static QStringList log_lines(UpdateTab* page) { return log_of(page).split(QLatin1Char('\n')); }
    static QStringList box_texts(UpdateTab* page, const QString& id) {
        QStringList texts;
        const QComboBox* box = face(page).plugin_version_combos().value(id);
        for (int i = 0; i < box->count(); ++i) texts << without_isolates(box->itemText(i));
        return texts;
    }

    // A Plugins check, waited for.
    static void check_plugins(UpdateTab* page) {
        face(page).plugin_check_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).plugin_check_btn()->isEnabled(); }, 10000));
    }

    std::unique_ptr<BridgeManager> window;
    std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);
    QString ffmpeg_note;
};

}  // namespace ostrevan::test
