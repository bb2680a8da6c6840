#pragma once

// The Balance page. This build has no account session, so it shows no
// balance; the balance card and credit packs come with the account.

#include <QPointer>
#include <QWidget>

namespace ostrevan {

class BridgeManager;

class CloudTab : public QWidget {
    Q_OBJECT
public:
    explicit CloudTab(BridgeManager* main);

    QPointer<BridgeManager> main;
};

}  // namespace ostrevan
