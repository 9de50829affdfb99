// A growable run of bytes whose room is not filled in before it is used: a
// page of it is touched only when bytes are written there, and its room can
// be kept from one file to the next, so that a large file does not cost a
// fresh set of memory pages each time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace updater {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  char* data() noexcept { return storage_.get(); }
  std::string_view view() const noexcept { return {storage_.get(), size_}; }

  // Forgets the contents and keeps the room.
  void clear() noexcept { size_ = 0; }
  // Gives the room back.
  void release() noexcept {
    storage_.reset();
    size_ = 0;
    capacity_ = 0;
  }

  // Room for at least `wanted` bytes in all, the contents kept. An empty
  // buffer gives up its old room before it takes the new, so that the two
  // are never held at once.
  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    if (size_ == 0) release();
    auto larger = std::make_unique_for_overwrite<char[]>(wanted);
    if (size_ > 0) std::memcpy(larger.get(), storage_.get(), size_);
    storage_ = std::move(larger);
    capacity_ = wanted;
  }

  // Room for `more` bytes after the contents, doubling the room when it must
  // grow, but never beyond `most` bytes in all (`most` >= size() + more).
  void make_room(std::size_t more, std::size_t most) {
    if (capacity_ - size_ >= more) return;
    const std::size_t doubled = capacity_ > most / 2 ? most : std::max<std::size_t>(2 * capacity_, 64 * 1024);
    reserve(std::max(size_ + more, std::min(doubled, most)));
  }

  void append(std::string_view piece, std::size_t most) {
    if (piece.empty()) return;
    make_room(piece.size(), most);
    std::memcpy(storage_.get() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }

  // The room after the contents, which a writer fills before it tells how
  // much it wrote with commit().
  char* tail() noexcept { return storage_.get() + size_; }
  std::size_t tail_room() const noexcept { return capacity_ - size_; }
  void commit(std::size_t written) noexcept { size_ += written; }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace updater
