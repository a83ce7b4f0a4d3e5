#include "durvel/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "durvel/files.h"
#include "platform/fd.h"

namespace tovra::durvel {

namespace fs = std::filesystem;
using text::os_error;

namespace {

constexpr std::size_t MAX_NAME_BYTES = 128;
// The decode buffer kept between chunks: a little over the panel's 2 MiB
// chunks.
constexpr std::size_t MAX_KEPT_BUFFER = 4u << 20;

bool name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Decoder table: 0-63 alphabet values, SKIP for the four white-space bytes,
// STOP for '=', BAD for everything else.
constexpr std::uint8_t SKIP = 0xFD;
constexpr std::uint8_t STOP = 0xFE;
constexpr std::uint8_t BAD = 0xFF;

struct DecodeTable {
  std::array<std::uint8_t, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = BAD;
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = static_cast<std::uint8_t>(i);
      v['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::uint8_t>(52 + i);
    v['+'] = 62;
    v['/'] = 63;
    v['\t'] = v['\n'] = v['\r'] = v[' '] = SKIP;
    v['='] = STOP;
  }
};
constexpr DecodeTable TABLE;

}  // namespace

Result<std::string> sanitize_installer_name(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  std::string name;
  name.reserve(text.size());
  for (const char c : text) {
    if (name_char(static_cast<unsigned char>(c))) name.push_back(c);
  }
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return err(std::string(BAD_INSTALLER_NAME));
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > MAX_NAME_BYTES) return err(std::string(BAD_INSTALLER_NAME));
  for (const auto kind : INSTALLER_KINDS) {
    if (text::ascii_iends_with(name, kind)) return name;
  }
  return err(std::string(UNSUPPORTED_KIND));
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Whole blocks of 32 alphabet characters, 24 bytes each, with AVX2: each
// character is checked and mapped by its two nibbles (a table lookup each),
// then the sextets are packed. Stops before the first block that holds any
// other byte (white space, '=', a bad one), which the caller then reads.
// Writes 32 bytes per block, so the caller keeps 8 bytes of room beyond the
// output. Gives the number of characters read, a multiple of 32.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* src,
                                                              std::size_t n, char* dst) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11,
                                          0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                          0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                          0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10);
  // What each high nibble adds to turn the character into its value; '/'
  // (0x2F) is told apart from '+' (0x2B) by its own compare.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0,
                                            0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(in, mask_2f));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(in, mask_2f);
    in = _mm256_add_epi8(in, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles)));
    // Four sextets a, b, c, d to one 24-bit group per 32-bit word, then the
    // groups' bytes in order, 12 per 128-bit lane, both lanes side by side.
    const __m256i pairs = _mm256_maddubs_epi16(in, pack_pairs);
    __m256i out = _mm256_madd_epi16(pairs, pack_quads);
    out = _mm256_shuffle_epi8(out, order);
    out = _mm256_permutevar8x32_epi32(out, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
    dst += 24;
  }
  return i;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

