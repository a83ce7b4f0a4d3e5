// Build-time tool: draws the product mark (a tri-fold map with a red location
// pin) with cairo and writes every raster form the build needs:
//   <out>/icon.png                     256 x 256, embedded as "/icon.png"
//   <out>/hicolor/<N>.png              N in 16 24 32 48 64 128 256 (packaging)
//   <out>/desktop-icons/32x32.png, 128x128.png, 128x128@2x.png, icon.png, icon.ico
//   <cpp>                              the 16 x 16 RGBA default window icon
//
// usage: icon_tool <out-dir> <window-icon.cpp>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rgb {
  double r, g, b;
};

constexpr Rgb hex(unsigned v) {
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

void set(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// One panel of the folded map: a quadrilateral from its four corners.
void quad(cairo_t* cr, double x0, double y0, double x1, double y1, double x2, double y2, double x3,
          double y3) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_line_to(cr, x3, y3);
  cairo_close_path(cr);
}

// The mark in a 256 x 256 design space. Small renderings drop the fine
// details (roads, parks), which only blur at a few pixels.
void draw_mark(cairo_t* cr, bool detailed) {
  // Panel corners: the folds zig-zag, so the top and bottom edges step
  // between two heights.
  const double xs[4] = {22, 93, 163, 234};
  const double top[4] = {76, 58, 76, 58};
  const double bottom[4] = {226, 208, 226, 208};
  const Rgb panel[3] = {hex(0xd4ecd9), hex(0xc3e0ef), hex(0xe6f2d2)};
  const Rgb edge = hex(0x5f8a78);

  // Soft shadow under the whole map.
  cairo_save(cr);
  set(cr, hex(0x1d3a30), 0.16);
  quad(cr, xs[0] + 4, top[0] + 8, xs[3] + 4, top[3] + 8, xs[3] + 4, bottom[3] + 8, xs[0] + 4,
       bottom[0] + 8);
  cairo_fill(cr);
  cairo_restore(cr);

  for (int i = 0; i < 3; ++i) {
    quad(cr, xs[i], top[i], xs[i + 1], top[i + 1], xs[i + 1], bottom[i + 1], xs[i], bottom[i]);
    set(cr, panel[i]);
    cairo_fill_preserve(cr);
    // Light falls from the upper left: the panel that faces away is darker
    // towards its inner fold.
    cairo_pattern_t* shade = cairo_pattern_create_linear(xs[i], 0, xs[i + 1], 0);
    if (i == 1) {
      cairo_pattern_add_color_stop_rgba(shade, 0, 0.10, 0.22, 0.30, 0.16);
      cairo_pattern_add_color_stop_rgba(shade, 1, 0.10, 0.22, 0.30, 0.02);
    } else {
      cairo_pattern_add_color_stop_rgba(shade, 0, 1, 1, 1, 0.18);
      cairo_pattern_add_color_stop_rgba(shade, 1, 1, 1, 1, 0.0);
    }
    cairo_set_source(cr, shade);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);
  }

  if (detailed) {
    // A park on the first panel and a lake on the third.
    set(cr, hex(0x9fd3a8));
    cairo_save(cr);
    cairo_translate(cr, 52, 170);
    cairo_scale(cr, 1.0, 0.78);
    cairo_arc(cr, 0, 0, 17, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
    set(cr, hex(0x9ccbe8));
    cairo_save(cr);
    cairo_translate(cr, 205, 112);
    cairo_scale(cr, 1.0, 0.72);
    cairo_arc(cr, 0, 0, 16, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);

    // A river across all three panels.
    set(cr, hex(0x7db7dc));
    cairo_set_line_width(cr, 7);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 24, 120);
    cairo_curve_to(cr, 70, 104, 96, 150, 130, 140);
    cairo_curve_to(cr, 170, 128, 190, 176, 232, 160);
    cairo_stroke(cr);

    // A dashed route leading to the pin.
    set(cr, hex(0xf7f3e8));
    cairo_set_line_width(cr, 5);
    const double dash[2] = {9, 7};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_move_to(cr, 40, 206);
    cairo_curve_to(cr, 80, 190, 96, 200, 120, 186);
    cairo_curve_to(cr, 136, 178, 140, 176, 146, 170);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }

  // Outline and the two fold lines.
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, detailed ? 5 : 10);
  set(cr, edge);
  cairo_move_to(cr, xs[0], top[0]);
  for (int i = 1; i < 4; ++i) cairo_line_to(cr, xs[i], top[i]);
  for (int i = 3; i >= 0; --i) cairo_line_to(cr, xs[i], bottom[i]);
  cairo_close_path(cr);
  cairo_stroke(cr);
  cairo_set_line_width(cr, detailed ? 3 : 7);
  set(cr, edge, 0.7);
  for (int i = 1; i < 3; ++i) {
    cairo_move_to(cr, xs[i], top[i]);
    cairo_line_to(cr, xs[i], bottom[i]);
  }
  cairo_stroke(cr);

  // The pin: a circle of radius r around (cx, cy) drawn out into a tip at
  // (cx, tip). The sides leave the circle where they are tangent to it.
  const double cx = 148, cy = 92, r = 44, tip = 178;
  set(cr, hex(0x173028), 0.28);
  cairo_save(cr);
  cairo_translate(cr, cx, tip + 2);
  cairo_scale(cr, 1.0, 0.32);
  cairo_arc(cr, 0, 0, 24, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_fill(cr);

  const double d = tip - cy;
  const double a = std::asin(r / d);  // half angle at the tip
  const double start = M_PI / 2 + (M_PI / 2 - a);
  const double end = M_PI / 2 - (M_PI / 2 - a);
  cairo_new_path(cr);
  cairo_move_to(cr, cx, tip);
  cairo_arc(cr, cx, cy, r, start, end + 2 * M_PI);
  cairo_close_path(cr);
  cairo_pattern_t* red = cairo_pattern_create_linear(cx - r, cy - r, cx + r, tip);
  cairo_pattern_add_color_stop_rgb(red, 0, 0.93, 0.33, 0.27);
  cairo_pattern_add_color_stop_rgb(red, 1, 0.72, 0.14, 0.12);
  cairo_set_source(cr, red);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(red);
  cairo_set_line_width(cr, detailed ? 4 : 8);
  set(cr, hex(0x8f1d17));
  cairo_stroke(cr);

  set(cr, hex(0xffffff));
  cairo_arc(cr, cx, cy, detailed ? 17 : 20, 0, 2 * M_PI);
  cairo_fill(cr);
  if (detailed) {
    // A small highlight on the pin's head.
    set(cr, hex(0xffffff), 0.28);
    cairo_save(cr);
    cairo_translate(cr, cx - 22, cy - 24);
    cairo_rotate(cr, -0.7);
    cairo_scale(cr, 1.0, 0.5);
    cairo_arc(cr, 0, 0, 11, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
  }
}

cairo_surface_t* render(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, size / 256.0, size / 256.0);
  cairo_translate(cr, 0, -12);  // centre the mark's height (pin top to map shadow)
  draw_mark(cr, size >= 48);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

bool write_png(cairo_surface_t* s, const fs::path& path) {
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "icon_tool: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Straight (not premultiplied) RGBA bytes, rows top to bottom.
std::vector<std::uint8_t> rgba(cairo_surface_t* s) {
  const int w = cairo_image_surface_get_width(s);
  const int h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = row[x];
      const unsigned alpha = p >> 24;
      auto channel = [&](int shift) -> std::uint8_t {
        const unsigned v = (p >> shift) & 0xff;
        if (alpha == 0) return 0;
        return static_cast<std::uint8_t>(std::min(255u, (v * 255 + alpha / 2) / alpha));
      };
      out.push_back(channel(16));
      out.push_back(channel(8));
      out.push_back(channel(0));
      out.push_back(static_cast<std::uint8_t>(alpha));
    }
  }
  return out;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A 32-bit device-independent bitmap as an icon image: header with doubled
// height, BGRA rows bottom up, then an all-zero AND mask (rows of 32 bits).
std::vector<std::uint8_t> ico_bitmap(cairo_surface_t* s) {
  const int n = cairo_image_surface_get_width(s);
  const std::vector<std::uint8_t> px = rgba(s);
  std::vector<std::uint8_t> b;
  put32(b, 40);
  put32(b, n);
  put32(b, 2 * n);
  put16(b, 1);
  put16(b, 32);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  for (int y = n - 1; y >= 0; --y) {
    for (int x = 0; x < n; ++x) {
      const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * n + x) * 4];
      b.push_back(p[2]);
      b.push_back(p[1]);
      b.push_back(p[0]);
      b.push_back(p[3]);
    }
  }
  const int mask_row = ((n + 31) / 32) * 4;
  b.insert(b.end(), static_cast<std::size_t>(mask_row) * n, 0);
  return b;
}

