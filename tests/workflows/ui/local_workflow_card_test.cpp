/*
 * Drives the card of a local workflow through its widgets and compares what it shows with what
 * lies on disk. The first fixture writes a manifest into a temporary home and builds cards over
 * it, covering the look, the titles, deletion and the colours. The second adds local model hosts,
 * node repositories and a ComfyUI launcher, then clicks the download button and waits with the
 * event loop running while the setup works in the background. A claim on folder and workflow id
 * outlives the card, so teardown waits for all claims before the folders go away.
 */
#include "manager/workflows/ui/local_workflow_card.h"

#include "manager/app/files.h"
#include "manager/app/themes.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/gpu_profile.h"
#include "manager/workflows/local_workflow_requirements.h"
#include "tests/engine/fake_tools.h"
#include "tests/support/json_helpers.h"
#include "tests/workflows/local_setup_fixture.h"
#include "tests/workflows/ui/local_workflow_card_test_face.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

namespace ostrevan {
namespace {

using test::J;

// Made afresh for each use. Tests also assign through it, as in face(w).confirm() = ..., which
// works because the accessors give references that reach the card and not copies kept in this
// short-lived object.
LocalWorkflowCardTestFace face(LocalWorkflowCard& card) {
    return LocalWorkflowCardTestFace(card);
}

class LocalCardTest : public test::HomeTest {
protected:
    void SetUp() override {
        comfy = home.file(QStringLiteral("ComfyUI"));
        bridge = home.file(QStringLiteral("bridge"));
        QDir().mkpath(comfy + QStringLiteral("/models"));
    }
    // Has to run before the card is built, since the tests read the requirements off a newly made
    // card. A failed ASSERT leaves this helper alone, not the test.
    void manifest(const Json& local_entries) {
        Json m = {{"local_workflows", local_entries}};
        ASSERT_TRUE(test::put_file(home.file(QStringLiteral(".ostrevan/workflows/manifest.json")),
                                   QByteArray::fromStdString(dump_json(m))));
    }
    // With a parent given, the card is owned twice, by the pointer and by the parent. Tests
    // therefore declare the window first: the card is then destroyed first and removes itself from
    // the window, whereas the other order would delete it twice.
    std::unique_ptr<LocalWorkflowCard> card(const Json& info, QWidget* parent = nullptr) {
        auto c = std::make_unique<LocalWorkflowCard>(info, bridge, comfy, nullptr, parent);
        return c;
    }
    // The id, name and source are set after parsing and so replace keys of the same name in the
    // extra text. entry("LOCAL_d") is named "Flow LOCAL_d".
    static Json entry(const char* id, const char* extra = "{}") {
        Json e = J(extra);
        e["id"] = id;
        e["name"] = std::string("Flow ") + id;
        e["source"] = "OstrevanLocal";
        return e;
    }
    QString comfy, bridge;
};

TEST_F(LocalCardTest, LookFollowsWhatIsOnDisk) {
    // The three entries differ in what they ask for: models under a single platform key, models
    // with a node pack, and a node pack alone. The pack folder is "Pack", taken from the address
    // without ".git", and "deep/OtherDir" is looked up as "OtherDir".
    manifest(J(R"([
        {"id": "LOCAL_odd", "models": {"amd": [{"dest": "a", "filename": "x.bin"}]}},
        {"id": "LOCAL_models", "models": [{"dest": "ckpt", "filename": "a.bin"}, {"dest": "ckpt", "filename": "b.bin"}],
         "custom_nodes": ["https://git.example.test/Pack.git"]},
        {"id": "LOCAL_nodes", "custom_nodes": [{"url": "https://git.example.test/Other.git", "folder": "deep/OtherDir"}]}])"));
    struct Case {
        const char* name;
        const char* id;
        std::function<void()> disk;
        QString action;
        QString status;
        bool delete_shown;
    };
    auto touch = [this](const QString& relative) {
        ASSERT_TRUE(test::put_file(comfy + '/' + relative, "x"));
    };
    // The steps build on each other, so their order matters. Two model files appear, then a Pack
    // folder holding the marker of an unfinished install, which still counts as missing. Removing
    // the marker leaves the folder and completes the setup. Taking away b.bin then brings back
    // "Download" and hides the delete button, although a.bin is still there.
    const Case cases[] = {
        {"no models for this machine", "LOCAL_odd", [] {}, QStringLiteral("Verify Setup"),
         QStringLiteral("Setup metadata missing — click Verify Setup"), false},
        {"nothing there", "LOCAL_models", [] {}, QStringLiteral("Download"),
         QStringLiteral("Not installed — setup missing: models + custom nodes"), false},
        {"models only", "LOCAL_models",
         [&] {
             touch("models/ckpt/a.bin");
             touch("models/ckpt/b.bin");
         },
         QStringLiteral("Complete Setup"), QStringLiteral("Not installed — setup missing: custom nodes"),
         true},
        {"unfinished pack", "LOCAL_models",
         [&] { touch(QStringLiteral("custom_nodes/Pack/") + kIncompleteInstallMarker); },
         QStringLiteral("Complete Setup"), QStringLiteral("Not installed — setup missing: custom nodes"),
         true},
        {"everything", "LOCAL_models",
         [&] { QFile::remove(comfy + QStringLiteral("/custom_nodes/Pack/") + kIncompleteInstallMarker); },
         QStringLiteral("Verify Setup"), QStringLiteral("Installed — models and custom nodes ready"), true},
        {"one model gone", "LOCAL_models",
         [&] { QFile::remove(comfy + QStringLiteral("/models/ckpt/b.bin")); }, QStringLiteral("Download"),
         QStringLiteral("Not installed — setup missing: models"), false},
        {"nodes only, folder by last component", "LOCAL_nodes",
         [&] { QDir().mkpath(comfy + QStringLiteral("/custom_nodes/OtherDir")); },
         QStringLiteral("Verify Setup"), QStringLiteral("Installed — custom nodes ready"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.disk();
        // The entry's own setup keys never count for a product-local entry.
        auto w = card(entry(c.id, R"({"models": [{"dest": "own", "filename": "own.bin"}]})"));
        EXPECT_EQ(face(*w).download_button()->text(), c.action);
        // The card is never shown on screen, so isVisible() would be false for every child;
        // isHidden() tells whether the card itself hid the widget.
        EXPECT_FALSE(face(*w).download_button()->isHidden());
        EXPECT_EQ(w->status_lbl->text(), c.status);
        EXPECT_EQ(!face(*w).delete_button()->isHidden(), c.delete_shown);
        EXPECT_TRUE(face(*w).progress_row()->isHidden());
    }
    auto odd = card(entry("LOCAL_odd"));
    EXPECT_TRUE(face(*odd).models_label()->isHidden());
    EXPECT_TRUE(face(*odd).nodes_label()->isHidden());
    EXPECT_EQ(odd->status_lbl->property("status").toString(), QStringLiteral("warn"));
    auto both = card(entry("LOCAL_models"));
    // The platform name is taken from the card because it depends on the machine that runs the
    // test.
    EXPECT_EQ(
        face(*both).models_label()->text(),
        QStringLiteral("2 model file(s) required — %1 detected").arg(face(*both).gpu_platform().toUpper()));
    EXPECT_EQ(face(*both).nodes_label()->text(), QStringLiteral("1 custom node(s) required"));
}

TEST_F(LocalCardTest, ABuildWhileTheGpuProbeRunsDoesNotWaitForIt) {
    // The lists have different lengths, one model for nvidia and two for apple, so the count in
    // the label reveals which of them was used.
    manifest(J(R"([{"id": "LOCAL_split", "models": {"nvidia": [{"dest": "ckpt", "filename": "n.bin"}],
                                                     "apple": [{"dest": "ckpt", "filename": "a.bin"},
                                                               {"dest": "ckpt", "filename": "b.bin"}]}}])"));
    // An nvidia-smi that answers only once the test lets it (or after ten
    // seconds), noting that it was asked.
    const QString started = home.file(QStringLiteral("smi-started"));
    const QString release = home.file(QStringLiteral("smi-release"));
    test::write_script(
        home, QStringLiteral("bin/nvidia-smi"),
        "touch '" + started.toUtf8() + "'\ni=0\nwhile [ ! -e '" + release.toUtf8() +
            "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\necho 'NVIDIA L4, 23034'\n");
    // The folder with the script goes in front, so it is found before an installed nvidia-smi. The
    // original path stays behind it because the script itself needs touch and sleep.
    test::ScopedPath path(home.file(QStringLiteral("bin")) + QLatin1Char(':') + test::ScopedPath::original());
    // Clears a result kept from earlier, so the probe really starts the script. Both 20-second
    // values lie above the 200 × 0.05 = 10 seconds after which the script gives up waiting.
    reset_gpu_profile_cache({std::chrono::milliseconds(20'000), std::chrono::milliseconds(20'000)});
    std::atomic<bool> probed{false};
    std::thread probe([&] {
        _detect_system_gpu_profile();
        probed.store(true);
    });
    // Waits for the script's mark, so the card is built while the probe is certainly under way and
    // not before it began.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(started); }, 10000));

    auto c = card(entry("LOCAL_split"));
    // Built before the probe ended, with this machine's models.
    EXPECT_FALSE(probed.load());
    EXPECT_EQ(face(*c).gpu_platform(), QStringLiteral("nvidia"));
    EXPECT_EQ(face(*c).models_label()->text(), QStringLiteral("1 model file(s) required — NVIDIA detected"));
    EXPECT_EQ(face(*c).download_button()->text(), QStringLiteral("Download"));

    // Has to come before the join, which would otherwise last until the script gives up by itself.
    ASSERT_TRUE(test::put_file(release, "go"));
    probe.join();
    EXPECT_EQ(_detect_system_gpu_profile().gpu_name, QStringLiteral("NVIDIA L4"));
    // Drops the invented GPU so that later tests in this process probe the real machine again.
    reset_gpu_profile_cache();
}

TEST_F(LocalCardTest, TitleAndVersion) {
    struct Case {
        const char* info;
        const char* title;
        const char* version;
    };
    // A bare version is trimmed and given a "v"; one that already starts with "v" or "V" stays as
    // written. The category is shown only when there is no version, and then without a prefix.
    const Case cases[] = {
        {R"({"name": "A", "version": " 1.2 "})", "A", "v1.2"},
        {R"({"name": "A", "version": "V3"})", "A", "V3"},
        {R"({"name": "A", "version": "v4", "category": "c"})", "A", "v4"},
        {R"({"category": "Video"})", "Unknown", "Video"},
    };
    for (const Case& c : cases) {
        auto w = card(J(c.info));
        EXPECT_EQ(face(*w).version_label()->text(), QString::fromUtf8(c.version)) << c.info;
        // Prefers the tooltip when one is set, so the full name is compared even if the label
        // shows less of it.
        EXPECT_EQ(face(*w).title_label()->toolTip().isEmpty() ? face(*w).title_label()->text()
                                                              : face(*w).title_label()->toolTip(),
                  QString::fromUtf8(c.title))
            << c.info;
    }
}

TEST_F(LocalCardTest, DeleteRemovesTheModelFilesAndTheCachedWorkflowOnYesOnly) {
    // Folders are relative to ComfyUI/models, so "../../outside" leads to the outside folder in
    // the home. A file really exists there, and the test shows that a manifest cannot make the
    // card delete it.
    manifest(J(
        R"([{"id": "LOCAL_d", "models": [{"dest": "m", "filename": "1.bin"}, {"dest": "m", "filename": "2.bin"},
        {"dest": "m", "filename": "3.bin"}, {"dest": "../../outside", "filename": "keep.bin"}]}])"));
    // 2.bin is left out on purpose: a missing file must not stop the deletion before 3.bin.
    // other.bin shares the folder but is not in the manifest, so it has to survive.
    for (const char* f : {"models/m/1.bin", "models/m/3.bin", "models/m/other.bin"}) {
        ASSERT_TRUE(test::put_file(comfy + '/' + QLatin1String(f), "x"));
    }
    ASSERT_TRUE(test::put_file(home.file(QStringLiteral("outside/keep.bin")), "x"));
    ASSERT_TRUE(test::put_file(home.file(QStringLiteral(".ostrevan/workflows/LOCAL_d.json")), "{}"));
    auto w = card(entry("LOCAL_d"));
    QString asked;
    bool answer = false;
    // Replaces the question dialog, which would block the test. It keeps the wording for the
    // comparison and reads the answer by reference, so changing the variable is enough to say yes
    // the second time.
    face(*w).confirm() = [&](const QString& title, const QString& text) {
        asked = title + '|' + text;
        return answer;
    };
    // Set beforehand so that the confirmed deletion can be seen to clear it.
    face(*w).force_setup_required() = true;
    face(*w).delete_models();
    EXPECT_EQ(
        asked,
        QStringLiteral(
            "Delete Workflow Assets|Delete downloaded assets for 'Flow LOCAL_d'?\n\nThis removes cached "
            "models/files for this workflow and can require re-download later."));
    EXPECT_TRUE(QFileInfo::exists(comfy + QStringLiteral("/models/m/1.bin")));

