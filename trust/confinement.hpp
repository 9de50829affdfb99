// Path confinement: every path that a published document names is mapped to
// a local path inside BASE_PATH, or refused with ManifestSecurityError.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/links.hpp"

namespace updater {

// The local path for `rel_path`, checked by the way it is written and through
// the links that exist on disk. Throws ManifestSecurityError with one of the
// five refusal messages; on Windows an unexpected file-system error while
// links are resolved is an ordinary failure.
std::string sanitize_manifest_rel_path(const nlohmann::ordered_json& rel_path);
std::string sanitize_manifest_rel_path(std::string_view rel_path);
// Text would convert to both of the above; these pick the text form.
inline std::string sanitize_manifest_rel_path(const std::string& rel_path) {
  return sanitize_manifest_rel_path(std::string_view(rel_path));
}
inline std::string sanitize_manifest_rel_path(const char* rel_path) {
  return sanitize_manifest_rel_path(std::string_view(rel_path));
}
// The same, for a caller that found nothing at the path's place a moment
// ago: the looks at the disk are made in the order that costs least for a
// file that is still missing (platform::resolve_links_pair). The result does
// not depend on it.
std::string sanitize_manifest_rel_path(std::string_view rel_path, platform::TargetSeen seen);

// How a refused value is written into its message: quoted, with control and
// invisible characters escaped.
std::string quoted_form(std::string_view text);

}  // namespace updater
