/*
 * Checks how workflow entries are picked out of a manifest file, given a source, merged with the
 * saved list and put into a ServiceState. The ManifestSync tests write real files under a test
 * home and read them back through manifest_state_workflows() or
 * sync_state_workflows_from_manifest(). The ManifestMerge tests hand JSON straight to
 * merge_manifest_workflows() and is_blank_json_value() and touch no files. Lists are mostly
 * compared as compact() text, so the order of keys within an entry counts as well as the values.
 */
#include "manager/service/manifest_sync.h"

#include "manager/service/service_state.h"
#include "tests/support/test_home.h"

#include "tests/support/json_helpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <future>

namespace ostrevan {
namespace {

using test::J;

using test::compact;

class ManifestSync : public test::BridgeHomeTest {
protected:
    // A second call with the same path replaces the earlier text, which the tests use to change a
    // manifest halfway through.
    void manifest(const QString& relative, const QByteArray& text) { home.write(relative, text); }
};

TEST_F(ManifestSync, TakesTheFirstCandidateThatReadsAsAnObject) {
    // The order of this list is the order of precedence, and the steps below fill it from the
    // lowest candidate up.
    EXPECT_EQ(service_manifest_candidates(),
              (QStringList{home.file(".ostrevan/workflows/workflows/manifest.json"),
                           home.file(".ostrevan/workflows/manifest.json"),
                           home.file("bridge/workflows/manifest.json")}));
    EXPECT_TRUE(manifest_state_workflows().empty());

    // All three files exist now, but the first is an array and the second does not parse, so the
    // search has to go on to the third instead of stopping at the first file found.
    manifest("bridge/workflows/manifest.json", R"({"local_workflows": [{"id": "LOCAL_bridge"}]})");
    manifest(".ostrevan/workflows/manifest.json", "{not json");
    manifest(".ostrevan/workflows/workflows/manifest.json", "[1, 2]");
    EXPECT_EQ(compact(manifest_state_workflows()), R"([{"id": "LOCAL_bridge", "source": "OstrevanLocal"}])");

    // The middle candidate is an object now and wins over the bridge one, while the top one is
    // still an array.
    manifest(".ostrevan/workflows/manifest.json", R"({"local_workflows": [{"id": "LOCAL_old"}]})");
    EXPECT_EQ(manifest_state_workflows()[0]["id"], "LOCAL_old");
    // The text starts with a UTF-8 byte order mark. Were it not skipped, the parse would fail and
    // LOCAL_old would still be the answer.
    manifest(".ostrevan/workflows/workflows/manifest.json",
             "\xEF\xBB\xBF{\"local_workflows\": [{\"id\": \"LOCAL_pkg\"}]}");
    EXPECT_EQ(manifest_state_workflows()[0]["id"], "LOCAL_pkg");
}

// A FIFO where the installed package keeps its manifest must not hold the
// start: it is passed over like a manifest that cannot be read.
TEST_F(ManifestSync, AFifoManifestInTheDataFolderIsPassedOverWithoutWaiting) {
    manifest("bridge/workflows/manifest.json", R"({"local_workflows": [{"id": "LOCAL_bridge"}]})");
    ASSERT_TRUE(QDir().mkpath(home.file(".ostrevan/workflows")));
    const QByteArray fifo = QFile::encodeName(home.file(".ostrevan/workflows/manifest.json"));
    // A plain open for reading blocks on a FIFO until somebody opens it for writing, and nobody
    // does here.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // Runs on a thread of its own so that a blocked read shows up as a timeout instead of hanging
    // the whole test run.
    auto synced = std::async(std::launch::async, [] { return manifest_state_workflows(); });
    // The future of std::async waits for its task when it is destroyed, so the reader must be
    // released before FAIL() leaves the function.
    if (synced.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Frees the stuck reader so that the test can end.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open gives -1 at once if no reader is there, so this cleanup cannot
        // block either.
        if (fd >= 0) ::close(fd);
        FAIL() << "reading the manifest waits on a FIFO";
    }
    EXPECT_EQ(compact(synced.get()), R"([{"id": "LOCAL_bridge", "source": "OstrevanLocal"}])");
}

TEST_F(ManifestSync, SelectsHostedAndLocalEntries) {
    // Of the hosted list just h1 and " h1 " qualify: the kind is compared without outer spaces and
    // without regard to case. A different kind, no runtime, a runtime that is no object, a blank
    // id and an entry that is no object each rule an entry out.
    manifest("bridge/workflows/manifest.json", R"({
      "workflows": [
        {"id": "h1", "source": "X", "runtime": {"kind": "  HOSTED_API "}},
        {"id": "h2", "runtime": {"kind": "local"}},
        {"id": "h3"},
        {"id": "h4", "runtime": "hosted_api"},
        {"id": "  ", "runtime": {"kind": "hosted_api"}},
        "not an entry",
        {"id": " h1 ", "runtime": {"kind": "hosted_api"}}
      ],
      "local_workflows": [{"id": "LOCAL_a"}, {"name": "no id"}, {"id": "LOCAL_b", "runtime": {"kind": "other"}}]
    })");
    // Hosted entries come first, then local ones, whatever their runtime kind. A source already
    // present is overwritten in place, as "X" in h1, otherwise it is added as the last key. Ids
    // and kinds keep their spaces, and the two ids that differ just by spaces both stay.
    EXPECT_EQ(compact(manifest_state_workflows()),
              R"([{"id": "h1", "source": "API", "runtime": {"kind": "  HOSTED_API "}}, )"
              R"({"id": " h1 ", "runtime": {"kind": "hosted_api"}, "source": "API"}, )"
              R"({"id": "LOCAL_a", "source": "OstrevanLocal"}, )"
              R"({"id": "LOCAL_b", "runtime": {"kind": "other"}, "source": "OstrevanLocal"}])");

