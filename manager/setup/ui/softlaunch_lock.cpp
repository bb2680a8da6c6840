/*
 * Only ever locks: for an enabled host it returns before touching the row, so a picker locked
 * earlier stays locked. Either widget may be null.
 */
#include "manager/setup/ui/softlaunch_lock.h"

#include "manager/app/config.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/setup/release_states.h"

namespace ostrevan {

void _apply_softlaunch_picker_lock(PathPicker* picker, StatusLabel* status, const QString& dcc_id) {
    if (is_plugin_softlaunch_enabled(dcc_id)) return;
    if (picker) picker->set_locked(true);
    if (status) status->set_info(_plugin_softlaunch_message(dcc_id));
}

}  // namespace ostrevan
