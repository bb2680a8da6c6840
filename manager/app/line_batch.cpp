/*
 * Gathers lines from pushing threads under one mutex until take() hands them over as a batch.
 * pending_ ties the two together: the push that sets it returns true, later ones return false, and
 * take() clears it.
 */
#include "manager/app/line_batch.h"

#include "manager/app/output_lines.h"

#include <algorithm>
#include <utility>

namespace ostrevan {

bool LineBatch::push(QString line) {
    std::lock_guard lock(mutex_);
    // A progress bar's states: only the latest waits.
    if (!lines_.empty() && is_redrawn_line(lines_.back())) {
        chars_ -= lines_.back().size();
        lines_.pop_back();
    }
    chars_ += line.size();
    lines_.push_back(std::move(line));
    // A limit of zero or less counts as 1. With a limit of 3, a fourth short line evicts the
    // oldest and left_out_ becomes 1.
    const qsizetype max_lines = std::max<qsizetype>(1, limits_.max_lines);
    // The newest line stays even when it alone is over the character limit.
    while (lines_.size() > 1 && (qsizetype(lines_.size()) > max_lines || chars_ > limits_.max_chars)) {
        chars_ -= lines_.front().size();
        lines_.pop_front();
        ++left_out_;
    }
    if (pending_) return false;
    pending_ = true;
    ++asked_;
    return true;
}

LineBatch::Batch LineBatch::take() {
    std::deque<QString> lines;
    Batch batch;
    {
        // Only the swap needs the lock; the lines are moved into the QStringList after its
        // release, so pushes need not wait for that.
        std::lock_guard lock(mutex_);
        lines.swap(lines_);
        batch.left_out = std::exchange(left_out_, 0);
        chars_ = 0;
        pending_ = false;
    }
    batch.lines.reserve(qsizetype(lines.size()));
    for (QString& line : lines) batch.lines.push_back(std::move(line));
    return batch;
}

qint64 LineBatch::deliveries_asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace ostrevan