// An icon group of seven images: 16 to 128 as 32-bit bitmaps, 256 as PNG.
bool write_ico(const fs::path& path, const fs::path& png256) {
  const int sizes[] = {16, 24, 32, 48, 64, 128};
  std::vector<std::vector<std::uint8_t>> images;
  for (int n : sizes) {
    cairo_surface_t* s = render(n);
    images.push_back(ico_bitmap(s));
    cairo_surface_destroy(s);
  }
  images.push_back(read_file(png256));
  if (images.back().empty()) return false;

  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 1);
  put16(out, images.size());
  std::uint32_t offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int n = i < std::size(sizes) ? sizes[i] : 256;
    out.push_back(n >= 256 ? 0 : n);
    out.push_back(n >= 256 ? 0 : n);
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, images[i].size());
    put32(out, offset);
    offset += images[i].size();
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

bool write_window_icon(const fs::path& path) {
  cairo_surface_t* s = render(16);
  const std::vector<std::uint8_t> px = rgba(s);
  cairo_surface_destroy(s);
  std::ofstream f(path);
  f << "// Generated by icon_tool: the 16 x 16 RGBA default window icon. Do not edit.\n"
       "#include \"context/stored_assets.h\"\n\n"
       "namespace tovra::context::generated {\n\n"
       "extern const unsigned char WINDOW_ICON_RGBA[" << px.size() << "] = {\n";
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (i % 16 == 0) f << "   ";
    f << ' ' << static_cast<unsigned>(px[i]) << ',';
    if (i % 16 == 15) f << '\n';
  }
  f << "};\n\n}  // namespace tovra::context::generated\n";
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_tool <out-dir> <window-icon.cpp>\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::error_code ec;
  fs::create_directories(out / "hicolor", ec);
  fs::create_directories(out / "desktop-icons", ec);

  bool ok = true;
  for (int n : {16, 24, 32, 48, 64, 128, 256}) {
    cairo_surface_t* s = render(n);
    ok = write_png(s, out / "hicolor" / (std::to_string(n) + ".png")) && ok;
    if (n == 32) ok = write_png(s, out / "desktop-icons" / "32x32.png") && ok;
    if (n == 128) ok = write_png(s, out / "desktop-icons" / "128x128.png") && ok;
    if (n == 256) {
      ok = write_png(s, out / "icon.png") && ok;
      ok = write_png(s, out / "desktop-icons" / "128x128@2x.png") && ok;
      ok = write_png(s, out / "desktop-icons" / "icon.png") && ok;
    }
    cairo_surface_destroy(s);
  }
  ok = ok && write_ico(out / "desktop-icons" / "icon.ico", out / "icon.png");
  ok = write_window_icon(argv[2]) && ok;
  if (!ok) {
    std::fprintf(stderr, "icon_tool: failed\n");
    return 1;
  }
  return 0;
}
