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

// The lookup index of one language over the constant table, built on its
// first use: a run reads its own language and English, and building all
// twelve at start held about a megabyte the run never read.
const Index& index_of(std::size_t language) {
    static std::array<Index, 12> built;
    static std::array<std::once_flag, 12> once;
    std::call_once(once[language], [language] {
        const LanguageTable& table = TRANSLATIONS[language];
        Index& out = built[language];
        out.reserve(static_cast<qsizetype>(table.count));
        for (std::size_t k = 0; k < table.count; ++k) {
            out.insert(QByteArray(table.entries[k].key), QString::fromUtf8(table.entries[k].text));
        }
    });
    return built[language];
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
    const std::size_t cur = g_current.load();
    const Index& current = index_of(cur);
    const auto it = current.constFind(k);
    if (it != current.constEnd() && !it->isEmpty()) return *it;
    const Index& english = index_of(0);
    const auto en = english.constFind(k);
    if (en != english.constEnd()) return *en;
    return key;
}

void init_language(const QString& lang) {
    const std::size_t i = language_index(lang);
    g_current.store(i < LANGUAGES.size() ? i : 0);
}

QString current_language() {
    return QString::fromLatin1(LANGUAGES[g_current.load()].code);
}

}  // namespace ostrevan
