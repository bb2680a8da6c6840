#include "manager/app/translations.h"

#include <QByteArray>
#include <QHash>

#include <atomic>
#include <mutex>

namespace ostrevan {

const std::array<LanguageEntry, 12> LANGUAGES = {{
    {"en", "English"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"it", "Italiano"},
    {"ja", "日本語"},
    {"zh", "中文"},
    {"ko", "한국어"},
    {"pt", "Português"},
    {"nl", "Nederlands"},
    {"ru", "Русский"},
    {"pl", "Polski"},
}};

namespace {

using Index = QHash<QByteArray, QString>;

// Lookup indexes over the constant table, built once on first use.
const std::array<Index, 12>& indexes() {
    static const std::array<Index, 12> built = [] {
        std::array<Index, 12> out;
        for (std::size_t i = 0; i < TRANSLATIONS.size(); ++i) {
            const LanguageTable& table = TRANSLATIONS[i];
            out[i].reserve(static_cast<qsizetype>(table.count));
            for (std::size_t k = 0; k < table.count; ++k) {
                out[i].insert(QByteArray(table.entries[k].key), QString::fromUtf8(table.entries[k].text));
            }
        }
        return out;
    }();
    return built;
}

// Position in LANGUAGES (and TRANSLATIONS) of the current language.
std::atomic<std::size_t> g_current{0};

std::size_t language_index(const QString& code) {
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        if (code == QLatin1String(LANGUAGES[i].code)) return i;
    }
    return LANGUAGES.size();
}

}  // namespace

QString tr(const QString& key) {
    const QByteArray k = key.toUtf8();
    const auto& idx = indexes();
    const std::size_t cur = g_current.load();
    const auto it = idx[cur].constFind(k);
    if (it != idx[cur].constEnd() && !it->isEmpty()) return *it;
    const auto en = idx[0].constFind(k);
    if (en != idx[0].constEnd()) return *en;
    return key;
}

void init_language(const QString& lang) {
    const std::size_t i = language_index(lang);
    g_current.store(i < LANGUAGES.size() ? i : 0);
}

QString current_language() { return QString::fromLatin1(LANGUAGES[g_current.load()].code); }

}  // namespace ostrevan
