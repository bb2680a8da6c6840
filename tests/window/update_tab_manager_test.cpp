// The Updates page inside the main window, against the stand-in update
// server: the manager's check, download and apply, the workflow package,
// the countdowns that wait for another section, and the page's texts in
// each language.
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "tests/window/update_tab_fixture.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <ostream>

namespace ostrevan::test {
namespace {

using namespace std::chrono_literals;

// ---- Manager row ----

class ManagerRowTest : public UpdateTabTest {
protected:
    void SetUp() override {
        // The base class goes first: the home folder and the server used here belong to it.
        UpdateTabTest::SetUp();
        exe = home.file(QStringLiteral("app/ostrevan-manager"));
        home.write(QStringLiteral("app/ostrevan-manager"), "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        SelfUpdateSeams seams;
        // The updater is pointed at the small script in the test's home, so the running test
        // program is not the file that gets replaced. The lambda holds this, and the base TearDown
        // clears the seams while the fixture still exists.
        seams.current_executable = [this] { return exe; };
        set_self_update_seams(seams);
    }
    // Publishes version 3.1.0 with the same address and hash for Linux, macOS and Windows, so the
    // tests give the same result on each of them. The hash is a separate argument so that a test
    // can publish one that does not match the build.
    void offer(const std::string& build, const std::string& sha) {
        const std::string url =
            server.url().toStdString() + kUpdateManagerPackage + "/ostrevan-manager-3.1.0";
        server.set_manifest(kUpdateManagerManifest, Json{{"version", "3.1.0"},
                                                         {"linux_url", url},
                                                         {"linux_sha256", sha},
                                                         {"mac_url", url},
                                                         {"mac_sha256", sha},
                                                         {"win_url", url},
                                                         {"win_sha256", sha}});
        server.set_package(kUpdateManagerPackage, "ostrevan-manager-3.1.0", build);
    }
    QString exe;
};

TEST_F(ManagerRowTest, TheCheckOffersTheUpdateOrTellsTheVersion) {
    UpdateTab* page = make_page();
    // Unreachable: up to date with the running version.
    page->_check_manager_update();
    // The check switches its button off at once and on again when it is done. The tests use the
    // enabled button as the sign that the answer has been handled.
    EXPECT_FALSE(face(page).mgr_check_btn()->isEnabled());
    EXPECT_EQ(shown_text(face(page).mgr_status()), QStringLiteral("Checking..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(shown_text(face(page).mgr_status()), QStringLiteral("Up to date (v%1)").arg(APP_VERSION));
    // An older server version is shown as it is.
    server.set_manifest(kUpdateManagerManifest,
                        Json{{"version", "2.9.0"}, {"linux_url", "https://x/ostrevan-2.9.0"}});
    page->_check_manager_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(shown_text(face(page).mgr_status()), QStringLiteral("Up to date (v2.9.0)"));
    // Only a version above the running one brings up the update button; 2.9.0 is shown but not
    // offered.
    EXPECT_TRUE(face(page).mgr_update_btn()->isHidden());
    // A manifest that is no object fails the check.
    server.set_reply(kUpdateManagerManifest, FakeReply{200, "[1]"});
    page->_check_manager_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
    // The reply is valid JSON but an array. Unlike the unreachable server above, which counts as
    // up to date, this is shown as a failure.
    EXPECT_TRUE(shown_text(face(page).mgr_status()).startsWith(QStringLiteral("Check failed: ")));
    EXPECT_EQ(face(page).mgr_status()->property("look").toString(), QStringLiteral("failure"));
    // The fixed reply is removed so that the server answers with the manifest that offer() sets
    // next.
    server.clear_reply(kUpdateManagerManifest);

    // AA11 is not the hash of this build. The check still offers the update and keeps the hash as
    // the manifest wrote it; the comparison belongs to the download.
    offer("build", "AA11");
    page->_check_manager_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(shown_text(face(page).mgr_status()), QStringLiteral("Update available: v3.1.0"));
    EXPECT_FALSE(face(page).mgr_update_btn()->isHidden());
    EXPECT_EQ(face(page).download_sha256(), QStringLiteral("AA11"));
}

TEST_F(ManagerRowTest, AHashMismatchFailsTheUpdateAndLeavesTheProgram) {
    // Sixty-four times the letter a has the length of a SHA-256 in hex but is not the hash of this
    // build, so the download itself succeeds and the comparison fails.
    offer("#!/bin/sh\nexit 0\n# new\n", std::string(64, 'a'));
    UpdateTab* page = make_page();
    page->_check_manager_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
    face(page).mgr_update_btn()->click();
    EXPECT_FALSE(face(page).mgr_update_btn()->isEnabled());
    EXPECT_FALSE(face(page).mgr_check_btn()->isEnabled());
    EXPECT_FALSE(face(page).update_output()->isHidden());
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).mgr_check_btn()->isEnabled(); }, 10000));
    EXPECT_TRUE(log_of(page).startsWith(QStringLiteral("Update failed: Hash mismatch: ")))
        << log_of(page).toStdString();
    EXPECT_TRUE(face(page).mgr_update_btn()->isEnabled());
    // The old script is still there byte for byte: a build with the wrong hash does not take the
    // program's place.
    EXPECT_EQ(home.read(QStringLiteral("app/ostrevan-manager")), QByteArray("#!/bin/sh\nexit 0\n"));
    EXPECT_EQ(quits->load(), 0);
}

TEST_F(ManagerRowTest, TheDownloadReportsProgressThenCountsDownAndQuits) {
    // 1.5 MB of build, so the texts show a megabyte figure.
    // Appended rather than joined with +: GCC 12 at -O3 warns falsely on
    // operator+(const char*, std::string&&) for a string this long.
    std::string build = "#!/bin/sh\nexit 0\n#";
    // The text before the filler has 18 bytes and the closing line break adds one, hence 19. The
    // build is then exactly 1572864 bytes, which is 1.5 MB. The filler is part of a shell comment,
    // so the script still runs.
    build.append(1572864 - 19, 'x').append("\n");
    for (const bool length : {true, false}) {
        SCOPED_TRACE(length);
        offer(build, sha256_hex(build));
        if (!length) {
            // A chunked reply carries no content length, so the page does not learn the total and
            // can show only the amount received.
            FakeReply no_length{200, build, "application/octet-stream"};
            no_length.chunked = true;
            server.set_reply(kUpdateManagerPackage, no_length);
        }
        // The counter belongs to the fixture and is not reset between the two rounds, so each
        // round expects one more than it found.
        const int quits_before = quits->load();
        UpdateTab* page = make_page();
        QStringList shown;
        // Each progress text replaces the one before it, and at the end only the last would be
        // left. Recording every change keeps the whole sequence for the checks below.
        QObject::connect(face(page).update_output(), &QTextEdit::textChanged, page,
                         [&] { shown << face(page).update_output()->toPlainText(); });
        page->_check_manager_update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !face(page).mgr_update_btn()->isHidden(); }, 10000));
        face(page).download_manager_update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return quits->load() == quits_before + 1; }, 10000));
        // The same text can be recorded more than once, and clearing the log gives an empty one.
        // Both are dropped; removeDuplicates keeps the first of each, so the order stays.
        shown.removeDuplicates();
        shown.removeAll(QString());
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.first(), QStringLiteral("Downloading manager update..."));
        // The completion text needs a known total and rounds to whole megabytes, so 1.5 MB becomes
        // 2 MB. Without a length the last progress text is the plain amount.
        const QString final_progress =
            length ? QStringLiteral("Download complete (2 MB) \u2014 applying update, please wait...")
                   : QStringLiteral("Downloading... 1.5 MB");
        EXPECT_TRUE(shown.contains(final_progress)) << shown.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(shown.mid(shown.size() - 5),
                  (QStringList{
                      QStringLiteral("Manager update installed successfully. Restarting in 5 seconds..."),
                      QStringLiteral("Manager update installed successfully. Restarting in 4 seconds..."),
                      QStringLiteral("Manager update installed successfully. Restarting in 3 seconds..."),
                      QStringLiteral("Manager update installed successfully. Restarting in 2 seconds..."),
                      QStringLiteral("Manager update installed successfully. Restarting in 1 seconds...")}));
        EXPECT_EQ(home.read(QStringLiteral("app/ostrevan-manager")), QByteArray::fromStdString(build));
        // The new build already runs: a plain quit, no restart.
        EXPECT_EQ(restarts->load(), 0);
        // The window and the API server are taken down before the next round makes its own, and
        // the fixed reply is removed so that it cannot answer for a later package.
        window.reset();
        stop_manager_api_server();
        server.clear_reply(kUpdateManagerPackage);
    }
}

