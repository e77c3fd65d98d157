// The envelope's token is standard Fernet: a reference implementation (Debian's python3-cryptography)
// opens what the store wrote, and the store opens what it made.
#include <gtest/gtest.h>

#include <cstdio>

#include "backend/storage/envelope.hpp"
#include "support.hpp"

namespace qv {
namespace {

using testing_support::read_bytes;
using testing_support::write_bytes;

namespace fs = std::filesystem;

// Runs the Python snippet with the given file arguments and returns its standard output; fails the
// test when the interpreter or the module is missing.
std::string run_python(const std::string& code, const std::vector<fs::path>& args) {
    std::string cmd = "/usr/bin/python3 -c '" + code + "'";
    for (const auto& a : args) cmd += " '" + a.string() + "'";
    cmd += " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) throw std::runtime_error("python3 failed (is python3-cryptography installed?): " + out);
    return out;
}

class Interop : public testing_support::StoreTest {};

TEST_F(Interop, ReferenceFernetOpensStoredFile) {
    const json record = {{"id", "S1"}, {"topic", "Kann ein Modell irren? — ja"}};
    store().create_session(record);
    const fs::path key_file = root() / "key.txt";
    write_bytes(key_file, store().get_master_key());
    const std::string code =
        "import sys\n"
        "from cryptography.fernet import Fernet\n"
        "key = open(sys.argv[1]).read().strip().encode()\n"
        "blob = open(sys.argv[2], \"rb\").read()\n"
        "assert blob[:5] == b\"QRVN\\x01\", blob[:5]\n"
        "sys.stdout.buffer.write(Fernet(key).decrypt(blob[5:]))\n";
    EXPECT_EQ(run_python(code, {key_file, data() / "sessions/S1/session.json"}), dump_pretty(record));
}

TEST_F(Interop, StoreOpensReferenceToken) {
    const fs::path key_file = root() / "key.txt";
    write_bytes(key_file, store().get_master_key());
    const std::string code =
        "import sys\n"
        "from cryptography.fernet import Fernet\n"
        "key = open(sys.argv[1]).read().strip().encode()\n"
        "sys.stdout.write(Fernet(key).encrypt(\"Grüße aus Python\".encode()).decode())\n";
    const std::string token = run_python(code, {key_file});
    const std::string envelope = std::string(ENVELOPE_MAGIC) + '\x01' + token;
    EXPECT_EQ(store().decrypt(envelope), "Grüße aus Python");
    write_bytes(data() / "sessions/S1/session.json", std::string(ENVELOPE_MAGIC) + '\x01' +
                                                          run_python(code, {key_file}));
    EXPECT_THROW(store().load_session("S1"), StorageDecodeError);  // the text is not JSON, but it decrypted
}

}  // namespace
}  // namespace qv
