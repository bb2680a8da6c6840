#pragma once

// The themes' whole style sheets from before they were put together from
// parts (tests/fixtures/themes), which the composed sheets must match.

#include "manager/app/themes.h"

#include <QFile>

#include <gtest/gtest.h>

namespace ostrevan::test {

inline QString whole_theme_sheet(const ThemeEntry& theme) {
    QFile file(QStringLiteral(OSTREVAN_FIXTURES_DIR "/themes/") + QString::fromLatin1(theme.name).toLower() +
               QStringLiteral(".qss"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    return QString::fromUtf8(file.readAll());
}

}  // namespace ostrevan::test
