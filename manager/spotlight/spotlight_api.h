#pragma once

// The Spotlight feed's client and its gates. This build fetches no feed:
// the client only knows its address.

#include "manager/app/json.h"

#include <QString>

namespace ostrevan {

inline constexpr const char* SPOTLIGHT_DEFAULT_BASE_URL = "https://spotlight.ostrevan.com";

// True when the client is in the build, the settings are a mapping and
// their enable_spotlight is on; without that key OSTREVAN_ENABLE_SPOTLIGHT
// decides.
bool _spotlight_live_feed_enabled(const Json& settings);
// Whether the Spotlight page and its sidebar entry exist.
bool _spotlight_feature_enabled(const Json& settings);

class SpotlightApiClient {
public:
    // OV_SPOTLIGHT_API_BASE_URL, else the setting spotlight_api_base_url,
    // else the built-in address; no network work.
    SpotlightApiClient();

    QString base_url;
    double timeout = 15.0;
};

}  // namespace ostrevan
