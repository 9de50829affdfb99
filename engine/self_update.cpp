#include "engine/self_update.hpp"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "engine/atomic_write.hpp"
#include "engine/digest.hpp"
#include "engine/json_kind.hpp"
#include "engine/server.hpp"
#include "engine/signed_fetch.hpp"
#include "platform/helper_script.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "trust/confinement.hpp"
#include "trust/errors.hpp"

namespace updater {

namespace {

// Finds how the document writes the value of its top-level "version" member,
// for the one case where the parsed value has lost it: an integer too large
// for 64 bits, which the JSON reader holds as a float. A name given twice
// counts with its later value, as in the parsed document.
class VersionLexeme : public nlohmann::json_sax<ordered_json> {
 public:
  // The text of the last top-level "version" value when it was a number that
  // the reader held as a float; nothing for any other value.
  std::optional<std::string> lexeme;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
  bool number_float(number_float_t, const string_t& text) override { return value(text); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) pending_ = name == "version";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(std::optional<std::string> text) {
    if (depth_ == 1 && pending_) {
      lexeme = std::move(text);
      pending_ = false;
    }
    return true;
  }

  int depth_ = 0;
  bool pending_ = false;
};

// A number written without fraction and without exponent.
bool written_as_integer(std::string_view text) {
  return !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
}

// The file at the new-build path goes, whoever wrote it; a folder of that
// name is no build and stays. The helper script is never touched here.
void remove_new_build(const std::string& new_build_path) {
  const std::filesystem::path path = platform::path_from_utf8(new_build_path);
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) return;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<std::string> newer_version(const ordered_json& manifest, std::string_view document_bytes,
                                         std::int64_t running) {
  const auto member = manifest.find("version");
  if (member == manifest.end()) return std::nullopt;
  const ordered_json& version = *member;
  if (version.is_boolean()) {
    const std::int64_t n = version.get<bool>() ? 1 : 0;
    return n > running ? std::optional(std::to_string(n)) : std::nullopt;
  }
  if (version.is_number_unsigned()) {
    const auto n = version.get<std::uint64_t>();
    const bool newer = running < 0 || n > static_cast<std::uint64_t>(running);
    return newer ? std::optional(std::to_string(n)) : std::nullopt;
  }
  if (version.is_number_integer()) {
    const auto n = version.get<std::int64_t>();
    return n > running ? std::optional(std::to_string(n)) : std::nullopt;
  }
  if (version.is_number_float()) {
    VersionLexeme finder;
    ordered_json::sax_parse(document_bytes.begin(), document_bytes.end(), &finder);
    // Written as an integer, it lies beyond what 64 bits hold: above every
    // running version when positive, below it when negative.
    if (finder.lexeme && written_as_integer(*finder.lexeme) && !finder.lexeme->starts_with('-')) {
      return finder.lexeme;
    }
  }
  return std::nullopt;
}

SelfUpdateReport _check_self_update(HttpClient& http, WindowPort& window, const std::string& base_url) {
  return _check_self_update(http, window, base_url, platform::current_executable_path(),
                            _launch_self_update_helper);
}

SelfUpdateReport _check_self_update(HttpClient& http, WindowPort& window, const std::string& base_url,
                                    const std::string& executable_path, const HelperLauncher& launch) {
  const Config& c = config();
  if (!c.ENABLE_SELF_UPDATE) return SelfUpdateReport::NotLaunched;
  if (c.RUN_MODE != RunMode::Packaged) return SelfUpdateReport::NotLaunched;

  window.update_ui("Checking for launcher updates...");

  VerifiedDocument manifest;
  try {
    manifest = _fetch_verified_document(http, base_url, c.UPDATER_MANIFEST_FILENAME,
                                        c.UPDATER_MANIFEST_SIGNATURE_FILENAME);
  } catch (const ManifestSecurityError&) {
    throw;
  } catch (const std::exception&) {
    // No updater manifest to be had: the run goes on with this build.
    return SelfUpdateReport::NotLaunched;
  }

  const ordered_json& document = manifest.value;
  if (!document.is_object()) {
    throw Failure(c.UPDATER_MANIFEST_FILENAME.value_or("The updater manifest") +
                  " is not a JSON object but " + json_kind(document));
  }

  const std::optional<std::string> version = newer_version(document, manifest.bytes, c.UPDATER_VERSION);
  if (!version) return SelfUpdateReport::NotLaunched;

  const auto hash = document.find("hash");
  if (hash == document.end() || !json_truth(*hash)) return SelfUpdateReport::NotLaunched;

  const auto filename_member = document.find("filename");
  const ordered_json filename =
      filename_member == document.end() ? ordered_json("updater.exe") : *filename_member;
  try {
    // Only the verdict counts: the build is written beside the executable,
    // whatever folder its name points into.
    sanitize_manifest_rel_path(filename);
  } catch (const ManifestSecurityError&) {
    return SelfUpdateReport::NotLaunched;
  }

  window.update_ui("Downloading launcher update v" + *version + "...");

  const std::string new_build_path = executable_path + ".new";
  try {
    const std::string url = base_url + encode_url_path(filename.get_ref<const std::string&>());
    const std::int64_t limit = c.MAX_DECOMPRESSED_SIZE;
    const std::size_t read_limit = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    std::string build = http.get_body(url, http.timeouts().build, read_limit);

    // A build that is too long or does not match was never written, so an
    // earlier new-build file stays where it is.
    if (limit < 0 || build.size() > read_limit) return SelfUpdateReport::NotLaunched;
    if (!hash->is_string() || get_md5_bytes(build) != hash->get_ref<const std::string&>()) {
      return SelfUpdateReport::NotLaunched;
    }
    // Without the executable's own path there is no place for the build.
    if (executable_path.empty()) return SelfUpdateReport::NotLaunched;

    _atomic_write(new_build_path, build);
    build = std::string();
    if (launch(executable_path, new_build_path)) return SelfUpdateReport::Launched;
  } catch (const std::exception&) {
    // Any failure from the download on falls through to the clean-up.
  }
  remove_new_build(new_build_path);
  return SelfUpdateReport::NotLaunched;
}

bool _launch_self_update_helper(const std::string& executable_path, const std::string& new_build_path) {
  return platform::start_self_update_helper(executable_path, new_build_path);
}

}  // namespace updater
