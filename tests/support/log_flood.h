#pragma once

// What a run's log shows after a flood of output: "line 0" to
// "line <sent - 1>" between the lines a run writes before and after it.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace ostrevan::test {

// Counts the queued calls that the GUI thread runs while it lives: a flood
// of output must reach a log as a few batches, not as a call per line.
class QueuedCallCount : public QObject {
public:
    QueuedCallCount() { QCoreApplication::instance()->installEventFilter(this); }
    ~QueuedCallCount() override { QCoreApplication::instance()->removeEventFilter(this); }
    qint64 calls() const { return calls_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++calls_;
        return false;
    }

private:
    qint64 calls_ = 0;
};

inline QString flood_line(int n) {
    return QStringLiteral("line %1").arg(n);
}

// At most `most` lines: first the count of every line not shown (`before`
// lines came ahead of the flood), then the newest of the flood in order,
// then `after`, the run's last lines.
inline void expect_flood_tail(const QString& text, int most, int before, int sent, const QStringList& after) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    EXPECT_LE(lines.size(), most);
    ASSERT_GT(lines.size(), after.size() + 2) << text.left(500).toStdString();
    const QRegularExpressionMatch count =
        QRegularExpression(QStringLiteral("^\\[\u2026 (\\d+) lines left out\\]$")).match(lines.first());
    ASSERT_TRUE(count.hasMatch()) << lines.first().toStdString();
    EXPECT_EQ(count.captured(1).toLongLong(), before + sent + after.size() - (lines.size() - 1));
    EXPECT_EQ(lines.mid(lines.size() - after.size()), after);
    const qsizetype shown = lines.size() - 1 - after.size();
    for (qsizetype i = 0; i < shown; ++i) {
        const QString want = flood_line(int(sent - shown + i));
        if (lines[1 + i] != want) {
            ADD_FAILURE() << "line " << 1 + i << ": " << lines[1 + i].toStdString() << ", not "
                          << want.toStdString();
            break;
        }
    }
}

}  // namespace ostrevan::test
