// The string table of the interface, one table per language in the order of
// LANGUAGES. Each language's texts are in a file of their own under
// translations/ (UTF-8), so a new text is one line in each of them and the
// tables stay constant data, laid out when the program is built. English is
// complete; a key missing from another language is served in English by tr.
#include "manager/app/translations.h"

#include <iterator>

namespace ostrevan {

namespace {

const TranslationEntry EN[] = {
#include "manager/app/translations/en.inc"
};

const TranslationEntry DE[] = {
#include "manager/app/translations/de.inc"
};

const TranslationEntry FR[] = {
#include "manager/app/translations/fr.inc"
};

const TranslationEntry ES[] = {
#include "manager/app/translations/es.inc"
};

const TranslationEntry IT[] = {
#include "manager/app/translations/it.inc"
};

const TranslationEntry JA[] = {
#include "manager/app/translations/ja.inc"
};

const TranslationEntry ZH[] = {
#include "manager/app/translations/zh.inc"
};

const TranslationEntry KO[] = {
#include "manager/app/translations/ko.inc"
};

const TranslationEntry PT[] = {
#include "manager/app/translations/pt.inc"
};

const TranslationEntry NL[] = {
#include "manager/app/translations/nl.inc"
};

const TranslationEntry RU[] = {
#include "manager/app/translations/ru.inc"
};

const TranslationEntry PL[] = {
#include "manager/app/translations/pl.inc"
};

}  // namespace

const std::array<LanguageTable, 12> TRANSLATIONS = {{
    {"en", EN, std::size(EN)},
    {"de", DE, std::size(DE)},
    {"fr", FR, std::size(FR)},
    {"es", ES, std::size(ES)},
    {"it", IT, std::size(IT)},
    {"ja", JA, std::size(JA)},
    {"zh", ZH, std::size(ZH)},
    {"ko", KO, std::size(KO)},
    {"pt", PT, std::size(PT)},
    {"nl", NL, std::size(NL)},
    {"ru", RU, std::size(RU)},
    {"pl", PL, std::size(PL)},
}};

}  // namespace ostrevan
