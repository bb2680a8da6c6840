#pragma once

// Upkeep of the settings folder beside the store itself: files that may be
// something else than a regular file, the sweep of what interrupted saves
// leave, and the text a page shows when a save fails.

#include "manager/app/status.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostrevan {

// Removes the temporary files that writers into the settings folder
// (notifications.json among them) leave when the program is killed
// mid-save. Only for the instance that holds the single-instance lock: a
// running instance's save in progress would lose its file.
int remove_leftover_settings_temp_files();

// What a page shows when a save that the user started fails:
// "Could not save the settings: <reason>", in the interface's language.
QString save_failed_text(const Status& failed);

}  // namespace ostrevan
