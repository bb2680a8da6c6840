#pragma once

// Real git on local repositories, with an identity of its own so that
// commits work whatever the machine's git configuration holds.

#include <QString>
#include <QStringList>

namespace ostrevan::test {

// Runs git with `args` in `dir`; a failure fails the test with git's output.
void run_git(const QStringList& args, const QString& dir);

// Commits what `work` holds as the first commit of a new repository on
// `branch`, and clones that bare to `bare`.
void make_bare_repo(const QString& work, const QString& bare, const QString& branch = QStringLiteral("main"));

}  // namespace ostrevan::test
