/*
 * Each git command is a child process limited to 60 seconds; a bare repository takes four in
 * order: init, add, commit, clone.
 */
#include "tests/support/git_repos.h"

#include "manager/app/process.h"

#include <gtest/gtest.h>

namespace ostrevan::test {

void run_git(const QStringList& args, const QString& dir) {
    ProcessOptions opts;
    opts.program = QStringLiteral("git");
    // git takes `-c` only ahead of the subcommand, so `args` is appended last.
    opts.arguments = QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                                 QStringLiteral("user.email=test@example.test")} +
                     args;
    opts.working_dir = dir;
    opts.timeout = std::chrono::seconds(60);
    const ProcessResult r = run_process(opts);
    ASSERT_TRUE(r.ok()) << args.join(' ').toStdString() << ": " << r.output.toStdString()
                        << r.error.toStdString();
}

void make_bare_repo(const QString& work, const QString& bare, const QString& branch) {
    run_git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), branch}, work);
    run_git({QStringLiteral("add"), QStringLiteral(".")}, work);
    // With nothing staged, git refuses to commit, so an empty `work` fails the test here.
    run_git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")},
            work);
    // Runs in `work`, so a relative `bare` lands inside it.
    run_git({QStringLiteral("clone"), QStringLiteral("-q"), QStringLiteral("--bare"), work, bare}, work);
}

}  // namespace ostrevan::test
