// The banner's two ways of loading: the toolkit's whole-number factors
// (always built) and the image library's exact resize (when the build has it).
#include "ui/qt/banner.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/temp_dir.hpp"

namespace updater::banner {
namespace {

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A picture whose every pixel tells its own position, so that a test can see
// which source pixel ended up where.
QImage position_picture(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgba(x % 256, y % 256, (x / 256) * 16 + y / 256, 255));
  return image;
}

std::string png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

#ifndef _WIN32
std::filesystem::path named_pipe(const std::filesystem::path& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return path;
}
#endif

TEST(BannerRounding, halfway_goes_to_the_even_number) {
  const struct {
    double value;
    double rounded;
  } rows[] = {{0.5, 0},   {1.5, 2},   {2.5, 2},   {3.5, 4}, {2.326, 2},
              {3.007, 3}, {1.395, 1}, {0.714, 1}, {2.51, 3}};
  for (const auto& row : rows) EXPECT_EQ(round_half_even(row.value), row.rounded) << row.value;
}

struct WorkedExample {
  const char* name;
  int width, height;
  ScalePlan plan;
  int result_width, result_height;
};

class ToolkitWay : public ::testing::TestWithParam<WorkedExample> {};

TEST_P(ToolkitWay, scales_the_worked_example) {
  const WorkedExample& row = GetParam();
  EXPECT_EQ(plan_toolkit_scale(row.width, row.height, 430, 140), row.plan);

  updater::test::TempDir dir;
  const auto file = dir.write("banner.png", png_bytes(position_picture(row.width, row.height)));
  const std::optional<QImage> image = load_toolkit_way(qpath(file), 430, 140);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width(), row.result_width);
  EXPECT_EQ(image->height(), row.result_height);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ToolkitWay,
    ::testing::Values(WorkedExample{"larger_by_two", 860, 280, {ScaleKind::Shrink, 2}, 430, 140},
                      WorkedExample{"larger_unevenly", 1000, 300, {ScaleKind::Shrink, 2}, 500, 150},
                      WorkedExample{"larger_halfway_2_5", 1075, 350, {ScaleKind::Shrink, 2}, 538, 175},
                      WorkedExample{"larger_halfway_3_5", 1505, 490, {ScaleKind::Shrink, 4}, 377, 123},
                      WorkedExample{"larger_halfway_1_5", 645, 210, {ScaleKind::Shrink, 2}, 323, 105},
                      WorkedExample{"larger_in_width_only", 600, 100, {ScaleKind::Shrink, 1}, 600, 100},
                      WorkedExample{
                          "larger_in_height_smaller_in_width", 300, 600, {ScaleKind::Shrink, 4}, 75, 150},
                      WorkedExample{"smaller_by_two", 215, 70, {ScaleKind::Enlarge, 2}, 430, 140},
                      WorkedExample{"smaller_halfway", 172, 56, {ScaleKind::Enlarge, 2}, 344, 112},
                      WorkedExample{"smaller_unevenly", 143, 40, {ScaleKind::Enlarge, 3}, 429, 120},
                      WorkedExample{"smaller_square", 100, 100, {ScaleKind::Enlarge, 1}, 100, 100},
                      WorkedExample{"matching_width", 430, 100, {ScaleKind::Unchanged, 1}, 430, 100},
                      WorkedExample{"matching_exactly", 430, 140, {ScaleKind::Unchanged, 1}, 430, 140}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolkitWayPixels, shrinking_keeps_every_fth_column_and_row) {
  const QImage source = position_picture(10, 7);
  const QImage shrunk = shrink_by(source, 3);
  ASSERT_EQ(shrunk.size(), QSize(4, 3));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(shrunk.pixel(x, y), source.pixel(3 * x, 3 * y)) << x << "," << y;
}

TEST(ToolkitWayPixels, enlarging_makes_blocks_of_one_colour) {
  const QImage source = position_picture(3, 2);
  const QImage enlarged = enlarge_by(source, 4);
  ASSERT_EQ(enlarged.size(), QSize(12, 8));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(enlarged.pixel(x, y), source.pixel(x / 4, y / 4)) << x << "," << y;
}

TEST(ToolkitWayPixels, a_factor_of_one_gives_an_equal_copy) {
  const QImage source = position_picture(600, 100);
  EXPECT_EQ(shrink_by(source, 1), source);
  EXPECT_EQ(enlarge_by(source, 1), source);
}

TEST(ToolkitWayPixels, a_slot_of_zero_pixels_shrinks_to_one_pixel) {
  EXPECT_EQ(plan_toolkit_scale(50, 20, 0, 0), (ScalePlan{ScaleKind::Shrink, 50}));
  EXPECT_EQ(scale_toolkit_way(position_picture(50, 20), 0, 0).size(), QSize(1, 1));
}

TEST(BannerFiles, anything_that_is_not_a_picture_gives_no_image) {
  updater::test::TempDir dir;
  const struct {
    const char* name;
    QString path;
  } rows[] = {
      {"missing", qpath(dir.file("absent.png"))},
      {"folder", qpath(dir.write("folder/inside.txt", "x").parent_path())},
      {"damaged",
       qpath(dir.write("damaged.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not a picture at all"))},
      {"empty", qpath(dir.write("empty.png", ""))},
#ifndef _WIN32
      // Opening a pipe would wait for a writer that never comes.
      {"named_pipe", qpath(named_pipe(dir.file("pipe.png")))},
#endif
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(load_banner_image(row.path, 430, 140).has_value()) << row.name;
    EXPECT_FALSE(load_toolkit_way(row.path, 430, 140).has_value()) << row.name;
  }
}

TEST(BannerFiles, the_build_way_loads_a_png) {
  updater::test::TempDir dir;
  const auto file = dir.write("banner.png", png_bytes(position_picture(215, 70)));
  const std::optional<QImage> image = load_banner_image(qpath(file), 430, 140);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->size(), QSize(430, 140));
}

