// The DKIM key table: lines, key files and their faults in words, the lookup by domain,
// key generation and the public records.
#include "server/mailauth/dkim_key_table.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_root.h"

#include "server/mailauth/signing_keys.h"

#include "mailauth/rfc8463_keys.h"

namespace {

// Checks the DKIM key loader, generator and public records against real files in a temporary
// folder that each test gets for itself. Tests put key files there, then hand a table text to
// Load, which stores it as table.txt and resolves the names in it against the same folder. The
// loader returns good keys and fault texts side by side, and the tests compare those texts word
// for word, so a changed message breaks them. The last but one test goes through LoadSigningKeys
// instead and has to move the device root for the duration of the load.
class DkimKeyTable : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal. dir_ is set only once the folder exists.
    void SetUp() override {
        char pattern[] = "/tmp/brevlin-dkim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // A recursive removal is needed because some tests leave nested folders behind; rm removes
    // symbolic links themselves and does not follow them. It runs after a failed assertion too.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // The mode defaults to 0600 because the loader refuses a key file that others can read.
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the mode changes. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << text;
        // Setting the mode afterwards gives exactly these bits whatever the umask is; a mode given
        // at creation would be cut down by it.
        chmod(path.c_str(), mode);
        return path;
    }
    // Fault texts about key files carry the resolved path, so the expected texts are built from
    // dir_ as well.
    DkimKeyLoad Load(const std::string& table) {
        return LoadDkimKeys(Write("table.txt", table),
                            [this](const std::string& name) { return dir_ + "/" + name; });
    }
    std::string dir_;
};

// The table has 14 lines: three are skipped (two comments and an empty line), two load and nine
// are faulty. A fault costs only its own line, so the good keys are still there at the end.
TEST_F(DkimKeyTable, LoadsGoodKeysAndNamesEachFault) {
    ASSERT_EQ(GenerateDkimKey(dir_ + "/rsa.pem", DkimKey::Algorithm::Rsa), "");
    ASSERT_EQ(GenerateDkimKey(dir_ + "/ed.pem", DkimKey::Algorithm::Ed25519), "");
    // This key is well formed and DkimKeyFromPem accepts it elsewhere in these tests; it is the
    // table load that turns down its 1024 bits.
    Write("weak.pem", kRfcRsaPem);
    // The next two files hold a valid key, so only their mode can be the fault. 0644 opens the
    // file to everybody, 0640 to the group alone, and both count as readable by others.
    Write("open.pem", kRfcEd25519Pem, 0644);
    Write("group.pem", kRfcEd25519Pem, 0640);
    Write("text.pem", "hello, not a key\n");
    // PEM framing alone is not enough: the block has to be a private key.
    Write("cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    // The two good lines also cover the separators: runs of spaces in one, tabs and a CR before
    // the line end in the other.
    const DkimKeyLoad load = Load(
        "# domain selector keyfile\n"
        "\n"
        "Example.ORG  rsa2025  rsa.pem\n"
        "example.org\ted2025\ted.pem\r\n"
        "other.example weak weak.pem\n"
        "other.example open open.pem\n"
        "other.example group group.pem\n"
        "other.example text text.pem\n"
        "other.example cert cert.pem\n"
        "other.example missing missing.pem\n"
        "other.example two-words\n"
        "bad;domain sel ed.pem\n"
        "other.example sel;x ed.pem\n"
        "   # an indented comment\n");
    ASSERT_EQ(load.keys.size(), 2u);
    // The domain keeps the spelling of the table; case is ignored only at lookup. keyFile likewise
    // stays as written and is not the resolved path.
    EXPECT_EQ(load.keys[0].domain, "Example.ORG");
    EXPECT_EQ(load.keys[0].selector, "rsa2025");
    EXPECT_EQ(load.keys[0].keyFile, "rsa.pem");
    EXPECT_EQ(load.keys[0].algorithm, DkimKey::Algorithm::Rsa);
    EXPECT_EQ(load.keys[1].algorithm, DkimKey::Algorithm::Ed25519);
    const std::string table = dir_ + "/table.txt";
    // Faults come in table order. A fault in a key file names that file, a fault in the line
    // itself names the table and line. Numbers start at 1 and count comments and empty lines,
    // which makes the two-word line number 11.
    const std::vector<std::string> expected = {
        dir_ + "/weak.pem is too weak: 1024-bit RSA",
        dir_ + "/open.pem is readable by others",
        dir_ + "/group.pem is readable by others",
        dir_ + "/text.pem is not a PEM private key",
        dir_ + "/cert.pem is not a PEM private key",
        dir_ + "/missing.pem: No such file or directory",
        table + ":11: expected \"domain selector keyfile\"",
        table + ":12: \"bad;domain\" is not a domain",
        table + ":13: \"sel;x\" is not a selector",
    };
    EXPECT_EQ(load.errors, expected);

    // The result points into load.keys and copies nothing, so the loaded table must outlive it.
    // Both keys of the domain come back, in table order.
    const auto found = KeysForDomain(load.keys, "EXAMPLE.org");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], &load.keys[0]);
    EXPECT_EQ(found[1], &load.keys[1]);
    // A key covers its exact domain and no subdomain. The empty domain, which the signer reports
    // when it finds no single From domain, matches nothing.
    EXPECT_TRUE(KeysForDomain(load.keys, "sub.example.org").empty());
    EXPECT_TRUE(KeysForDomain(load.keys, "").empty());
}

