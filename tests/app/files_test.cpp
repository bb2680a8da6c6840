/*
 * Runs the file helpers on real files in the test home: joining child paths, atomic writes and
 * their bookkeeping, clearing up leftovers, moving files aside, and reading with a size limit.
 * Results are checked on disk as well as by return value, since a failed write must also leave the
 * target and its folder as they were. The count of written files and the read limits outlive a
 * single call, so tests compare counts with a starting value and put changed limits back.
 */
#include "manager/app/files.h"

#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

class FilesTest : public test::HomeTest {};

// Accepted paths come back normalised below the base: "./a//b/./c" gives a/b/c. Backslashes count
// as separators on every platform, so "..\\..\\x" is refused just like its slash form. A result
// equal to the base is refused as well, which is why "a/.." and "." fail although they do not
// climb out of it.
TEST_F(FilesTest, SafeChildPathTable) {
    const QString base = home.file(QStringLiteral("target"));
    const struct {
        const char* relative;
        const char* expected;  // below base, or nullptr when refused
    } cases[] = {
        {"a.json", "a.json"},
        {"sub/dir/file.txt", "sub/dir/file.txt"},
        {"./a//b/./c", "a/b/c"},
        {"win\\style\\path", "win/style/path"},
        {"name with blanks.json", "name with blanks.json"},
        {"..", nullptr},
        {"../sibling", nullptr},
        {"a/../../b", nullptr},
        {"a/..", nullptr},
        {"..\\..\\x", nullptr},
        {"/etc/passwd", nullptr},
        {"\\\\server\\share", nullptr},
        {"C:evil", nullptr},
        {"C:\\Windows", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {".", nullptr},
        {"./", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = safe_child_path(base, QString::fromUtf8(c.relative));
        if (c.expected) {
            ASSERT_TRUE(got) << c.relative;
            EXPECT_EQ(*got, base + QLatin1Char('/') + QLatin1String(c.expected)) << c.relative;
        } else {
            EXPECT_FALSE(got) << c.relative << " -> " << got.value_or(QString()).toStdString();
        }
    }
    // An embedded NUL would cut the name short in system calls, so it is refused rather than
    // passed on. An empty base is refused too, since there is nothing to stay below.
    EXPECT_FALSE(safe_child_path(base, QStringLiteral("a") + QChar(0) + QStringLiteral("b")));
    EXPECT_FALSE(safe_child_path(QString(), QStringLiteral("a")));
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndSetsOwnerOnly) {
    const QString path = home.file(QStringLiteral("out.json"));
    home.write(QStringLiteral("out.json"), "old");
    // The first option asks for owner-only access, and the mode must come out as exactly 0600
    // although the file existed before with whatever mode it had.
    ASSERT_TRUE(write_file_atomic(path, "new content", {true, {}}));
    EXPECT_EQ(home.read(QStringLiteral("out.json")), "new content");
    EXPECT_EQ(test::file_mode(path), 0600);
    // The listing shows that no temporary is left beside the target.
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files), QStringList{QStringLiteral("out.json")});

    // Here the caller names the temporary itself and does not ask for owner-only access. Just the
    // owner's read and write bits are compared; those of group and others are left open.
    ASSERT_TRUE(write_file_atomic(path, "shared", {false, QStringLiteral("out.tmp")}));
    EXPECT_EQ(test::file_mode(path) & 0600, 0600);
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("out.tmp"))));
}

TEST_F(FilesTest, StampsChangeWithTheFileAndWritesAreCounted) {
    const QString path = home.file(QStringLiteral("a.json"));
    EXPECT_FALSE(file_stamp(path).exists());
    EXPECT_FALSE(file_stamp(QString()).exists());
    // A folder has a stamp that exists but is not marked as a file, so callers have to look at
    // both.
    EXPECT_TRUE(file_stamp(home.path()).exists());
    EXPECT_FALSE(file_stamp(home.path()).is_file);

    home.write(QStringLiteral("a.json"), "one");
    const FileStamp first = file_stamp(path);
    ASSERT_TRUE(first.is_file);
    EXPECT_EQ(first.size, 3);
    EXPECT_EQ(file_stamp(path), first);
    // Stamps hold nanoseconds while older_than takes milliseconds, hence the division by
    // 1,000,000.
    const qint64 first_ms = first.modified_ns / 1'000'000;
    EXPECT_TRUE(first.older_than(QDateTime::currentMSecsSinceEpoch() + 1000));
    EXPECT_FALSE(first.older_than(first_ms - 1000));

    // Same size, only the time moved: still a change.
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(first_ms - 5000),
                                  QFileDevice::FileModificationTime));
    }
    const FileStamp touched = file_stamp(path);
    EXPECT_EQ(touched.size, first.size);
    EXPECT_NE(touched, first);
    EXPECT_LT(touched.modified_ns, first.modified_ns);

    // The counter may already have moved in earlier tests, so it is compared with its value here.
    // The successful write adds one; the failed write into a missing folder adds nothing.
    const quint64 before = files_written();
    ASSERT_TRUE(write_file_atomic(path, "two"));
    EXPECT_EQ(files_written(), before + 1);
    EXPECT_NE(file_stamp(path), touched);
    EXPECT_FALSE(write_file_atomic(home.file(QStringLiteral("missing/b.json")), "x"));
    EXPECT_EQ(files_written(), before + 1);
}

