#include "manager/app/entry.h"
#include "manager/app/http_client.h"
#include "manager/shell/ui/run_manager.h"
#include "manager/updates/self_update.h"

#include <QString>

int main(int argc, char** argv) {
    ostrevan::load_http_library();
    QString cannot_start;
    if (const int status = ostrevan::prepare_start(&cannot_start); status != 0) {
        // Started from the desktop, nobody reads standard output.
        ostrevan::_show_cannot_start_box(argc, argv, cannot_start);
        return status;
    }
    // The replacer of a Windows update acts before the lock, which the old
    // manager still holds while it ends.
    if (const std::optional<int> status = ostrevan::handle_update_flag(argc, argv)) return *status;
    return ostrevan::run_manager(argc, argv);
}