TEST_F(ManagerRowTest, ARestartThatWaitsForTheManagerUpdateBecomesAQuit) {
    const std::string build = "#!/bin/sh\nexit 0\n# new\n";
    offer(build, sha256_hex(build));
    UpdateTab* page = make_page();
    page->_check_manager_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face(page).mgr_update_btn()->isHidden(); }, 10000));
    FakeReply held{200, build, "application/octet-stream"};
    // The package reply is held back until release_hanging(). It is set after the check, so the
    // manifest has already been read and only the download stands still.
    held.hang = true;
    server.set_reply(kUpdateManagerPackage, held);
    face(page).download_manager_update();
    // Started while the manager's download is running. The countdown ends within a few ticks of 5
    // ms, finds that section busy and waits for it.
    face(page).start_plugin_update_restart_countdown();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return shown_text(face(page).plugin_status()) ==
                   QStringLiteral("Restarting when Manager finishes\u2026");
        },
        10000));
    // "Open Updates" meanwhile offers nothing again.
    page->_check_manager_update();
    // A check asked for during the download changes nothing: both buttons stay off, so the running
    // update cannot be started a second time.
    EXPECT_FALSE(face(page).mgr_check_btn()->isEnabled());
    EXPECT_FALSE(face(page).mgr_update_btn()->isEnabled());
    server.release_hanging();
    // Once released, the download finishes and the program quits. The restart that was waiting is
    // not carried out as well, as the zero restarts below show.
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits->load() == 1; }, 10000));
    EXPECT_EQ(home.read(QStringLiteral("app/ostrevan-manager")), QByteArray::fromStdString(build));
    EXPECT_EQ(restarts->load(), 0);
    // Quits are only counted here, so the page lives on after the quit. A further check must not
    // start any more, and the status never turns to "Checking...".
    page->_check_manager_update();
    EXPECT_FALSE(face(page).mgr_check_btn()->isEnabled());
    EXPECT_TRUE(shown_text(face(page).mgr_status()) != QStringLiteral("Checking..."));
    server.clear_reply(kUpdateManagerPackage);
}