// Readers that looked at a few files ask which were written since: the
// paths in order, the link a file was written through beside its target,
// and no answer once more were written than are remembered.
TEST_F(FilesTest, WrittenPathsAreToldInOrderWhileRemembered) {
    const QString a = home.file(QStringLiteral("a.json"));
    const QString b = home.file(QStringLiteral("b.json"));
    const quint64 from = files_written();
    ASSERT_TRUE(write_file_atomic(a, "one"));
    // The failed write lies between two good ones and must not take a place in the sequence, so b
    // is number from + 2 and not from + 3.
    EXPECT_FALSE(write_file_atomic(home.file(QStringLiteral("missing/c.json")), "x"));
    ASSERT_TRUE(write_file_atomic(b, "two"));
    std::vector<QString> paths;
    ASSERT_TRUE(files_written_between(from, from + 2, &paths));
    EXPECT_EQ(paths, (std::vector<QString>{a, b}));
    paths.clear();
    // The range leaves out its lower count and includes its upper one: from + 1 to from + 2 tells
    // of the second write alone, and equal counts give an empty list that still succeeds.
    ASSERT_TRUE(files_written_between(from + 1, from + 2, &paths));
    EXPECT_EQ(paths, std::vector<QString>{b});
    paths.clear();
    ASSERT_TRUE(files_written_between(from + 2, from + 2, &paths));
    EXPECT_TRUE(paths.empty());
    EXPECT_FALSE(files_written_between(from, from + 3, &paths)) << "a count not reached yet";

#ifdef Q_OS_UNIX
    const QString link = home.file(QStringLiteral("link.json"));
    ASSERT_TRUE(QFile::link(b, link));
    const quint64 linked = files_written();
    AtomicWriteOptions through;
    // With keep_existing the write goes through the link to its target. It counts as one write but
    // tells two paths, first the canonical target and then the link, so a reader that knows the
    // file by either name notices the change.
    through.keep_existing = true;
    ASSERT_TRUE(write_file_atomic(link, "three", through));
    paths.clear();
    ASSERT_TRUE(files_written_between(linked, linked + 1, &paths));
    EXPECT_EQ(paths, (std::vector<QString>{QFileInfo(b).canonicalFilePath(), link}));
#endif

    const quint64 last = files_written();
    // 300 writes are more than are remembered, so the full range is refused rather than answered
    // in part. The last step of it, from last + 299 to last + 300, is still known and names a.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_file_atomic(a, QByteArray::number(i)));
    EXPECT_FALSE(files_written_between(last, last + 300, &paths));
    paths.clear();
    ASSERT_TRUE(files_written_between(last + 299, last + 300, &paths));
    EXPECT_EQ(paths, std::vector<QString>{a});
}

// Each case makes the write fail for a different reason, and each must return a message for the
// user. The checks after the loop make sure that the blocking file and folder are unchanged and
// that no temporary stays in the home folder.
TEST_F(FilesTest, AtomicWriteFailuresLeaveTheTargetAndNoTemporary) {
    home.write(QStringLiteral("plain"), "a regular file");
    home.write(QStringLiteral("keep.json"), "kept");
    QDir().mkpath(home.file(QStringLiteral("folder.json/inside")));
    const struct {
        const char* name;
        QString path;
    } cases[] = {
        {"below a regular file", home.file(QStringLiteral("plain/x.json"))},
        {"a folder where the file belongs", home.file(QStringLiteral("folder.json"))},
        {"missing parent", home.file(QStringLiteral("no/such/dir/x.json"))},
    };
    for (const auto& c : cases) {
        const Status s = write_file_atomic(c.path, "data");
        EXPECT_FALSE(s.ok) << c.name;
        EXPECT_FALSE(s.message.isEmpty()) << c.name;
    }
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("folder.json"))).isDir());
    EXPECT_EQ(home.read(QStringLiteral("plain")), "a regular file");
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("keep.json"), QStringLiteral("plain")}));
}

