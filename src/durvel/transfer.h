#pragma once
// Chunked transfers: the panel announces an installer by name and size, sends
// its bytes as base64 chunks that we append to a file in a private download
// folder, and finally asks us to run it. Two families share this code: the
// self-update (UpdateSlot) and the program catalogue (DurvelSlot).
//
// Everything here is plain functions over a record and a DownloadFolders, so
// tests drive them with real files and no webview.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::durvel {

// One transfer: no file means that none is in progress.
struct DownloadSlot {
  std::optional<std::filesystem::path> file;
  std::uint64_t total = 0;     // announced size; 0 = unknown
  std::uint64_t received = 0;  // bytes written to the file since begin
};

// A managed record: one lock over one transfer. Handlers wait for the lock
// (never a try-lock) and hold it only for their own step.
struct TransferRecord {
  std::mutex mutex;
  DownloadSlot slot;
};
// Distinct types, so that each family finds its own record by type.
struct UpdateSlot : TransferRecord {};
struct DurvelSlot : TransferRecord {};

// Folder names inside the user's temporary folder.
inline constexpr std::string_view UPDATE_FOLDER = "tovra-update";
inline constexpr std::string_view DURVEL_FOLDER = "tovra-durvel";

// Accepted file suffixes, compared in this order.
inline constexpr std::array<std::string_view, 4> INSTALLER_KINDS = {".exe", ".msi", ".appimage",
                                                                    ".deb"};

inline constexpr std::string_view BAD_INSTALLER_NAME = "bad installer name";
inline constexpr std::string_view UNSUPPORTED_KIND = "unsupported installer kind";
inline constexpr std::string_view BAD_BASE64 = "bad base64";
inline constexpr std::string_view NO_DOWNLOAD = "no download in progress";

// The panel's file name made safe: the last path segment, only [A-Za-z0-9._-]
// kept, dots trimmed at both ends, 1 to 128 bytes, ending (ASCII case
// insensitively) with one of INSTALLER_KINDS. The letter case is kept.
Result<std::string> sanitize_installer_name(std::string_view text);

// Decodes one chunk of standard base64. Tab, LF, CR and space are skipped; the
// first '=' ends the chunk (whatever follows is ignored); left-over bits are
// dropped; padding is never required; any other byte fails the whole chunk
// with BAD_BASE64. Chunks are independent of each other.
Result<std::string> decode_base64_chunk(std::string_view text);
// The same into `out`, whose capacity is reused; on failure its content is
// unspecified.
Result<void> decode_base64_into(std::string_view text, std::string& out);

// Where the download folders live: the user's own temporary folder ($TMPDIR
// when set, otherwise /tmp/tovra-<uid>). Every family folder is created 0700,
// must be a real folder (not a link) owned by us, and is tightened to 0700 if
// it was wider.
struct DownloadFolders {
  std::filesystem::path root;        // absolute
  bool root_must_be_private = true;  // false for a $TMPDIR the user chose

  static DownloadFolders from_environment();
  // Creates (when missing) and checks the family's folder; gives its path.
  Result<std::filesystem::path> ensure(std::string_view family) const;
  // The family folder's path, without touching the disk.
  std::filesystem::path family_path(std::string_view family) const { return root / family; }
};

// Creates the folder (0700) when missing and checks that it is a real folder
// owned by us, tightening its mode to 0700. Its parent must exist.
Result<void> ensure_private_folder(const std::filesystem::path& path);

// The begin step: a fresh empty file of the sanitised name in the family's
// folder, then the record points to it with `total` and 0 received. An earlier
// transfer's file is left on disk. Answers the file's full path.
Result<std::string> begin_transfer(TransferRecord& record, const DownloadFolders& folders,
                                   std::string_view family, std::string_view filename,
                                   std::uint64_t total);

struct ChunkProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// The chunk step: decodes (before taking the lock, into a buffer the thread
// keeps until the transfer's last chunk), then appends to the
// existing file (never creating it) and counts the bytes. A failed write
// leaves `received` as it was and cuts the file back to its size before the
// chunk.
Result<ChunkProgress> append_chunk(TransferRecord& record, std::string_view data);

// The cancel step: the record forgets its file, which is deleted (errors
// ignored), and the counts go back to 0.
void cancel_transfer(TransferRecord& record);

}  // namespace tovra::durvel
