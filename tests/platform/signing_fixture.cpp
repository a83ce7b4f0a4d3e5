#include "signing_fixture.h"

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/process.h"

namespace tovra::testing {

namespace fs = std::filesystem;

namespace {

void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void run_tool(std::vector<std::string> argv) {
  platform::RunOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(60);
  auto r = platform::system_runner().run(o);
  if (!r) throw std::runtime_error(o.argv[0] + ": " + r.error());
  if (!r->success()) throw std::runtime_error(o.argv[0] + " failed: " + r->err + r->out);
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

void make_root(const fs::path& key, const fs::path& cert, const std::string& name) {
  run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
            "-out", cert.string(), "-days", "3", "-subj", "/CN=" + name, "-addext",
            "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

std::string make_pe32(std::string_view payload) {
  constexpr std::size_t PE = 0x80;         // e_lfanew
  constexpr std::size_t OPT = PE + 24;     // optional header
  constexpr std::size_t SEC = OPT + 0xE0;  // section table
  constexpr std::uint32_t ALIGN = 0x200;
  if (payload.size() > ALIGN) throw std::invalid_argument("payload too large");
  std::string b(2 * ALIGN, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, PE);
  b.replace(PE, 4, std::string("PE\0\0", 4));
  put16(b, PE + 4, 0x14C);     // i386
  put16(b, PE + 6, 1);         // one section
  put16(b, PE + 20, 0xE0);     // optional header size
  put16(b, PE + 22, 0x102);    // executable, 32-bit
  put16(b, OPT, 0x10B);        // PE32
  put32(b, OPT + 4, ALIGN);    // size of code
  put32(b, OPT + 16, 0x1000);  // entry point
  put32(b, OPT + 20, 0x1000);  // base of code
  put32(b, OPT + 24, 0x2000);  // base of data
  put32(b, OPT + 28, 0x400000);
  put32(b, OPT + 32, 0x1000);  // section alignment
  put32(b, OPT + 36, ALIGN);   // file alignment
  put16(b, OPT + 40, 4);       // OS version
  put16(b, OPT + 48, 4);       // subsystem version
  put32(b, OPT + 56, 0x2000);  // size of image
  put32(b, OPT + 60, ALIGN);   // size of headers
  put16(b, OPT + 68, 2);       // GUI subsystem
  put32(b, OPT + 72, 0x100000);
  put32(b, OPT + 76, 0x1000);
  put32(b, OPT + 80, 0x100000);
  put32(b, OPT + 84, 0x1000);
  put32(b, OPT + 92, 16);  // data directories
  b.replace(SEC, 5, ".text");
  put32(b, SEC + 8, 0x1000);   // virtual size
  put32(b, SEC + 12, 0x1000);  // virtual address
  put32(b, SEC + 16, ALIGN);   // raw size
  put32(b, SEC + 20, ALIGN);   // raw offset
  put32(b, SEC + 36, 0x60000020);
  b.replace(ALIGN, payload.size(), payload);
  return b;
}

SigningFixture::SigningFixture() {
  std::string tmpl = (fs::temp_directory_path() / "tovra-signing-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  make_root(dir_ / "ca.key", ca_file(), "Tovra Test Root");
}

SigningFixture::~SigningFixture() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path SigningFixture::publisher_cert(const std::string& publisher, const std::string& usage,
                                        Issuer issuer) {
  const bool stranger = issuer == Issuer::Stranger;
  const std::string id = publisher + "|" + usage + (stranger ? "|stranger" : "");
  if (auto it = certs_.find(id); it != certs_.end()) return it->second;
  const fs::path ca_key = dir_ / (stranger ? "stranger.key" : "ca.key");
  const fs::path ca_cert = stranger ? dir_ / "stranger.pem" : ca_file();
  if (stranger && !fs::exists(ca_cert)) make_root(ca_key, ca_cert, "Self-made Root");
  const std::string n = std::to_string(next_++);
  const fs::path ext = dir_ / ("pub" + n + ".cnf");
  write_file(ext,
             "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=" +
                 usage + "\n");
  const fs::path key = dir_ / ("pub" + n + ".key");
  const fs::path csr = dir_ / ("pub" + n + ".csr");
  const fs::path cert = dir_ / ("pub" + n + ".pem");
  run_tool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
            csr.string(), "-subj", "/CN=" + publisher});
  run_tool({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey",
            ca_key.string(), "-set_serial", std::to_string(1000 + next_), "-out", cert.string(),
            "-days", "2", "-extfile", ext.string()});
  certs_[id] = cert;
  return cert;
}

void SigningFixture::run_sign(const fs::path& cert, const fs::path& in, const fs::path& out,
                              bool nest) {
  fs::path key = cert;
  key.replace_extension(".key");
  std::vector<std::string> argv = {"osslsigncode", "sign"};
  if (nest) argv.push_back("-nest");
  argv.insert(argv.end(), {"-certs", cert.string(), "-key", key.string(), "-n",
                           "Tovra test installer", "-in", in.string(), "-out", out.string()});
  run_tool(std::move(argv));
}

void SigningFixture::sign(const fs::path& in, const fs::path& out, const std::string& publisher,
                          const std::string& usage) {
  run_sign(publisher_cert(publisher, usage), in, out, false);
}

void SigningFixture::sign_as(const fs::path& in, const fs::path& out, const std::string& publisher,
                             Issuer issuer, bool nest) {
  run_sign(publisher_cert(publisher, "codeSigning", issuer), in, out, nest);
}

void SigningFixture::write_signed_pe(const fs::path& out, std::string_view payload,
                                     const std::string& publisher) {
  const fs::path plain = dir_ / ("plain" + std::to_string(next_++) + ".exe");
  write_file(plain, make_pe32(payload));
  sign(plain, out, publisher);
  fs::remove(plain);
}

SigningFixture& SigningFixture::shared() {
  static SigningFixture fixture;
  return fixture;
}

}  // namespace tovra::testing
