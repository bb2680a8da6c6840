// What every system's process wrapper shares about the lines it passes on.

#include "manager/app/process.h"

#include "manager/app/output_lines.h"

#include <algorithm>

namespace ostrevan {

QString cut_output_line(QString line, qint64 dropped_bytes, int max_chars) {
    max_chars = std::max(1, max_chars);
    const bool redrawn = is_redrawn_line(line);
    if (dropped_bytes <= 0 && line.size() - (redrawn ? 1 : 0) <= max_chars) return line;
    if (redrawn) line.chop(1);
    const qint64 total = qint64(line.toUtf8().size()) + std::max<qint64>(0, dropped_bytes);
    qsizetype keep = std::min<qsizetype>(line.size(), max_chars);
    // Never half a surrogate pair.
    if (keep > 0 && keep < line.size() && line.at(keep - 1).isHighSurrogate()) --keep;
    line.truncate(keep);
    line += QStringLiteral(" \u2026 [line cut: %1 bytes in all]").arg(total);
    if (redrawn) line += QChar(kRedrawMark);
    return line;
}

}  // namespace ostrevan
