// The banner picture at the top of the window, scaled for its slot.
//
// Two ways of loading exist. The image library (when the build has it)
// resizes to exactly the slot's size. The toolkit way can only shrink or
// enlarge by whole-number factors, so its result comes near the slot's size.
// Both ways are kept apart from the window so that each can be tested alone.
#pragma once

#include <QImage>
#include <QString>
#include <optional>

#include "ui/banner_scale.hpp"

namespace updater::banner {

// Keeps the pixels of columns and rows 0, f, 2f, ... and drops the others:
// the result is ceil(w / f) by ceil(h / f). A null image on failure.
QImage shrink_by(const QImage& image, int factor);

// Turns every pixel into a block of f by f pixels of its colour. A null
// image on failure (a result too large to hold, for instance).
QImage enlarge_by(const QImage& image, int factor);

// The toolkit way applied to an image already decoded.
QImage scale_toolkit_way(const QImage& image, long long slot_width, long long slot_height);

// Whether `path` names a file whose reading ends: a regular file or a link
// to one, a resource included.
bool is_readable_file(const QString& path);

// The toolkit way from a file (any path Qt opens, resources included).
std::optional<QImage> load_toolkit_way(const QString& path, long long slot_width, long long slot_height);

// Whether this build carries the image library.
bool has_image_library();

// The image-library way: decode, RGBA with 8 bits per channel, Lanczos-3
// resize to exactly the slot's size. Without the library it gives nothing.
std::optional<QImage> load_image_library_way(const QString& path, long long slot_width,
                                             long long slot_height);

// The build's way: the image library when the build has it, else the
// toolkit way. A missing file, and every failure, give no image; a failure
// of the image library is final, the toolkit way is not tried after it.
std::optional<QImage> load_banner_image(const QString& path, long long slot_width, long long slot_height);

}  // namespace updater::banner
