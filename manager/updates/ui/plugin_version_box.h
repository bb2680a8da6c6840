#pragma once

// A host's version box on the Updates page and the entries it offers: the
// releases the catalogue lists for the host, each once, marked as installed
// or latest, each entry keeping its release as its data.

#include "manager/updates/updater.h"

#include <QComboBox>
#include <QString>
#include <QStringList>

#include <vector>

namespace ostrevan {

// One entry of a host's version box.
struct PluginReleaseOption {
    QString version;
    QString filename;
    QString sha256;
    QString label;
};

// The box never grows with its entries: the shown entry is cut with "…" to
// the box, and each entry's whole text is its tooltip.
class PluginVersionBox : public QComboBox {
    Q_OBJECT
public:
    explicit PluginVersionBox(QWidget* parent);

    // An entry that shows `text` and keeps `option`.
    void add_option(const QString& text, const PluginReleaseOption& option);
    // The release the entry at `index` keeps; empty outside the entries.
    PluginReleaseOption option_at(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The host's releases from the catalogue, trimmed, each version and file
// once and none without either; `latest` gets the catalogue's latest
// version. Empty when the catalogue has none for the host.
std::vector<PluginReleaseOption> plugin_release_options(const PluginReleaseCatalog& catalog,
                                                        const QString& dcc_id, QString* latest);

// "v<version> (installed, latest, <label>)", the marks that apply.
QString plugin_option_text(const PluginReleaseOption& option, const QString& installed,
                           const QString& latest);

}  // namespace ostrevan
