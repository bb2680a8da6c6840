/*
 * Reads the requested image count, makes ids and time stamps, finds a charset and keeps the
 * history file. The value helpers share no state. The history functions work on one JSON array on
 * disk: prepend_recraft_history reads it through read_recraft_history and writes it back under a
 * lock, which orders the updates of this process only.
 */
#include "manager/service/recraft_history.h"

#include "manager/app/files.h"
#include "manager/app/state_dir.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <cmath>
#include <mutex>

namespace ostrevan {

namespace {

constexpr size_t kRecraftHistoryMax = 100;

// Makes the history update (read, prepend, write) one step.
std::mutex& history_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// The result is not limited to a valid range, so the caller must check it: true gives 1, 2.9 gives
// 2, "4" gives 4, "4.5" gives 1 and -3 stays -3.
long long recraft_count(const Json& payload) {
    const Json* value = json_find(payload, "n");
    if (!value) return 1;
    long long n = 0;
    if (is_big_integer(*value)) return 1000;  // beyond 64 bits: out of range either way
    if (value->is_boolean()) {
        n = value->get<bool>() ? 1 : 0;
    } else if (value->is_number_integer()) {
        n = value->get<long long>();
    } else if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number)) return 1;
        // Tested before the cast, since converting a double that long long cannot hold is
        // undefined.
        if (std::abs(number) > 1e15) return number > 0 ? 1000 : -1000;  // out of range either way
        n = static_cast<long long>(number);
    } else if (value->is_string()) {
        bool ok = false;
        n = QString::fromStdString(value->get<std::string>()).trimmed().toLongLong(&ok);
        if (!ok) return 1;
    } else {
        return 1;
    }
    return n == 0 ? 1 : n;
}

std::string iso_utc(double unix_seconds) {
    const long long micros = std::llround(unix_seconds * 1e6);
    // Rounds down, also before 1970, so the fraction is never negative: -0.5 s is -500000 micros,
    // giving second -1 and fraction 500000.
    const long long seconds = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
    const long long fraction = micros - seconds * 1'000'000;
    QString text =
        QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (fraction != 0) text += QStringLiteral(".%1").arg(fraction, 6, 10, QLatin1Char('0'));
    return u8(text) + "Z";
}

std::string random_recraft_id() {
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    return u8(QStringLiteral("recraft-%1%2")
                  .arg(words[0], 8, 16, QLatin1Char('0'))
                  .arg(words[1], 8, 16, QLatin1Char('0')));
}

QString content_charset(const QString& content_type) {
    for (const QString& part : content_type.split(QLatin1Char(';'))) {
        const QString item = part.trimmed();
        if (item.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            QString name = item.mid(8).trimmed();
            if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
                name = name.mid(1, name.size() - 2);
            // The first charset parameter decides, even when its value is empty.
            return name;
        }
    }
    return {};
}

// Takes no lock: prepend_recraft_history calls this while holding history_lock(), a mutex that one
// thread must not lock twice.
Json read_recraft_history() {
    const std::optional<QByteArray> bytes =
        read_regular_file(RECRAFT_HISTORY_FILE(), file_read_limits().sidecar_bytes);
    if (!bytes) return Json::array();
    const std::optional<Json> value = parse_json(bytes->toStdString());
    return value && value->is_array() ? *value : Json::array();
}

Status prepend_recraft_history(const Json& entries) {
    std::lock_guard lock(history_lock());
    // New entries keep their given order and take places first: 3 of them leave room for 97 old
    // ones, 100 or more for none.
    Json history = Json::array();
    for (const Json& entry : entries) {
        if (history.size() >= kRecraftHistoryMax) break;
        history.push_back(entry);
    }
    for (const Json& old : read_recraft_history()) {
        if (history.size() >= kRecraftHistoryMax) break;
        history.push_back(old);
    }
    const QString path = RECRAFT_HISTORY_FILE();
    const Status dir = ensure_dir(QFileInfo(path).absolutePath());
    if (!dir.ok) return dir;
    return write_json_file(path, history, kJsonPretty);
}

}  // namespace ostrevan
