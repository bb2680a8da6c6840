#pragma once

// Unpacking of downloaded archives (zip, tar with gzip, bzip2 or xz) that
// come from outside: every member is checked before the first byte is
// written, so a hostile archive leaves nothing behind.

#include "manager/app/status.h"

#include <QString>

namespace ostrevan {

// Checks every member of the archive against `dest_dir`: a member whose name
// is absolute, climbs out with "..", passes through a link of the archive,
// or is a link (symbolic or hard) whose target lies outside is refused with
// "Blocked path traversal in <format>: <member name>" (ZIP, TAR, ...); device files and the like
// are refused too. A name that climbs with ".." but stays inside is fine.
Status check_archive_members(const QString& archive_path, const QString& dest_dir);

// check_archive_members, then extracts every member into `dest_dir` (made
// when missing): files keep their permission bits (set-id bits dropped),
// links that stay inside are made as links. On a failure after the check
// the folder may hold part of the archive; callers that must keep an old
// folder working extract into a fresh one (replace_dir_atomically).
Status extract_archive(const QString& archive_path, const QString& dest_dir);

}  // namespace ostrevan