TEST(ManagerProgressText, FromBytesAndTotal) {
    struct Case {
        qint64 bytes;
        qint64 total;
        const char* text;
    };
    // The percentage is cut, not rounded: one byte short of 20971520 gives 20.0 / 20.0 MB but 99%.
    // The completion text appears only when bytes equal the total. A total of -1 or 0 means that
    // the length is unknown, which also keeps 0 out of the division.
    const Case cases[] = {
        {0, 20971520, "Downloading... 0.0 / 20.0 MB (0%)"},
        {10485760, 20971520, "Downloading... 10.0 / 20.0 MB (50%)"},
        {20971519, 20971520, "Downloading... 20.0 / 20.0 MB (99%)"},
        {20971520, 20971520, "Download complete (20 MB) \u2014 applying update, please wait..."},
        {1572864, -1, "Downloading... 1.5 MB"},
        {1572864, 0, "Downloading... 1.5 MB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager_download_progress_text(c.bytes, c.total), QString::fromUtf8(c.text))
            << c.bytes << "/" << c.total;
    }
}

// ---- Workflows row and restarts across sections ----

TEST_F(UpdateTabTest, TheWorkflowPackageIsCheckedAndUpdated) {
    UpdateTab* page = make_page();
    // No workflow manifest has been published yet, so the page reports the built-in version as up
    // to date.
    face(page).check_workflow_updates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).wf_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(shown_text(face(page).wf_status()), QStringLiteral("Up to date (v%1)").arg(WORKFLOW_VERSION));

    const std::string package =
        make_zip({{"workflows/manifest.json",
                   R"({"version": "1.6.0", "workflows": [{"id": "flux_basic", "name": "Flux"}]})"},
                  {"workflows/flux_basic.json", "{}"}});
    // The hash is computed from the zip itself, so this first download passes the comparison.
    server.set_manifest(
        kUpdateWorkflowsManifest,
        Json{{"version", "1.6.0"}, {"filename", "wf-1.6.0.zip"}, {"sha256", sha256_hex(package)}});
    server.set_package(kUpdateWorkflowPackage, "wf-1.6.0.zip", package);
    face(page).check_workflow_updates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).wf_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(shown_text(face(page).wf_status()), QStringLiteral("Update available: v1.6.0"));
    ASSERT_FALSE(face(page).wf_update_btn()->isHidden());
    face(page).wf_update_btn()->click();
    // Written by the click itself, before any event is processed.
    EXPECT_EQ(log_of(page), QStringLiteral("Downloading workflow update..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).wf_check_btn()->isEnabled(); }, 10000));
    EXPECT_EQ(log_lines(page).last(),
              QStringLiteral("Workflows updated at ") + data(QStringLiteral("workflows")));
    EXPECT_EQ(shown_text(face(page).wf_version_label()), QStringLiteral("v1.6.0"));
    EXPECT_EQ(shown_text(face(page).wf_status()), QStringLiteral("Workflows updated"));
    EXPECT_TRUE(face(page).wf_update_btn()->isHidden());

    // The manifest below still offers 1.7.0, so the failure comes from fetching the package and
    // not from the check.
    server.set_reply(kUpdateWorkflowPackage, FakeReply{404, "gone"});
    server.set_manifest(
        kUpdateWorkflowsManifest,
        Json{{"version", "1.7.0"}, {"filename", "wf-1.7.0.zip"}, {"sha256", sha256_hex(package)}});
    // Called without a check before it: the download reads the manifest on its own.
    face(page).download_workflow_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).wf_check_btn()->isEnabled(); }, 10000));
    EXPECT_TRUE(log_lines(page).last().startsWith(QStringLiteral("Workflow update failed: ")))
        << log_of(page).toStdString();
    EXPECT_TRUE(face(page).wf_update_btn()->isEnabled());
}

