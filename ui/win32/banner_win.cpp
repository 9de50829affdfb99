#include "ui/win32/banner.hpp"

// windows.h before the headers that build on it.
// clang-format off
#include <windows.h>
#include <wincodec.h>
// clang-format on

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

namespace updater::win32 {

namespace {

// mingw-w64 10's headers stop at Fant; Windows 10 names mode 4 so.
constexpr auto interpolation_high_quality_cubic = static_cast<WICBitmapInterpolationMode>(4);

// The largest picture decoded or made: 64 Mi pixels, 256 MiB of BGRA.
constexpr long long max_picture_pixels = 1LL << 26;
// The largest picture file read.
constexpr std::size_t max_picture_bytes = std::size_t{64} << 20;

// One reference to a COM object, released at the end of its scope.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T** put() { return &p_; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM for the length of one call on this thread. A thread that runs COM
// in another mode already keeps it up, which serves as well.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

bool make_factory(ComRef<IWICImagingFactory>& factory) {
  return SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put())));
}

// The pixels of `source` as premultiplied BGRA.
std::optional<banner::Pixels> copy_pixels(IWICImagingFactory& factory, IWICBitmapSource* source,
                                          long long max_pixels) {
  ComRef<IWICFormatConverter> converter;
  if (FAILED(factory.CreateFormatConverter(converter.put()))) return std::nullopt;
  if (FAILED(converter->Initialize(source, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                   0.0, WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return std::nullopt;
  if (width > static_cast<UINT>(std::numeric_limits<int>::max() / 4) ||
      static_cast<long long>(width) * height > max_pixels)
    return std::nullopt;
  banner::Pixels pixels;
  pixels.width = static_cast<int>(width);
  pixels.height = static_cast<int>(height);
  pixels.data.resize(static_cast<std::size_t>(width) * height);
  const UINT stride = width * 4;
  const auto bytes = static_cast<UINT>(pixels.data.size() * 4);
  if (FAILED(converter->CopyPixels(nullptr, stride, bytes, reinterpret_cast<BYTE*>(pixels.data.data()))))
    return std::nullopt;
  return pixels;
}

std::optional<std::string> read_resource(HMODULE module, const std::wstring& name) {
  HRSRC found = ::FindResourceW(module, name.c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!found) return std::nullopt;
  const DWORD size = ::SizeofResource(module, found);
  HGLOBAL loaded = ::LoadResource(module, found);
  const void* data = loaded ? ::LockResource(loaded) : nullptr;
  if (!data) return std::nullopt;
  return std::string(static_cast<const char*>(data), size);
}

}  // namespace

std::optional<std::wstring> resource_name(std::string_view path) {
  if (path.size() <= resource_folder.size() + 1 || !path.starts_with(resource_folder)) return std::nullopt;
  const char separator = path[resource_folder.size()];
  if (separator != '\\' && separator != '/') return std::nullopt;
  return platform::utf16_from_utf8_replacing(path.substr(resource_folder.size() + 1));
}

std::optional<std::string> read_picture_source(std::string_view path, HMODULE module, std::size_t limit) {
  if (const auto name = resource_name(path)) return read_resource(module, *name);
  if (path.empty()) return std::nullopt;
  // Read no further than one byte past the limit: a longer file is refused.
  std::optional<std::string> bytes = platform::read_regular_file(std::string(path), limit);
  if (bytes && bytes->size() > limit) return std::nullopt;
  return bytes;
}

bool source_exists(std::string_view path, HMODULE module) {
  if (const auto name = resource_name(path)) {
    return ::FindResourceW(module, name->c_str(), MAKEINTRESOURCEW(10)) != nullptr ||
           ::FindResourceW(module, name->c_str(), MAKEINTRESOURCEW(14)) != nullptr;  // RT_GROUP_ICON
  }
  return !path.empty() &&
         ::GetFileAttributesW(platform::utf16_from_utf8_replacing(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<banner::Pixels> decode_picture(const std::string& bytes, long long max_pixels) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
  const ComScope com;
  if (!com.usable()) return std::nullopt;
  ComRef<IWICImagingFactory> factory;
  if (!make_factory(factory)) return std::nullopt;
  ComRef<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.put())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                          static_cast<DWORD>(bytes.size()))))
    return std::nullopt;
  ComRef<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.put())))
    return std::nullopt;
  ComRef<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.put()))) return std::nullopt;
  return copy_pixels(*factory.get(), frame.get(), max_pixels);
}

std::optional<banner::Pixels> load_banner(std::string_view path, HMODULE module, long long slot_width,
                                          long long slot_height) {
  if (!source_exists(path, module)) return std::nullopt;
  const std::optional<std::string> bytes = read_picture_source(path, module, max_picture_bytes);
  if (!bytes) return std::nullopt;
  std::optional<banner::Pixels> picture = decode_picture(*bytes, max_picture_pixels);
  if (!picture) return std::nullopt;
  return banner::scale_pixels_toolkit_way(std::move(*picture), slot_width, slot_height, max_picture_pixels);
}

std::optional<banner::Pixels> resample(const banner::Pixels& picture, int width, int height) {
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > max_picture_pixels ||
      picture.data.size() !=
          static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) ||
      picture.data.empty())
    return std::nullopt;
  const ComScope com;
  if (!com.usable()) return std::nullopt;
  ComRef<IWICImagingFactory> factory;
  if (!make_factory(factory)) return std::nullopt;
  ComRef<IWICBitmap> bitmap;
  const auto stride = static_cast<UINT>(picture.width) * 4;
  if (FAILED(factory->CreateBitmapFromMemory(
          static_cast<UINT>(picture.width), static_cast<UINT>(picture.height), GUID_WICPixelFormat32bppPBGRA,
          stride, static_cast<UINT>(picture.data.size() * 4),
          reinterpret_cast<BYTE*>(const_cast<std::uint32_t*>(picture.data.data())), bitmap.put())))
    return std::nullopt;
  ComRef<IWICBitmapScaler> scaler;
  if (FAILED(factory->CreateBitmapScaler(scaler.put())) ||
      FAILED(scaler->Initialize(bitmap.get(), static_cast<UINT>(width), static_cast<UINT>(height),
                                interpolation_high_quality_cubic))) {
    // A WIC older than Windows 10 lacks the mode; Fant is its best.
    scaler.reset();
    if (FAILED(factory->CreateBitmapScaler(scaler.put())) ||
        FAILED(scaler->Initialize(bitmap.get(), static_cast<UINT>(width), static_cast<UINT>(height),
                                  WICBitmapInterpolationModeFant)))
      return std::nullopt;
  }
  return copy_pixels(*factory.get(), scaler.get(), max_picture_pixels);
}

HICON load_icon(std::string_view path, HMODULE module, int size) {
  if (const auto name = resource_name(path))
    return static_cast<HICON>(::LoadImageW(module, name->c_str(), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (path.empty()) return nullptr;
  const std::wstring file = platform::utf16_from_utf8_replacing(path);
  // Only a file on a disk is opened: a pipe would hold the window's
  // construction.
  HANDLE probe =
      ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return nullptr;
  const bool on_disk = ::GetFileType(probe) == FILE_TYPE_DISK;
  ::CloseHandle(probe);
  if (!on_disk) return nullptr;
  return static_cast<HICON>(::LoadImageW(nullptr, file.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
}

}  // namespace updater::win32
