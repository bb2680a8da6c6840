#pragma once

// The line splitting of a child's output, shared by the process wrapper of
// every system: "\n", "\r\n" and a lone "\r" end a line, as a reading with
// universal newlines has it; bytes that are not UTF-8 become U+FFFD. A line
// that a lone "\r" ended (a progress bar about to redraw itself) keeps that
// "\r" at its end as the redraw mark (is_redrawn_line): the next line is
// its next state.
//
// With a line limit, a longer line keeps its first bytes (whole characters)
// and the rest of it is counted and dropped as it arrives, so that a child
// that prints one endless line (a dumped image) costs no more than the
// limit.

#include "manager/app/output_lines.h"
#include "manager/app/process.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>

namespace ostrevan::detail {

class LineBuffer {
public:
    // 0: lines are kept whole.
    explicit LineBuffer(qsizetype max_line_bytes = 0) : max_(max_line_bytes > 0 ? max_line_bytes : 0) {}

    void append(const char* data, std::size_t size) {
        if (size == 0) return;
        if (cr_held_) {
            // The "\r" that ended the last read: "\r\n" ends a line as "\n"
            // does; anything else makes it a lone one.
            cr_held_ = false;
            const bool lf = data[0] == '\n';
            finish(!lf);
            if (lf) {
                ++data;
                --size;
            }
        }
        const char* const end = data + size;
        const char* nl = nullptr;  // the next "\n" at or after `data`, once looked for
        while (data < end) {
            if (!nl || nl < data) {
                nl = static_cast<const char*>(std::memchr(data, '\n', std::size_t(end - data)));
                if (!nl) nl = end;
            }
            const char* cr = static_cast<const char*>(std::memchr(data, '\r', std::size_t(nl - data)));
            const char* brk = cr ? cr : nl;
            if (brk == end) {
                keep(data, std::size_t(end - data));
                return;
            }
            const std::size_t part = std::size_t(brk - data);
            std::size_t used = part + 1;
            bool redrawn = false;
            if (cr) {
                if (cr + 1 == end) {
                    // Whether a "\n" follows shows with the next read.
                    keep(data, part);
                    cr_held_ = true;
                    return;
                }
                if (cr[1] == '\n')
                    ++used;
                else
                    redrawn = true;
            }
            if (partial_.isEmpty() && cut_ == 0 && (max_ == 0 || qsizetype(part) <= max_)) {
                // The usual case, a whole line inside one read: no copy.
                QString text = QString::fromUtf8(data, qsizetype(part));
                if (redrawn) text += kRedrawMark;
                ready_.push_back({std::move(text), 0});
            } else {
                keep(data, part);
                finish(redrawn);
            }
            data += used;
        }
    }

    // The next whole line; `cut_bytes` gets how many of its bytes were dropped.
    bool take_line(QString& line, qint64* cut_bytes = nullptr) {
        if (ready_.empty()) return false;
        line = std::move(ready_.front().text);
        if (cut_bytes) *cut_bytes = ready_.front().cut;
        ready_.pop_front();
        return true;
    }
    // The partial last line at the end of output.
    bool take_rest(QString& line, qint64* cut_bytes = nullptr) {
        if (partial_.isEmpty() && cut_ == 0 && !cr_held_) return false;
        finish(std::exchange(cr_held_, false));
        return take_line(line, cut_bytes);
    }
    // Bytes held for the line not yet ended.
    qsizetype pending_bytes() const { return partial_.size(); }

private:
    struct Line {
        QString text;
        qint64 cut = 0;
    };

