#pragma once

// The Balance page. This build has no account session, so it shows no
// balance; the balance card and credit packs come with the account.

#include <QPointer>
#include <QWidget>

namespace ostrevan {

class PageHost;

class CloudTab : public QWidget {
    Q_OBJECT
public:
    explicit CloudTab(PageHost* host);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
};

}  // namespace ostrevan
