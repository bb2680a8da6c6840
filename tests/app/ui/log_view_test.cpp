// The bounded view that every run's log uses: plain text, the newest lines
// kept, the rest counted in the view's first line however the lines come
// (one flood, many batches, long lines, lines put in at once).

#include "manager/app/ui/log_view.h"
#include "manager/app/background.h"
#include "manager/app/line_feed.h"
#include "manager/app/output_lines.h"
#include "manager/app/process.h"
#include "tests/support/log_flood.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// The two kinds of view the pages show their logs in.
struct ViewKind {
    const char* name;
    std::function<QWidget*()> make;
};
const ViewKind VIEW_KINDS[] = {{"plain text view", [] { return new QPlainTextEdit; }},
                               {"text view", [] { return new QTextEdit; }}};

class Shown {
public:
    Shown(const ViewKind& kind, const LogViewLimits& limits) : widget_(kind.make()) {
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget_.get())) {
            document_ = plain->document();
            log_ = new LogView(plain, limits);
        } else {
            auto* rich = qobject_cast<QTextEdit*>(widget_.get());
            document_ = rich->document();
            log_ = new LogView(rich, limits);
        }
    }
    LogView& log() { return *log_; }
    int lines() const { return document_->blockCount(); }
    QString line(int n) const {
        return document_->findBlockByNumber(n < 0 ? document_->blockCount() + n : n).text();
    }
    QString text() const { return document_->toPlainText(); }
    qsizetype chars() const { return document_->characterCount(); }
    const QTextDocument& document() const { return *document_; }

private:
    std::unique_ptr<QWidget> widget_;
    QTextDocument* document_ = nullptr;
    LogView* log_ = nullptr;
};

QString counted(qint64 n) {
    return QStringLiteral("[\u2026 %1 lines left out]").arg(n);
}

// A progress bar that redraws itself: its states reach the log one after
// another and the view shows the bar as one line with its latest state,
// however the states are batched, and they push nothing out.
TEST(LogViewRedraws, ABarOfTenThousandStatesShowsAsOneLineWithItsLastState) {
    ProcessOptions options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = {
        QStringLiteral("-c"),
        QStringLiteral("echo before; awk 'BEGIN{for(i=1;i<=10000;i++) printf \"%5d/10000\\r\", i}';"
                       " echo; echo after")};
    QStringList states;
    ASSERT_TRUE(run_process(options, [&](const QString& line) { states << line; }).ok());
    // "before", 9,999 states that "\r" ended, the last that "\r\n" did, "after".
    ASSERT_EQ(states.size(), 10'002);
    const QString expected = QStringLiteral("before\n10000/10000\nafter");
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        {
            SCOPED_TRACE("appended one by one, a batch now and then");
            Shown view(kind, {.view_lines = 5, .batch_interval = 1h});
            for (qsizetype i = 0; i < states.size(); ++i) {
                view.log().append(states[i]);
                if (i % 997 == 0) {
                    view.log().flush();
                    // The latest state always shows.
                    EXPECT_EQ(view.line(-1), without_redraw_mark(states[i]));
                }
            }
            EXPECT_EQ(view.log().text(), expected);
        }
        {
            SCOPED_TRACE("through a worker's queue, in batches");
            Shown view(kind, {.view_lines = 5, .batch_interval = 1h});
            LineBatch queue({100, 1'000'000});
            for (qsizetype i = 0; i < states.size(); ++i) {
                queue.push(states[i]);
                if (i % 1009 == 0) {
                    LineBatch::Batch batch = queue.take();
                    EXPECT_EQ(batch.left_out, 0);
                    view.log().put(std::move(batch.lines), batch.left_out);
                }
            }
            LineBatch::Batch rest = queue.take();
            EXPECT_EQ(rest.left_out, 0);
            view.log().append_lines(std::move(rest.lines), rest.left_out);
            EXPECT_EQ(view.log().text(), expected);
        }
    }
}