// A table that cannot be opened is reported like any other fault, as one error text beside an
// empty key list.
TEST_F(DkimKeyTable, MissingTableIsNamed) {
    const DkimKeyLoad load =
        LoadDkimKeys(dir_ + "/none.txt", [](const std::string& name) { return name; });
    EXPECT_TRUE(load.keys.empty());
    ASSERT_EQ(load.errors.size(), 1u);
    EXPECT_EQ(load.errors[0], dir_ + "/none.txt: No such file or directory");
}

TEST_F(DkimKeyTable, GeneratesPrivateKeysAndNeverOverwrites) {
    for (DkimKey::Algorithm algorithm : {DkimKey::Algorithm::Rsa, DkimKey::Algorithm::Ed25519}) {
        const bool rsa = algorithm == DkimKey::Algorithm::Rsa;
        const std::string path = dir_ + (rsa ? "/new-rsa.pem" : "/new-ed.pem");
        ASSERT_EQ(GenerateDkimKey(path, algorithm), "");
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also holds, leaving the permissions to
        // compare.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::ifstream in(path);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::string pem((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        // A second call on the same path must fail and leave the bytes alone: overwriting would
        // lose a private key whose public half may already be published.
        EXPECT_EQ(GenerateDkimKey(path, algorithm), path + ": File exists");
        std::ifstream again(path);
        EXPECT_EQ(
            std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            pem);

        DkimKey key;
        ASSERT_EQ(DkimKeyFromPem(pem, key), "");
        EXPECT_EQ(key.algorithm, algorithm);
        const std::string record = DkimPublicRecord(key);
        const std::string prefix = rsa ? "v=DKIM1; k=rsa; p=" : "v=DKIM1; k=ed25519; p=";
        // An rfind limited to position 0 tests for a prefix. It is asserted because the size check
        // below subtracts the prefix length. Base64 makes 4 characters of every 3 bytes: 294 bytes
        // give 98 groups or 392 characters, 32 bytes give 11 groups or 44 with padding.
        ASSERT_EQ(record.rfind(prefix, 0), 0u) << record;
        // Ed25519: the 32 key bytes; RSA 2048: the DER SubjectPublicKeyInfo (294 bytes).
        EXPECT_EQ(record.size() - prefix.size(), rsa ? 392u : 44u) << record;
    }
    // Missing folders are not created on the way.
    EXPECT_EQ(GenerateDkimKey(dir_ + "/no/such/folder.pem", DkimKey::Algorithm::Ed25519),
              dir_ + "/no/such/folder.pem: No such file or directory");
}

