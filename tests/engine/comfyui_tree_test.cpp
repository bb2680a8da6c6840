/*
 * Tests the file operations behind replacing a ComfyUI folder: naming its siblings, deleting it,
 * moving it aside, and carrying its models across. Each test builds a small tree below the test
 * home, runs one operation or a short sequence, then checks the returned status, the reported
 * lines and what is left on disk. Models have to be preserved before the old tree is removed and
 * restored once the new one stands. Cases that need a file which resists deletion use the
 * immutable attribute and are skipped where it cannot be set.
 */
#include "manager/engine/comfyui_tree.h"

#include "tests/support/test_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::HomeTest;

// Every file below `root`, relative, sorted, with its content.
std::map<QString, QByteArray> files_below(const QString& root) {
    // Empty folders leave no trace in this map, so comparing two maps compares files alone.
    std::map<QString, QByteArray> out;
    // Without QDir::Hidden, dot files would be left out and a comparison could pass although one
    // is there.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // ASSERT_TRUE cannot be used here because it returns without a value. A file that fails to
        // open marks the test as failed and appears with empty content.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        out[QDir(root).relativeFilePath(path)] = f.readAll();
    }
    return out;
}

// Makes a file that even root cannot delete (immutable attribute) for as
// long as the guard lives; tests that need it skip where the file system
// has no such attribute.
class ImmutableFile {
public:
    explicit ImmutableFile(const QString& path) : path_(path) {
        // The result is nonzero when chattr refuses and negative when it cannot be started, so
        // both cases leave ok() false. Setting the flag needs privileges on top of a file system
        // that supports it.
        ok_ = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path_}) == 0;
    }
    ~ImmutableFile() {
        // Clears the flag at the path given at construction. If the file has moved since, this
        // misses it and the test must clear the flag at the new place, or the file goes on
        // resisting deletion.
        if (ok_) QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path_});
    }
    bool ok() const { return ok_; }

private:
    QString path_;
    bool ok_ = false;
};

struct Lines {
    QStringList lines;
    // The callback holds a pointer to this object, so the Lines must outlive the call that reports
    // to it and must not be moved meanwhile.
    LineCallback callback() {
        return [this](const QString& line) { lines << line; };
    }
};

// The trailing slash has to go before the suffix is added: "/a/b/comfy/" with the suffix simply
// appended would name something inside the folder, which would vanish together with it.
TEST_F(HomeTest, SiblingNamesSitBesideTheFolder) {
    EXPECT_EQ(QStringLiteral("/a/b/comfy.models_backup"),
              comfyui_models_backup_path(QStringLiteral("/a/b/comfy/")));
    EXPECT_EQ(QStringLiteral("/a/b/comfy.clone-tmp-17"),
              comfyui_clone_tmp_path(QStringLiteral("/a/b/comfy"), 17));
    EXPECT_EQ(QStringLiteral("/a/b/comfy.backup-17"), comfyui_backup_path(QStringLiteral("/a/b/comfy"), 17));
    EXPECT_EQ(home.file(QStringLiteral(".ostrevan/comfyui_ostrevan")), comfyui_default_dir());
}

TEST_F(HomeTest, RemovePathHardRemovesFilesFoldersAndLinksOnly) {
    home.write(QStringLiteral("tree/a/b/c.txt"), "x");
    home.write(QStringLiteral("tree/.hidden"), "x");
    home.write(QStringLiteral("keep/target.txt"), "keep");
    // The link sits inside the tree but points outside it. A removal that followed links would
    // delete keep/target.txt as well.
    ASSERT_TRUE(
        QFile::link(home.file(QStringLiteral("keep")), home.file(QStringLiteral("tree/link_to_keep"))));
    // QFile::exists follows links and reports false for this one. The checks below therefore use
    // path_lexists, which must see the link itself.
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("absent")), home.file(QStringLiteral("broken"))));
    Lines out;
    EXPECT_TRUE(_remove_path_hard(home.file(QStringLiteral("tree")), out.callback()));
    EXPECT_TRUE(_remove_path_hard(home.file(QStringLiteral("broken")), out.callback()));
    // A path that does not exist counts as removed, with no line reported.
    EXPECT_TRUE(_remove_path_hard(home.file(QStringLiteral("never-there")), out.callback()));
    EXPECT_FALSE(path_lexists(home.file(QStringLiteral("tree"))));
    EXPECT_FALSE(path_lexists(home.file(QStringLiteral("broken"))));
    EXPECT_EQ("keep", home.read(QStringLiteral("keep/target.txt")));  // a link's target survives
    EXPECT_TRUE(out.lines.isEmpty()) << out.lines.join('\n').toStdString();
}

