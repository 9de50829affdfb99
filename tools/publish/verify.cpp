#include "tools/publish/verify.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/chunk_list.hpp"
#include "engine/digest.hpp"
#include "engine/gzip.hpp"
#include "engine/http.hpp"
#include "engine/manifest_entry.hpp"
#include "engine/md5.hpp"
#include "engine/pack.hpp"
#include "engine/server.hpp"
#include "engine/sha256.hpp"
#include "engine/signed_fetch.hpp"
#include "engine/updater_manifest.hpp"
#include "platform/file_read.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/pack_writer.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/threads.hpp"
#include "trust/signature.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

class FolderSource : public ClientSource {
 public:
  explicit FolderSource(std::string dir) : dir_(std::move(dir)) {}
  bool reads_in_parallel() const override { return true; }
  std::optional<std::string> fetch(const std::string& rel_path, std::size_t limit, Kind) override {
    const std::string path = dir_ + "/" + rel_path;
    std::error_code ec;
    if (!fs::is_regular_file(platform::path_from_utf8(path), ec)) return std::nullopt;
    std::optional<std::string> bytes = platform::read_regular_file(path, limit);
    if (!bytes) throw Failure(rel_path + ": cannot read");
    return bytes;
  }

 private:
  std::string dir_;
};

class ServerSource : public ClientSource {
 public:
  ServerSource(std::string url, const std::string& ca_file)
      : url_(std::move(url)), http_(HttpClientOptions{.timeouts = {}, .extra_ca_file = ca_file}) {
    if (!url_.ends_with('/')) url_ += '/';
  }
  std::optional<std::string> fetch(const std::string& rel_path, std::size_t limit, Kind kind) override {
    // Documents go unencoded, game files encoded, as the updater asks for them.
    const bool document = kind == Kind::Document;
    const std::string url = url_ + (document ? rel_path : encode_url_path(rel_path));
    try {
      return http_.get_body(url, document ? http_.timeouts().document : http_.timeouts().plain, limit);
    } catch (const HttpStatusError& e) {
      if (e.status() == 404) return std::nullopt;
      throw;
    }
  }

 private:
  std::string url_;
  HttpClient http_;
};

class Checker {
 public:
  Checker(ClientSource& source, const VerifyOptions& options, const AlreadyChecked& already_checked)
      : source_(source), options_(options), already_checked_(already_checked) {}

  VerifyReport run() {
    if (auto manifest = signed_document(manifest_name)) check_game_manifest(manifest->value);
    check_updater_manifest();
    return std::move(report_);
  }

  std::vector<std::string> run_entry(const std::string& path, const nlohmann::ordered_json& entry) {
    check_entry(path, entry);
    return std::move(report_.problems);
  }

 private:
  // What the checks of one entry found, kept apart while the entries are
  // checked on several threads and joined in manifest order afterwards.
  struct Found {
    std::vector<std::string> problems;
    std::size_t files = 0;
    std::size_t compressed = 0;
  };
  static inline thread_local Found* found_here = nullptr;

  void problem(const std::string& text) {
    (found_here ? found_here->problems : report_.problems).push_back(text);
  }
  void count_file() { found_here ? ++found_here->files : ++report_.files; }
  void count_compressed() { found_here ? ++found_here->compressed : ++report_.compressed; }

  bool vouched_for(const std::string& rel_path, const ManifestEntry& entry) const {
    return already_checked_ && already_checked_(rel_path, entry);
  }

  std::optional<std::string> fetch(const std::string& rel_path, std::size_t limit,
                                   ClientSource::Kind kind = ClientSource::Kind::File) {
    try {
      return source_.fetch(rel_path, limit, kind);
    } catch (const std::exception& e) {
      problem(rel_path + ": cannot be read: " + e.what());
      return std::nullopt;
    }
  }

  // The document with its bytes, when it exists, is signed by the key and is JSON.
  std::optional<VerifiedDocument> signed_document(const std::string& name, bool optional = false) {
    std::optional<std::string> bytes;
    try {
      bytes = source_.fetch(name, max_document_size, ClientSource::Kind::Document);
    } catch (const std::exception& e) {
      problem(name + ": cannot be read: " + e.what());
      return std::nullopt;
    }
    if (!bytes) {
      if (!optional) problem(name + ": missing");
      return std::nullopt;
    }
    const auto sig = fetch(name + ".sig", max_signature_file_size, ClientSource::Kind::Document);
    if (!sig) {
      problem(name + ".sig: missing");
    } else if (!verify_signature(*bytes, signature_text(*sig), options_.public_key_hex, true)) {
      problem(name + ": signature does not verify against the public key");
    }
    try {
      ordered_json value = parse_document(*bytes);
      return VerifiedDocument{std::move(*bytes), std::move(value)};
    } catch (const std::exception& e) {
      problem(name + ": not a valid document: " + e.what());
      return std::nullopt;
    }
  }

