/*
 * Runs the local workflow setup against servers and folders made fresh for each test: model
 * downloads, custom node installation, the runtime node check with its restart, and the cached
 * workflow file. The fixture fills one job and one set of hooks; a test adjusts them, runs the
 * whole setup or only the downloads, and compares the outcome with the files on disk, the log, the
 * progress reports and the requests the hosts recorded. A derived fixture adds a programmable
 * ComfyUI for the later stages. Hosts, reports and the cancel flag last for the whole test, so
 * tests that loop over cases must clear or skip what earlier cases left behind.
 */
#include "manager/workflows/local_workflow_setup.h"

#include "manager/app/files.h"
#include "manager/engine/comfy_api.h"
#include "manager/service/service_state.h"
#include "manager/workflows/local_workflow_requirements.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/json_helpers.h"
#include "tests/workflows/local_setup_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ostrevan {
namespace {

using test::J;

// Holds everything a run reaches through pointers or callables, so it has to outlive the run. The
// tests change the job, engine and restart members directly, and the hooks read the last two only
// when they are called.
class LocalSetupTest : public test::HomeTest {
protected:
    void SetUp() override {
        // The hosts and the folder come first because the job's paths, certificate file and
        // connection target are read from them.
        hosts = std::make_unique<test::ModelHosts>(home.file(QStringLiteral("tls")));
        comfy = std::make_unique<test::ComfyFolder>(home);
        job.comfyui_dir = comfy->dir();
        job.ca_bundle = hosts->ca_file();
        job.connect_to = hosts->connect_to();
        // The job keeps a pointer to the fixture's flag, so a progress callback that sets it
        // reaches a run already under way.
        job.cancel = &cancel;
        job.packaged_workflows_dir = home.file(QStringLiteral("bridge/workflows"));
        QDir().mkpath(job.packaged_workflows_dir);
    }
    void TearDown() override {
        // GoogleTest calls this after a failed ASSERT too, so a started ComfyUI does not outlive
        // its test. The pointer is null in tests that made no launcher.
        if (launcher) launcher->force_kill();
    }

