#include "manager/spotlight/spotlight_api.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"

namespace ostrevan {

namespace {
constexpr bool kSpotlightClientAvailable = true;
}

bool _spotlight_live_feed_enabled(const Json& settings) {
    if (!kSpotlightClientAvailable || !settings.is_object()) return false;
    const auto it = settings.find("enable_spotlight");
    if (it == settings.end()) return app_context().env.enable_spotlight;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return spotlight_env_enabled(qstr(it->get<std::string>()));
    if (it->is_number()) return it->get<double>() != 0.0;
    return false;
}

bool _spotlight_feature_enabled(const Json& settings) { return _spotlight_live_feed_enabled(settings); }

SpotlightApiClient::SpotlightApiClient() {
    QString url = qEnvironmentVariable("OV_SPOTLIGHT_API_BASE_URL").trimmed();
    if (url.isEmpty()) url = config_string(load_config(), "spotlight_api_base_url").trimmed();
    if (url.isEmpty()) url = QString::fromLatin1(SPOTLIGHT_DEFAULT_BASE_URL);
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    base_url = url;
}

}  // namespace ostrevan