TEST_F(UpdateTabTest, ACountdownWaitsForADownloadOfAnotherSection) {
    FakeReply hanging{404, "{}"};
    // The manifest request hangs, which keeps the workflow download running for as long as the
    // test needs. When released it gives 404, so the download ends in a failure.
    hanging.hang = true;
    server.set_reply(kUpdateWorkflowsManifest, hanging);
    UpdateTab* page = make_page();
    face(page).download_workflow_update();
    face(page).start_plugin_update_restart_countdown();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return shown_text(face(page).plugin_status()) ==
                   QStringLiteral("Restarting when Workflows finishes\u2026");
        },
        10000));
    EXPECT_EQ(restarts->load(), 0);
    server.release_hanging();
    // A failed download frees the waiting countdown just as a finished one would. Here it ends in
    // a restart and not in a quit, because no new manager build has been started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts->load() == 1; }, 10000));
    EXPECT_TRUE(log_of(page).contains(QStringLiteral("Workflow update failed: ")));
    EXPECT_EQ(quits->load(), 0);
}

// ---- Texts in the chosen language ----

// What the page shows in one language; no code leaves the setting unset.
struct PageTexts {
    const char* code;
    const char* check;
    const char* update_all;
    const char* installed_cell;  // Houdini, 1.5.99
    const char* installed_button;
    const char* installed_tip;
    const char* coming_soon;
    const char* newest_option;  // "latest" marked, the server's label kept
    const char* offers;
    const char* progress;  // 1 of 2 MB
    const char* countdown_line;
    const char* waits_for_workflows;
};

// GoogleTest calls this to print the parameter in its messages; without it the struct would appear
// as raw bytes.
void PrintTo(const PageTexts& t, std::ostream* os) {
    *os << (*t.code ? t.code : "default");
}

class UpdateTabLanguageTest : public UpdateTabTest, public ::testing::WithParamInterface<PageTexts> {
protected:
    void TearDown() override {
        // The window is destroyed by the base class first, so no page is left when the language
        // changes back.
        UpdateTabTest::TearDown();
        // The language is process-wide; the next test starts in English.
        init_language(QStringLiteral("en"));
    }
};

