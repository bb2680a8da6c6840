#pragma once

// Feed items with the texts a careless or hostile Spotlight service sends
// (a title of 100,000 characters, with and without blanks, one of 5,000
// lines, a 5 MB body, a body of 10,000 nested list markers on one line) and an ordinary long article of
// about 200 KB of Markdown with pictures. Header-only, so the benchmarks
// and the gallery use them without the test support library.

#include "manager/app/json.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace ostrevan::test {

struct SpotlightFeedCase {
    const char* name;
    QString title;
    QString body;
};

// About `bytes` of ordinary Markdown: sections with headings, paragraphs,
// lists, quotes, code, links and a picture in every section. Section i
// starts with the heading "Section i".
inline QString spotlight_long_article(
    qsizetype bytes, const QString& picture_url = QStringLiteral("https://example.com/p.png")) {
    static const QString paragraph = QStringLiteral(
        "The lookdev pass starts from the plate and the reference sheet, and every change is checked against "
        "the grey ball before it goes to lighting. Artists keep their notes in the shot folder, so that the "
        "next person picks up where the last one stopped, with [the pipeline "
        "guide](https://example.com/guide) "
        "open beside the scene. ");
    QString md;
    md.reserve(bytes + 2048);
    for (int i = 1; md.size() < bytes; ++i) {
        md += QStringLiteral("## Section %1\n\n").arg(i);
        md += paragraph + paragraph + QStringLiteral("\n\n");
        md += QStringLiteral("![Shot %1](%2?n=%1)\n\n").arg(i).arg(picture_url);
        md +=
            QStringLiteral("- Render layer %1 with *motion blur*\n- Denoise in **comp**\n  - nested note\n\n")
                .arg(i);
        md += QStringLiteral("> A quote from the review of shot %1.\n\n").arg(i);
        md += QStringLiteral("```\nhython render.py --shot %1 --frames 1001-1100\n```\n\n").arg(i);
        md += paragraph + QStringLiteral("\n\n");
    }
    return md;
}

inline std::vector<SpotlightFeedCase> spotlight_hostile_feed_cases() {
    QString long_title;
    while (long_title.size() < 100000) long_title += QStringLiteral("Endless title without an end ");
    long_title.truncate(100000);
    QStringList lines;
    for (int i = 1; i <= 5000; ++i) lines << QStringLiteral("Line %1 of a title").arg(i);
    QString huge_body;
    const QString para =
        QStringLiteral("A body far larger than any article, sent whole by a careless service. ");
    while (huge_body.size() < 5 * 1024 * 1024) huge_body += para + para + para + QStringLiteral("\n\n");
    return {
        {"100,000-character title", long_title, QStringLiteral("An ordinary body.")},
        {"100,000 characters without a blank", QString(100000, u'W'), QStringLiteral("An ordinary body.")},
        {"5,000-line title", lines.join(QLatin1Char('\n')), QStringLiteral("An ordinary body.")},
        {"5 MB body", QStringLiteral("An ordinary title"), huge_body},
        {"10,000 nested list markers", QStringLiteral("An ordinary title"),
         QStringLiteral("- ").repeated(10000) + "deep"},
    };
}

// A layout whose mix lane holds one item with `title` and `body`.
inline Json spotlight_layout_with(const QString& title, const QString& body, const QString& image = {}) {
    Json item = Json::object();
    item["id"] = "hostile";
    item["title"] = title.toStdString();
    item["body"] = body.toStdString();
    item["tag"] = "news";
    item["topic"] = "release";
    if (!image.isEmpty()) item["image_url"] = image.toStdString();
    Json layout = Json::object();
    layout["rows"] = Json::object();
    layout["rows"]["spotlight_mix"] = Json::array({item});
    return layout;
}

}  // namespace ostrevan::test