    answer = true;
    face(*w).delete_models();
    EXPECT_FALSE(QFileInfo::exists(comfy + QStringLiteral("/models/m/1.bin")));
    EXPECT_FALSE(QFileInfo::exists(comfy + QStringLiteral("/models/m/3.bin")));
    EXPECT_TRUE(QFileInfo::exists(comfy + QStringLiteral("/models/m/other.bin")));
    EXPECT_TRUE(QFileInfo::exists(home.file(QStringLiteral("outside/keep.bin"))));
    // The cached workflow goes together with its models, although the manifest does not list it as
    // a file.
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".ostrevan/workflows/LOCAL_d.json"))));
    EXPECT_FALSE(face(*w).force_setup_required());
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Download"));
}

// The card is drawn by the theme, with the same colours in both themes;
// the download button follows its state. (Its log window's colours are
// the shared window's, tested with it.)
TEST_F(LocalCardTest, ColoursComeFromTheTheme) {
    // The theme goes with the test, also when an assertion ends it early.
    struct ThemeReset {
        ~ThemeReset() { qApp->setStyleSheet(QString()); }
    } reset;
    manifest(J(R"([{"id": "LOCAL_t", "models": [{"dest": "a", "filename": "t.bin"}]}])"));
    for (const ThemeEntry& theme : THEMES) {
        SCOPED_TRACE(theme.name);
        qApp->setStyleSheet(get_theme(QString::fromLatin1(theme.name)));
        QWidget window;
        window.resize(600, 300);
        // Declared after the window, so each round destroys the card before its parent.
        auto w = card(entry("LOCAL_t"), &window);
        w->resize(600, 240);
        // Shown before any colour is read, because Qt applies a style sheet to a widget when it is
        // polished for display.
        window.show();
        LocalWorkflowCardTestFace f(*w);
        // The row is hidden while nothing is running, so it is shown here for its percent label to
        // be styled as during a run.
        f.progress_row()->show();
        const auto text_colour = [](QWidget* widget) {
            return widget->palette().color(QPalette::WindowText).name();
        };
        EXPECT_EQ(text_colour(f.title_label()), "#ffffff");
        EXPECT_EQ(text_colour(f.version_label()), "#666666");
        EXPECT_EQ(text_colour(f.models_label()), "#666666");
        EXPECT_EQ(text_colour(f.progress_percent()), "#8a8a8a");
        // Samples the middle of the card three pixels below its top edge, where the background
        // shows and no label covers it.
        EXPECT_EQ(w->grab().toImage().pixelColor(w->width() / 2, 3).name(), "#1a1a1a");

        struct Look {
            bool cancel, disabled;
            const char* fill;
        };
        // The first look is repeated at the end to show that the red of the cancel state is fully
        // undone.
        for (const Look& look : {Look{false, false, "#e5e7eb"}, Look{true, false, "#ef4444"},
                                 Look{true, true, "#7f1d1d"}, Look{false, false, "#e5e7eb"}}) {
            f.apply_download_button_style(look.cancel, look.disabled);
            f.download_button()->setEnabled(!look.disabled);
            QPushButton* button = f.download_button();
            // Two pixels below the top edge the button shows its fill and not its text.
            EXPECT_EQ(button->grab().toImage().pixelColor(button->width() / 2, 2).name(),
                      QString::fromLatin1(look.fill))
                << look.cancel << look.disabled;
        }
    }
}