// One file that resists must not stop the rest: loose.bin goes although stuck.bin stays. There is
// a single warning, and it names the folder that was asked for, not the file inside it.
TEST_F(HomeTest, RemovePathHardReportsWhatResists) {
    home.write(QStringLiteral("tree/stuck.bin"), "x");
    home.write(QStringLiteral("tree/loose.bin"), "x");
    ImmutableFile stuck(home.file(QStringLiteral("tree/stuck.bin")));
    if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute here";
    Lines out;
    EXPECT_FALSE(_remove_path_hard(home.file(QStringLiteral("tree")), out.callback()));
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("tree/loose.bin"))));
    ASSERT_EQ(1, out.lines.size());
    EXPECT_TRUE(out.lines[0].startsWith(
        QStringLiteral("Warning: direct remove failed for %1: ").arg(home.file(QStringLiteral("tree")))))
        << out.lines[0].toStdString();
}

// The folder is a function because the cases are built before a test home exists; the path can be
// worked out only once the test runs.
struct RefusalCase {
    const char* name;
    std::function<QString(const test::TestHome&)> folder;
    bool refused;
};

// HomeTest supplies `home` and WithParamInterface supplies GetParam(), which together let TEST_P
// run the same body for each case.
class DeletionRefusalTest : public HomeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeletionRefusalTest, OnlyComfyuiFoldersMayGo) {
    // This folder gets no main.py, so the DefaultFolder case shows that the default location is
    // accepted without one.
    home.write(QStringLiteral(".ostrevan/comfyui_ostrevan/user/notes.txt"), "x");
    home.write(QStringLiteral(".ostrevan/state.json"), "{}");
    home.write(QStringLiteral("Documents/letter.txt"), "x");
    home.write(QStringLiteral("comfy/main.py"), "x");
    // The main.py sits one level too deep: it makes ComfyUI a root, but not the folder above it,
    // which may hold other things.
    home.write(QStringLiteral("parent_of_comfy/ComfyUI/main.py"), "x");
    home.write(QStringLiteral("main.py"), "x");  // even a home that looks like a tree stays
    QDir().mkpath(home.file(QStringLiteral("empty")));
    // The link's own path looks harmless, so the case is refused only if the check looks at where
    // the link leads.
    QFile::link(home.path(), home.file(QStringLiteral("home_link")));
    const QString folder = GetParam().folder(home);
    const std::optional<QString> refusal = comfyui_deletion_refusal(folder);
    EXPECT_EQ(GetParam().refused, refusal.has_value()) << folder.toStdString();
    if (refusal) {
        // The message repeats the path as it was passed in, including a trailing slash or the name
        // of a link, not the resolved path.
        EXPECT_EQ(QStringLiteral("Refusing to delete %1: it is not a ComfyUI folder.").arg(folder), *refusal);
    }
}