TEST_F(FilesTest, EnsureDirReportsAFileInTheWay) {
    home.write(QStringLiteral("blocker"), "x");
    EXPECT_FALSE(ensure_dir(home.file(QStringLiteral("blocker/sub"))).ok);
    EXPECT_TRUE(ensure_dir(home.file(QStringLiteral("a/b/c"))).ok);
    // Repeated on purpose: a folder that already exists counts as success.
    EXPECT_TRUE(ensure_dir(home.file(QStringLiteral("a/b/c"))).ok);
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

// A leftover is a non-empty name, then ".tmp-", then 1 to 13 lowercase base 36 digits up to the
// end. Thirteen is the most a 64-bit number needs, since 36^12 is below 2^64 and 36^13 above it;
// the first case has exactly 13 digits and the refused one 14. Anything else may belong to someone
// else and must stay.
TEST_F(FilesTest, OnlyTheWritersOwnLeftoversAreRemoved) {
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"state.json.tmp-3k9x0a1b2c3d4", true},
        {"figma_recraft_history.json.tmp-0", true},
        {"config.tmp", false},  // the settings writer's fixed name
        {"state.json.tmp-", false},
        {"state.json.tmp-ABC", false},             // not base 36 as written
        {"state.json.tmp-12345678901234", false},  // longer than a 64-bit number
        {"state.json.tmp-abc.bak", false},
        {".tmp-abc", false},
        {"state.json", false},
        {"notes.txt", false},
    };
    for (const auto& c : cases) home.write(QStringLiteral("dir/") + c.name, "x");
    QDir().mkpath(home.file("dir/folder.json.tmp-abc"));  // a folder is never ours
    EXPECT_EQ(remove_leftover_temp_files(home.file("dir")), 2);
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(home.file(QStringLiteral("dir/") + c.name)), !c.removed) << c.name;
    EXPECT_TRUE(QFileInfo(home.file("dir/folder.json.tmp-abc")).isDir());
    EXPECT_EQ(remove_leftover_temp_files(home.file("missing")), 0);

    // What the writer itself names its temporaries is what is removed.
    AtomicWriteOptions options;
    ASSERT_TRUE(write_file_atomic(home.file("dir/state.json"), "{}", options).ok);
    // A finished write leaves no temporary behind, so there is nothing to remove, and the target's
    // own name does not match the pattern.
    EXPECT_EQ(remove_leftover_temp_files(home.file("dir")), 0);
    EXPECT_EQ(home.read("dir/state.json"), "{}");
}

TEST_F(FilesTest, MovingAsideKeepsTheNewestFileCopies) {
    // Five moves with a limit of 3 must leave three copies. They follow each other closely, so the
    // copies' names have to differ even when made in quick succession, or fewer than three would
    // remain.
    for (int i = 0; i < 5; ++i) {
        home.write("dir/state.json", QByteArray::number(i));
        ASSERT_TRUE(move_aside(home.file("dir/state.json"), 3)) << i;
        EXPECT_FALSE(QFileInfo::exists(home.file("dir/state.json")));
    }
    const QStringList copies = QDir(home.file("dir")).entryList({"state.json.unreadable-*"}, QDir::Files);
    EXPECT_EQ(copies.size(), 3);
    // A folder under the same name is moved aside as well. It is counted by a listing of folders,
    // apart from the file copies.
    QDir().mkpath(home.file("dir/state.json"));
    EXPECT_TRUE(move_aside(home.file("dir/state.json"), 3));
    EXPECT_EQ(QDir(home.file("dir"))
                  .entryList({"state.json.unreadable-*"}, QDir::Dirs | QDir::NoDotAndDotDot)
                  .size(),
              1);
    // With nothing at the path there is nothing to move, and the call says so by returning false.
    EXPECT_FALSE(move_aside(home.file("dir/nothing"), 3));
}

}  // namespace
}  // namespace ostrevan

#include <sys/stat.h>
#include <unistd.h>