// Runs through the card against the local model hosts, git repositories
// and the fake ComfyUI started by the real launcher.
class LocalCardRunTest : public LocalCardTest {
protected:
    // The base fixture has already chosen a ComfyUI path; it is replaced by the folder the
    // launcher runs from, so cards built afterwards and the launcher work on the same files.
    void SetUp() override {
        LocalCardTest::SetUp();
        hosts = std::make_unique<test::ModelHosts>(home.file(QStringLiteral("tls")));
        folder = std::make_unique<test::ComfyFolder>(home);
        comfy = folder->dir();
    }
    void TearDown() override {
        // Comes first, because a download still held by the slow route would keep its claim and
        // the wait below would run into its limit.
        hosts->release_slow();
        // No run may outlive the test's folders.
        EXPECT_TRUE(
            test::wait_until([] { return LocalSetupClaim::active_count() == 0; }, std::chrono::seconds(120)));
        // The launcher is killed last, after the runs that may still be talking to it. Tests that
        // need no ComfyUI never make one.
        if (launcher) launcher->force_kill();
    }
    // Has to be called before the first click. It sends requests for the public host names to the
    // local hosts, with the certificate authority that vouches for them, and shortens the waits
    // around a restart.
    void route(LocalWorkflowCard& w) {
        face(w).download_ca_bundle() = hosts->ca_file();
        face(w).download_connect_to() = hosts->connect_to();
        face(w).setup_timings().restart_poll_interval = std::chrono::milliseconds(50);
        face(w).setup_timings().restart_request_wait = std::chrono::milliseconds(300);
        // Looks at the launcher when the run asks and not when the card is set up. Without a
        // launcher it names an address where nothing listens.
        face(w).engine_override() = [this] {
            return launcher ? LocalSetupEngine{true, launcher->url()}
                            : LocalSetupEngine{true, test::closed_url()};
        };
        face(w).restart_override() = [this] {
            launcher->stop();
            const bool started = launcher->start();
            return LocalSetupRestart{started, started ? QString() : QStringLiteral("start failed"),
                                     launcher->url()};
        };
    }
    // Lists the remains of unfinished downloads in all folders below ComfyUI; empty means that a
    // run cleaned up after itself.
    QStringList part_files() const {
        QStringList out;
        QDirIterator it(comfy, {QStringLiteral("*.part")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) out << it.next();
        return out;
    }
    static bool wait_idle(LocalWorkflowCard& w) {
        // Waits with the event loop running. The card learns of progress and of the end through
        // events, so a plain sleep would never see it become idle.
        return QTest::qWaitFor([&] { return !face(w).downloading(); }, 120'000);
    }
    std::unique_ptr<test::ModelHosts> hosts;
    std::unique_ptr<test::ComfyFolder> folder;
    std::unique_ptr<ComfyUILauncher> launcher;
};

TEST_F(LocalCardRunTest, WholeSetupEndsInstalledWithTheTokenOnlyWhereAllowed) {
    // The host knows unet.bin and vae.bin but not "nothing-here". The first address for vae.bin
    // therefore fails and the fallback has to deliver it.
    hosts->set_file("unet.bin", std::string(600'000, 'u'));
    hosts->set_file("vae.bin", "vae");
    folder->make_node_repo(QStringLiteral("CardPack"), {QStringLiteral("CardPackNode")});
    // The manifest entry below names no node packs; the need for CardPack comes from the "aux_id"
    // in this workflow. The KSampler node carries none and so asks for nothing.
    home.write(QStringLiteral("flow.json"), QByteArray::fromStdString(dump_json(J(R"({"nodes": [
        {"id": 1, "type": "CardPackNode", "properties": {"aux_id": "https://git.example.test/CardPack"}},
        {"id": 2, "type": "KSampler", "properties": {}}], "links": []})"))));
    manifest(J(R"([{"id": "LOCAL_flow", "models": {"nvidia": [
        {"dest": "unet", "filename": "unet.bin", "url": "https://huggingface.co/files/unet.bin"},
        {"dest": "vae", "filename": "vae.bin", "url": "https://huggingface.co/files/nothing-here",
         "fallback_urls": ["https://mirror.example.test/files/vae.bin"]}]}}])"));
    // Holds a token under one name and a comment line. The run has to keep both and add the second
    // token name with the same value.
    home.write(QStringLiteral("ComfyUI/.env"), "# keep me\nHF_TOKEN=from-dotenv\n");
    ASSERT_TRUE(test::put_file(bridge + QStringLiteral("/workflows/LOCAL_flow.json"), R"({"nodes": []})"));

    launcher = folder->launcher();
    ASSERT_TRUE(launcher->start());
    // The launcher's start returning does not yet mean that the server answers, so this waits
    // until it does.
    ASSERT_TRUE(test::wait_until([this] { return check_server(launcher->url(), 1.0); }));

    QWidget window;  // the log window belongs to the top-level window
    Json info = entry("LOCAL_flow");
    info["path"] = u8(home.file(QStringLiteral("flow.json")));
    auto w = card(info, &window);
    route(*w);
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Download"));
    face(*w).download_button()->click();
    // Checked right after the click without running the event loop, so the button must change
    // inside the click handler itself.
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(face(*w).delete_button()->isHidden());
    ASSERT_TRUE(face(*w).log_window());
    EXPECT_EQ(face(*w).log_window()->windowTitle(), QStringLiteral("Model Download Log — Flow LOCAL_flow"));
    // The log cannot be closed with its button while the run is still writing to it.
    EXPECT_FALSE(face(*w).log_close_button()->isEnabled());
    ASSERT_TRUE(wait_idle(*w));

    const QString log = face(*w).log_view()->toPlainText();
    EXPECT_TRUE(log.endsWith(QStringLiteral("[OK] Setup completed."))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[RUN] Retrying vae.bin via fallback (2/2)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Installed CardPack (1/1)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Runtime node verification passed after restart.")));
    EXPECT_EQ(w->status_lbl->text(), QStringLiteral("Installed — models and custom nodes ready"));
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Verify Setup"));
    EXPECT_FALSE(face(*w).delete_button()->isHidden());
    EXPECT_EQ(face(*w).log_status()->text(), QStringLiteral("Model download complete"));
    EXPECT_TRUE(face(*w).log_close_button()->isEnabled());
    EXPECT_EQ(face(*w).download_progress(), 0.0);
    EXPECT_TRUE(part_files().isEmpty());

    // The token was written for ComfyUI, owner-only, and sent to the hub only.
    EXPECT_EQ(home.read(QStringLiteral("ComfyUI/.env")),
              "# keep me\nHF_TOKEN=from-dotenv\nHUGGINGFACE_HUB_TOKEN=from-dotenv\n");
    EXPECT_EQ(test::file_mode(comfy + QStringLiteral("/.env")), 0600);
    const auto requests = hosts->requests();
    // One request for unet.bin, one failed for vae.bin at the first host, and one at the mirror
    // make three.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        // The mirror must see no token, even though it is asked for the same file as a fallback
        // for the hub.
        EXPECT_EQ(r.authorization, r.host == "huggingface.co" ? "Bearer from-dotenv" : "")
            << r.host << r.path;
    }
}

TEST_F(LocalCardRunTest, CancelDuringTheSecondDownload) {
    hosts->set_file("one.bin", "first");
    // The three files stand for the three outcomes: finished before the cancel, held half-way by
    // the slow route, and not yet begun.
    manifest(J(R"([{"id": "LOCAL_c", "models": [
        {"dest": "a", "filename": "one.bin", "url": "https://mirror.example.test/files/one.bin"},
        {"dest": "b", "filename": "two.bin", "url": "https://mirror.example.test/slow/two.bin"},
        {"dest": "c", "filename": "three.bin", "url": "https://mirror.example.test/files/three.bin"}]}])"));
    QWidget window;
    auto w = card(entry("LOCAL_c"), &window);
    route(*w);
    face(*w).download_button()->click();
    ASSERT_TRUE(hosts->wait_slow_started());
    // The host has seen the request, but the card learns of it later through events; clicking at
    // once could cancel before the second file is on display.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->status_lbl->text().startsWith(QStringLiteral("Downloading two.bin — ")); }, 30'000));
    // With one of three files done and a part of the second received, the overall share lies
    // strictly between 1/3 and 2/3.
    EXPECT_GT(face(*w).download_progress(), 1.0 / 3);
    EXPECT_LT(face(*w).download_progress(), 2.0 / 3);
    face(*w).download_button()->click();  // Cancel
    // The first effect of the cancel is visible at once, and the disabled button prevents a second
    // click while the run winds down.
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Cancelling..."));
    EXPECT_FALSE(face(*w).download_button()->isEnabled());
    EXPECT_EQ(face(*w).progress_percent()->text(), QStringLiteral("Stopping"));
    // The slow route is not released here, so the run can become idle only because the cancel
    // breaks off the held download.
    ASSERT_TRUE(wait_idle(*w));