// A coloured log (ComfyUI's, pip's) shows its text, not the codes.
TEST(LogViewCodes, TerminalCodesAreLeftOutOfEveryView) {
    struct Case {
        const char* what;
        QString line;
        QString shown;
    };
    const Case cases[] = {
        {"colours", QStringLiteral("\x1b[32mINFO\x1b[0m: \x1b[1;31mred\x1b[m"), QStringLiteral("INFO: red")},
        {"a window title", QStringLiteral("\x1b]0;ComfyUI\x07Starting server"),
         QStringLiteral("Starting server")},
        {"a link", QStringLiteral("see \x1b]8;;https://example.com\x1b\\docs\x1b]8;;\x1b\\ now"),
         QStringLiteral("see docs now")},
        {"a cursor move and an erase", QStringLiteral("\x1b[2K\x1b[1Gdone"), QStringLiteral("done")},
        {"a character set", QStringLiteral("\x1b(Bplain"), QStringLiteral("plain")},
        {"one-character forms", QStringLiteral("\u009b33myellow\u009d2;t\u009c!"), QStringLiteral("yellow!")},
        {"cut off at the end", QStringLiteral("text\x1b[38;5"), QStringLiteral("text")},
        {"brackets that are text", QStringLiteral("[INFO] a [b] c"), QStringLiteral("[INFO] a [b] c")},
    };
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        Shown appended(kind, {.batch_interval = 1h});
        Shown put(kind, {.batch_interval = 1h});
        QStringList lines;
        QStringList shown;
        for (const Case& c : cases) {
            appended.log().append(c.line);
            lines << c.line;
            shown << c.shown;
        }
        put.log().put(lines);
        EXPECT_EQ(appended.log().text(), shown.join('\n'));
        EXPECT_EQ(put.text(), shown.join('\n'));
    }
}

