/*
 * Runs install_custom_node_from_git from start to end with real git and a scripted pip. The
 * fixture builds local bare repositories, and git's own configuration redirects the https
 * addresses to them. The install clones into custom_nodes and then runs pip if the pack has a
 * requirements.txt. Tests judge it by the status, the lines sent to the callback, the pip log and
 * the files on disk. A marker file in the pack folder links one run to the next: while it is
 * there, a later run finishes the requirements instead of reporting that the pack exists.
 */
#include "manager/engine/comfy_api.h"

#include "tests/engine/fake_tools.h"
#include "tests/support/git_repos.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrevan {
namespace {

// Real git on local repositories: the test HOME's git configuration rewrites
// https://git.example.test/ to a folder of bare repositories made here, so the
// https rule is exercised while nothing leaves the machine.
class CustomNodeInstallTest : public test::HomeTest {
protected:
    void SetUp() override {
        // Both paths are set first because the git configuration and the repositories below are
        // built from them.
        repos = home.file(QStringLiteral("repos"));
        comfy = home.file(QStringLiteral("ComfyUI"));
        QDir().mkpath(repos);
        QDir().mkpath(comfy);
        home.write(QStringLiteral(".gitconfig"),
                   "[url \"file://" + repos.toUtf8() +
                       "/\"]\n\tinsteadOf = https://git.example.test/\n"
                       // git matches the scheme as written; ours accepts capitals too.
                       "\tinsteadOf = HTTPS://git.example.test/\n");
        make_repo(QStringLiteral("NodePack.git"),
                  {{"requirements.txt", "numpy\n"}, {"nodes.py", "NODE_CLASS_MAPPINGS = {}\n"}});
        make_repo(QStringLiteral("Plain.git"), {{"nodes.py", "x = 1\n"}});
        // Has ".git" in the middle of its name, so removing the text anywhere but at the end would
        // give the wrong folder.
        make_repo(QStringLiteral("my.gitnodes"), {{"nodes.py", "y = 2\n"}});
        set_pip("echo \"Collecting $3\"\necho 'Successfully installed numpy-2.0.0'\n");
    }

    // The sources are written to a work folder of the same name first, because a bare repository
    // has no checked-out files to write into.
    void make_repo(const QString& bare_name, const std::vector<std::pair<const char*, QByteArray>>& files) {
        const QString work = home.file(QStringLiteral("work/") + bare_name);
        QDir().mkpath(work);
        for (const auto& [name, bytes] : files)
            home.write(QStringLiteral("work/") + bare_name + '/' + QLatin1String(name), bytes);
        test::make_bare_repo(work, repos + '/' + bare_name);
    }

    // The environment's pip: records its working folder, arguments and
    // environment, then runs `body`.
    void set_pip(const QByteArray& body) {
        const QString log = home.file(QStringLiteral("pip.log"));
        // The log is appended to, so it counts the runs of a whole test, even when the script is
        // replaced halfway. PWD and the two variables show what the installer set up for the
        // process.
        test::write_script(home, QStringLiteral("ComfyUI/.venv/bin/pip"),
                           "{ echo \"cwd=$PWD\"; echo \"args=$*\"; echo \"unbuffered=$PYTHONUNBUFFERED "
                           "prompt=$GIT_TERMINAL_PROMPT\"; } >> '" +
                               log.toUtf8() + "'\n" + body);
    }
    QString pip() const { return comfy + QStringLiteral("/.venv/bin/pip"); }
    // Reads as empty as long as pip has not run, which is how a test proves that it was never
    // called.
    QString pip_log() const { return QString::fromUtf8(home.read(QStringLiteral("pip.log"))); }
    QString pack(const QString& name) const { return comfy + QStringLiteral("/custom_nodes/") + name; }

    Status install(const QString& url) {
        // Cleared first, so after each call the lines belong to that run alone.
        lines.clear();
        return install_custom_node_from_git(comfy, url, [this](const QString& line) { lines << line; });
    }

    QString repos, comfy;
    QStringList lines;
};

TEST_F(CustomNodeInstallTest, ClonesAndInstallsRequirements) {
    // The slash at the end must not upset the name: the pack is still NodePack, while the reported
    // lines keep the address as it was given.
    const QString url = QStringLiteral("https://git.example.test/NodePack.git/");
    const Status s = install(url);
    ASSERT_TRUE(s.ok) << s.message.toStdString() << "\n" << lines.join('\n').toStdString();
    EXPECT_EQ(s.message, QStringLiteral("Installed: NodePack"));

    const QString folder = pack(QStringLiteral("NodePack"));
    const QString req = folder + QStringLiteral("/requirements.txt");
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/nodes.py")).isFile());
    // Git writes this file only for a clone with cut history, so it proves that the depth took
    // effect.
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/.git/shallow")).isFile()) << "cloned with --depth 1";
    EXPECT_FALSE(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(kIncompleteInstallMarker)));

