#include "manager/app/entry.h"
#include "manager/shell/ui/run_manager.h"
#include "manager/updates/self_update.h"

int main(int argc, char** argv) {
    if (const int status = ostrevan::prepare_start(); status != 0) return status;
    // The replacer of a Windows update acts before the lock, which the old
    // manager still holds while it ends.
    if (const std::optional<int> status = ostrevan::handle_update_flag(argc, argv)) return *status;
    return ostrevan::run_manager(argc, argv);
}
