#pragma once

// The line splitting of a child's output, shared by the process wrapper of
// every system: "\n" and "\r\n" end a line; bytes that are not UTF-8 become
// U+FFFD.

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace ostrevan::detail {

class LineBuffer {
public:
    void append(const char* data, std::size_t size) { buffer_.append(data, qsizetype(size)); }
    bool take_line(QString& line) {
        const qsizetype nl = buffer_.indexOf('\n', scanned_);
        if (nl < 0) {
            scanned_ = buffer_.size();
            return false;
        }
        qsizetype end = nl;
        if (end > 0 && buffer_[end - 1] == '\r') --end;
        line = QString::fromUtf8(buffer_.constData(), end);
        buffer_.remove(0, nl + 1);
        scanned_ = 0;
        return true;
    }
    // The partial last line at the end of output.
    bool take_rest(QString& line) {
        if (buffer_.isEmpty()) return false;
        qsizetype end = buffer_.size();
        if (buffer_.endsWith('\r')) --end;
        line = QString::fromUtf8(buffer_.constData(), end);
        buffer_.clear();
        scanned_ = 0;
        return true;
    }

private:
    QByteArray buffer_;
    qsizetype scanned_ = 0;  // bytes known to hold no "\n"
};

}  // namespace ostrevan::detail