TEST(LogViewFlood, KeepsTheNewestLinesAndCountsTheRestInEveryView) {
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        Shown view(kind, {.batch_interval = 1h});
        for (int i = 0; i < 100'000; ++i) view.log().append(QStringLiteral("line %1").arg(i));
        EXPECT_EQ(view.text(), QString()) << "before the batch";
        view.log().flush();
        EXPECT_EQ(view.lines(), 10'000);
        EXPECT_EQ(view.line(0), counted(90'001));
        EXPECT_EQ(view.line(1), QStringLiteral("line 90001"));
        EXPECT_EQ(view.line(-1), QStringLiteral("line 99999"));

        // The lines that follow push out the oldest, and the count stays
        // first: in small batches, as a whole new text, and put in at once.
        for (const char* line : {"<b>one</b>", "two &amp; three"})
            view.log().append(QString::fromLatin1(line));
        view.log().flush();
        EXPECT_EQ(view.line(0), counted(90'003));
        EXPECT_EQ(view.line(1), QStringLiteral("line 90003"));
        EXPECT_EQ(view.line(-2), QStringLiteral("<b>one</b>"));
        EXPECT_EQ(view.line(-1), QStringLiteral("two &amp; three"));
        for (int i = 0; i < 5'000; ++i) view.log().append(QStringLiteral("more %1").arg(i));
        view.log().flush();
        EXPECT_EQ(view.lines(), 10'000);
        EXPECT_EQ(view.line(0), counted(95'003));
        view.log().put({QStringLiteral("ComfyUI is ready.")}, 5);
        EXPECT_EQ(view.lines(), 10'000);
        EXPECT_EQ(view.line(0), counted(95'009));
        EXPECT_EQ(view.line(-2), QStringLiteral("more 4999"));
        EXPECT_EQ(view.line(-1), QStringLiteral("ComfyUI is ready."));

        // Emptied, it counts afresh.
        view.log().append(QStringLiteral("waiting"));
        view.log().clear();
        view.log().append(QStringLiteral("fresh"));
        EXPECT_EQ(view.log().text(), QStringLiteral("fresh"));
    }
}

// Lines that arrive while the view is not full are kept whole, in order,
// whatever they look like; Copy Log's text holds the waiting ones too.
TEST(LogViewFlood, ShortRunsAreShownWholeAsPlainText) {
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        Shown view(kind, {.view_lines = 5, .line_chars = 14, .batch_interval = 1h});
        view.log().put({QStringLiteral("<i>first</i>")});
        view.log().append(QStringLiteral("  two  spaces"));
        view.log().append(QStringLiteral("a line far longer than fourteen"));
        EXPECT_EQ(view.log().text(), QStringLiteral("<i>first</i>\n  two  spaces\na line far lo\u2026"));
        EXPECT_EQ(view.lines(), 3);
    }
}

// Long lines are bounded by what they hold, not only by their number: the
// oldest go once the view holds more characters than its limit, counted.
TEST(LogViewFlood, DropsItsOldestLinesPastItsCharacterLimit) {
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        Shown view(kind, {.view_lines = 1'000, .line_chars = 0, .view_chars = 5'000, .batch_interval = 1h});
        for (int i = 0; i < 100; ++i)
            view.log().put({QStringLiteral("%1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(196, 'x')});
        EXPECT_LE(view.chars(), 5'000);
        EXPECT_GE(view.chars(), 5'000 - 201);
        EXPECT_EQ(view.line(0), counted(100 - (view.lines() - 1)));
        EXPECT_EQ(view.line(-1), QStringLiteral("099 ") + QString(196, 'x'));
    }
}

// A log that runs on, its oldest lines dropped as new ones come, holds
// only what it shows: neither the lines it added nor those it dropped stay
// behind to be undone, whichever way the lines came in.
TEST(LogViewFlood, ARunningLogKeepsNothingOfWhatItDropped) {
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        Shown view(kind, {.view_lines = 50, .batch_interval = 1h});
        for (int batch = 0; batch < 40; ++batch) {
            for (int i = 0; i < 3; ++i) view.log().append(QStringLiteral("step %1.%2").arg(batch).arg(i));
            view.log().flush();
        }
        view.log().put({QStringLiteral("Prompt executed in 7.43 seconds")});
        // A batch that pushes out most of the view is put in as a new text.
        for (int i = 0; i < 45; ++i) view.log().append(QStringLiteral("more %1").arg(i));
        view.log().flush();
        view.log().put({QStringLiteral("got prompt")});
        EXPECT_EQ(view.lines(), 50);
        EXPECT_EQ(view.line(-1), QStringLiteral("got prompt"));
        EXPECT_FALSE(view.document().isUndoAvailable());
        EXPECT_EQ(view.document().availableUndoSteps(), 0);
    }
}

// A worker's batches come with the count of what its queue dropped: the
// view's count line holds both, and the batch's lines follow in order.
TEST(LogViewFlood, ABatchFromAWorkerAddsWhatItsQueueDroppedToTheCount) {
    for (const ViewKind& kind : VIEW_KINDS) {
        SCOPED_TRACE(kind.name);
        Shown view(kind, {.view_lines = 4, .line_chars = 6, .batch_interval = 1h});
        view.log().append(QStringLiteral("first"));
        view.log().append_lines({QStringLiteral("a"), QStringLiteral("b longer")}, 7);
        EXPECT_EQ(view.log().text(), counted(7) + QStringLiteral("\nfirst\na\nb lon\u2026"));
        view.log().append_lines({QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e"),
                                 QStringLiteral("f"), QStringLiteral("g")},
                                0);
        EXPECT_EQ(view.log().text(), counted(12) + QStringLiteral("\ne\nf\ng"));
    }
}

// A worker's flood reaches the GUI thread as a few batches: while one is
// held back for the interval, pushes ask for no other delivery, and a
// flush hands over what waits before the run's own last line.
TEST(LineFeedBatches, AFloodAsksForOneDeliveryAtATimeAndFlushKeepsTheOrder) {
    QStringList got;
    qint64 dropped = 0;
    int batches = 0;
    LineFeed feed(
        [&](QStringList lines, qint64 left_out) {
            got << lines;
            dropped += left_out;
            ++batches;
        },
        nullptr, LineBatchLimits{100, 1'000'000}, 1h);
    int asked = 0;
    const auto push_from_worker = [&](int from, int to) {
        std::thread worker([&] {
            for (int i = from; i < to; ++i)
                if (feed.queue()->push(QStringLiteral("line %1").arg(i))) ++asked;
        });
        worker.join();
    };
    push_from_worker(0, 50);
    EXPECT_EQ(asked, 1);
    feed.lines_waiting();  // the first batch comes at once
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(got.size(), 50);
    push_from_worker(50, 1'000);
    feed.lines_waiting();  // the next waits for the interval
    push_from_worker(1'000, 2'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(batches, 1);
    feed.flush();
    got << QStringLiteral("done");
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(dropped, 1'950 - 100);
    ASSERT_EQ(got.size(), 50 + 100 + 1);
    EXPECT_EQ(got[50], QStringLiteral("line 1900"));
    EXPECT_EQ(got[149], QStringLiteral("line 1999"));
    EXPECT_EQ(got.last(), QStringLiteral("done"));
}

// A worker's line callback posts one wake-up for a whole flood while the GUI
// thread is busy, and the lines arrive whole and in order.
TEST(LineFeedBatches, AWorkersFloodIsOneQueuedCallWhileTheGuiThreadIsBusy) {
    QStringList got;
    LineFeed feed([&](QStringList lines, qint64) { got << lines; }, nullptr,
                  LineBatchLimits{20'000, 10'000'000}, 1h);
    UICallbackBridge bridge;
    const std::function<void(const QString&)> write = feed_writer(&feed, bridge.poster());
    const test::QueuedCallCount queued;
    std::thread([&] {
        for (int i = 0; i < 10'000; ++i) write(test::flood_line(i));
    }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(queued.calls(), 1);
    ASSERT_EQ(got.size(), 10'000);
    EXPECT_EQ(got.first(), test::flood_line(0));
    EXPECT_EQ(got.last(), test::flood_line(9'999));
}

}  // namespace
}  // namespace ostrevan
