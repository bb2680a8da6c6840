/*
 * Turns a host's catalogue releases into combo box entries and back. plugin_release_options picks
 * and trims the releases, plugin_option_text words one of them, and add_option stores that text
 * together with its release, which option_at later rebuilds. Painting shortens only the drawn copy
 * of the text, so the stored item text stays whole.
 */
#include "manager/updates/ui/plugin_version_box.h"

#include "manager/app/received_text.h"
#include "manager/app/rich_text.h"
#include "manager/app/translations.h"
#include "manager/app/ui/wheel_to_page.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace ostrevan {

// The size hint follows a fixed 18 characters instead of the longest entry, so a long label cannot
// widen the page.
PluginVersionBox::PluginVersionBox(QWidget* parent) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(18);
    leave_wheel_to_page(this);
    // Filling the box blocks its signals; the page sets the tip then.
    connect(this, &QComboBox::currentIndexChanged, this,
            [this] { setToolTip(plain_tool_tip(currentText())); });
}

void PluginVersionBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Only the style option is changed; currentText() still returns the full text that the tooltip
    // uses.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width() - 2);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void PluginVersionBox::add_option(const QString& text, const PluginReleaseOption& option) {
    // The order of these four strings is the one option_at reads by position: change both
    // together.
    addItem(text, QStringList{option.version, option.filename, option.sha256, option.label});
    setItemData(count() - 1, plain_tool_tip(text), Qt::ToolTipRole);
}

PluginReleaseOption PluginVersionBox::option_at(int index) const {
    const QStringList parts = itemData(index).toStringList();
    // An index outside the entries gives an invalid value and so an empty list, which ends here.
    if (parts.size() != 4) return {};
    return {parts[0], parts[1], parts[2], parts[3]};
}

// `latest` must not be null, and it is left untouched when the host has no entry.
std::vector<PluginReleaseOption> plugin_release_options(const PluginReleaseCatalog& catalog,
                                                        const QString& dcc_id, QString* latest) {
    std::vector<PluginReleaseOption> options;
    const auto entry = std::find_if(catalog.begin(), catalog.end(),
                                    [&](const PluginCatalogEntry& e) { return e.id == dcc_id; });
    if (entry == catalog.end()) return options;
    *latest = entry->latest_version.trimmed();
    for (const PluginRelease& release : entry->releases) {
        PluginReleaseOption option{release.version.trimmed(), release.filename.trimmed(),
                                   release.sha256.trimmed(), release.label.trimmed()};
        if (option.version.isEmpty() || option.filename.isEmpty()) continue;
        // The first of two equal releases wins, even if hash or label differ. The same version
        // with another filename stays as its own entry.
        const bool seen = std::any_of(options.begin(), options.end(), [&](const PluginReleaseOption& o) {
            return o.version == option.version && o.filename == option.filename;
        });
        if (!seen) options.push_back(option);
    }
    return options;
}

QString plugin_option_text(const PluginReleaseOption& option, const QString& installed,
                           const QString& latest) {
    QStringList marks;
    // The label is received; "latest" and "installed" are ours.
    if (option.version == installed) marks << ostrevan::tr(QStringLiteral("update.label.mark_installed"));
    if (!latest.isEmpty() && option.version == latest)
        marks << ostrevan::tr(QStringLiteral("update.label.mark_latest"));
    if (!option.label.isEmpty()) marks << bidi_isolated(option.label);
    QString text = QStringLiteral("v") + bidi_isolated(option.version);
    if (!marks.isEmpty()) text += QStringLiteral(" (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    return text;
}

}  // namespace ostrevan
