#pragma once

// Loading the application's images: the app icon or splash image at a size,
// and the host icons as white silhouettes (cached for the whole run).

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <optional>

namespace ostrevan {

// The image file at `path`, decoded as the kind its suffix names. Asked
// without a kind, Qt's reader loads every image plugin there is (TIFF,
// WebP, MNG, JPEG... with their libraries, over a megabyte resident for the
// whole run) to ask each whether it knows the file; named, it loads at most
// the one plugin of that kind, and none for PNG. A file whose suffix does
// not match its content is read by its content after all. Null when it
// cannot be read.
QImage read_image_file(const QString& path);

// The image at `path` (default: the context's application icon) at `size`
// pixels: an SVG fitted into a square, a raster image scaled to the width.
// Nothing when there is no path or the image cannot be read.
std::optional<QPixmap> _load_icon_pixmap(int size = 72, const QString& path = {});

// The application's window icon from the image at `path`, at the sizes
// title bars, task bars and switchers ask for (16 to 256 pixels, none
// larger than the image): the small ones kept from one decode, the large
// ones made from the file again when asked for. A QIcon of the file keeps
// the whole picture decoded for the run (a megabyte for 512 pixels). A null
// icon when the image cannot be read.
QIcon _load_window_icon(const QString& path);

// The host icon `<name>.svg` of the host icons folder as a white silhouette
// on a transparent square of `size` pixels; nothing when missing or invalid.
// A loaded icon is kept for the rest of the run; a failed one is retried.
std::optional<QPixmap> _load_dcc_icon(const QString& name, int size = 18);

}  // namespace ostrevan