Result<void> decode_base64_into(std::string_view text, std::string& out) {
  // 8 bytes of room beyond the longest output, for the block decoder's
  // last write.
  out.resize(text.size() / 4 * 3 + 3 + 8);
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t acc = 0;
  unsigned pending = 0;
  std::size_t i = 0;
  while (i < n) {
    // Whole groups of four alphabet characters while nothing is pending.
    if (pending == 0) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
      if (n - i >= 64 && has_avx2()) {
        const std::size_t read = decode_blocks_avx2(src + i, n - i, dst);
        i += read;
        dst += read / 4 * 3;
      }
#endif
      while (i + 4 <= n) {
        const std::uint32_t a = TABLE.v[src[i]], b = TABLE.v[src[i + 1]], c = TABLE.v[src[i + 2]],
                            d = TABLE.v[src[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t w = (a << 18) | (b << 12) | (c << 6) | d;
        dst[0] = static_cast<char>(w >> 16);
        dst[1] = static_cast<char>(w >> 8);
        dst[2] = static_cast<char>(w);
        dst += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    const std::uint8_t v = TABLE.v[src[i++]];
    if (v == SKIP) continue;
    if (v == STOP) break;
    if (v == BAD) return err(std::string(BAD_BASE64));
    acc = (acc << 6) | v;
    if (pending < 2) {
      pending += 6;
    } else {
      pending -= 2;
      *dst++ = static_cast<char>(acc >> pending);
      acc &= (1u << pending) - 1;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return {};
}

Result<std::string> decode_base64_chunk(std::string_view text) {
  std::string out;
  if (auto r = decode_base64_into(text, out); !r) return std::move(r).take_error();
  return out;
}

DownloadFolders DownloadFolders::from_environment() {
  DownloadFolders f;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') {
    std::error_code ec;
    f.root = fs::absolute(tmp, ec);
    if (ec) f.root = tmp;
    f.root_must_be_private = false;
  } else {
    f.root = "/tmp/tovra-" + std::to_string(::geteuid());
  }
  return f;
}

Result<void> ensure_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
  platform::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return err(os_error(errno == ENOTDIR ? ELOOP : errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return err(os_error(errno));
  if (st.st_uid != ::geteuid()) return err(os_error(EACCES));
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return err(os_error(errno));
  return {};
}

Result<fs::path> DownloadFolders::ensure(std::string_view family) const {
  if (root_must_be_private) {
    if (auto r = ensure_private_folder(root); !r) return std::move(r).take_error();
  } else {
    // The user's own $TMPDIR: missing levels are made private too.
    fs::path level;
    for (const auto& part : root) {
      level /= part;
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
    }
  }
  fs::path dir = family_path(family);
  if (auto r = ensure_private_folder(dir); !r) return std::move(r).take_error();
  return dir;
}

Result<std::string> begin_transfer(TransferRecord& record, const DownloadFolders& folders,
                                   std::string_view family, std::string_view filename,
                                   std::uint64_t total) {
  auto name = sanitize_installer_name(filename);
  if (!name) return std::move(name).take_error();
  auto dir = folders.ensure(family);
  if (!dir) return std::move(dir).take_error();
  fs::path file = *dir / *name;
  {
    platform::Fd fd(::open(
        file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return err(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
    if (!S_ISREG(st.st_mode)) return err(os_error(EINVAL));
  }
  {
    std::lock_guard lock(record.mutex);
    record.slot.file = file;
    record.slot.total = total;
    record.slot.received = 0;
  }
  return text::to_utf8_lossy(file.string());
}

Result<ChunkProgress> append_chunk(TransferRecord& record, std::string_view data) {
  // The bytes are decoded into a buffer that this thread keeps between the
  // chunks of a transfer: a fresh one of a chunk's size costs more in page
  // faults than the decode itself. It is let go after the last chunk, and
  // after any chunk larger than the panel's.
  thread_local std::string buffer;
  struct Release {
    bool now = true;
    ~Release() {
      if (now || buffer.capacity() > MAX_KEPT_BUFFER) std::string().swap(buffer);
    }
  } release;
  if (auto r = decode_base64_into(data, buffer); !r) return std::move(r).take_error();
  const std::string& bytes = buffer;
  std::lock_guard lock(record.mutex);
  DownloadSlot& slot = record.slot;
  if (!slot.file) return err(std::string(NO_DOWNLOAD));
  auto fd = open_regular(*slot.file, O_WRONLY | O_APPEND);
  if (!fd) return std::move(fd).take_error();
  auto before = file_size(fd->get());
  if (!before) return std::move(before).take_error();
  // A chunk lands whole or not at all: what a failed write (a full disk)
  // left of it is cut off again, so that the file holds exactly the bytes
  // `received` counts.
  if (auto w = write_all(fd->get(), bytes.data(), bytes.size()); !w) {
    (void)::ftruncate(fd->get(), static_cast<off_t>(*before));
    return std::move(w).take_error();
  }
  if (::close(fd->release()) != 0) {
    const int error = errno;
    if (auto again = open_regular(*slot.file, O_WRONLY)) {
      (void)::ftruncate(again->get(), static_cast<off_t>(*before));
    }
    return err(os_error(error));
  }
  slot.received += bytes.size();
  release.now = slot.total != 0 && slot.received >= slot.total;
  return ChunkProgress{slot.received, slot.total};
}

void cancel_transfer(TransferRecord& record) {
  std::lock_guard lock(record.mutex);
  if (auto file = std::exchange(record.slot.file, std::nullopt)) remove_quietly(*file);
  record.slot.total = 0;
  record.slot.received = 0;
}

}  // namespace tovra::durvel