// Key files through the server's table (LoadSigningKeys) below a device root: a key on the
// device is read only where its path stays below the root; a host file outside it only when
// the table names it by its absolute host path, as the TLS files are.
TEST_F(DkimKeyTable, KeyFilesLeaveTheRootOnlyByAnAbsoluteHostPath) {
    // The root and the outside folder are siblings below dir_, so a path that climbs one level
    // above the root can reach the other.
    const std::string root = dir_ + "/root";
    const std::string outside = dir_ + "/outside";
    // mkdir makes one level at a time, so parents stand before their children in this list.
    for (const std::string& folder : {root, root + "/tolvane", root + "/tolvane/dkim", outside})
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    ASSERT_EQ(GenerateDkimKey(root + "/tolvane/dkim/good.key", DkimKey::Algorithm::Ed25519), "");
    ASSERT_EQ(GenerateDkimKey(outside + "/host.key", DkimKey::Algorithm::Ed25519), "");
    // An ASSERT returns from the function it stands in, here the lambda, so a failed link is
    // reported but does not end the test.
    auto link = [](const std::string& target, const std::string& at) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    };
    link(outside + "/host.key", root + "/tolvane/dkim/absolute.key");
    // The target counts from the folder of the link: three steps up from root/tolvane/dkim lead to
    // dir_, then down into outside.
    link("../../../outside/host.key", root + "/tolvane/dkim/relative.key");
    // Here a folder on the way is the link and the key file itself is a plain file, so checking
    // only the last path component would miss it.
    link(outside, root + "/tolvane/keys");
    link(outside + "/host.key", root + "/tolvane/bare.key");
    // A link as such is no fault; this one stays below the root and has to load.
    link("good.key", root + "/tolvane/dkim/inside.key");

    struct Row {
        const char* domain;
        std::string keyFile;  // as the table writes it
        std::string error;    // "" when the key loads
    };
    const std::string out =
        " leads outside the device root (a symbolic link); name a file "
        "outside the root by its absolute host path";
    // A backslash path is a device path and is looked up below the root. A bare name is looked up
    // in the folder of the table, hence root/tolvane/bare.key in its fault. The climbing name is
    // reported as written, not as a resolved path.
    const Row rows[] = {
        {"device.example", "\\tolvane\\dkim\\good.key", ""},
        {"inside.example", "\\tolvane\\dkim\\inside.key", ""},
        {"host.example", outside + "/host.key", ""},
        {"abslink.example", "\\tolvane\\dkim\\absolute.key",
         root + "/tolvane/dkim/absolute.key" + out},
        {"rellink.example", "\\tolvane\\dkim\\relative.key",
         root + "/tolvane/dkim/relative.key" + out},
        {"folder.example", "\\tolvane\\keys\\host.key", root + "/tolvane/keys/host.key" + out},
        {"bare.example", "bare.key", root + "/tolvane/bare.key" + out},
        // Absolute, but no host file of that name: the device's, which leads out.
        {"slash.example", "/tolvane/dkim/absolute.key", root + "/tolvane/dkim/absolute.key" + out},
        {"dots.example", "../outside/host.key", "../outside/host.key" + out},
    };
    std::string table;
    // Each row has a domain of its own, so a lookup by domain tells whether that very row loaded.
    for (const Row& row : rows) table += std::string(row.domain) + " s " + row.keyFile + "\n";
    std::ofstream(root + "/tolvane/dkimkeys.txt") << table;

    // The device root is shared by the whole process. It is put back right after the load, before
    // the checks, which need only the loaded result.
    const std::string before = platform::DeviceRoot();
    ASSERT_TRUE(platform::SetDeviceRoot(root));
    const std::shared_ptr<const SigningKeys> keys = LoadSigningKeys("\\tolvane\\dkimkeys.txt");
    ASSERT_TRUE(platform::SetDeviceRoot(before));

    for (const Row& row : rows) {
        const bool loaded = !KeysForDomain(keys->keys, row.domain).empty();
        EXPECT_EQ(loaded, row.error.empty()) << row.domain;
        if (!row.error.empty()) {
            EXPECT_NE(std::find(keys->errors.begin(), keys->errors.end(), row.error),
                      keys->errors.end())
                << row.domain << ": " << ::testing::PrintToString(keys->errors);
        }
    }
    // Each row must end as one key or one fault, with nothing dropped and nothing reported twice:
    // 3 keys and 6 faults for the 9 rows.
    EXPECT_EQ(keys->keys.size() + keys->errors.size(), std::size(rows));
}

// The record text depends on the key alone, so domain and selector can stay unset here.
TEST_F(DkimKeyTable, PublishesTheRecordsOfRfc8463) {
    DkimKey ed, rsa;
    ASSERT_EQ(DkimKeyFromPem(kRfcEd25519Pem, ed), "");
    ASSERT_EQ(DkimKeyFromPem(kRfcRsaPem, rsa), "");
    EXPECT_EQ(DkimPublicRecord(ed),
              "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(DkimPublicRecord(rsa),
              "v=DKIM1; k=rsa; "
              "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOK"
              "b2jLQiY/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5Qj"
              "vHO9PzoxZyVYLzBfO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB");
}

}  // namespace