    void keep(const char* data, std::size_t size) {
        if (size == 0) return;
        if (cut_ > 0) {
            drop(data, size);
            return;
        }
        const std::size_t room =
            max_ == 0 ? size : std::size_t(std::max<qsizetype>(0, max_ - partial_.size()));
        if (size <= room) {
            partial_.append(data, qsizetype(size));
            return;
        }
        partial_.append(data, qsizetype(room));
        // The head ends with whole characters.
        const qsizetype whole = whole_utf8_prefix(partial_);
        cut_ += partial_.size() - whole;
        partial_.truncate(whole);
        drop(data + room, size - room);
    }
    void drop(const char* /*data*/, std::size_t size) { cut_ += qint64(size); }
    void finish(bool redrawn) {
        QString text = QString::fromUtf8(partial_);
        if (redrawn) text += kRedrawMark;
        ready_.push_back({std::move(text), cut_});
        // A buffer that once held a long line gives its memory back.
        if (partial_.capacity() > 64 * 1024)
            partial_ = QByteArray();
        else
            partial_.resize(0);
        cut_ = 0;
    }
    // The length of `bytes` without a character left unfinished at its end.
    static qsizetype whole_utf8_prefix(const QByteArray& bytes) {
        qsizetype i = bytes.size();
        int continuation = 0;
        while (i > 0 && continuation < 3 && (uchar(bytes[i - 1]) & 0xC0) == 0x80) {
            --i;
            ++continuation;
        }
        if (i == 0) return bytes.size();
        const uchar lead = uchar(bytes[i - 1]);
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 1;
        return continuation + 1 < length ? i - 1 : bytes.size();
    }

    qsizetype max_ = 0;
    QByteArray partial_;      // the line not yet ended (its head, once cut)
    qint64 cut_ = 0;          // bytes of that line dropped so far
    bool cr_held_ = false;    // the last read ended with "\r"
    std::deque<Line> ready_;  // ended lines not yet taken (those of one read at most)
};

// run_process's side of the lines: each is cut as the options say, passed
// to the caller's callback, and only the newest are kept for the result.
class RunLines {
public:
    RunLines(const ProcessOptions& options, const std::function<void(const QString&)>& on_line,
             qsizetype tail_chars = kRunOutputTailChars)
        : line_chars_(options.max_line_bytes > 0 ? int(std::max<qsizetype>(1, options.max_line_bytes / 4))
                                                 : kRunLineChars),
          tail_chars_(std::max<qsizetype>(1, tail_chars)),
          on_line_(on_line),
          buffer_(qsizetype(line_chars_) * 4) {}

    void append(const char* data, std::size_t size) {
        buffer_.append(data, size);
        QString line;
        qint64 cut = 0;
        while (buffer_.take_line(line, &cut)) pass_on(std::move(line), cut);
    }
    // The partial last line, at the end of output.
    void finish() {
        QString line;
        qint64 cut = 0;
        if (buffer_.take_rest(line, &cut)) pass_on(std::move(line), cut);
    }
    void fill(ProcessResult& result) const {
        QString joined;
        joined.reserve(tail_size_ + qsizetype(tail_.size()));
        for (const QString& line : tail_) {
            if (&line != &tail_.front()) joined += QLatin1Char('\n');
            joined += line;
        }
        result.output = std::move(joined);
        result.output_lines_left_out = left_out_;
    }

private:
    void pass_on(QString line, qint64 cut) {
        line = cut_output_line(std::move(line), cut, line_chars_);
        if (on_line_) on_line_(line);
        // Of a progress bar's states the tail keeps the latest.
        const bool redrawn = is_redrawn_line(line);
        if (redrawn) line.chop(1);
        if (last_redrawn_ && !tail_.empty()) {
            tail_size_ -= tail_.back().size();
            tail_.pop_back();
        }
        last_redrawn_ = redrawn;
        tail_size_ += line.size();
        tail_.push_back(std::move(line));
        while (tail_.size() > 1 && tail_size_ > tail_chars_) {
            tail_size_ -= tail_.front().size();
            tail_.pop_front();
            ++left_out_;
        }
    }

    const int line_chars_;
    const qsizetype tail_chars_;
    const std::function<void(const QString&)>& on_line_;
    LineBuffer buffer_;
    std::deque<QString> tail_;
    qsizetype tail_size_ = 0;
    qint64 left_out_ = 0;
    bool last_redrawn_ = false;
};

}  // namespace ostrevan::detail