    // Six is the least a full run reports: the cloning notice, the git command, the requirements
    // notice, the pip command and pip's two lines.
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], QStringLiteral("Cloning %1 -> %2").arg(url, folder));
    EXPECT_EQ(lines[1], QStringLiteral("$ git clone --depth 1 %1 %2").arg(url, folder));
    // Searched for rather than indexed, because git may print lines of its own in between.
    const qsizetype installing = lines.indexOf(QStringLiteral("Installing Python requirements from ") + req);
    ASSERT_GT(installing, 1);
    EXPECT_EQ(lines[installing + 1], QStringLiteral("$ %1 install -r %2").arg(pip(), req));
    EXPECT_EQ(lines[installing + 2], QStringLiteral("Collecting ") + req);
    EXPECT_EQ(lines.last(), QStringLiteral("Successfully installed numpy-2.0.0"));
    for (const QString& line : lines) EXPECT_FALSE(line.trimmed().isEmpty());

    // Pip runs inside the pack folder, so relative paths in a requirements file start there. Its
    // output is unbuffered, and git may not stop to ask for a password.
    EXPECT_EQ(pip_log(),
              QStringLiteral("cwd=%1\nargs=install -r %2\nunbuffered=1 prompt=0\n").arg(folder, req));

    // A second run changes nothing and runs nothing.
    const Status again = install(url);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, QStringLiteral("Already exists: NodePack"));
    EXPECT_EQ(lines, QStringList{QStringLiteral("NodePack already exists at %1").arg(folder)});
    EXPECT_EQ(pip_log().count(QStringLiteral("args=")), 1);
}

TEST_F(CustomNodeInstallTest, RepositoryNamesAndRequirementsFreePacks) {
    struct Case {
        const char* url;
        const char* folder;
    };
    // The scheme is accepted in capitals, and ".git" is dropped from the name only at its end:
    // Plain.git gives Plain, but my.gitnodes stays whole.
    for (const Case& c : {Case{"HTTPS://git.example.test/Plain.git", "Plain"},
                          Case{"https://git.example.test/my.gitnodes", "my.gitnodes"}}) {
        SCOPED_TRACE(c.url);
        const Status s = install(QString::fromLatin1(c.url));
        EXPECT_TRUE(s.ok) << s.message.toStdString() << "\n" << lines.join('\n').toStdString();
        EXPECT_EQ(s.message, QStringLiteral("Installed: ") + QLatin1String(c.folder));
        EXPECT_TRUE(QFileInfo(pack(QLatin1String(c.folder)) + QStringLiteral("/nodes.py")).isFile());
        for (const QString& line : lines)
            EXPECT_FALSE(line.startsWith(QStringLiteral("Installing Python requirements")));
    }
    EXPECT_TRUE(pip_log().isEmpty()) << "no requirements.txt, no pip";
}

TEST_F(CustomNodeInstallTest, RefusesWhatIsNotAnHttpsUrlWithAHost) {
    struct Case {
        const char* url;
        const char* message;
    };
    // The message shows the scheme in small letters, and nothing before "://" for the git@ form,
    // which has none. The last two rows concern the folder name: ".." would lead out of
    // custom_nodes, and ".git" leaves an empty name once the ending is removed, which would mean
    // custom_nodes itself.
    for (const Case& c :
         {Case{"http://git.example.test/NodePack.git", "Only HTTPS git URLs are allowed (got http://)"},
          Case{"git@github.com:someone/NodePack.git", "Only HTTPS git URLs are allowed (got ://)"},
          Case{"ssh://git@git.example.test/NodePack.git", "Only HTTPS git URLs are allowed (got ssh://)"},
          Case{"file:///tmp/NodePack.git", "Only HTTPS git URLs are allowed (got file://)"},
          Case{"HTTP://git.example.test/NodePack.git", "Only HTTPS git URLs are allowed (got http://)"},
          Case{"https:///NodePack.git", "Invalid git URL: no hostname"},
          Case{"https:NodePack.git", "Invalid git URL: no hostname"},
          Case{"https://git.example.test/..", "Invalid repository name: .."},
          Case{"https://git.example.test/.git", "Invalid repository name: "}}) {
        SCOPED_TRACE(c.url);
        const Status s = install(QString::fromLatin1(c.url));
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.message, QString::fromLatin1(c.message));
        // The address is checked before anything is reported, so a refused one produces no lines.
        EXPECT_TRUE(lines.isEmpty());
    }
    EXPECT_TRUE(QDir(comfy + QStringLiteral("/custom_nodes")).isEmpty());
}

