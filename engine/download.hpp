// The download of one manifest entry: the compressed copy first when the
// manifest offers one, silently the plain file otherwise; size and digest
// checked; installed atomically.
#pragma once

#include <string>

#include "config/config.hpp"
#include "engine/http.hpp"

namespace updater {

// Returns once the file is installed at `local_path`, whose folder exists.
// Throws an ordinary failure, never ManifestSecurityError.
void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ordered_json& entry, const std::string& local_path);

}  // namespace updater
