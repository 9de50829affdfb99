#include "tools/publish/game_tree.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "engine/install_record.hpp"
#include "engine/release_metadata.hpp"
#include "engine/release_record.hpp"
#include "platform/links.hpp"
#include "tools/publish/chunk_store.hpp"
#include "tools/publish/path_rules.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

std::string join_problems(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) {
    if (!text.empty()) text += '\n';
    text += p;
  }
  return text;
}

const char* special_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    default:
      return "not a regular file";
  }
}

class Scanner {
 public:
  Scanner(const fs::path& root, const ScanOptions& options) : root_(root), options_(options) {}

  void walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      problem(prefix.empty() ? std::string(".") : prefix, "cannot be read: " + ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().native();
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      visit(entry.path(), rel);
    }
    if (ec) problem(prefix.empty() ? std::string(".") : prefix, "cannot be read: " + ec.message());
  }

  std::vector<GameFile> result() {
    if (!problems_.empty()) {
      std::sort(problems_.begin(), problems_.end());
      throw RefusedTree(std::move(problems_));
    }
    std::sort(files_.begin(), files_.end(),
              [](const GameFile& a, const GameFile& b) { return a.rel_path < b.rel_path; });
    return std::move(files_);
  }

 private:
  void problem(const std::string& rel, const std::string& why) {
    problems_.push_back(shown_name(rel) + " " + why);
  }

  bool name_ok(const std::string& rel) {
    if (auto why = manifest_path_problem(rel)) {
      problem(rel, *why + ", which the updater refuses");
      return false;
    }
    if (auto why = windows_name_problem(rel)) {
      problem(rel, *why);
      return false;
    }
    return true;
  }

  // Two names that differ only in letter case are one file on Windows.
  void claim(const std::string& rel) {
    std::size_t slash = 0;
    while (true) {
      slash = rel.find('/', slash);
      const std::string prefix = rel.substr(0, slash);
      auto [it, fresh] = claimed_.emplace(case_folded(prefix), prefix);
      if (!fresh && it->second != prefix) {
        problem(prefix, "differs only in letter case from " + shown_name(it->second) +
                            "; the two are one file on Windows");
        return;
      }
      if (slash == std::string::npos) return;
      ++slash;
    }
  }

  void visit(const fs::path& path, const std::string& rel) {
    if (!name_ok(rel)) return;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec) {
      problem(rel, "cannot be examined: " + ec.message());
      return;
    }
    if (fs::is_directory(own)) {
      walk(path, rel);
      return;
    }
    fs::path source = path;
    fs::file_status target = own;
    if (fs::is_symlink(own)) {
      const fs::path resolved = fs::canonical(path, ec);
      if (ec) {
        problem(rel, "is a link whose target is missing");
        return;
      }
      if (!platform::lies_within(root_.native(), resolved.native())) {
        problem(rel, "is a link that leaves the game folder (to " + shown_name(resolved.native()) + ")");
        return;
      }
      target = fs::status(resolved, ec);
      if (fs::is_directory(target)) {
        problem(rel, "is a link to a folder; only links to files are published (as copies)");
        return;
      }
      source = resolved;
    }
    if (!fs::is_regular_file(target)) {
      problem(rel, std::string("is ") + special_kind(target.type()) + ", which cannot be published");
      return;
    }
    if (is_document_name(rel)) {
      problem(rel, "has the name of a document that the client folder holds itself");
      return;
    }
    if (is_chunk_store_path(rel)) {
      problem(rel, "lies in the folder of the chunk store, which the client folder holds itself");
      return;
    }
    // The updater writes its settings there after every choice, so the
    // installed file would never keep the published content. The name is
    // the deployment's, as its updater knows it.
    if (case_folded(rel) == case_folded(settings_filename)) {
      problem(rel, "has the name of the settings file that the updater keeps beside itself");
      return;
    }
    // The updater rewrites its record of installed releases after every
    // update; a published copy could only undo it.
    if (case_folded(rel) == case_folded(std::string(release_record_filename))) {
      problem(rel, "has the name of the record of installed releases that the updater keeps beside itself");
      return;
    }
    // The run holds its folder's lock file and rewrites its record of
    // installed files after every update; a published copy of either would
    // undo the record or let two runs overlap.
    if (case_folded(rel) == case_folded(std::string(install_record_filename)) ||
        case_folded(rel) == case_folded(std::string(folder_lock_filename))) {
      problem(rel, "has the name of a file that the updater keeps beside itself for its runs");
      return;
    }
    if (rel.find('/') == std::string::npos && case_folded(rel) == case_folded(options_.updater_name)) {
      problem(rel,
              "has the name of the updater itself, whose file is held while it runs; "
              "the updater could never install it");
      return;
    }
    // The size and the time of the last write in one look.
    std::error_code looked;
    const std::optional<platform::FileStamp> stamp = platform::file_stamp(source.native(), looked);
    if (!stamp) {
      problem(rel, "cannot be examined: " + looked.message());
      return;
    }
    const auto size = static_cast<std::uintmax_t>(stamp->size);
    if (size > options_.max_file_size) {
      problem(rel, "is " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(options_.max_file_size) + " bytes that the updater installs");
      return;
    }
    claim(rel);
    files_.push_back(GameFile{rel, source.native(), size, stamp->written_ns});
  }

  fs::path root_;
  ScanOptions options_;
  std::vector<GameFile> files_;
  std::vector<std::string> problems_;
  std::map<std::string, std::string> claimed_;
};

}  // namespace

RefusedTree::RefusedTree(std::vector<std::string> problems)
    : Failure(join_problems(problems)), problems_(std::move(problems)) {}

bool is_document_name(std::string_view rel_path) {
  return rel_path == manifest_name || rel_path == manifest_signature_name ||
         rel_path == updater_manifest_name || rel_path == updater_manifest_signature_name ||
         rel_path == release_metadata_filename;
}

std::optional<std::size_t> read_full(platform::RegularFile& in, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::optional<std::size_t> n = in.read(buffer + got, size - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

GameFileReader::GameFileReader(const GameFile& file)
    : file_(file), in_(platform::RegularFile::open_regular(file.source)) {
  if (!in_) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
}

std::string_view GameFileReader::next(char* buffer, std::size_t size) {
  const std::optional<std::size_t> got = read_full(*in_, buffer, size);
  if (!got) throw Failure(file_.rel_path + ": cannot read: " + std::strerror(errno));
  return std::string_view(buffer, *got);
}

std::vector<std::string> served_name_warnings(const std::vector<GameFile>& files) {
  std::vector<std::string> warnings;
  for (const auto& file : files) {
    if (auto warning = served_name_warning(file.rel_path)) warnings.push_back(std::move(*warning));
  }
  return warnings;
}

std::vector<GameFile> scan_game_folder(const std::string& game_dir, const ScanOptions& options) {
  std::error_code ec;
  const fs::path root = fs::canonical(game_dir, ec);
  if (ec) throw Failure(game_dir + ": cannot open the game folder: " + ec.message());
  if (!fs::is_directory(root)) throw Failure(game_dir + ": not a folder");
  Scanner scanner(root, options);
  scanner.walk(root, "");
  return scanner.result();
}

}  // namespace updater::publish
