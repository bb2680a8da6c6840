#pragma once

// The pieces of the local API's image generation that are not about HTTP:
// the requested count, the entries' ids and times, the answer's charset
// and the history file the plug-in lists earlier images from.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QString>

#include <string>

namespace ostrevan {

// `n` of a generation request: unreadable or falsy values count as 1.
long long recraft_count(const Json& payload);
// UTC, ISO 8601 with microseconds (left out when zero) and "Z".
std::string iso_utc(double unix_seconds);
// "recraft-" and 16 random hex digits.
std::string random_recraft_id();
// The charset a Content-Type names, quotes removed; empty when none.
QString content_charset(const QString& content_type);

// The history, newest first; empty when the file is missing or unreadable.
Json read_recraft_history();
// Puts `entries` before the history, keeping at most the newest 100, in
// one step with other callers.
Status prepend_recraft_history(const Json& entries);

}  // namespace ostrevan