namespace ostrevan {
namespace {

// Small limits for one test; the defaults again afterwards.
struct SmallReadLimits {
    explicit SmallReadLimits(const FileReadLimits& limits) { set_file_read_limits(limits); }
    // Goes back to the default limits, not to those in force before, so an inner instance would
    // also end the effect of an outer one.
    ~SmallReadLimits() { set_file_read_limits({}); }
};

// Files that others put down are read only when they are regular files
// within the limit; nothing else is read, waited on or held.
TEST_F(FilesTest, OnlyRegularFilesWithinTheLimitAreRead) {
    home.write(QStringLiteral("in/small.json"), "12345678");
    home.write(QStringLiteral("in/large.json"), "123456789");
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(home.file(QStringLiteral("in/fifo.json"))).constData(), 0600), 0);
    // The device never ends, so reading it to the end would not return. Being reached through a
    // link, it also shows that the target's type decides: the link to small.json below is
    // accepted.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), home.file(QStringLiteral("in/zero.json"))));
    ASSERT_TRUE(
        QFile::link(home.file(QStringLiteral("in/small.json")), home.file(QStringLiteral("in/link.json"))));
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("in/folder.json"))));
    // The limit is inclusive: 8 bytes pass a limit of 8, while 9 bytes are refused with a message
    // naming the limit.
    const struct {
        const char* name;
        qint64 limit;
        FileReadFault fault;
        QString error;
        QByteArray bytes;
    } cases[] = {
        {"small.json", 8, FileReadFault::None, {}, "12345678"},
        {"link.json", 8, FileReadFault::None, {}, "12345678"},
        {"large.json", 8, FileReadFault::TooLarge, QStringLiteral("The file is larger than 8 bytes."), {}},
        {"large.json", 64 * 1024 * 1024, FileReadFault::None, {}, "123456789"},
        {"fifo.json", 8, FileReadFault::NotRegular, QStringLiteral("Not a regular file"), {}},
        {"zero.json", 8, FileReadFault::NotRegular, QStringLiteral("Not a regular file"), {}},
        {"folder.json", 8, FileReadFault::NotRegular, QStringLiteral("Not a regular file"), {}},
        {"missing.json", 8, FileReadFault::Missing, QStringLiteral("No such file or directory"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Starts as a value that no case expects, so a None after the call must have been set by
        // the reader.
        FileReadFault fault = FileReadFault::Failed;
        const auto bytes = read_regular_file(home.file(QStringLiteral("in/") + QLatin1String(c.name)),
                                             c.limit, &error, &fault);
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(bytes.has_value(), c.fault == FileReadFault::None);
        if (bytes) {
            EXPECT_EQ(*bytes, c.bytes);
        }
    }
    EXPECT_EQ(file_too_large_text(qint64(64) * 1024 * 1024),
              QStringLiteral("The file is larger than 64 MiB."));
}

#ifdef Q_OS_LINUX
// A regular file whose size says nothing of what it holds (the system's
// own, a file still being written) is still read no further than the limit.
TEST_F(FilesTest, AFileLongerThanItsSizeSaysStopsAtTheLimit) {
    // The kernel reports size 0 for this file although reading it yields text. A check of the size
    // alone would let it through, so the bytes have to be counted while reading: with a limit of
    // 16 the call must give TooLarge and return no partial content.
    const QString maps = QStringLiteral("/proc/self/maps");
    ASSERT_EQ(QFileInfo(maps).size(), 0);
    FileReadFault fault = FileReadFault::None;
    EXPECT_FALSE(read_regular_file(maps, 16, nullptr, &fault).has_value());
    EXPECT_EQ(fault, FileReadFault::TooLarge);
    const auto whole = read_regular_file(maps, 64 * 1024 * 1024);
    ASSERT_TRUE(whole.has_value());
    EXPECT_GT(whole->size(), 16);
}
#endif

// The JSON reader is the same guarded reader, with the workflow limit by
// default and any limit its caller states.
TEST_F(FilesTest, JsonFilesAreReadThroughTheSameGuard) {
    // The document is 19 bytes long, so the limit of 10 used below refuses it while the default
    // limit lets it through.
    home.write(QStringLiteral("doc.json"), R"({"a": "0123456789"})");
    ASSERT_TRUE(::mkfifo(QFile::encodeName(home.file(QStringLiteral("fifo.json"))).constData(), 0600) == 0);
    std::string error;
    EXPECT_FALSE(read_json_file(home.file(QStringLiteral("fifo.json")), &error).has_value());
    EXPECT_EQ(error, "Not a regular file");
    EXPECT_FALSE(read_json_file(home.file(QStringLiteral("doc.json")), &error, 10).has_value());
    EXPECT_EQ(error, "The file is larger than 10 bytes.");
    EXPECT_TRUE(read_json_file(home.file(QStringLiteral("doc.json"))).has_value());
    {
        FileReadLimits limits;
        limits.workflow_bytes = 10;
        // No limit is passed to the read below, so it has to take workflow_bytes at the time of
        // the call. Once the block ends the defaults are back, and the same file reads again.
        SmallReadLimits small(limits);
        EXPECT_FALSE(read_json_file(home.file(QStringLiteral("doc.json"))).has_value());
    }
    EXPECT_TRUE(read_json_file(home.file(QStringLiteral("doc.json"))).has_value());
}

}  // namespace
}  // namespace ostrevan