    // Takes dest and filename joined by a slash: "vae/vae.safetensors" gives
    // models/vae/vae.safetensors under the ComfyUI folder.
    QString model_file(const QString& relative) const {
        return comfy->dir() + QStringLiteral("/models/") + relative;
    }
    // A missing or unreadable file gives an empty array, so a match with non-empty bytes also
    // proves that the file exists. An empty file cannot be told from a missing one here.
    QByteArray model_bytes(const QString& relative) const {
        QFile file(model_file(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Searches below models as well, because a part file lies beside its target in the dest
    // folder. Without the Subdirectories flag the checks for leftovers would pass without looking
    // there.
    QStringList part_files() const {
        QStringList out;
        QDirIterator it(comfy->dir() + QStringLiteral("/models"), {QStringLiteral("*.part")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) out << it.next();
        return out;
    }
    // A hooks set whose GUI side is a thread of its own, as the card's is.
    LocalSetupHooks gui_hooks() {
        // Log and progress go to the recorder; the members set below replace what would otherwise
        // need a window.
        LocalSetupHooks hooks = reports.hooks();
        // The result tells the run whether the GUI side took the call; false means that the card
        // is gone.
        hooks.post_gui = [this](std::function<void()> call) { return gui.post(std::move(call)); };
        hooks.engine = [this] { return engine; };
        // Looks at the restart member at call time, so a test may set or clear it between runs. An
        // empty one answers like a manager without its window: not restarted, with an error text.
        hooks.restart = [this] {
            return restart ? restart()
                           : LocalSetupRestart{false, QStringLiteral("Manager context not found."), {}};
        };
        return hooks;
    }
    // Builds one model entry. The named fields are written after the copy of extra, so they win
    // over equal keys in it, and an empty url adds no "url" key.
    static Json model(const QString& dest, const QString& filename, const QString& url,
                      const Json& extra = Json::object()) {
        Json m = extra;
        m["dest"] = u8(dest);
        m["filename"] = u8(filename);
        if (!url.isEmpty()) m["url"] = u8(url);
        return m;
    }
    // Address on the host that may receive the token; the path is given without a leading slash.
    static QString hub(const QString& path) {
        return test::ModelHosts::https(QStringLiteral("huggingface.co"), path);
    }
    // Address on a host outside the hub, which must never see the token.
    static QString mirror(const QString& path) {
        return test::ModelHosts::https(QStringLiteral("mirror.example.test"), path);
    }

    std::unique_ptr<test::ModelHosts> hosts;
    std::unique_ptr<test::ComfyFolder> comfy;
    std::unique_ptr<ComfyUILauncher> launcher;
    std::atomic<bool> cancel{false};
    LocalSetupJob job;
    test::RunReports reports;
    // Managed, at an address where nothing answers, until a test points it at a running server.
    LocalSetupEngine engine{true, test::closed_url()};
    std::function<LocalSetupRestart()> restart;
    test::FakeGuiThread gui;  // last: stopped before what its callables use
};

// The whole run against local servers: two models (one through a redirect
// within the hub, one answering 404 first and then from its fallback), a
// custom node cloned from a local repository with a fake pip, the fake
// ComfyUI run by the real launcher, restarted once to load the new node.
TEST_F(LocalSetupTest, WholeSetupDownloadsInstallsRestartsAndCaches) {
    // 700,000 bytes take more than two reads of 262,144 bytes, so the run has to report progress
    // before the body is complete.
    hosts->set_file("unet.safetensors", std::string(700'000, 'u'));
    hosts->set_file("vae.safetensors", "vae-bytes");
    comfy->make_node_repo(QStringLiteral("TestPack"), {QStringLiteral("TestPackNode")});
    job.models = {model(QStringLiteral("unet"), QStringLiteral("unet.safetensors"),
                        hub(QStringLiteral("redirect?to=https://cdn.huggingface.co/files/unet.safetensors"))),
                  model(QStringLiteral("vae"), QStringLiteral("vae.safetensors"),
                        hub(QStringLiteral("files/missing.bin")),
                        J(R"({"fallback_urls": ["https://mirror.example.test/files/vae.safetensors"]})"))};
    job.token = QStringLiteral("hub-secret");
    job.custom_nodes = {J(R"({"url": "https://git.example.test/TestPack.git", "name": "Test Pack"})")};
    // The warning expected below names TestPackNode alone, so KSampler must already be known to
    // the running ComfyUI before the restart.
    job.required_nodes = {QStringLiteral("KSampler"), QStringLiteral("TestPackNode")};
    job.workflow_id = QStringLiteral("LOCAL_flow");
    ASSERT_TRUE(
        test::put_file(job.packaged_workflows_dir + QStringLiteral("/LOCAL_flow.json"), R"({"nodes": []})"));
    // The real launcher's start takes longer than the request wait: a slow but
    // successful restart must not count as a failure.
    job.timings.restart_request_wait = std::chrono::milliseconds(300);
    job.timings.restart_poll_interval = std::chrono::milliseconds(50);

    launcher = comfy->launcher();
    ASSERT_TRUE(launcher->start());
    // The server must answer before the run begins. With an unreachable one the node check only
    // warns and is skipped, and the restart under test would not be requested.
    ASSERT_TRUE(test::wait_until([this] { return check_server(launcher->url(), 1.0); }));
    engine = {true, launcher->url()};
    // Stops the old process before starting the next, and reads the address only after the start.
    // This runs through the hook while the setup waits for its answer.
    restart = [this] {
        launcher->stop();
        const bool started = launcher->start();
        return LocalSetupRestart{started, started ? QString() : QStringLiteral("start failed"),
                                 launcher->url()};
    };

    const LocalSetupOutcome outcome = run_local_workflow_setup(job, gui_hooks());
    ASSERT_TRUE(outcome.ok) << outcome.error.toStdString() << "\n" << reports.log().join('\n').toStdString();

    EXPECT_EQ(model_bytes(QStringLiteral("unet/unet.safetensors")), QByteArray(700'000, 'u'));
    EXPECT_EQ(model_bytes(QStringLiteral("vae/vae.safetensors")), QByteArray("vae-bytes"));
    EXPECT_TRUE(part_files().isEmpty());
    EXPECT_TRUE(custom_node_installed(comfy->dir() + QStringLiteral("/custom_nodes"), job.custom_nodes[0]));
    EXPECT_TRUE(comfy->pip_log().contains(QStringLiteral("install -r"))) << comfy->pip_log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(home.file(QStringLiteral(".ostrevan/workflows/LOCAL_flow.json"))));

    // Read after the restart but compared with a line logged before it, so the launcher also has
    // to keep its address across a restart.
    const QString url = launcher->url();
    const QStringList expected_in_order = {
        QStringLiteral("[RUN] Downloading unet.safetensors (1/2)"),
        QStringLiteral("[OK] Downloaded unet.safetensors (1/2)"),
        QStringLiteral("[RUN] Downloading vae.safetensors (2/2)"),
        QStringLiteral("[RUN] Retrying vae.safetensors via fallback (2/2)"),
        QStringLiteral("[OK] Downloaded vae.safetensors (2/2)"),
        QStringLiteral("[RUN] Runtime node check target: Ostrevan ComfyUI @ ") + url,
        QStringLiteral("[RUN] Installing 1 required custom node(s)..."),
        QStringLiteral("[RUN] Installing Test Pack (1/1)..."),
        QStringLiteral("[OK] Installed Test Pack (1/1)"),
        QStringLiteral("[OK] Custom node installation completed."),
        QStringLiteral("[WARN] Runtime missing node(s): TestPackNode"),
        QStringLiteral("[RUN] Restarting managed ComfyUI to load new custom nodes..."),
        QStringLiteral("[OK] Managed ComfyUI restarted."),
        QStringLiteral("[OK] Runtime node verification passed after restart."),
        QStringLiteral("[OK] Setup completed."),
    };
    const QStringList log = reports.log();
    // Each search starts just behind the previous hit. Other lines may stand in between, but a
    // line that comes too early is not found and indexOf gives -1.
    qsizetype at = 0;
    for (const QString& line : expected_in_order) {
        const qsizetype found = log.indexOf(line, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << line.toStdString() << "\n"
                            << log.join('\n').toStdString();
        at = found + 1;
    }
    // Output of pip reaches the log with the pack's name in front.
    EXPECT_TRUE(log.contains(QStringLiteral("[Test Pack] Successfully installed numpy-2.0.0")));

    // The token went to the hub's hosts over HTTPS and nowhere else.
    const auto requests = hosts->requests();
    // Four requests: the hub's redirect, its target on the cdn host, the hub's 404 and the
    // mirror's file. The indexes 1 and 3 below rely on this order.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        const bool hub_host = r.host == "huggingface.co" || r.host == "cdn.huggingface.co";
        EXPECT_EQ(r.authorization, hub_host ? "Bearer hub-secret" : "") << r.host << r.path;
    }
    EXPECT_EQ(requests[1].host, "cdn.huggingface.co");
    EXPECT_EQ(requests[3].host, "mirror.example.test");

    // Progress: the fill ends each model at i/n and the texts are the run's.
    const auto progress = reports.reports();
    // Fractions come from divisions, so they are compared with a small tolerance instead of
    // exactly.
    auto has = [&](const QString& text, double fraction) {
        return std::any_of(progress.begin(), progress.end(), [&](const auto& p) {
            return p.first == text && std::abs(p.second - fraction) < 1e-9;
        });
    };
    // With two models each one owns half of the fill: the first runs from 0.0 to 0.5, the second
    // from 0.5 to 1.0. A failed source moves nothing, so the retry still stands at 0.5, and the
    // node stages stay at 1.0.
    EXPECT_TRUE(has(QStringLiteral("Downloading unet.safetensors (1/2)..."), 0.0));
    EXPECT_TRUE(has(QStringLiteral("Downloaded unet.safetensors (1/2)"), 0.5));
    EXPECT_TRUE(has(QStringLiteral("Retrying vae.safetensors via fallback source (2/2)..."), 0.5));
    EXPECT_TRUE(has(QStringLiteral("Downloaded vae.safetensors (2/2)"), 1.0));
    EXPECT_TRUE(has(QStringLiteral("Installing required custom nodes..."), 1.0));
    EXPECT_TRUE(has(QStringLiteral("Verifying runtime nodes..."), 1.0));
    // One report per 256 KiB read, with the counts in mebibytes and the fill inside the first half.
    const auto chunk = std::find_if(progress.begin(), progress.end(), [](const auto& p) {
        return p.first.startsWith(QStringLiteral("Downloading unet.safetensors — 0/1 MB ("));
    });
    ASSERT_NE(chunk, progress.end());
    EXPECT_GT(chunk->second, 0.0);
    EXPECT_LT(chunk->second, 0.5);
    EXPECT_TRUE(has(QStringLiteral("Downloading unet.safetensors — 1/1 MB (100%)"), 0.5));
}

// A cancel stops the whole run: the unfinished model leaves nothing behind, later models are not
// requested and the node stage is not reached. Models finished before it stay on disk.
TEST_F(LocalSetupTest, CancelDuringSecondDownloadRemovesPartsAndKeepsTheFirst) {
    hosts->set_file("one.bin", "first model");
    hosts->set_file("three.bin", "third model");
    job.models = {
        model(QStringLiteral("a"), QStringLiteral("one.bin"), mirror(QStringLiteral("files/one.bin"))),
        model(QStringLiteral("b"), QStringLiteral("two.bin"), mirror(QStringLiteral("slow/two.bin"))),
        model(QStringLiteral("c"), QStringLiteral("three.bin"), mirror(QStringLiteral("files/three.bin")))};
    // The dash matches only reports of received bytes, not the opening "Downloading two.bin
    // (2/3)...", so the cancel falls in the middle of the transfer.
    reports.on_progress = [this](const QString& message, double) {
        if (message.startsWith(QStringLiteral("Downloading two.bin — "))) cancel = true;
    };
    const LocalSetupOutcome outcome = run_local_workflow_setup(job, gui_hooks());
    EXPECT_FALSE(outcome.ok);
    // The error is a fixed sentinel and not a text for the user, so callers can tell a cancel from
    // a failure.
    EXPECT_EQ(outcome.error, QLatin1String(DOWNLOAD_CANCELLED_SENTINEL));
    EXPECT_EQ(model_bytes(QStringLiteral("a/one.bin")), QByteArray("first model"));
    EXPECT_FALSE(QFileInfo::exists(model_file(QStringLiteral("b/two.bin"))));
    EXPECT_TRUE(part_files().isEmpty()) << part_files().join(' ').toStdString();
    EXPECT_TRUE(hosts->requests_for("/files/three.bin").empty());
    EXPECT_FALSE(reports.log().contains(
        QStringLiteral("[RUN] Runtime node check target: Ostrevan ComfyUI @ ") + engine.url));
}

TEST_F(LocalSetupTest, TokenGoesOnlyOverHttpsToTheHubAndItsSubdomains) {
    struct Case {
        const char* url;
        std::vector<std::pair<std::string, std::string>> hops;  // host, Authorization
    };
    // Each hop is judged by its own scheme and host. "evilhuggingface.co" ends in the same letters
    // but has no dot before them, so it is no subdomain. The last two rows start with the token
    // and must drop it on the redirect, once for a foreign host and once for plain HTTP on the
    // same host.
    const Case cases[] = {
        {"https://huggingface.co/files/m.bin", {{"huggingface.co", "Bearer tok"}}},
        {"https://cdn.huggingface.co/files/m.bin", {{"cdn.huggingface.co", "Bearer tok"}}},
        {"https://evilhuggingface.co/files/m.bin", {{"evilhuggingface.co", ""}}},
        {"https://mirror.example.test/files/m.bin", {{"mirror.example.test", ""}}},
        {"http://huggingface.co/files/m.bin", {{"huggingface.co", ""}}},
        {"https://huggingface.co/redirect?to=https://mirror.example.test/files/m.bin",
         {{"huggingface.co", "Bearer tok"}, {"mirror.example.test", ""}}},
        {"https://huggingface.co/redirect?to=http://huggingface.co/files/m.bin",
         {{"huggingface.co", "Bearer tok"}, {"huggingface.co", ""}}},
    };
    hosts->set_file("m.bin", "model");
    job.token = QStringLiteral("tok");
    // The hosts keep the requests of all cases, so each case reads from this offset. After the
    // five cases with one hop it is 5, and the sixth, with two hops, expects a total of 7.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A file left by the previous case would count as already installed, and no request would
        // be sent.
        QFile::remove(model_file(QStringLiteral("x/m.bin")));
        job.models = {model(QStringLiteral("x"), QStringLiteral("m.bin"), QString::fromLatin1(c.url))};
        const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
        ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
        EXPECT_EQ(model_bytes(QStringLiteral("x/m.bin")), QByteArray("model"));
        const auto requests = hosts->requests();
        ASSERT_EQ(requests.size(), seen + c.hops.size());
        for (size_t h = 0; h < c.hops.size(); ++h) {
            EXPECT_EQ(requests[seen + h].host, c.hops[h].first);
            EXPECT_EQ(requests[seen + h].authorization, c.hops[h].second);
        }
        seen = requests.size();
    }
}

TEST_F(LocalSetupTest, FailureOfTheLastSourceGivesItsText) {
    struct Case {
        QString url;
        QString token;
        QString error;
    };
    // The access text appears only when the hub answers 401 or 403 and no token was set. With a
    // token, or on another host, the plain HTTP status is reported.
    const Case cases[] = {
        {hub(QStringLiteral("status/403")),
         {},
         QStringLiteral("Hugging Face access denied for this model and no public fallback worked.")},
        {hub(QStringLiteral("status/401")),
         {},
         QStringLiteral("Hugging Face access denied for this model and no public fallback worked.")},
        {hub(QStringLiteral("status/403")), QStringLiteral("tok"), QStringLiteral("HTTP Error 403")},
        {mirror(QStringLiteral("status/403")), {}, QStringLiteral("HTTP Error 403")},
        {mirror(QStringLiteral("status/404")), {}, QStringLiteral("HTTP Error 404")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString() + " token=" + c.token.toStdString());
        job.token = c.token;
        // The first source fails too; only the last one's answer counts.
        job.models = {model(QStringLiteral("x"), QStringLiteral("m.bin"),
                            mirror(QStringLiteral("status/500")),
                            J(R"({"fallback_url": ")" + c.url.toStdString() + R"("})"))};
        const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(part_files().isEmpty());
    }
}

// A file under the wanted name, or under one of its listed other names, completes the model
// without a download.
TEST_F(LocalSetupTest, PresentAndAliasedModelsNeedNoNetwork) {
    ASSERT_TRUE(test::put_file(model_file(QStringLiteral("ckpt/a.bin")), "a"));
    ASSERT_TRUE(test::put_file(model_file(QStringLiteral("ckpt/b-old.bin")), "b"));
    // For b.bin the run has to pass over an empty list under one key and a name that is not on
    // disk before it reaches b-old.bin.
    job.models = {
        model(QStringLiteral("ckpt"), QStringLiteral("a.bin"), mirror(QStringLiteral("files/a.bin"))),
        model(QStringLiteral("ckpt"), QStringLiteral("b.bin"), mirror(QStringLiteral("files/b.bin")),
              J(R"({"alternate_filenames": [], "alt_filenames": ["gone.bin", "b-old.bin"]})"))};
    const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
    ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
    EXPECT_TRUE(hosts->requests().empty());
    EXPECT_EQ(reports.log(),
              QStringList({QStringLiteral("[OK] a.bin already installed (1/2)"),
                           QStringLiteral("[OK] b.bin already installed via alias (b-old.bin) (2/2)")}));
    // The alias must give b.bin a second name for the same data and not a copy. Equal inode
    // numbers prove that, since both files lie in one folder.
    struct stat one {
    }, two{};
    ASSERT_EQ(::stat(QFile::encodeName(model_file(QStringLiteral("ckpt/b.bin"))).constData(), &one), 0);
    ASSERT_EQ(::stat(QFile::encodeName(model_file(QStringLiteral("ckpt/b-old.bin"))).constData(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino) << "hard link";
    const auto progress = reports.reports();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[1].first, QStringLiteral("b.bin already installed via alias (2/2)"));
    EXPECT_DOUBLE_EQ(progress[1].second, 1.0);
}

TEST_F(LocalSetupTest, DownloadWithoutLengthShowsMebibytesOnlyAndReplacesALeftoverPart) {
    // Three mebibytes are exactly 12 reads of 262,144 bytes, and the 5 extra bytes make the last
    // read a short one.
    const std::string body(3 * 1048576 + 5, 'c');
    hosts->set_file("c.bin", body);
    // A "%2" in the name must reach the texts as it is, not take the count.
    ASSERT_TRUE(test::put_file(model_file(QStringLiteral("c/c%2.bin.part")), "stale leftover"));
    // The present file makes the download the second of two models, so its share of the fill
    // starts at 1/2 and not at 0.
    ASSERT_TRUE(test::put_file(model_file(QStringLiteral("c/first.bin")), "1"));
    job.models = {
        model(QStringLiteral("c"), QStringLiteral("first.bin"), mirror(QStringLiteral("files/first.bin"))),
        model(QStringLiteral("c"), QStringLiteral("c%2.bin"), mirror(QStringLiteral("chunked/c.bin")))};
    const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
    ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
    // Equality with the whole body shows that the stale part was overwritten and not continued.
    EXPECT_EQ(model_bytes(QStringLiteral("c/c%2.bin")).toStdString(), body);
    EXPECT_TRUE(part_files().isEmpty());
    int chunks = 0;
    for (const auto& [text, fraction] : reports.reports()) {
        if (!text.startsWith(QStringLiteral("Downloading c%2.bin — "))) continue;
        ++chunks;
        // The chunked answer gives no total, so the text has no "done/total" and no percentage,
        // and the fill waits at 0.5 until the file is finished.
        EXPECT_FALSE(text.contains('/')) << text.toStdString();
        EXPECT_TRUE(text.endsWith(QStringLiteral(" MB"))) << text.toStdString();
        EXPECT_DOUBLE_EQ(fraction, 0.5);
    }
    EXPECT_GE(chunks, 12);  // one per 256 KiB
    EXPECT_EQ(reports.reports().back(), std::make_pair(QStringLiteral("Downloaded c%2.bin (2/2)"), 1.0));
}

TEST_F(LocalSetupTest, RedirectKeepsPercentEncodingOfTheNextAddress) {
    hosts->set_file("m.bin", "model");
    // The hop's Location is ".../files/m.bin?name=a%20b%2Bc" (encoded once more for the "to" field).
    job.models = {model(
        QStringLiteral("x"), QStringLiteral("m.bin"),
        hub(QStringLiteral("redirect?to=https://mirror.example.test/files/m.bin%3Fname%3Da%2520b%252Bc")))};
    const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
    ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
    EXPECT_EQ(model_bytes(QStringLiteral("x/m.bin")), QByteArray("model"));
    // The lookup goes by path alone, so it finds the request although its target carries a query.
    const auto hops = hosts->requests_for("/files/m.bin");
    ASSERT_EQ(hops.size(), 1u);
    // The escapes must arrive unchanged. Decoding "%2B" to "+" on the way would alter the query,
    // since a plus sign there is often read as a space.
    EXPECT_EQ(hops[0].target, "/files/m.bin?name=a%20b%2Bc");
}

// A source that gives no usable model is a failed source: the next one is
// tried, and the last one's failure is the run's.
TEST_F(LocalSetupTest, EmptyBodyAndWrongHashFailTheSource) {
    hosts->set_file("empty.bin", "");
    hosts->set_file("bad.bin", "not the model");
    hosts->set_file("good.bin", "the model");
    // The hash belongs to the good content, so bad.bin fails in every case that sets it.
    const std::string good_sha =
        QCryptographicHash::hash("the model", QCryptographicHash::Sha256).toHex().toStdString();
    struct Case {
        const char* first;
        const char* fallback;
        bool with_hash;
        bool ok;
        const char* error_start;  // of a failed run
    };
    // An empty body fails even without a hash to compare. In the third row the first source is
    // already right, so the bad fallback does no harm. The last two rows have no good source and
    // leave no file.
    const Case cases[] = {
        {"files/empty.bin", "files/good.bin", false, true, ""},
        {"files/bad.bin", "files/good.bin", true, true, ""},
        {"files/good.bin", "files/bad.bin", true, true, ""},
        {"files/empty.bin", "files/empty.bin", false, false, "Empty download for m.bin"},
        {"files/bad.bin", "files/bad.bin", true, false, "Hash mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.fallback + (c.with_hash ? " with hash" : ""));
        // Each case has to download anew; a model kept from an earlier case would be taken as
        // installed.
        QFile::remove(model_file(QStringLiteral("x/m.bin")));
        Json extra =
            J(R"({"fallback_url": ")" + mirror(QString::fromLatin1(c.fallback)).toStdString() + R"("})");
        if (c.with_hash) extra["sha256"] = good_sha;
        job.models = {
            model(QStringLiteral("x"), QStringLiteral("m.bin"), mirror(QString::fromLatin1(c.first)), extra)};
        const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
        EXPECT_EQ(outcome.ok, c.ok) << outcome.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(model_bytes(QStringLiteral("x/m.bin")), QByteArray("the model"));
        } else {
            // Only the start of the text is fixed here; what may follow it is left open.
            EXPECT_TRUE(outcome.error.startsWith(QLatin1String(c.error_start)))
                << outcome.error.toStdString();
            EXPECT_FALSE(QFileInfo::exists(model_file(QStringLiteral("x/m.bin"))));
        }
        EXPECT_TRUE(part_files().isEmpty());
    }
}

// Having the whole body is not enough: the flag must be looked at once more before the file gets
// its final name.
TEST_F(LocalSetupTest, CancelArrivingAfterTheBodyCompletedDiscardsTheFile) {
    hosts->set_file("one.bin", "first model");
    hosts->set_file("two.bin", "second model");
    job.models = {
        model(QStringLiteral("a"), QStringLiteral("one.bin"), mirror(QStringLiteral("files/one.bin"))),
        model(QStringLiteral("b"), QStringLiteral("two.bin"), mirror(QStringLiteral("files/two.bin")))};
    // A small body is reported once, after its last byte is written.
    reports.on_progress = [this](const QString& message, double) {
        if (message.startsWith(QStringLiteral("Downloading two.bin — "))) cancel = true;
    };
    const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, QLatin1String(DOWNLOAD_CANCELLED_SENTINEL));
    EXPECT_EQ(model_bytes(QStringLiteral("a/one.bin")), QByteArray("first model"));
    // One request shows that the body was really fetched before the cancel, and that the cancel
    // did not lead to another try.
    EXPECT_EQ(hosts->requests_for("/files/two.bin").size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(model_file(QStringLiteral("b/two.bin"))));
    EXPECT_TRUE(part_files().isEmpty());
}

TEST_F(LocalSetupTest, ModelEntryProblemsFailBeforeAnyRequest) {
    struct Case {
        Json entry;
        QString error;
    };
    // A blank url and an empty fallback count as no address at all, and an empty filename is shown
    // as "model". The last two rows have a usable address, so only their path can stop them.
    const Case cases[] = {
        {J(R"({"dest": "x", "filename": "m.bin"})"), QStringLiteral("Missing download URL for m.bin")},
        {J(R"({"dest": "x", "filename": "", "url": " ", "fallback_urls": [""]})"),
         QStringLiteral("Missing download URL for model")},
        {J(R"({"dest": "../outside", "filename": "m.bin", "url": "https://mirror.example.test/files/m.bin"})"),
         QStringLiteral("Invalid model path for m.bin")},
        {J(R"({"dest": "x", "filename": "../../m.bin", "url": "https://mirror.example.test/files/m.bin"})"),
         QStringLiteral("Invalid model path for ../../m.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::compact(c.entry));
        job.models = {c.entry};
        const LocalSetupOutcome outcome = run_local_model_downloads(job, reports.hooks());
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.error);
    }
    // Checked after the loop, so it covers all four cases together.
    EXPECT_TRUE(hosts->requests().empty());
    // The places where the two paths would have ended: models/../outside is the folder "outside"
    // beside models, and models/x/../../m.bin is m.bin beside models.
    EXPECT_FALSE(QFileInfo::exists(comfy->dir() + QStringLiteral("/outside")));
    EXPECT_FALSE(QFileInfo::exists(comfy->dir() + QStringLiteral("/m.bin")));
}

// Stages 2 and 3 against a programmable ComfyUI, no models.
class LocalSetupRuntimeTest : public LocalSetupTest {
protected:
    // The base set-up has to run first because it fills the job. The fake is started before its
    // address is handed to the engine, replacing the closed one.
    void SetUp() override {
        LocalSetupTest::SetUp();
        fake.start();
        engine = {true, fake.url()};
    }
    // Replaces the fake's whole list of node types. They are the keys of the JSON object, and the
    // empty values are enough for the check.
    void set_node_types(const QStringList& types) {
        Json info = Json::object();
        for (const QString& t : types) info[u8(t)] = Json::object();
        fake.set_object_info(dump_json(info, kJsonCompact));
    }
    test::FakeComfyUI fake;
};

TEST_F(LocalSetupRuntimeTest, ExternalComfyUIWithMissingNodesFailsWithoutInstalling) {
    // An engine that is not managed belongs to the user: the run installs nothing and asks for no
    // restart, but still checks the nodes, and a missing one is a failure.
    engine.managed = false;
    set_node_types({QStringLiteral("KSampler")});
    job.custom_nodes = {J(R"({"url": "https://git.example.test/Pack.git"})")};
    job.required_nodes = {QStringLiteral("PackNode")};
    const LocalSetupOutcome outcome = run_local_workflow_setup(job, gui_hooks());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(
        outcome.error,
        QStringLiteral(
            "Runtime node check failed on Local ComfyUI. Missing node(s): PackNode. Install these custom "
            "nodes "
            "into the active Local ComfyUI runtime (%1), then restart that Local ComfyUI instance. Or switch "
            "Engine Source to Ostrevan ComfyUI and run Repair Setup there.")
            .arg(fake.url()));
    EXPECT_FALSE(QFileInfo::exists(comfy->dir() + QStringLiteral("/custom_nodes")));
    const QStringList log = reports.log();
    // The check is the first thing logged, since this job has no models.
    EXPECT_EQ(log.first(), QStringLiteral("[RUN] Runtime node check target: Local ComfyUI @ ") + fake.url());
    EXPECT_TRUE(log.contains(
        QStringLiteral("[INFO] Active source is Local ComfyUI: skipping Ostrevan-side custom-node install; "
                       "verifying runtime nodes on the active local endpoint instead.")));
}

TEST_F(LocalSetupRuntimeTest, UnreachableManagedComfyUIIsAWarningAndUnfinishedPacksAreCompleted) {
    // The trailing slash is deliberate: the warning below must show the address without it.
    engine = {true, test::closed_url() + QStringLiteral("/")};
    // One pack in place, one cloned earlier whose requirements never finished.
    QDir().mkpath(comfy->dir() + QStringLiteral("/custom_nodes/Ready"));
    ASSERT_TRUE(
        test::put_file(comfy->dir() + QStringLiteral("/custom_nodes/Half/requirements.txt"), "numpy\n"));
    // The marker makes an existing folder count as unfinished. No repository is made for Half, so
    // the run has to complete the folder that is already there.
    ASSERT_TRUE(test::put_file(
        comfy->dir() + QStringLiteral("/custom_nodes/Half/") + QLatin1String(kIncompleteInstallMarker), "x"));
    job.custom_nodes = {J(R"({"url": "https://git.example.test/SomethingElse.git", "folder": "Ready"})"),
                        J(R"({"url": "https://git.example.test/Half.git"})")};
    job.required_nodes = {QStringLiteral("PackNode")};
    const LocalSetupOutcome outcome = run_local_workflow_setup(job, gui_hooks());
    ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
    const QStringList log = reports.log();
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Ready already installed (1/2)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[RUN] Installing Half (2/2)...")));
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Installed Half (2/2)")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("[WARN] Runtime node verification skipped: ComfyUI not reachable at ") +
                     test::closed_url()));
    EXPECT_EQ(log.back(), QStringLiteral("[OK] Setup completed."));
    // A finished install removes the marker; if it stayed, each later run would install the pack
    // again.
    EXPECT_FALSE(QFileInfo::exists(comfy->dir() + QStringLiteral("/custom_nodes/Half/") +
                                   QLatin1String(kIncompleteInstallMarker)));
    EXPECT_FALSE(QFileInfo::exists(comfy->dir() + QStringLiteral("/custom_nodes/SomethingElse")));
}

TEST_F(LocalSetupRuntimeTest, RestartOutcomes) {
    // Eight names are two more than the messages list, so they end at N6 followed by dots.
    const QStringList eight = {"N8", "N1", "N7", "N2", "N6", "N3", "N5", "N4"};
    set_node_types({QStringLiteral("KSampler")});
    job.required_nodes = eight;
    job.required_nodes.sort();
    // At 20 ms a step this allows about 15 polls, which keeps the unreachable case short.
    job.timings.restart_poll_limit = std::chrono::milliseconds(300);
    job.timings.restart_poll_interval = std::chrono::milliseconds(20);
    struct Case {
        const char* name;
        std::function<LocalSetupRestart()> restart;
        std::function<void()> after;  // what ComfyUI knows after the restart
        QString error;                // empty: success
    };
    const QString closed = test::closed_url();
    // The failures share one opening sentence and differ in the reason: the hook's own text, a
    // general text when it gives none, the message of a thrown exception, or the address that
    // stayed silent. A restart that works but loads nothing gets its own text.
    const Case cases[] = {
        {"no main window", nullptr, nullptr,
         QStringLiteral(
             "Custom nodes installed on disk but not loaded in ComfyUI runtime. Manager context not found.")},
        {"silent failure", [] { return LocalSetupRestart{}; }, nullptr,
         QStringLiteral("Custom nodes installed on disk but not loaded in ComfyUI runtime. Managed ComfyUI "
                        "restart failed.")},
        {"throws", []() -> LocalSetupRestart { throw std::runtime_error("engine exploded"); }, nullptr,
         QStringLiteral("Custom nodes installed on disk but not loaded in ComfyUI runtime. engine exploded")},
        {"never reachable",
         [closed] {
             return LocalSetupRestart{true, {}, closed};
         },
         nullptr,
         QStringLiteral("Custom nodes installed on disk but not loaded in ComfyUI runtime. ComfyUI did not "
                        "become reachable "
                        "after restart (%1).")
             .arg(closed)},
        {"still missing",
         [this] {
             return LocalSetupRestart{true, {}, fake.url()};
         },
         nullptr, QStringLiteral("Custom nodes still missing after restart: N1, N2, N3, N4, N5, N6...")},
        {"loaded",
         [this] {
             // The address after the restart may end in a slash as well and must still be usable.
             return LocalSetupRestart{true, {}, fake.url() + QStringLiteral("/")};
         },
         [this, eight] { set_node_types(eight); }, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the state before the restart, so a case does not depend on the ones that ran
        // earlier.
        set_node_types({QStringLiteral("KSampler")});
        // The recorder keeps lines from earlier cases, and an old warning would satisfy the check
        // at the end of the loop.
        reports.lines.clear();
        // The new node types are set before the hook returns, so the run cannot poll in between
        // and see the old ones.
        restart = [&c] {
            LocalSetupRestart r = c.restart();
            if (c.after) c.after();
            return r;
        };
        // Calling an empty std::function throws, so the wrapper must not be used for the case
        // without a restart. Clearing it lets the fixture's hook give its own answer.
        if (!c.restart) restart = nullptr;
        const LocalSetupOutcome outcome = run_local_workflow_setup(job, gui_hooks());
        EXPECT_EQ(outcome.ok, c.error.isEmpty());
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(reports.log().contains(
            QStringLiteral("[WARN] Runtime missing node(s): N1, N2, N3, N4, N5, N6...")));
    }
}

TEST_F(LocalSetupRuntimeTest, RestartNotTakenInTimeIsReportedAsSuch) {
    set_node_types({QStringLiteral("KSampler")});
    job.required_nodes = {QStringLiteral("PackNode")};
    job.timings.restart_request_wait = std::chrono::milliseconds(1);
    test::Gate release;
    LocalSetupHooks hooks = gui_hooks();
    // The GUI thread is busy with something else until the run has given up.
    hooks.log = [this, &release, log = hooks.log](const QString& line) {
        log(line);
        if (line.startsWith(QStringLiteral("[RUN] Restarting"))) gui.post([&release] { release.wait(); });
    };
    const LocalSetupOutcome outcome = run_local_workflow_setup(job, hooks);
    // The gate is a local that the GUI thread is still waiting on. It must be opened and the queue
    // emptied before this function returns.
    release.open();
    gui.drain();
    EXPECT_EQ(outcome.error,
              QStringLiteral("Custom nodes installed on disk but not loaded in ComfyUI runtime. "
                             "Timed out requesting managed ComfyUI restart."));
}

// With no models the run goes straight to the custom node stage, where it first needs the GUI
// side. A refused call ends it there, marked as orphaned, without a log line, an install or a
// request to ComfyUI.
TEST_F(LocalSetupRuntimeTest, RunWhoseCardIsGoneEndsAtTheCustomNodeStage) {
    job.custom_nodes = {J(R"({"url": "https://git.example.test/Pack.git"})")};
    job.required_nodes = {QStringLiteral("PackNode")};
    LocalSetupHooks hooks = reports.hooks();
    hooks.post_gui = [](std::function<void()>) { return false; };
    hooks.engine = [this] { return engine; };
    const LocalSetupOutcome outcome = run_local_workflow_setup(job, hooks);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.orphaned);
    EXPECT_TRUE(reports.log().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(comfy->dir() + QStringLiteral("/custom_nodes")));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LocalSetupRuntimeTest, CachedWorkflowComesFromTheBridgeFolder) {
    job.workflow_id = QStringLiteral("LOCAL_x");
    // The closing brace is missing, so the file is not valid JSON. The run has to fail on it and
    // must not log completion.
    ASSERT_TRUE(test::put_file(job.packaged_workflows_dir + QStringLiteral("/LOCAL_x.json"), "{\"a\": 1"));
    LocalSetupOutcome outcome = run_local_workflow_setup(job, gui_hooks());
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.error.isEmpty());
    EXPECT_FALSE(reports.log().contains(QStringLiteral("[OK] Setup completed.")));

    // The same content, now complete and with a UTF-8 byte order mark in front, which must not
    // stop it from being read.
    ASSERT_TRUE(test::put_file(job.packaged_workflows_dir + QStringLiteral("/LOCAL_x.json"),
                               "\xEF\xBB\xBF{\"a\": 1}"));
    outcome = run_local_workflow_setup(job, gui_hooks());
    ASSERT_TRUE(outcome.ok) << outcome.error.toStdString();
    const auto cached = read_json_file(home.file(QStringLiteral(".ostrevan/workflows/LOCAL_x.json")));
    ASSERT_TRUE(cached);
    // Compared as parsed JSON, so the layout of the cached file does not matter.
    EXPECT_EQ(test::compact(*cached), R"({"a": 1})");
    EXPECT_TRUE(reports.log().contains(QStringLiteral("[OK] Runtime node verification passed.")));
}

// A claim is held by folder and workflow together, for as long as its object lives.
TEST(LocalSetupClaims, OneRunPerFolderAndWorkflow) {
    auto first = LocalSetupClaim::acquire(QStringLiteral("/c/ComfyUI"), QStringLiteral("wf"));
    ASSERT_TRUE(first);
    // A trailing slash names the same folder, so this must be refused while the first claim is
    // held.
    EXPECT_FALSE(LocalSetupClaim::acquire(QStringLiteral("/c/ComfyUI/"), QStringLiteral("wf")));
    EXPECT_TRUE(LocalSetupClaim::busy(QStringLiteral("/c/ComfyUI"), QStringLiteral("wf")));
    // Another workflow in the same folder may run at the same time.
    auto other = LocalSetupClaim::acquire(QStringLiteral("/c/ComfyUI"), QStringLiteral("wf2"));
    EXPECT_TRUE(other);
    // Dropping the object is what releases the claim; after that the same pair can be taken again.
    first.reset();
    EXPECT_FALSE(LocalSetupClaim::busy(QStringLiteral("/c/ComfyUI"), QStringLiteral("wf")));
    EXPECT_TRUE(LocalSetupClaim::acquire(QStringLiteral("/c/ComfyUI"), QStringLiteral("wf")));
}

}  // namespace
}  // namespace ostrevan