// Refused are the home in three spellings, the folders above it, the data folder, and folders that
// do not look like a ComfyUI root. Accepted are the default folder, a folder with main.py at its
// top, and an empty one. The last argument turns the case name into the test name, so names must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionRefusalTest,
    ::testing::Values(
        RefusalCase{"Home", [](const auto& h) { return h.path(); }, true},
        RefusalCase{"HomeWithSlash", [](const auto& h) { return h.path() + QStringLiteral("/"); }, true},
        RefusalCase{"LinkToHome", [](const auto& h) { return h.file(QStringLiteral("home_link")); }, true},
        RefusalCase{"DataFolder", [](const auto& h) { return h.file(QStringLiteral(".ostrevan")); }, true},
        RefusalCase{"AncestorOfHome", [](const auto& h) { return QFileInfo(h.path()).path(); }, true},
        RefusalCase{"FilesystemRoot", [](const auto&) { return QStringLiteral("/"); }, true},
        RefusalCase{"UserFolder", [](const auto& h) { return h.file(QStringLiteral("Documents")); }, true},
        RefusalCase{"ParentOfARoot", [](const auto& h) { return h.file(QStringLiteral("parent_of_comfy")); },
                    true},
        RefusalCase{"DefaultFolder",
                    [](const auto& h) { return h.file(QStringLiteral(".ostrevan/comfyui_ostrevan")); },
                    false},
        RefusalCase{"ComfyuiRoot", [](const auto& h) { return h.file(QStringLiteral("comfy")); }, false},
        RefusalCase{"EmptyFolder", [](const auto& h) { return h.file(QStringLiteral("empty")); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HomeTest, EvictClearsAComfyuiFolder) {
    home.write(QStringLiteral("comfy/main.py"), "x");
    home.write(QStringLiteral("comfy/custom_nodes/n/__init__.py"), "x");
    Lines out;
    const QString folder = home.file(QStringLiteral("comfy"));
    // The number is the suffix for a backup name. It plays no part here, because the deletion
    // succeeds and nothing has to be moved aside.
    EXPECT_TRUE(_evict_existing_install(folder, out.callback(), 100).ok);
    EXPECT_FALSE(path_lexists(folder));
    EXPECT_EQ(QStringList{QStringLiteral("Cleared existing install folder: %1").arg(folder)}, out.lines);

    out.lines.clear();
    EXPECT_TRUE(_evict_existing_install(folder, out.callback(), 100).ok);  // nothing there: nothing said
    EXPECT_TRUE(out.lines.isEmpty());
}

// The refusal comes before both ways of clearing the folder: the letter is still in place and no
// backup folder has appeared. The same text is returned and reported as the one line.
TEST_F(HomeTest, EvictRefusesAndDeletesNothing) {
    home.write(QStringLiteral("Documents/letter.txt"), "dear");
    Lines out;
    const QString folder = home.file(QStringLiteral("Documents"));
    const Status s = _evict_existing_install(folder, out.callback(), 100);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(QStringLiteral("Refusing to delete %1: it is not a ComfyUI folder.").arg(folder), s.message);
    EXPECT_EQ(QStringList{s.message}, out.lines);
    EXPECT_EQ("dear", home.read(QStringLiteral("Documents/letter.txt")));
    EXPECT_FALSE(path_lexists(comfyui_backup_path(folder, 100)));
}

TEST_F(HomeTest, EvictMovesAsideWhatCannotBeDeleted) {
    home.write(QStringLiteral("comfy/main.py"), "x");
    home.write(QStringLiteral("comfy/locked/stuck.bin"), "stuck");
    const QString folder = home.file(QStringLiteral("comfy"));
    const QString backup = comfyui_backup_path(folder, 4242);
    {
        // The attribute protects the file's own entry but not the folders above it. Deleting the
        // tree therefore fails while renaming "comfy" still works, and that is the fallback tested
        // here.
        ImmutableFile stuck(home.file(QStringLiteral("comfy/locked/stuck.bin")));
        if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute here";
        Lines out;
        EXPECT_TRUE(_evict_existing_install(folder, out.callback(), 4242).ok);
        EXPECT_FALSE(path_lexists(folder));
        // Looks at the last line because the failed deletion may have reported a warning before
        // it.
        EXPECT_EQ(QStringLiteral("Moved existing install aside to: %1").arg(backup), out.lines.last());
        EXPECT_TRUE(QFile::exists(backup + QStringLiteral("/locked/stuck.bin")));
    }
    // The guard's path moved with the folder: unlock it there.
    QProcess::execute(QStringLiteral("chattr"),
                      {QStringLiteral("-i"), backup + QStringLiteral("/locked/stuck.bin")});
}

TEST_F(HomeTest, EvictFailsWhenNeitherRemovedNorMoved) {
    home.write(QStringLiteral("comfy/main.py"), "x");
    home.write(QStringLiteral("comfy/stuck.bin"), "stuck");
    const QString folder = home.file(QStringLiteral("comfy"));
    // A rename cannot replace a folder that has something in it, so with suffix 7 the fallback
    // fails too.
    home.write(QStringLiteral("comfy.backup-7/occupied"), "x");  // the backup name is taken
    ImmutableFile stuck(home.file(QStringLiteral("comfy/stuck.bin")));
    if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute here";
    Lines out;
    const Status s = _evict_existing_install(folder, out.callback(), 7);
    EXPECT_FALSE(s.ok);
    const QStringList lines = s.message.split('\n');
    // The lines are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(3, lines.size()) << s.message.toStdString();
    EXPECT_EQ(QStringLiteral("Could not clear existing ComfyUI folder: %1").arg(folder), lines[0]);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Reason: ")));
    EXPECT_EQ(QStringLiteral("Please close apps using that folder and try again."), lines[2]);
    // What could not be deleted is still at its old place after the failure.
    EXPECT_TRUE(QFile::exists(home.file(QStringLiteral("comfy/stuck.bin"))));
}

// The target already holds placeholders, as a new clone would. Folders on both sides are merged,
// so put_checkpoints_here stays beside the moved files. Where the kinds differ or both are files,
// the source wins: "vae" ends as a file and the folder of that name goes with its placeholder.
TEST_F(HomeTest, MergeFolderIntoMergesFoldersAndReplacesTheRest) {
    home.write(QStringLiteral("src/checkpoints/big.safetensors"), "mine");
    home.write(QStringLiteral("src/checkpoints/sub/deep.bin"), "deep");
    home.write(QStringLiteral("src/loras/put_loras_here"), "kept placeholder");
    home.write(QStringLiteral("src/vae"), "a file where the clone has a folder");
    home.write(QStringLiteral("dst/checkpoints/put_checkpoints_here"), "");
    home.write(QStringLiteral("dst/loras/put_loras_here"), "");
    home.write(QStringLiteral("dst/vae/put_vae_here"), "");
    // Starts at a value no count can have, so a call that never writes it is noticed.
    int moved = -1;
    ASSERT_TRUE(
        merge_folder_into(home.file(QStringLiteral("src")), home.file(QStringLiteral("dst")), &moved).ok);
    // The count covers top-level entries, not files: checkpoints, loras and vae make 3, although
    // four files were moved.
    EXPECT_EQ(3, moved);
    // The emptied source folder goes too, so nothing is left to be merged a second time.
    EXPECT_FALSE(path_lexists(home.file(QStringLiteral("src"))));
    const std::map<QString, QByteArray> want{
        {QStringLiteral("checkpoints/big.safetensors"), "mine"},
        {QStringLiteral("checkpoints/put_checkpoints_here"), ""},
        {QStringLiteral("checkpoints/sub/deep.bin"), "deep"},
        {QStringLiteral("loras/put_loras_here"), "kept placeholder"},
        {QStringLiteral("vae"), "a file where the clone has a folder"},
    };
    EXPECT_EQ(want, files_below(home.file(QStringLiteral("dst"))));
}

TEST_F(HomeTest, PreserveThenRestoreKeepsEveryModelFile) {
    const QString folder = home.file(QStringLiteral("comfy"));
    home.write(QStringLiteral("comfy/main.py"), "x");
    home.write(QStringLiteral("comfy/models/checkpoints/a.safetensors"), "A");
    home.write(QStringLiteral("comfy/models/checkpoints/nested/b.safetensors"), "B");
    home.write(QStringLiteral("comfy/models/my_own/c.bin"), "C");
    // An earlier run left a backup: both are merged.
    home.write(QStringLiteral("comfy.models_backup/upscale_models/d.pth"), "D");
    Lines out;
    // Must run before the tree is removed, since it is what takes the models out of it. With a
    // backup already there, the new models join the old: d.pth and the three files from "comfy"
    // end up together.
    ASSERT_TRUE(_preserve_models(folder, out.callback()).ok);
    EXPECT_EQ(QStringList{QStringLiteral("Preserved models folder for reinstall: %1")
                              .arg(comfyui_models_backup_path(folder))},
              out.lines);
    EXPECT_FALSE(path_lexists(folder + QStringLiteral("/models")));

    // A fresh tree brings the standard subfolders with placeholders.
    ASSERT_TRUE(_remove_path_hard(folder, {}));
    home.write(QStringLiteral("comfy/models/checkpoints/put_checkpoints_here"), "");
    home.write(QStringLiteral("comfy/models/upscale_models/put_upscale_models_here"), "");
    out.lines.clear();
    _restore_preserved_models(folder, out.callback());
    // Counts the backup's top-level entries: checkpoints, my_own and upscale_models. The nested
    // folder and the single files are not counted.
    EXPECT_EQ(QStringList{QStringLiteral("Restored 3 preserved model entry(s).")}, out.lines);
    // The backup must be gone after a complete restore, or the next run would merge it again.
    EXPECT_FALSE(path_lexists(comfyui_models_backup_path(folder)));
    const std::map<QString, QByteArray> want{
        {QStringLiteral("checkpoints/a.safetensors"), "A"},
        {QStringLiteral("checkpoints/nested/b.safetensors"), "B"},
        {QStringLiteral("checkpoints/put_checkpoints_here"), ""},
        {QStringLiteral("my_own/c.bin"), "C"},
        {QStringLiteral("upscale_models/d.pth"), "D"},
        {QStringLiteral("upscale_models/put_upscale_models_here"), ""},
    };
    EXPECT_EQ(want, files_below(folder + QStringLiteral("/models")));
}

// With no models folder in the way there is nothing to merge, so the backup is moved as one piece.
// The line then carries no count, unlike the one for a merge.
TEST_F(HomeTest, RestoreMovesTheBackupWholeIntoATreeWithoutModels) {
    const QString folder = home.file(QStringLiteral("comfy"));
    home.write(QStringLiteral("comfy/main.py"), "x");
    home.write(QStringLiteral("comfy.models_backup/checkpoints/a.safetensors"), "A");
    Lines out;
    _restore_preserved_models(folder, out.callback());
    EXPECT_EQ(QStringList{QStringLiteral("Restored preserved models folder.")}, out.lines);
    EXPECT_EQ("A", home.read(QStringLiteral("comfy/models/checkpoints/a.safetensors")));
    EXPECT_FALSE(path_lexists(comfyui_models_backup_path(folder)));

    out.lines.clear();
    _restore_preserved_models(folder, out.callback());  // no backup: nothing happens
    EXPECT_TRUE(out.lines.isEmpty());
}

// The restore returns no status, so the warning line is the sole sign of failure. The backup has
// to survive, because at that point it holds the user's only copy of the models.
TEST_F(HomeTest, RestoreFailureOnlyWarnsAndKeepsTheBackup) {
    const QString folder = home.file(QStringLiteral("comfy"));
    home.write(QStringLiteral("comfy/models"), "a file where models should be");
    home.write(QStringLiteral("comfy.models_backup/checkpoints/a.safetensors"), "A");
    Lines out;
    _restore_preserved_models(folder, out.callback());
    ASSERT_EQ(1, out.lines.size());
    EXPECT_TRUE(out.lines[0].startsWith(QStringLiteral("Warning: could not restore preserved models: ")))
        << out.lines[0].toStdString();
    EXPECT_EQ("A", home.read(QStringLiteral("comfy.models_backup/checkpoints/a.safetensors")));
}

// A tree without models is a success, not an error, and no empty backup folder is made for it.
TEST_F(HomeTest, PreserveWithoutModelsKeepsNothing) {
    home.write(QStringLiteral("comfy/main.py"), "x");
    Lines out;
    EXPECT_TRUE(_preserve_models(home.file(QStringLiteral("comfy")), out.callback()).ok);
    EXPECT_TRUE(out.lines.isEmpty());
    EXPECT_FALSE(path_lexists(home.file(QStringLiteral("comfy.models_backup"))));
}

// The failed status is what lets a caller stop before deleting the tree. The models are still in
// their old place, since moving them did not begin or did not succeed.
TEST_F(HomeTest, PreserveFailsWhenTheBackupIsInTheWay) {
    home.write(QStringLiteral("comfy/models/a.bin"), "A");
    home.write(QStringLiteral("comfy.models_backup"), "a file, not a folder");
    const Status s = _preserve_models(home.file(QStringLiteral("comfy")), {});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ("A", home.read(QStringLiteral("comfy/models/a.bin")));
}

}  // namespace
}  // namespace ostrevan