    manifest("bridge/workflows/manifest.json", R"({"workflows": {"id": "x"}, "local_workflows": 3})");
    EXPECT_TRUE(manifest_state_workflows().empty());
}

TEST(ManifestMerge, Table) {
    // Ids are matched without outer spaces: the saved "same " gives its path to the manifest's
    // "same" and is then dropped. A blank setup key is filled where it stands, and a missing one,
    // such as runtime, is appended. The name "" stays, as name is not among the filled keys.
    struct Case {
        const char* what;
        const char* current;
        const char* manifest;
        const char* want;
    } cases[] = {
        {"user entries follow the manifest workflows",
         R"([{"id": "mine", "source": "Local"}, {"id": "auto", "source": "AutoLocal"}])",
         R"([{"id": "h", "source": "API"}])",
         R"([{"id": "h", "source": "API"}, {"id": "mine", "source": "Local"}, {"id": "auto", "source": "AutoLocal"}])"},
        {"a user entry whose id the manifest now holds is dropped",
         R"([{"id": "same ", "source": "Local", "path": "/x.json"}])",
         R"([{"id": "same", "source": "OstrevanLocal"}])",
         R"([{"id": "same", "source": "OstrevanLocal", "path": "/x.json"}])"},
        {"saved manifest kinds whose ids left the manifest are dropped",
         R"([{"id": "gone", "source": " api "}, {"id": "gone2", "source": "OstrevanLocal"}, 5, "x", {"name": "no id"}])",
         R"([{"id": "h", "source": "API"}])", R"([{"id": "h", "source": "API"}, {"name": "no id"}])"},
        {"blank setup keys are filled from the saved entry",
         R"([{"id": "L", "source": "OstrevanLocal", "models": [{"filename": "a"}], "path": "/p.json",
              "custom_nodes": ["u"], "runtime": {"kind": "local"}, "required_nodes": ["N"], "name": "old"}])",
         R"([{"id": "L", "source": "OstrevanLocal", "models": [], "path": "  ", "custom_nodes": null,
              "required_nodes": 0, "name": ""}])",
         R"([{"id": "L", "source": "OstrevanLocal", "models": [{"filename": "a"}], "path": "/p.json",
              "custom_nodes": ["u"], "required_nodes": 0, "name": "", "runtime": {"kind": "local"}}])"},
        {"false and zero are not blank; the last saved entry of an id fills",
         R"([{"id": "L", "required_custom_nodes": ["first"]}, {"id": "L", "required_custom_nodes": ["last"], "runtime": false}])",
         R"([{"id": "L", "source": "OstrevanLocal", "runtime": false}])",
         R"([{"id": "L", "source": "OstrevanLocal", "runtime": false, "required_custom_nodes": ["last"]}])"},
        {"a current value that is no list counts as empty", R"({"id": "x"})",
         R"([{"id": "h", "source": "API"}, {"id": "h", "source": "API"}])",
         R"([{"id": "h", "source": "API"}, {"id": "h", "source": "API"}])"},
    };
    // The wanted text goes through compact() too, so its line breaks do not matter, but its key
    // order does.
    for (const auto& c : cases) {
        EXPECT_EQ(compact(merge_manifest_workflows(J(c.current), J(c.manifest))), compact(J(c.want)))
            << c.what;
    }
}

TEST(ManifestMerge, BlankValues) {
    for (const char* blank : {"null", R"("")", R"("  \t")", "[]", "{}"}) {
        const Json v = J(blank);
        EXPECT_TRUE(is_blank_json_value(&v)) << blank;
    }
    // A container with one member is not blank, even if that member is null.
    for (const char* kept : {"0", "false", "0.0", R"("x")", "[0]", R"({"a": null})"}) {
        const Json v = J(kept);
        EXPECT_FALSE(is_blank_json_value(&v)) << kept;
    }
    // No value at all gets the same answer as a JSON null.
    EXPECT_TRUE(is_blank_json_value(nullptr));
}

TEST_F(ManifestSync, ReplacesTheStateListOnlyWhenItChanges) {
    ServiceState state;
    state.workflows = J(R"([{"id": "mine", "source": "Local"}])");
    // False means that the list was left as it was.
    EXPECT_FALSE(sync_state_workflows_from_manifest(state));  // no manifest
    EXPECT_EQ(compact(state.workflows), R"([{"id": "mine", "source": "Local"}])");

    manifest("bridge/workflows/manifest.json", R"({"workflows": [], "local_workflows": []})");
    EXPECT_FALSE(sync_state_workflows_from_manifest(state));  // a manifest without workflows changes nothing

    manifest("bridge/workflows/manifest.json", R"({"local_workflows": [{"id": "LOCAL_a", "name": "A"}]})");
    EXPECT_TRUE(sync_state_workflows_from_manifest(state));
    EXPECT_EQ(
        compact(state.workflows),
        R"([{"id": "LOCAL_a", "name": "A", "source": "OstrevanLocal"}, {"id": "mine", "source": "Local"}])");
    // The merge applied to its own result gives that result again, so repeated syncs report no
    // further change.
    EXPECT_FALSE(sync_state_workflows_from_manifest(state));  // exactly the saved list

    // Key order alone is no change.
    state.workflows = J(
        R"([{"source": "OstrevanLocal", "name": "A", "id": "LOCAL_a"}, {"id": "mine", "source": "Local"}])");
    EXPECT_FALSE(sync_state_workflows_from_manifest(state));
    // A merged list would begin with "id", the manifest's first key. Finding "source" shows that
    // the saved list was left in place, not swapped for an equal one.
    EXPECT_EQ(state.workflows[0].begin().key(), "source");
}

}  // namespace
}  // namespace ostrevan