    EXPECT_EQ(w->status_lbl->text(),
              QStringLiteral("Download cancelled — temporary files removed, completed files kept"));
    EXPECT_TRUE(face(*w).log_view()->toPlainText().endsWith(
        QStringLiteral("[WARN] Download cancelled — temporary files removed, completed files kept")));
    EXPECT_EQ(face(*w).log_status()->text(), QStringLiteral("Download cancelled"));
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Download"));
    EXPECT_TRUE(face(*w).download_button()->isEnabled());
    EXPECT_EQ(home.read(QStringLiteral("ComfyUI/models/a/one.bin")), "first");
    EXPECT_FALSE(QFileInfo::exists(comfy + QStringLiteral("/models/b/two.bin")));
    EXPECT_TRUE(part_files().isEmpty()) << part_files().join(' ').toStdString();
    EXPECT_TRUE(hosts->requests_for("/files/three.bin").empty());
}

TEST_F(LocalCardRunTest, FailureTurnsTheActionIntoRepairUntilARunSucceeds) {
    // The host is given no m.bin yet, so the first run ends in a 404.
    manifest(J(
        R"([{"id": "LOCAL_f", "models": [{"dest": "a", "filename": "m.bin", "url": "https://mirror.example.test/files/m.bin"}]}])"));
    auto w = card(entry("LOCAL_f"));
    route(*w);
    face(*w).download_button()->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(w->status_lbl->text(), QStringLiteral("Download failed: HTTP Error 404"));
    EXPECT_EQ(w->status_lbl->property("status").toString(), QStringLiteral("error"));
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Repair Setup"));
    EXPECT_TRUE(face(*w).log_view()->toPlainText().endsWith(
        QStringLiteral("[FAIL] Download failed: HTTP Error 404")));
    EXPECT_EQ(face(*w).log_status()->text(), QStringLiteral("Download failed"));

    // The same card is used again once the file exists, which shows that the failed run left no
    // state that blocks or spoils the next one.
    hosts->set_file("m.bin", "now there");
    face(*w).download_button()->click();
    ASSERT_TRUE(wait_idle(*w));
    EXPECT_EQ(w->status_lbl->text(), QStringLiteral("Installed — models ready"));
    EXPECT_EQ(face(*w).download_button()->text(), QStringLiteral("Verify Setup"));
}

TEST_F(LocalCardRunTest, RebuiltCardNeitherCrashesNorStartsASecondRun) {
    // The node pack would be the step after the download. Since its folder must not appear, the
    // test can see where a run without its card comes to an end.
    manifest(J(
        R"([{"id": "LOCAL_r", "models": [{"dest": "b", "filename": "two.bin", "url": "https://mirror.example.test/slow/two.bin"}],
        "custom_nodes": ["https://git.example.test/NeverInstalled.git"]}])"));
    QWidget window;
    auto w = card(entry("LOCAL_r"), &window);
    route(*w);
    face(*w).download_button()->click();
    ASSERT_TRUE(hosts->wait_slow_started());
    // A QPointer turns null when its object is deleted, so the later check can tell safely whether
    // the window still exists.
    const QPointer<QDialog> log_window = face(*w).log_window();
    // The download is held at this point, so the card disappears while its run is certainly
    // active.
    w.reset();  // the page rebuilt its cards
    // Delivers what was queued around the deletion; an event that still reached for the old card
    // would show up here.
    QCoreApplication::processEvents();

    auto again = card(entry("LOCAL_r"), &window);
    route(*again);
    // The new card has the same ComfyUI folder and workflow id, and the old run still holds the
    // claim on that pair, so the click is refused with a message and nothing starts.
    face(*again).download_button()->click();
    EXPECT_FALSE(face(*again).downloading());
    EXPECT_EQ(again->status_lbl->text(),
              QStringLiteral("Setup is still running for this workflow — try again when it has finished"));

    hosts->release_slow();
    // Waits for the claim and not for a card, because the card that started the run is gone and
    // the new one never had a run to become idle from.
    ASSERT_TRUE(test::wait_until([this] { return !LocalSetupClaim::busy(comfy, QStringLiteral("LOCAL_r")); },
                                 std::chrono::seconds(120)));
    // Lets the last events of the old run arrive before the checks, so that the unchanged message
    // on the new card proves it takes no notice of a run it did not start.
    QCoreApplication::processEvents();
    EXPECT_TRUE(log_window) << "the log window outlives its card";
    EXPECT_TRUE(QFileInfo::exists(comfy + QStringLiteral("/models/b/two.bin")))
        << "the download went on to its end";
    EXPECT_FALSE(QFileInfo::exists(comfy + QStringLiteral("/custom_nodes"))) << "and the run stopped there";
    EXPECT_EQ(again->status_lbl->text(),
              QStringLiteral("Setup is still running for this workflow — try again when it has finished"));
}

}  // namespace
}  // namespace ostrevan
