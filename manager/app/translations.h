#pragma once

// The interface's string table: a text per translation key in each of the
// twelve offered languages, built into the program as constant data, and the
// one process-wide current language.

#include <QString>

#include <array>
#include <cstddef>

namespace ostrevan {

struct LanguageEntry {
    const char* code;
    const char* name;  // the language's own name, UTF-8
};

// The offered languages; this order is the order of every language list.
extern const std::array<LanguageEntry, 12> LANGUAGES;

struct TranslationEntry {
    const char* key;
    const char* text;  // UTF-8
};

struct LanguageTable {
    const char* code;
    const TranslationEntry* entries;
    std::size_t count;
};

// One table per code of LANGUAGES, English first and complete. Read only by
// tr and init_language (and the tests that check the table's shape).
extern const std::array<LanguageTable, 12> TRANSLATIONS;

// The text of `key` in the current language; else the English text; else
// the key itself. Never fails. Inside QObject subclasses write ostrevan::tr:
// the unqualified name there is QObject::tr, which would show the key.
QString tr(const QString& key);

// Makes `lang` the current language when it is one of the twelve codes
// (exact comparison), English otherwise.
void init_language(const QString& lang);

// The current language code ("en" until init_language is called).
QString current_language();

}  // namespace ostrevan