  void check_game_manifest(const nlohmann::ordered_json& manifest) {
    if (!manifest.is_object()) {
      problem(manifest_name + ": not a JSON object");
      return;
    }
    if (!source_.reads_in_parallel() || manifest.size() < 2) {
      for (const auto& [path, entry] : manifest.items()) check_entry(path, entry);
      return;
    }
    std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> entries;
    entries.reserve(manifest.size());
    for (const auto& [path, entry] : manifest.items()) entries.emplace_back(&path, &entry);
    std::vector<Found> found(entries.size());
    std::atomic<std::size_t> next{0};
    // A check holds a file, its compressed copy and what that decodes to:
    // the threads together hold at most a budget of bytes, and a file of
    // the budget's size or of no declared size is checked alone.
    constexpr std::uint64_t budget = std::uint64_t{1} << 30;
    std::mutex lock;
    std::condition_variable freed;
    std::uint64_t held = 0;
    auto cost = [&](const nlohmann::ordered_json& entry) -> std::uint64_t {
      if (!entry.is_object()) return 0;
      const auto size = entry.find("size");
      if (size == entry.end() || !size->is_number_unsigned()) return budget;
      return std::min(budget, size->get<std::uint64_t>() * 3);
    };
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
        const std::uint64_t mine = cost(*entries[i].second);
        {
          std::unique_lock hold(lock);
          freed.wait(hold, [&] { return held + mine <= budget; });
          held += mine;
        }
        found_here = &found[i];
        try {
          check_entry(*entries[i].first, *entries[i].second);
        } catch (const std::exception& e) {
          problem(*entries[i].first + ": cannot be checked: " + e.what());
        }
        found_here = nullptr;
        {
          std::lock_guard hold(lock);
          held -= mine;
        }
        freed.notify_all();
      }
    };
    const unsigned threads = std::min<std::size_t>(thread_count(0), entries.size());
    run_on_threads(threads, work);
    for (auto& f : found) {
      for (auto& p : f.problems) report_.problems.push_back(std::move(p));
      report_.files += f.files;
      report_.compressed += f.compressed;
    }
  }

  void check_entry(const std::string& path, const nlohmann::ordered_json& entry) {
    count_file();
    if (auto why = manifest_path_problem(path)) {
      problem(manifest_name + ": " + shown_name(path) + " " + *why + ", which the updater refuses");
      return;
    }
    ManifestEntry typed;
    try {
      typed = ManifestEntry::parse(path, entry);
    } catch (const UnusableEntry& unusable) {
      problem(path + (unusable.reason() == UnusableEntry::Reason::NotAnObject
                          ? ": its manifest entry is not an object"
                          : ": its manifest entry has no hash of 32 lowercase hexadecimal digits"));
      return;
    }
    if (!typed.hash_is_digest()) {
      problem(path + ": its manifest entry has no hash of 32 lowercase hexadecimal digits");
      return;
    }
    const std::optional<std::uint64_t> declared = typed.size.whole_bytes();
    if (!declared) problem(path + ": its manifest entry has a size that is not a whole number");
    if (vouched_for(path, typed)) {
      if (typed.compressed) check_compressed(path, typed);
      check_packs(path, typed, declared);
      return;
    }
    // A large file's compressed copy is decoded beside the reading of the
    // file itself; its problems still come after the file's. The decoded
    // copy is compared with the file once the file has matched its hash.
    if (typed.compressed && source_.reads_in_parallel() && declared && *declared > (std::uint64_t{4} << 20)) {
      Found copy;
      std::optional<std::string> bytes;
      std::promise<const std::string*> matched;
      std::shared_future<const std::string*> matched_file = matched.get_future().share();
      WorkerThreads beside;
      const bool started = beside.start([&] {
        found_here = &copy;
        try {
          check_compressed(path, typed, &matched_file);
        } catch (const std::exception& e) {
          problem(path + ".gz: cannot be checked: " + e.what());
        }
        found_here = nullptr;
      });
      // Without a thread of its own the copy is checked after the file.
      if (started) {
        try {
          check_file(path, typed, declared, &bytes, &matched);
        } catch (...) {
          // The copy's check then decodes on its own.
          try {
            matched.set_value(nullptr);
          } catch (const std::future_error&) {
          }
          beside.join();
          throw;
        }
        beside.join();
        for (auto& p : copy.problems) problem(p);
        count_compressed();
        if (typed.chunk_list) check_chunks(path, typed, declared);
        check_packs(path, typed, declared);
        return;
      }
    }
    check_file(path, typed, declared);
    if (typed.compressed) check_compressed(path, typed);
    if (typed.chunk_list) check_chunks(path, typed, declared);
    check_packs(path, typed, declared);
  }

  // What the check of one pack found: nothing when the pack is unsound.
  struct PackChecked {
    std::once_flag once;
    std::optional<PackIndex> index;
    std::uint64_t size = 0;
  };

  // Every pack that the entry names, as the updater reads one: present,
  // within the size limit, its bytes those of its name, its index sound
  // and each object decoding to its length and SHA-256; then what it holds
  // of this file as the entry says: how many of the file's objects (its
  // list and chunks, or the small file itself) and their stored bytes. A
  // pack's own faults are named once, however many entries name it.
  void check_packs(const std::string& path, const ManifestEntry& typed,
                   const std::optional<std::uint64_t>& declared) {
    if (typed.packs.empty()) return;
    std::vector<std::string> objects;
    bool objects_known = true;
    if (typed.chunk_list) {
      objects_known = false;
      if (declared && is_sha256_text(*typed.chunk_list)) {
        const std::string list_rel = chunk_list_path(*typed.chunk_list);
        const auto text = fetch(list_rel, static_cast<std::size_t>(chunk_list_text_bound(*declared)));
        if (text && sha256_hex(*text) == *typed.chunk_list) {
          try {
            const ChunkList list = read_chunk_list(*text, *declared);
            objects.push_back(*typed.chunk_list);
            for (const ChunkRef& chunk : list.chunks) objects.push_back(chunk.sha256);
            objects_known = true;
          } catch (const ChunkListError&) {
            // Named by the check of the list.
          }
        }
      }
    } else if (typed.sha256) {
      objects.push_back(*typed.sha256);
    } else {
      problem(path + ": its manifest entry names packs but no sha256 of its own");
      objects_known = false;
    }
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    for (const PackRef& ref : typed.packs) {
      const std::string rel = pack_path(ref.sha256);
      if (vouched_for(rel, typed)) continue;
      const PackChecked& pack = checked_pack(ref.sha256);
      if (!pack.index) continue;
      if (pack.size != ref.size) {
        problem(path + ": its pack " + rel + " has " + std::to_string(pack.size) +
                " bytes, the manifest says " + std::to_string(ref.size));
        continue;
      }
      if (!objects_known) continue;
      std::uint64_t held = 0;
      std::uint64_t bytes = 0;
      for (const std::string& object : objects) {
        if (const auto at = pack.index->find(object)) {
          ++held;
          bytes += pack.index->objects()[*at].stored_length;
        }
      }
      if (held != ref.objects || bytes != ref.bytes) {
        problem(path + ": its pack " + rel + " holds " + std::to_string(held) + " of its objects in " +
                std::to_string(bytes) + " bytes, the manifest says " + std::to_string(ref.objects) + " in " +
                std::to_string(ref.bytes));
      }
    }
  }

  // The pack named `sha256`, checked once; one pack is held at a time.
  const PackChecked& checked_pack(const std::string& sha256) {
    PackChecked* pack = nullptr;
    {
      std::lock_guard hold(packs_lock_);
      auto& slot = packs_[sha256];
      if (!slot) slot = std::make_unique<PackChecked>();
      pack = slot.get();
    }
    std::call_once(pack->once, [&] {
      std::lock_guard one_at_a_time(pack_reading_);
      const std::string rel = pack_path(sha256);
      const auto bytes = fetch(rel, static_cast<std::size_t>(options_.max_file_size));
      if (!bytes) {
        problem(rel + ": missing");
        return;
      }
      if (bytes->size() > options_.max_file_size) {
        problem(rel + ": larger than " + std::to_string(options_.max_file_size) + " bytes");
        return;
      }
      if (sha256_hex(*bytes) != sha256) {
        problem(rel + ": does not match its name");
        return;
      }
      const std::size_t line_end = bytes->find('\n');
      if (line_end == std::string::npos) {
        problem(rel + ": has no index line");
        return;
      }
      PackIndex index;
      try {
        index = read_pack_index(std::string_view(*bytes).substr(0, line_end), bytes->size());
      } catch (const PackError& e) {
        std::string why = e.what();
        if (why.starts_with("pack: ")) why.erase(0, 6);
        problem(rel + ": " + why);
        return;
      }
      bool sound = true;
      for (std::size_t i = 0; i < index.objects().size(); ++i) {
        const PackObject& object = index.objects()[i];
        const std::string_view stored = std::string_view(*bytes).substr(
            static_cast<std::size_t>(index.offsets()[i]), static_cast<std::size_t>(object.stored_length));
        if (!holds_object(stored, object)) {
          problem(rel + ": object " + std::to_string(i) + " (" + object.sha256 +
                  ") does not decode to the object of its name");
          sound = false;
        }
      }
      if (!sound) return;
      pack->size = bytes->size();
      pack->index = std::move(index);
    });
    return *pack;
  }

  // The chunk list that the entry names and every chunk of it, as the
  // updater reads them: the list's text under its name, made for a file of
  // the entry's size; each chunk of its stored length, decoding to bytes of
  // its SHA-256; and all of them together to the file's content, so that a
  // list made for another file of the same size is found too.
  void check_chunks(const std::string& path, const ManifestEntry& typed,
                    const std::optional<std::uint64_t>& declared) {
    const std::string& name = *typed.chunk_list;
    if (!is_sha256_text(name)) {
      problem(path + ": its chunk_list is not 64 lowercase hexadecimal digits");
      return;
    }
    if (!declared) return;  // no list can be read for it; said above
    const std::string list_rel = chunk_list_path(name);
    const std::string of_list = list_rel + " (the chunk list of " + path + ")";
    const auto text = fetch(list_rel, static_cast<std::size_t>(chunk_list_text_bound(*declared)));
    if (!text) {
      problem(of_list + ": missing");
      return;
    }
    if (text->size() > chunk_list_text_bound(*declared) || sha256_hex(*text) != name) {
      problem(of_list + ": does not match its name");
      return;
    }
    ChunkList list;
    try {
      list = read_chunk_list(*text, *declared);
    } catch (const ChunkListError& e) {
      problem(of_list + ": " + e.what());
      return;
    }
    Md5 whole;
    bool every_chunk_sound = true;
    for (const ChunkRef& chunk : list.chunks) {
      const std::string rel = chunk_object_path(chunk);
      const std::string of_chunk = rel + " (a chunk of " + path + ")";
      const auto stored = fetch(rel, static_cast<std::size_t>(chunk.stored_length));
      std::optional<std::string> why;
      std::string plain;
      if (!stored) {
        why = "missing";
      } else if (stored->size() != chunk.stored_length) {
        why = std::to_string(stored->size()) + " bytes, its list says " + std::to_string(chunk.stored_length);
      } else if (chunk.storage == ChunkStorage::Gzip) {
        try {
          plain = gunzip(*stored, static_cast<std::size_t>(chunk.length));
        } catch (const std::exception& e) {
          why = std::string("not valid gzip: ") + e.what();
        }
      } else {
        plain = *stored;
      }
      if (!why && (plain.size() != chunk.length || sha256_hex(plain) != chunk.sha256))
        why = "does not hold the chunk of its name";
      if (why) {
        problem(of_chunk + ": " + *why);
        every_chunk_sound = false;
        continue;
      }
      whole.update(plain);
    }
    if (every_chunk_sound && whole.finish_hex() != typed.hash)
      problem(of_list + ": its chunks do not give the content of " + path);
  }

  // With `kept` and `matched`, the bytes read stay in `kept`, and `matched`
  // is given them when they match the hash, nothing otherwise.
  void check_file(const std::string& path, const ManifestEntry& typed,
                  const std::optional<std::uint64_t>& declared, std::optional<std::string>* kept = nullptr,
                  std::promise<const std::string*>* matched = nullptr) {
    std::optional<std::string> read = fetch(path, options_.max_file_size);
    std::optional<std::string>& bytes = kept ? *kept : read;
    if (kept) bytes = std::move(read);
    const std::string* same = nullptr;
    if (!bytes) {
      problem(path + ": missing");
    } else if (bytes->size() > options_.max_file_size) {
      problem(path + ": larger than " + std::to_string(options_.max_file_size) + " bytes");
    } else {
      if (get_md5_bytes(*bytes) != typed.hash) {
        problem(path + ": content does not match its hash");
      } else {
        same = &*bytes;
      }
      if (declared && *declared != bytes->size()) {
        problem(path + ": " + std::to_string(bytes->size()) + " bytes, the manifest says " +
                std::to_string(*declared));
      }
    }
    if (matched) matched->set_value(same);
  }

  // With `matched_file`, the compressed copy's digest is read beside its
  // decoding, and the decoded bytes that equal the file, which matched the
  // hash, need no digest of their own.
  void check_compressed(const std::string& path, const ManifestEntry& entry,
                        std::shared_future<const std::string*>* matched_file = nullptr) {
    count_compressed();
    const std::string gz_path = compressed_path(path);
    if (vouched_for(gz_path, entry)) return;
    const auto gz = fetch(gz_path, options_.max_file_size);
    if (!gz) {
      problem(gz_path + ": missing");
      return;
    }
    std::optional<std::string> gz_md5;
    // Read again below when it could not be.
    ReadAhead digest;
    if (matched_file && entry.compressed_hash_is_digest()) digest.start([&] { gz_md5 = get_md5_bytes(*gz); });
    std::optional<std::string> decode_problem;
    try {
      ByteBuffer output;
      gunzip_into(*gz, options_.max_file_size, output);
      const std::string_view decoded = output.view();
      const std::string* file = matched_file ? matched_file->get() : nullptr;
      if (decoded.size() > options_.max_file_size) {
        decode_problem =
            gz_path + ": decodes to more than " + std::to_string(options_.max_file_size) + " bytes";
      } else if (!(file && *file == decoded) && get_md5_bytes(decoded) != entry.hash) {
        decode_problem = gz_path + ": does not decode to the content of " + path;
      }
    } catch (const std::exception& e) {
      decode_problem = gz_path + ": not valid gzip: " + e.what();
    }
    digest.join();
    if (!entry.compressed_hash_is_digest() ||
        (gz_md5 ? *gz_md5 : get_md5_bytes(*gz)) != *entry.compressed_hash) {
      problem(gz_path + ": does not match its compressed_hash");
    }
    if (decode_problem) problem(*decode_problem);
  }

  void check_updater_manifest() {
    const std::string name = updater_manifest_name;
    auto document = signed_document(name, true);
    if (!document) return;
    if (!document->value.is_object()) {
      problem(name + ": not a JSON object");
      return;
    }
    const UpdaterManifest m = UpdaterManifest::parse(name, document->value, document->bytes);
    if (!m.version.is_whole_number()) problem(name + ": version is not a whole number");
    if (!m.filename) {
      problem(name + ": filename is not a text");
      return;
    }
    const std::string& filename = *m.filename;
    if (auto why = manifest_path_problem(filename)) {
      problem(name + ": filename " + shown_name(filename) + " " + *why + ", which the updater refuses");
      return;
    }
    if (!m.hash_is_digest()) {
      problem(name + ": hash is not 32 lowercase hexadecimal digits");
      return;
    }
    report_.updater_build = true;
    const auto build = fetch(filename, options_.max_file_size);
    if (!build) {
      problem(filename + ": missing");
    } else if (build->size() > options_.max_file_size) {
      problem(filename + ": larger than " + std::to_string(options_.max_file_size) + " bytes");
    } else if (get_md5_bytes(*build) != *m.hash) {
      problem(filename + ": content does not match the updater manifest's hash");
    }
  }

  ClientSource& source_;
  VerifyOptions options_;
  const AlreadyChecked& already_checked_;
  VerifyReport report_;
  std::mutex packs_lock_;
  std::map<std::string, std::unique_ptr<PackChecked>> packs_;
  std::mutex pack_reading_;
};

}  // namespace

std::unique_ptr<ClientSource> open_client_source(const std::string& target, const std::string& ca_file) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    if (!ca_file.empty() && !platform::read_regular_file(ca_file)) {
      throw Failure(ca_file + ": cannot read the certificate authorities' file");
    }
    return std::make_unique<ServerSource>(target, ca_file);
  }
  if (!ca_file.empty()) throw Failure("--ca-file applies to a URL, not to a folder");
  if (!fs::is_directory(target)) throw Failure(target + ": not a folder");
  return std::make_unique<FolderSource>(target);
}

VerifyReport verify_client_folder(ClientSource& source, const VerifyOptions& options,
                                  const AlreadyChecked& already_checked) {
  return Checker(source, options, already_checked).run();
}

std::vector<std::string> verify_game_file(ClientSource& source, const VerifyOptions& options,
                                          const std::string& rel_path, const nlohmann::ordered_json& entry) {
  const AlreadyChecked none;
  return Checker(source, options, none).run_entry(rel_path, entry);
}

}  // namespace updater::publish
