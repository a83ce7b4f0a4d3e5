// The kernel's socket tables (/proc/net/tcp and tcp6) on fuzzed text, with
// a process whose descriptor holds one of the sockets: every established row
// becomes a connection with its addresses and owner, and no descriptor stays
// open.

#include <filesystem>
#include <string>
#include <string_view>

#include "security_suite/network.h"
#include "support.h"
#include "tool_output.h"

using namespace tovra;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::DescriptorGuard descriptors;
  const std::filesystem::path root = fuzz::fresh_folder("proc");
  std::error_code ec;
  std::string_view rest = fuzz::as_text(data, size);
  fuzz::write_file(root / "net/tcp", fuzz::next_piece(rest));
  fuzz::write_file(root / "net/tcp6", fuzz::next_piece(rest));
  // The owner: /proc/7/fd/3 -> the link text of the third piece.
  const std::string link(fuzz::next_piece(rest));
  std::filesystem::create_directories(root / "7/fd", ec);
  if (!link.empty() && link.find('\0') == std::string::npos)
    std::filesystem::create_symlink(link, root / "7/fd/3", ec);

  const Json rows = security_suite::proc_connections(root.string());
  require(rows.is_array(), "connections is not a list");
  for (const auto& row : rows) {
    require(row.is_object() && row.size() == 3, "connection row shape");
    const auto& pid = row.at("pid").get_ref<const std::string&>();
    require(pid.empty() || pid == "7", "a connection owned by a process that does not exist");
    for (const char* k : {"local", "remote"}) {
      const auto& a = row.at(k).get_ref<const std::string&>();
      require(a.rfind(':') != std::string::npos, "an address without its port");
    }
  }
  fuzz::check_answer(rows, "connections");
  return 0;
}