TEST_P(UpdateTabLanguageTest, ThePageShowsItsTextsInTheChosenLanguage) {
    const PageTexts& t = GetParam();
    const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
    // The language is saved before the page is made, because the page's texts are checked without
    // any later switch.
    if (*t.code) {
        ASSERT_TRUE(update_config([&](Json& s) { s["language"] = t.code; }));
    }
    // Version 2.0.0 is above the installed 1.5.99, so the check has something to offer. The short
    // hash does no harm, since this test downloads no plug-in.
    Json houdini = entry("houdini", "Houdini", "2.0.0", "ab");
    houdini["label"] = "beta";
    plugins(Json::array({houdini}));
    UpdateTab* page = make_page();
    const QString h = QStringLiteral("houdini");

    EXPECT_EQ(face(page).mgr_check_btn()->text(), text(t.check));
    EXPECT_EQ(face(page).plugin_check_btn()->text(), text(t.check));
    EXPECT_EQ(face(page).plugin_update_all_btn()->text(), text(t.update_all));
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(h)), text(t.installed_cell));
    EXPECT_EQ(face(page).plugin_install_buttons().value(h)->text(), text(t.installed_button));
    EXPECT_EQ(face(page).plugin_install_buttons().value(h)->toolTip(), text(t.installed_tip));
    // The manifest names only Houdini. Nuke is listed all the same, with the same text in its
    // version cell and on its button.
    EXPECT_EQ(shown_text(face(page).plugin_version_labels().value(QStringLiteral("nuke"))),
              text(t.coming_soon));
    EXPECT_EQ(face(page).plugin_install_buttons().value(QStringLiteral("nuke"))->text(), text(t.coming_soon));
    // 1048576 of 2097152 bytes is 1.0 of 2.0 MB, or 50 percent. German puts a space before the
    // percent sign, so the number format is part of the translation.
    EXPECT_EQ(manager_download_progress_text(1048576, 2097152), text(t.progress));

    check_plugins(page);
    EXPECT_EQ(shown_text(face(page).plugin_status()), text(t.offers));
    EXPECT_EQ(box_texts(page, h).value(0), text(t.newest_option));

    // A countdown that ends under a running workflow download names that row.
    FakeReply hanging{404, "{}"};
    hanging.hang = true;
    server.set_reply(kUpdateWorkflowsManifest, hanging);
    face(page).download_workflow_update();
    face(page).start_plugin_update_restart_countdown();
    // Starting the countdown writes its first line at once, so no wait is needed here.
    EXPECT_TRUE(log_lines(page).contains(text(t.countdown_line))) << log_of(page).toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shown_text(face(page).plugin_status()) == text(t.waits_for_workflows); }, 10000))
        << shown_text(face(page).plugin_status()).toStdString();
    // The held request is let go and the restart waited for, so neither the download nor the
    // countdown is still running at teardown.
    server.release_hanging();
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts->load() == 1; }, 10000));
}

// The values follow the order of the fields in PageTexts. A new field needs a text at the same
// place in each row, or the later texts move to the wrong field.
INSTANTIATE_TEST_SUITE_P(
    Languages, UpdateTabLanguageTest,
    ::testing::Values(
        PageTexts{"", "Check", "Update All", "Installed: v1.5.99", "Installed",
                  "This version is already installed.", "Coming Soon", "v2.0.0 (latest, beta)",
                  "Updates available: Houdini \u2192 v2.0.0", "Downloading... 1.0 / 2.0 MB (50%)",
                  "Plugin update installed successfully. Restarting Ostrevan Manager in 5 seconds...",
                  "Restarting when Workflows finishes\u2026"},
        PageTexts{"de", "Prüfen", "Alle aktualisieren", "Installiert: v1.5.99", "Installiert",
                  "Diese Version ist bereits installiert.", "Demnächst", "v2.0.0 (neueste, beta)",
                  "Updates verfügbar: Houdini \u2192 v2.0.0", "Wird heruntergeladen... 1.0 / 2.0 MB (50 %)",
                  "Plugin-Update erfolgreich installiert. Ostrevan Manager wird in 5 s neu gestartet...",
                  "Neustart, sobald Workflows abgeschlossen ist\u2026"},
        PageTexts{
            "ja", "確認", "すべてアップデート", "インストール済み: v1.5.99", "インストール済み",
            "このバージョンはすでにインストールされています。", "近日公開", "v2.0.0 (最新, beta)",
            "アップデートがあります: Houdini \u2192 v2.0.0", "ダウンロード中... 1.0 / 2.0 MB (50%)",
            "プラグインのアップデートをインストールしました。5 秒後に Ostrevan Manager を再起動します...",
            "ワークフローの完了後に再起動します\u2026"},
        PageTexts{
            "pl", "Sprawdź", "Aktualizuj wszystko", "Zainstalowano: v1.5.99", "Zainstalowano",
            "Ta wersja jest już zainstalowana.", "Wkrótce", "v2.0.0 (najnowsza, beta)",
            "Dostępne aktualizacje: Houdini \u2192 v2.0.0", "Pobieranie... 1.0 / 2.0 MB (50%)",
            "Zainstalowano aktualizację wtyczki. Ponowne uruchomienie programu Ostrevan Manager za 5 s...",
            "Ponowne uruchomienie po zakończeniu: Przepływy pracy\u2026"}),
    [](const ::testing::TestParamInfo<PageTexts>& info) {
        // GoogleTest does not accept an empty name for a parameterized test, so the row without a
        // code is called "default".
        return std::string(*info.param.code ? info.param.code : "default");
    });

}  // namespace
}  // namespace ostrevan::test
