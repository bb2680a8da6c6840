/*
 * Turns the backend's credit transactions into the rows, pages and CSV text of a billing history.
 * Received records are normalised to a fixed set of keys, capped in number and cached per account
 * in the settings. A display filter then drops records that another record of the same job makes
 * redundant, and both paging and the export start from that filtered list. Titles, details,
 * amounts and times are derived record by record from the type, the metadata and a name table.
 * Amounts stay whole cents until they are formatted. The paging functions correct the offset in
 * the caller's state as they go.
 */
#include "manager/account/balance_ledger.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/resources.h"
#include "manager/app/settings.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <limits>

namespace ostrevan {

namespace {

// A received value as text: numbers as their decimal text; missing, null,
// false, zero and empty values as empty text.
QString text_of(const Json* value) {
    if (!value || !truthy(*value)) return {};
    return json_to_text(*value);
}

// Reads a key without asking first whether the record is an object, so callers can chain trimming
// and lower-casing on the result. A missing key and a zero both come back as empty text.
QString field(const Json& object, std::string_view key) {
    return object.is_object() ? text_of(json_find(object, key)) : QString();
}

// The result refers into `transaction` or to the shared empty object, so it must not outlive the
// record it was taken from. Metadata of any other kind, such as a list or a text, counts as having
// no keys.
const Json& metadata_of(const Json& transaction) {
    static const Json empty = Json::object();
    const Json* metadata = transaction.is_object() ? json_find(transaction, "metadata") : nullptr;
    return metadata && metadata->is_object() ? *metadata : empty;
}

// Keeps "not there" apart from zero: a missing or unreadable value gives nothing, a stored 0 gives
// 0. Callers test both before they use the number.
std::optional<qint64> metadata_cents(const Json& transaction, std::string_view key) {
    return _coerce_balance_cents(json_find(metadata_of(transaction), key));
}

// Every comparison with a type name goes through this lower-cased form, so " Capture " and
// "capture" are treated alike even in records that were not normalised.
QString type_of(const Json& transaction) {
    return field(transaction, "type").trimmed().toLower();
}

// Thousands grouped by `group`, two decimals after `point`; sign in front.
QString plain_number(qint64 cents, QChar group, QChar point) {
    const bool negative = cents < 0;
    // The magnitude is taken in unsigned arithmetic because the most negative qint64 has no
    // positive counterpart; negating it as a signed number would overflow.
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
    QString whole = QString::number(magnitude / 100);
    // Separators go in from the right, so positions still to be visited do not shift. For -123456
    // cents the whole part "1234" gets one at position 1, and with '.' and ',' the result is
    // "-1.234,56".
    for (qsizetype at = whole.size() - 3; at > 0; at -= 3) whole.insert(at, group);
    const QString fraction = QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
    return (negative ? QStringLiteral("-") : QString()) + whole + point + fraction;
}

// Python's str.title(): a letter after a letter goes lower case, any other
// letter upper case.
QString title_case(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool after_letter = false;
    for (const QChar c : text) {
        if (c.isLetter()) {
            out += after_letter ? c.toLower() : c.toUpper();
            after_letter = true;
        } else {
            // A digit or a sign also ends the word, so the next letter is a capital again: "4d"
            // becomes "4D" and "it's" becomes "It'S".
            out += c;
            after_letter = false;
        }
    }
    return out;
}

// A table passed in replaces the cache altogether, even when it is empty: a key missing from it is
// not looked up in the cache afterwards.
const QHash<QString, QString>& names_or_cache(const QHash<QString, QString>* names) {
    return names ? *names : _load_workflow_name_cache();
}

// Exactly an amount as _format_money_amount and _format_money_delta write it
// with a currency sign: "+1,00€", "-1.234,56€", "+$1.00", "£-1.00". A
// spreadsheet reads these as numbers, so they need no guard; a signed amount
// in another currency ("+CHF 1.00") starts with a name, which it would read
// as a formula.
bool is_own_money_form(const QString& cell) {
    static const QRegularExpression money(QRegularExpression::anchoredPattern(
        QStringLiteral("[+-]?[0-9]{1,3}(?:\\.[0-9]{3})*,[0-9]{2}\u20AC"
                       "|(?:\\+[$\u00A3]|[$\u00A3]-?)[0-9]{1,3}(?:,[0-9]{3})*\\.[0-9]{2}")));
    return money.match(cell).hasMatch();
}

// A cell that a spreadsheet would run as a formula gets a leading apostrophe.
QString formula_safe(const QString& cell) {
    // The money test has to come first, because a leading '+' or '-' would otherwise turn an
    // amount into text. "-1,00€" stays as it is, while "-1 extra" becomes "'-1 extra". This must
    // run before csv_field, whose opening quote would hide the first character.
    if (cell.isEmpty() || is_own_money_form(cell)) return cell;
    const QChar first = cell.front();
    if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
        first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r')) {
        return QLatin1Char('\'') + cell;
    }
    return cell;
}

// Quotes only where a separator, a quote or a line break would split the cell; quotes inside are
// doubled, so a"b becomes "a""b". Euro amounts are always quoted because of their decimal comma.
QString csv_field(const QString& cell) {
    if (!cell.contains(QLatin1Char(',')) && !cell.contains(QLatin1Char('"')) &&
        !cell.contains(QLatin1Char('\n')) && !cell.contains(QLatin1Char('\r'))) {
        return cell;
    }
    QString quoted = cell;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

// Numbers are already in cents and are not scaled: 12.0 and "12" both mean 12 cents. Integers are
// taken exactly, fractions and texts go through a double, and a result that does not fit gives
// nothing instead of a wrapped amount.
std::optional<qint64> _coerce_balance_cents(const Json* value) {
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Unsigned first: an unsigned number also counts as an integer, and
    // 2^63 or more would wrap to a huge negative amount as a long long.
    if (value->is_number_unsigned()) {
        const unsigned long long v = value->get<unsigned long long>();
        if (v > static_cast<unsigned long long>(std::numeric_limits<qint64>::max())) return std::nullopt;
        return static_cast<qint64>(v);
    }
    if (value->is_number_integer()) return static_cast<qint64>(value->get<long long>());
    double number = 0.0;
    if (value->is_number_float()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        const QString text = qstr(value->get<std::string>()).trimmed();
        if (text.isEmpty()) return std::nullopt;
        bool ok = false;
        number = text.toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Text such as "inf" or "nan" parses as a number, so this check is needed for strings as well
    // as for JSON numbers.
    if (!std::isfinite(number)) return std::nullopt;
    // 2.5 gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint(number);  // the default rounding: halves to even
    // The bound lies just below 2^63, about 9.223e18; converting a double beyond the range of
    // qint64 is undefined, so the cast below relies on this test.
    if (std::fabs(rounded) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(rounded);
}

// The fallback stands in only for a value that could not be read; a real 0 is returned as 0.
qint64 _coerce_balance_cents(const Json* value, qint64 fallback) {
    return _coerce_balance_cents(value).value_or(fallback);
}

// The letters are checked in upper case but the code is returned in the case it came in: "usd"
// stays "usd", and "US1" or "EURO" give the unknown code. Callers that compare codes have to
// upper-case the result, as _format_money_amount does.
QString _accepted_currency_code(const QString& currency) {
    const QString code = currency.trimmed();
    if (code.isEmpty()) return QStringLiteral("EUR");
    if (code.size() != 3) return QString::fromLatin1(UNKNOWN_CURRENCY_CODE);
    for (const QChar c : code) {
        const char16_t u = c.toUpper().unicode();
        if (u < u'A' || u > u'Z') return QString::fromLatin1(UNKNOWN_CURRENCY_CODE);
    }
    return code;
}

QString _format_money_amount(qint64 cents, const QString& currency) {
    // Whatever else the backend sends as a code goes nowhere near the text.
    const QString code = _accepted_currency_code(currency).toUpper();
    // Euro amounts have the sign at the end and '.' between thousands; all others have it in front
    // and ',' between thousands. 123456 cents give "1.234,56€", "$1,234.56" or "CHF 1,234.56". The
    // minus stays with the number, so a debit reads "$-1.00"; is_own_money_form has to match any
    // change made here.
    if (code == QLatin1String("EUR"))
        return plain_number(cents, QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral("€");
    const QString number = plain_number(cents, QLatin1Char(','), QLatin1Char('.'));
    if (code == QLatin1String("USD")) return QStringLiteral("$") + number;
    if (code == QLatin1String("GBP")) return QStringLiteral("£") + number;
    return code + QLatin1Char(' ') + number;
}

// Only the plus is added here, since the minus already comes with the amount; zero carries no
// sign.
QString _format_money_delta(qint64 cents, const QString& currency) {
    return (cents > 0 ? QStringLiteral("+") : QString()) + _format_money_amount(cents, currency);
}

QString _format_money_amount(const CloudLedgerState& state) {
    return _format_money_amount(state.balance_cents, state.currency);
}

// Unreadable cents become 0 and an empty currency becomes EUR, so the state can be formatted even
// before a balance was ever stored. Page size and offset keep their defaults.
CloudLedgerState stored_cloud_ledger(const Json& settings) {
    CloudLedgerState state;
    state.currency = _accepted_currency_code(settings::cloud_balance_currency.read(settings));
    const Json cents = settings::cloud_balance_cents.read(settings);
    state.balance_cents = _coerce_balance_cents(&cents, 0);
    state.last_updated = settings::cloud_balance_updated_at.read(settings);
    return state;
}

// The key follows the remembered e-mail at the moment of the call, so two calls can name different
// accounts if that setting changes in between. Without an e-mail, all histories share the
// "default" entry.
QString _cloud_balance_cache_key() {
    const QString email = settings::remembered_login_email.get().toLower();
    return email.isEmpty() ? QStringLiteral("default") : email;
}

// Each record is rebuilt with the same ten keys, so later code finds text where it expects text
// and a whole number for both amounts. Normalising a normalised list changes nothing, which is why
// saving and loading can each do it again.
Json _normalize_cloud_balance_transactions(const Json& transactions) {
    Json out = Json::array();
    if (!transactions.is_array()) return out;
    for (const Json& item : transactions) {
        // The limit counts records kept, not items read: entries that are no objects are skipped
        // without using it up. The first records win, in the order received.
        if (out.size() >= static_cast<std::size_t>(CLOUD_BALANCE_TRANSACTIONS_LIMIT)) break;
        if (!item.is_object()) continue;
        Json record = Json::object();
        record["id"] = u8(field(item, "id").trimmed());
        record["type"] = u8(field(item, "type").trimmed().toLower());
        record["amount"] = _coerce_balance_cents(json_find(item, "amount"), 0);
        record["balance_after"] = _coerce_balance_cents(json_find(item, "balance_after"), 0);
        record["job_id"] = u8(field(item, "job_id").trimmed());
        record["provider"] = u8(field(item, "provider").trimmed());
        record["model_key"] = u8(field(item, "model_key").trimmed());
        record["workflow_key"] = u8(field(item, "workflow_key").trimmed());
        const Json* metadata = json_find(item, "metadata");
        record["metadata"] = metadata && metadata->is_object() ? *metadata : Json::object();
        record["created_at"] = u8(field(item, "created_at").trimmed());
        out.push_back(std::move(record));
    }
    return out;
}

Json _load_cached_cloud_balance_transactions() {
    const Json cache = settings::cloud_balance_transactions_cache.get();
    const Json* entry = json_find(cache, u8(_cloud_balance_cache_key()));
    if (!entry) return Json::array();
    // An entry may be the bare list or an object that holds it under "transactions", the form the
    // save function writes. Both are normalised again, and anything else counts as an empty
    // history.
    if (entry->is_array()) return _normalize_cloud_balance_transactions(*entry);
    if (entry->is_object()) {
        const Json* transactions = json_find(*entry, "transactions");
        return transactions ? _normalize_cloud_balance_transactions(*transactions) : Json::array();
    }
    return Json::array();
}

Status _save_cached_cloud_balance_transactions(const CloudLedgerState& state) {
    return _save_cached_cloud_balance_transactions(state, _cloud_balance_cache_key());
}

Status _save_cached_cloud_balance_transactions(const CloudLedgerState& state, const QString& cache_key) {
    const std::string key = u8(cache_key);
    // The entry is built before the settings update starts, so the callback only has to put it in
    // place.
    Json entry = Json::object();
    entry["transactions"] = _normalize_cloud_balance_transactions(state.transactions);
    entry["currency"] = u8(state.currency);
    entry["updated_at"] = u8(state.last_updated);
    return update_config([&](Json& settings) {
        // The cache is read from the settings handed to the callback and only this key is
        // replaced, so the histories of other accounts stay. `entry` is moved out here, which
        // makes the callback good for a single run.
        Json cache = settings::cloud_balance_transactions_cache.read(settings);
        cache[key] = std::move(entry);
        settings::cloud_balance_transactions_cache.put(settings, std::move(cache));
    });
}

Status remove_cached_cloud_balance_transactions(const QString& cache_key) {
    // Without an entry there is nothing to write, so the settings are left untouched and the call
    // succeeds; removing the same key twice is therefore no error.
    if (!settings::cloud_balance_transactions_cache.get().contains(u8(cache_key))) return Status::success();
    return update_config([&cache_key](Json& s) {
        Json entries = settings::cloud_balance_transactions_cache.read(s);
        entries.erase(u8(cache_key));
        settings::cloud_balance_transactions_cache.put(s, std::move(entries));
    });
}

QString _humanize_slug(const QString& text) {
    QString slug = text.trimmed();
    if (slug.isEmpty()) return {};
    // Separators become spaces first, then simplified() folds runs of them into one:
    // "my-model/text__to_image" gives "My Model Text To Image".
    slug.replace(QLatin1Char('_'), QLatin1Char(' '))
        .replace(QLatin1Char('-'), QLatin1Char(' '))
        .replace(QLatin1Char('/'), QLatin1Char(' '));
    return title_case(slug.simplified());
}

QString _credit_transaction_program_name(const Json& transaction) {
    static const QHash<QString, QString> known = {
        {QStringLiteral("houdini"), QStringLiteral("Houdini")},
        {QStringLiteral("blender"), QStringLiteral("Blender")},
        {QStringLiteral("cinema4d"), QStringLiteral("Cinema 4D")},
        {QStringLiteral("c4d"), QStringLiteral("Cinema 4D")},
        {QStringLiteral("maya"), QStringLiteral("Maya")},
        {QStringLiteral("nuke"), QStringLiteral("Nuke")},
        {QStringLiteral("aftereffects"), QStringLiteral("After Effects")},
        {QStringLiteral("after_effects"), QStringLiteral("After Effects")},
        {QStringLiteral("photoshop"), QStringLiteral("Photoshop")},
        {QStringLiteral("unreal"), QStringLiteral("Unreal")},
        {QStringLiteral("figma"), QStringLiteral("Figma")},
    };
    const Json& metadata = metadata_of(transaction);
    // The keys are tried in this order and the first one with non-blank text decides; later ones
    // are not consulted, even if that name is not in the table. "C4D" gives "Cinema 4D", an
    // unlisted "my_tool" gives "My Tool".
    for (const char* key : {"program", "dcc", "app", "host_app", "source_app"}) {
        const Json* value = json_find(metadata, key);
        if (!value || !value->is_string()) continue;
        const QString name = qstr(value->get<std::string>()).trimmed();
        if (name.isEmpty()) continue;
        const auto it = known.constFind(name.toLower());
        return it != known.constEnd() ? *it : _humanize_slug(name);
    }
    return {};
}

QString _credit_transaction_model_name(const Json& transaction, const QHash<QString, QString>* names) {
    const QString key = field(transaction, "workflow_key").trimmed();
    if (key.isEmpty()) return {};
    const QHash<QString, QString>& cache = names_or_cache(names);
    const auto it = cache.constFind(key);
    // A name that is blank in the table counts as missing, so the title falls back to the key
    // itself.
    if (it != cache.constEnd() && !it->trimmed().isEmpty()) {
        QString name = *it;
        // At most one ending is cut: "Nova Image To Video" becomes "Nova". The match is
        // case-sensitive, and the space in front of each ending keeps a name that consists only of
        // "Image Edit" whole.
        for (const char* ending : {" Reference To Video", " Image To Video", " Text To Video",
                                   " Video To Video", " Image Edit", " Reference"}) {
            if (name.endsWith(QLatin1String(ending))) {
                name.chop(static_cast<qsizetype>(qstrlen(ending)));
                break;
            }
        }
        return name.trimmed();
    }
    return _humanize_slug(key);
}

QString _credit_transaction_label(const Json& transaction, const QHash<QString, QString>* names) {
    const QString type = type_of(transaction);
    // Worked out only for the types that use it, so top-ups and bonuses need no name lookup.
    // Either part may be missing: a capture can read "Render finalized with Nova in Blender" or
    // just "Render finalized".
    const auto phrases = [&] {
        const QString model = _credit_transaction_model_name(transaction, names);
        const QString program = _credit_transaction_program_name(transaction);
        return (model.isEmpty() ? QString() : QStringLiteral(" with ") + model) +
               (program.isEmpty() ? QString() : QStringLiteral(" in ") + program);
    };
    if (type == QLatin1String("purchase")) return QStringLiteral("Balance top-up");
    if (type == QLatin1String("reservation")) return QStringLiteral("Reserved") + phrases();
    if (type == QLatin1String("capture")) return QStringLiteral("Render finalized") + phrases();
    if (type == QLatin1String("release")) return QStringLiteral("Unused balance returned") + phrases();
    if (type == QLatin1String("refund")) return QStringLiteral("Balance refunded") + phrases();
    if (type == QLatin1String("bonus")) return QStringLiteral("Bonus balance");
    if (type == QLatin1String("adjustment")) return QStringLiteral("Balance adjustment");
    // A type not listed above is shown in its own words: "manual_credit" becomes "Manual Credit",
    // and a record without a type becomes "Activity".
    QString words = type;
    words = words.replace(QLatin1Char('_'), QLatin1Char(' ')).trimmed();
    return title_case(words.isEmpty() ? QStringLiteral("activity") : words);
}

// For a capture the cost in the metadata takes precedence over the record's own amount:
// captured_credits of 250 gives -250 even if the amount is 0. If that value is missing, zero or
// negative, the amount is used as for any other type.
qint64 _credit_transaction_effective_amount(const Json& transaction) {
    if (type_of(transaction) == QLatin1String("capture")) {
        const std::optional<qint64> captured = metadata_cents(transaction, "captured_credits");
        if (captured && *captured > 0) return -*captured;
    }
    return _coerce_balance_cents(transaction.is_object() ? json_find(transaction, "amount") : nullptr, 0);
}

QString _format_credit_timestamp(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Unknown time");
    // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction, 8 the offset. Time, seconds,
    // fraction and offset are each optional, but an offset needs a time before it. Text of another
    // shape is returned trimmed instead of being dropped.
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?)?$)"));
    const QRegularExpressionMatch m = iso.match(trimmed);
    if (!m.hasMatch()) return trimmed;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    QTime time(0, 0);
    if (m.capturedLength(4) > 0) {
        time = QTime(m.captured(4).toInt(), m.captured(5).toInt(),
                     m.capturedLength(6) > 0 ? m.captured(6).toInt() : 0);
    }
    // The pattern only counts digits, so a month 13 or an hour 24 gets this far and is shown as
    // received.
    if (!date.isValid() || !time.isValid()) return trimmed;
    // A time without an offset is read as UTC, and a date alone as midnight UTC, so the local day
    // shown can differ from the one in the text. The fraction of a second is ignored.
    QDateTime moment(date, time, Qt::UTC);
    const QString offset = m.captured(8);
    if (!offset.isEmpty() && offset.compare(QLatin1String("z"), Qt::CaseInsensitive) != 0) {
        const QString digits = QString(offset.mid(1)).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0;
        if (hours > 23 || minutes > 59) return trimmed;
        // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00+02:00
        // gives 7200 seconds and 08:00 UTC, 10:00-05:00 gives 15:00 UTC. "+05", "+0530" and
        // "+05:30" are all read.
        const int seconds = (hours * 3600 + minutes * 60) * (offset.front() == QLatin1Char('-') ? -1 : 1);
        moment = moment.addSecs(-seconds);
    }
    return moment.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString _transaction_detail_text(const Json& transaction) {
    const QString type = type_of(transaction);
    QStringList parts;
    const auto credits = [](const char* word, qint64 n) {
        return QString::fromLatin1(word) + QString::number(n) + QStringLiteral(" credits");
    };
    if (type == QLatin1String("capture")) {
        const std::optional<qint64> captured = metadata_cents(transaction, "captured_credits");
        const std::optional<qint64> reserved = metadata_cents(transaction, "reserved_credits");
        if (captured && *captured > 0) parts << credits("final cost ", *captured);
        // The reservation is mentioned only when it tells more than the cost: 80 captured of 100
        // reserved gives both parts, 100 of 100 only the final cost. The optionals are compared as
        // such, so a missing captured value counts as different and the reservation is shown.
        if (reserved && *reserved > 0 && reserved != captured) parts << credits("reserved ", *reserved);
    } else if (type == QLatin1String("release")) {
        const std::optional<qint64> released = metadata_cents(transaction, "released_credits");
        if (released && *released > 0) parts << credits("released ", *released);
    } else if (type == QLatin1String("reservation")) {
        const std::optional<qint64> reserved = metadata_cents(transaction, "reserved_credits");
        if (reserved && *reserved > 0) parts << credits("reserved ", *reserved);
    } else if (type == QLatin1String("refund")) {
        QString reason = text_of(json_find(metadata_of(transaction), "reason")).trimmed();
        // Shortened for the details text only; the export's reason column holds the whole text.
        if (reason.size() > 120) reason = reason.left(120) + QStringLiteral("...");
        if (!reason.isEmpty()) parts << reason;
    }
    return parts.join(QStringLiteral(" • "));
}

Json _displayable_cloud_balance_transactions(const Json& transactions) {
    Json shown = Json::array();
    if (!transactions.is_array()) return shown;
    // Two passes are needed because the records that settle a job may stand before or after its
    // reservation in the list.
    QSet<QString> finished;
    QSet<QString> captured;
    for (const Json& t : transactions) {
        const QString job = field(t, "job_id").trimmed();
        if (job.isEmpty()) continue;
        const QString type = type_of(t);
        if (type == QLatin1String("refund") || type == QLatin1String("capture") ||
            type == QLatin1String("release"))
            finished.insert(job);
        if (type == QLatin1String("capture")) captured.insert(job);
    }
    for (const Json& t : transactions) {
        const QString job = field(t, "job_id").trimmed();
        const QString type = type_of(t);
        // A job with a reservation, a capture and a release shows just the capture; with a
        // reservation and a release, just the release. Refunds are never hidden, and records
        // without a job id are all kept, since nothing ties them to another record.
        if (!job.isEmpty() && type == QLatin1String("reservation") && finished.contains(job)) continue;
        if (!job.isEmpty() && type == QLatin1String("release") && captured.contains(job)) continue;
        shown.push_back(t);
    }
    return shown;
}

std::pair<Json, int> _cloud_history_page_transactions(CloudLedgerState& state) {
    const Json shown = _displayable_cloud_balance_transactions(state.transactions);
    const int total = static_cast<int>(shown.size());
    const int size = state.page_size > 0 ? state.page_size : CLOUD_HISTORY_PAGE_SIZE;
    if (total == 0) {
        state.offset = 0;
        return {Json::array(), 0};
    }
    if (state.offset < 0) state.offset = 0;
    // Goes to the start of the last page: with 120 rows, 50 to a page, an offset of 150 becomes
    // 119 / 50 * 50 = 100. The new value is written to the state, so it also holds for the next
    // paging call.
    if (state.offset >= total) state.offset = (total - 1) / size * size;
    Json page = Json::array();
    for (int i = state.offset; i < total && i < state.offset + size; ++i)
        page.push_back(shown[static_cast<std::size_t>(i)]);
    return {page, total};
}

bool _cloud_history_prev_page(CloudLedgerState& state) {
    if (state.offset <= 0) return false;
    // Stops at the first row when less than a page lies before the offset: 30 with a page size of
    // 50 becomes 0.
    state.offset =
        std::max(0, state.offset - (state.page_size > 0 ? state.page_size : CLOUD_HISTORY_PAGE_SIZE));
    return true;
}

bool _cloud_history_next_page(CloudLedgerState& state) {
    // Asking for the page first also brings the offset into range, so the test below compares
    // valid numbers. With 120 rows, 50 to a page, offset 50 moves on to 100; there 100 + 20
    // reaches the total and the page stays.
    const auto [page, total] = _cloud_history_page_transactions(state);
    if (state.offset + static_cast<int>(page.size()) >= total) return false;
    state.offset += state.page_size > 0 ? state.page_size : CLOUD_HISTORY_PAGE_SIZE;
    return true;
}

QString billing_history_csv_file_name(const QString& cache_key, const QDate& local_date) {
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    // Lower-casing has to come before the replacement, which would turn capitals into dashes. Each
    // run of other characters becomes one dash, so "Studio 7!" ends up as "studio-7"; a key with
    // no Latin letter or digit leaves nothing and becomes "account".
    QString part = cache_key.toLower();
    part.replace(others, QStringLiteral("-"));
    while (part.startsWith(QLatin1Char('-'))) part.remove(0, 1);
    while (part.endsWith(QLatin1Char('-'))) part.chop(1);
    if (part.isEmpty()) part = QStringLiteral("account");
    return QStringLiteral("ostrevan-billing-history-") + part + QLatin1Char('-') +
           local_date.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".csv");
}

// Only joins texts: nothing is created, and whether the folder exists or a file of that name is
// already there is not checked.
QString billing_history_csv_proposed_path(const QString& cache_key, const QDate& local_date) {
    return app_context().home + QStringLiteral("/Desktop/") +
           billing_history_csv_file_name(cache_key, local_date);
}

QByteArray billing_history_csv(const CloudLedgerState& state, const QHash<QString, QString>* names) {
    // The order here must match the order of `cells` below, because the columns are tied together
    // by position alone.
    const QStringList header = {QStringLiteral("created_at"),
                                QStringLiteral("type"),
                                QStringLiteral("label"),
                                QStringLiteral("details"),
                                QStringLiteral("display_amount"),
                                QStringLiteral("raw_amount"),
                                QStringLiteral("balance_after"),
                                QStringLiteral("job_id"),
                                QStringLiteral("currency"),
                                QStringLiteral("captured_credits"),
                                QStringLiteral("reserved_credits"),
                                QStringLiteral("released_credits"),
                                QStringLiteral("reason")};
    QString text;
    const auto add_row = [&text](const QStringList& cells) {
        QStringList quoted;
        for (const QString& cell : cells) quoted << csv_field(cell);
        text += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    add_row(header);
    const QString currency = _accepted_currency_code(state.currency);
    // Goes over the whole filtered list whatever the page and offset are, so the export has the
    // same rows as all pages together.
    for (const Json& t : _displayable_cloud_balance_transactions(state.transactions)) {
        const Json& metadata = metadata_of(t);
        const qint64 raw = _coerce_balance_cents(json_find(t, "amount"), 0);
        const qint64 after = _coerce_balance_cents(json_find(t, "balance_after"), 0);
        // The display amount uses the captured cost where there is one, the raw amount is the
        // record's own: a capture of 250 with amount 0 gives "-2,50€" and "0,00€". The credits
        // columns are empty when the value is missing or 0.
        QStringList cells = {_format_credit_timestamp(field(t, "created_at")),
                             type_of(t),
                             _credit_transaction_label(t, names),
                             _transaction_detail_text(t),
                             _format_money_delta(_credit_transaction_effective_amount(t), currency),
                             _format_money_delta(raw, currency),
                             _format_money_amount(after, currency),
                             field(t, "job_id").trimmed(),
                             currency,
                             text_of(json_find(metadata, "captured_credits")),
                             text_of(json_find(metadata, "reserved_credits")),
                             text_of(json_find(metadata, "released_credits")),
                             text_of(json_find(metadata, "reason"))};
        // No cell runs as a formula in a spreadsheet; most come from the
        // backend. The amounts stay numbers that it can sum.
        for (QString& cell : cells) cell = formula_safe(cell);
        add_row(cells);
    }
    // The three bytes are the UTF-8 byte order mark, by which spreadsheets recognise the encoding;
    // without it, signs such as € may be misread.
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

// The whole export is built in memory before the path is touched; the returned status is that of
// the file write.
Status write_billing_history_csv(const QString& path, const CloudLedgerState& state,
                                 const QHash<QString, QString>* names) {
    return write_file_atomic(path, billing_history_csv(state, names));
}

}  // namespace ostrevan
