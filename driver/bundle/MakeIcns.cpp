// make_icns: wraps a square PNG image into an icon file of the "icns" format, as the driver
// bundle's "DeviceIcon.icns" resource. Runs at build time.
//
// The icon file is the magic "icns" and the file's length (big-endian), then one element: the
// four-character type for the image's size ("ic08" for 256 x 256, ...), the element's length
// and the PNG data unchanged.
//
// Exit codes: 0 written, 64 usage, 65 the input is not a PNG of a size the format has,
// 74 a file could not be read or written.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct IconType {
  uint32_t size;
  const char* type;
};
constexpr IconType kIconTypes[] = {{16, "icp4"},  {32, "icp5"},  {64, "icp6"},  {128, "ic07"},
                                   {256, "ic08"}, {512, "ic09"}, {1024, "ic10"}};

uint32_t ReadBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void AppendBE32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The element type for a PNG, or null when it is no PNG or has no square size of the format.
const char* IconTypeFor(const std::vector<unsigned char>& png) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (png.size() < 24 || std::memcmp(png.data(), kPngSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return nullptr;
  }
  const uint32_t width = ReadBE32(png.data() + 16);
  const uint32_t height = ReadBE32(png.data() + 20);
  if (width != height) return nullptr;
  for (const IconType& t : kIconTypes) {
    if (t.size == width) return t.type;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: make_icns INPUT.png OUTPUT.icns\n"
        "Wraps a square PNG of 16, 32, 64, 128, 256, 512 or 1024 pixels into an icns icon file.\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icns INPUT.png OUTPUT.icns (see --help)\n");
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_icns: cannot read %s\n", argv[1]);
    return 74;
  }
  const std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* type = IconTypeFor(png);
  if (type == nullptr) {
    std::fprintf(stderr, "make_icns: %s is not a square PNG of a size icns files have\n", argv[1]);
    return 65;
  }
  std::string icns = "icns";
  AppendBE32(icns, static_cast<uint32_t>(8 + 8 + png.size()));
  icns.append(type, 4);
  AppendBE32(icns, static_cast<uint32_t>(8 + png.size()));
  icns.append(reinterpret_cast<const char*>(png.data()), png.size());

  const std::string temporary = std::string(argv[2]) + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(icns.data(), static_cast<std::streamsize>(icns.size()));
  out.close();
  if (!out || std::rename(temporary.c_str(), argv[2]) != 0) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "make_icns: cannot write %s\n", argv[2]);
    return 74;
  }
  return 0;
}