TEST_F(CustomNodeInstallTest, AFailedCloneLeavesNoFolder) {
    const Status s = install(QStringLiteral("https://git.example.test/Missing.git"));
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.message.startsWith(QStringLiteral("Failed to clone Missing: "))) << s.message.toStdString();
    // The reason is git's own last line, not a generic exit code.
    EXPECT_FALSE(s.message.contains(QStringLiteral("exit code"))) << s.message.toStdString();
    // Cuts off the fixed start of the message; what remains must be a line that was also reported.
    EXPECT_TRUE(lines.contains(s.message.mid(QStringLiteral("Failed to clone Missing: ").size())));
    EXPECT_FALSE(QFileInfo::exists(pack(QStringLiteral("Missing"))));

    // A custom_nodes that cannot be made is a failure, not a crash.
    home.write(QStringLiteral("blocked"), "a file");
    const Status blocked = install_custom_node_from_git(home.file(QStringLiteral("blocked/ComfyUI")),
                                                        QStringLiteral("https://git.example.test/Plain.git"));
    EXPECT_FALSE(blocked.ok);
    EXPECT_FALSE(blocked.message.isEmpty());
}

TEST_F(CustomNodeInstallTest, RequirementsFailuresReportTheLastLineAndKeepTheClone) {
    struct Case {
        QByteArray pip;
        QString error;
    };
    // The first script ends with blank lines, which are skipped to find the error above them. The
    // second prints nothing, so the exit code has to serve as the reason.
    for (const Case& c :
         {Case{"echo 'ERROR: No matching distribution found for numpy'\necho\necho '   '\nexit 1\n",
               QStringLiteral("ERROR: No matching distribution found for numpy")},
          Case{"exit 3\n", QStringLiteral("Command failed with exit code 3")}}) {
        SCOPED_TRACE(c.error.toStdString());
        // Removes the clone of the round before, so that each case goes through the clone step
        // too.
        QDir(pack(QStringLiteral("NodePack"))).removeRecursively();
        set_pip(c.pip);
        const Status s = install(QStringLiteral("https://git.example.test/NodePack.git"));
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.message,
                  QStringLiteral("Installed NodePack, but requirements install failed: ") + c.error);
        EXPECT_TRUE(QFileInfo(pack(QStringLiteral("NodePack")) + QStringLiteral("/nodes.py")).isFile());
        EXPECT_FALSE(lines.contains(QString()));
        EXPECT_FALSE(lines.contains(QStringLiteral("   ")));
    }
}

TEST_F(CustomNodeInstallTest, AHalfFinishedInstallIsCompletedOnTheNextRun) {
    const QString url = QStringLiteral("https://git.example.test/NodePack.git");
    const QString folder = pack(QStringLiteral("NodePack"));
    const QString marker = folder + QLatin1Char('/') + QLatin1String(kIncompleteInstallMarker);

    set_pip("echo 'ERROR: network is down'\nexit 1\n");
    const Status first = install(url);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.message,
              QStringLiteral("Installed NodePack, but requirements install failed: ERROR: network is down"));
    // The marker stays because the requirements are not in yet. Without it, the next run would
    // find the folder and report the pack as existing.
    EXPECT_TRUE(QFileInfo::exists(marker));
    // A new clone would lose this file, so its survival shows that the second run worked on the
    // folder already there.
    home.write(QStringLiteral("ComfyUI/custom_nodes/NodePack/local-change.txt"), "kept");

    set_pip("echo 'Successfully installed numpy-2.0.0'\n");
    const Status second = install(url);
    EXPECT_TRUE(second.ok) << second.message.toStdString();
    EXPECT_EQ(second.message, QStringLiteral("Installed: NodePack"));
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(home.read(QStringLiteral("ComfyUI/custom_nodes/NodePack/local-change.txt")), "kept")
        << "no new clone";
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("$ git"))) << line.toStdString();
    // One failed pip run and one good one. The third run below must not add to them, since the
    // marker is gone by then.
    EXPECT_EQ(pip_log().count(QStringLiteral("args=install -r ")), 2);

    const Status third = install(url);
    EXPECT_EQ(third.message, QStringLiteral("Already exists: NodePack"));
    EXPECT_EQ(pip_log().count(QStringLiteral("args=install -r ")), 2);
}

TEST_F(CustomNodeInstallTest, AFailingReceiverDoesNotStopTheInstall) {
    int calls = 0;
    const Status s = install_custom_node_from_git(
        comfy, QStringLiteral("https://git.example.test/NodePack.git"), [&](const QString&) {
            ++calls;
            // Throws for each line, starting with the first, so the install has to swallow the
            // exception every time and carry on.
            throw std::runtime_error("receiver broke");
        });
    EXPECT_TRUE(s.ok) << s.message.toStdString();
    // More than three calls show that lines go on being delivered after a failure, not just that
    // the install goes on without its receiver.
    EXPECT_GT(calls, 3);
    EXPECT_EQ(pip_log().count(QStringLiteral("args=")), 1);
}

}  // namespace
}  // namespace ostrevan