class ImageLibraryWay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_image_library()) GTEST_SKIP() << "this build has no image library";
  }
  updater::test::TempDir dir;
};

TEST_F(ImageLibraryWay, resizes_to_exactly_the_slot) {
  const struct {
    const char* name;
    int width, height;
  } rows[] = {{"squeezed", 1000, 300}, {"stretched", 200, 200}, {"exact", 430, 140}, {"tiny", 1, 1}};
  for (const auto& row : rows) {
    const auto file =
        dir.write(std::string(row.name) + ".png", png_bytes(position_picture(row.width, row.height)));
    const std::optional<QImage> image = load_image_library_way(qpath(file), 430, 140);
    ASSERT_TRUE(image.has_value()) << row.name;
    EXPECT_EQ(image->size(), QSize(430, 140)) << row.name;
    EXPECT_EQ(load_banner_image(qpath(file), 430, 140)->size(), QSize(430, 140)) << row.name;
  }
}

TEST_F(ImageLibraryWay, keeps_transparency) {
  QImage picture(200, 100, QImage::Format_ARGB32);
  picture.fill(Qt::transparent);
  for (int y = 0; y < 100; ++y)
    for (int x = 100; x < 200; ++x) picture.setPixel(x, y, qRgba(200, 30, 40, 255));
  const auto file = dir.write("half.png", png_bytes(picture));

  const std::optional<QImage> image = load_image_library_way(qpath(file), 430, 140);
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(image->hasAlphaChannel());
  EXPECT_EQ(qAlpha(image->pixel(10, 70)), 0);
  EXPECT_EQ(qAlpha(image->pixel(420, 70)), 255);
  EXPECT_EQ(qRed(image->pixel(420, 70)), 200);
}

TEST_F(ImageLibraryWay, an_opaque_picture_gets_an_opaque_alpha_channel) {
  QImage picture(50, 50, QImage::Format_RGB32);
  picture.fill(QColor(10, 120, 230));
  const auto file = dir.write("opaque.png", png_bytes(picture));
  const std::optional<QImage> image = load_image_library_way(qpath(file), 430, 140);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->format(), QImage::Format_RGBA8888);
  EXPECT_EQ(qAlpha(image->pixel(200, 70)), 255);
}

TEST_F(ImageLibraryWay, a_damaged_picture_gives_no_image) {
  // A picture cut off halfway through its pixel data: the image library must
  // refuse it rather than show the part it could read.
  const std::string whole = png_bytes(position_picture(300, 200));
  const auto file = dir.write("banner.png", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(load_image_library_way(qpath(file), 430, 140).has_value());
  EXPECT_FALSE(load_banner_image(qpath(file), 430, 140).has_value());
}

TEST_F(ImageLibraryWay, a_refusal_is_final_and_the_toolkit_way_is_not_tried) {
  // An X bitmap under the banner's name: the toolkit decodes it, the image
  // library does not, so the build's way must give no image.
  const auto file = dir.write("banner.png",
                              "#define banner_width 8\n#define banner_height 2\n"
                              "static unsigned char banner_bits[] = { 0xff, 0x00 };\n");
  ASSERT_TRUE(load_toolkit_way(qpath(file), 430, 140).has_value());
  if (load_image_library_way(qpath(file), 430, 140).has_value())
    GTEST_SKIP() << "this image library reads X bitmaps too";
  EXPECT_FALSE(load_banner_image(qpath(file), 430, 140).has_value());
}

}  // namespace
}  // namespace updater::banner

int main(int argc, char** argv) {
  // Listing the tests happens without the test environment; no display is
  // ever needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
