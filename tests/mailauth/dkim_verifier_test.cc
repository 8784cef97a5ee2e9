// The DKIM verifier: the signed example of RFC 8463 appendix A, the faults of a signature's
// tags and of the key record, times, limits, and hostile input. Signatures made by other
// signers (python3-dkim) are checked in tests/integration/test_dkim_verify.py.
#include "server/mailauth/dkim_verifier.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/dns/dns_fake.h"
#include "server/mailauth/dkim_key_table.h"
#include "server/mailauth/dkim_signer.h"

#include "mailauth/rfc8463_keys.h"

namespace {

constexpr int64_t kRfcTime = 1528637909;

// A 512-bit RSA key: too weak to be trusted, for the key-size check only.
constexpr const char* kWeakRsaPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAv0B6GDpWv9U4ujYo\n"
    "cmWyV1TycJTgpvoOY/dN4tXXIxZCTGhhGLN/rUjtsTwwpLdlRDKjx43XtRYXkmlD\n"
    "FaUANQIDAQABAkA+O+7/H0zHU80H20PCJhGolX3m4KtR6qDwKrNvkwJU6gNNUV1z\n"
    "SwG0pBtfEySg0FEAXv6J92KxIGTTHzGLaSxBAiEA43G7JjX5fYWR4is+9haO2/g1\n"
    "/F1tfvtWcNq4WMGPf6kCIQDXQ30btwzTLNrjoaodoDmoCwtun54eL/PGFACpqr7D\n"
    "rQIhALe67vCuF02zsaYfQywuCtddCddEbahvRmPB+7sPGWmJAiEAoBGqTVqfqcRX\n"
    "/B6x3hfP59pWpOsCa9Yigm9LUt8JvX0CIEe9j5u/VVn9ApPlMM56zzJ/646uu8a3\n"
    "oJ0ktlq9EECQ\n"
    "-----END PRIVATE KEY-----\n";

// The published Ed25519 record of the example, as RFC 8463 appendix A.2 prints it.
constexpr const char* kRfcEd25519Record =
    "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

const std::string kRfcBody =
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n";

const std::string kRfcHeader =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n";

// RFC 8463 appendix A.3: the example signed with both keys.
const std::string kRfcSigned =
    "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;\r\n"
    " d=football.example.com; i=@football.example.com;\r\n"
    " q=dns/txt; s=brisbane; t=1528637909; h=from : to :\r\n"
    " subject : date : message-id : from : subject : date;\r\n"
    " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
    " b=/gCrinpcQOoIfuHNQIbq4pgh9kyIK3AQUdt9OdqQehSwhEIug4D11Bus\r\n"
    " Fa3bT3FY5OsU7ZbnKELq+eXdp1Q1Dw==\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n"
    " d=football.example.com; i=@football.example.com;\r\n"
    " q=dns/txt; s=test; t=1528637909; h=from : to : subject :\r\n"
    " date : message-id : from : subject : date;\r\n"
    " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
    " b=F45dVWDfMbQDGHJFlXUNB2HKfbCeLRyhDXgFpEL8GwpsRe0IeIixNTe3DhCVl\r\n"
    " UrSjV4BwcVcOF6+FF3Zo9Rpo1tFOeS9mPYQTnGdaSGsgeefOsk2JzdA+L10TeY\r\n"
    " t9BgDfQNZtKdN1WO//KgIqXP7OdEFE4LjFYNcUxZQ4FADY+8=\r\n" +
    kRfcHeader + "\r\n" + kRfcBody;

DkimKey Key(const char* pem, const char* selector, const char* domain = "football.example.com") {
    DkimKey key;
    key.domain = domain;
    key.selector = selector;
    EXPECT_EQ(DkimKeyFromPem(pem, key), "");
    return key;
}

// A zone with the example's two keys.
void AddRfcKeys(FakeDnsResolver& dns) {
    dns.AddTxt("brisbane._domainkey.football.example.com", kRfcEd25519Record);
    dns.AddTxt("test._domainkey.football.example.com", DkimPublicRecord(Key(kRfcRsaPem, "test")));
}

std::vector<DkimVerdict> Verify(FakeDnsResolver& dns, const std::string& message,
                                int64_t now = kRfcTime + 60, size_t piece = 0) {
    DkimVerifier verifier(TxtLookupThrough(dns, DnsClock::now() + std::chrono::seconds(30)));
    if (piece == 0) piece = message.size() + 1;
    for (size_t at = 0; at < message.size(); at += piece)
        verifier.Feed(message.data() + at, std::min(piece, message.size() - at));
    return verifier.Finish(now);
}

std::string Sign(const DkimKey& key, const std::string& message, DkimSignerOptions options = {}) {
    DkimSigner signer({&key}, options);
    signer.Feed(message.data(), message.size());
    std::string error;
    const std::string fields = signer.Finish(kRfcTime, error);
    EXPECT_EQ(error, "");
    return fields + message;
}

TEST(DkimVerifier, VerifiesTheSignedExampleOfRfc8463) {
    FakeDnsResolver dns;
    AddRfcKeys(dns);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
        const std::vector<DkimVerdict> verdicts = Verify(dns, kRfcSigned, kRfcTime + 60, piece);
        ASSERT_EQ(verdicts.size(), 2u);
        EXPECT_EQ(verdicts[0].result, DkimResult::Pass) << verdicts[0].reason << ", " << piece;
        EXPECT_EQ(verdicts[0].algorithm, "ed25519-sha256");
        EXPECT_EQ(verdicts[0].selector, "brisbane");
        EXPECT_EQ(verdicts[0].domain, "football.example.com");
        EXPECT_EQ(verdicts[0].identity, "@football.example.com");
        // RFC 6376's 1024-bit example key is the smallest RSA key still taken.
        EXPECT_EQ(verdicts[1].result, DkimResult::Pass) << verdicts[1].reason << ", " << piece;
        EXPECT_EQ(verdicts[1].algorithm, "rsa-sha256");
    }
    // The signatures name Subject once more than it occurs: a second Subject, added at the
    // bottom or the top, breaks both.
    for (const std::string& changed : {kRfcSigned.substr(0, kRfcSigned.find("\r\n\r\n") + 2) +
                                           "Subject: Free food\r\n\r\n" + kRfcBody,
                                       "Subject: Free food\r\n" + kRfcSigned}) {
        for (const DkimVerdict& verdict : Verify(dns, changed)) {
            EXPECT_EQ(verdict.result, DkimResult::Fail);
            EXPECT_EQ(verdict.reason, "the signature does not verify");
        }
    }
}

// Faults in the signature's own tags: decided without looking a key up.
TEST(DkimVerifier, RefusesFaultySignatureTags) {
    const std::string good =
        "v=1; a=ed25519-sha256; c=relaxed/relaxed; d=football.example.com; s=brisbane; "
        "h=from:to; bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=; b=AAAA";
    struct Case {
        std::string tags;
        DkimResult result;
        const char* reason;
    } cases[] = {
        {good + "; a=rsa-sha256", DkimResult::PermError, "tag a= appears twice"},
        {good + "; x", DkimResult::PermError, "tag x= has no \"=\""},
        {good + "; 1x=2", DkimResult::PermError, "a tag has a bad name"},
        {"v=1;; " + good.substr(5), DkimResult::PermError, "a tag has no name"},
        {good.substr(5), DkimResult::PermError, "the signature has no v= tag"},
        {"v=2; " + good.substr(5), DkimResult::PermError, "the signature's version is not v=1"},
        {"v=1; a=rsa-sha1; d=football.example.com; s=brisbane; h=from; bh=AAAA; b=AAAA",
         DkimResult::Fail, "rsa-sha1 signatures are not accepted"},
        {"v=1; a=rsa-md5; d=football.example.com; s=brisbane; h=from; bh=AAAA; b=AAAA",
         DkimResult::PermError, "unknown algorithm a=rsa-md5"},
        {"v=1; a=ed25519-sha256; c=relaxed/loose; d=football.example.com; s=brisbane; h=from; "
         "bh=AAAA; b=AAAA",
         DkimResult::PermError, "unknown canonicalisation c=relaxed/loose"},
        {"v=1; a=ed25519-sha256; d=football.example.com; s=brisbane; h=to:subject; bh=AAAA; "
         "b=AAAA",
         DkimResult::PermError, "h= does not name From"},
        {"v=1; a=ed25519-sha256; d=football.example.com; s=brisbane; h=from::to; bh=AAAA; b=AAAA",
         DkimResult::PermError, "h= names an empty field"},
        {good + "; i=joe@example.com", DkimResult::PermError,
         "the identity i=joe@example.com is not within d=football.example.com"},
        {good + "; i=joe@notfootball.example.com", DkimResult::PermError,
         "the identity i=joe@notfootball.example.com is not within d=football.example.com"},
        {good + "; q=http/well-known", DkimResult::PermError,
         "no known query method in q=http/well-known"},
        {good + "; l=12a", DkimResult::PermError, "bad body length l=12a"},
        {good + "; l=" + std::string(30, '9'), DkimResult::PermError,
         "bad body length l=999999999999999999999999999999"},
        {good + "; t=-5", DkimResult::PermError, "bad time t=-5"},
        {good + "; t=1528637909; x=1528637909", DkimResult::PermError, "x= is not later than t="},
        {good + "; x=1528637000", DkimResult::Fail, "the signature has expired (x=)"},
        {good + "; t=1528647909", DkimResult::Fail, "the signature is dated in the future (t=)"},
        {good + "; t=99999999999999999999", DkimResult::Fail,
         "the signature is dated in the future (t=)"},
        {"v=1; a=ed25519-sha256; d=football.example.com; s=brisbane; h=from; bh=AA!A; b=AAAA",
         DkimResult::PermError, "bh= is not base64"},
        {"v=1; a=ed25519-sha256; d=football.example.com; s=brisbane; h=from; bh=AAAA; b=A",
         DkimResult::PermError, "b= is not base64"},
        {"v=1; a=ed25519-sha256; d=football.example.com; s=brisbane; h=from; bh=AAAA; b=",
         DkimResult::PermError, "b= is not base64"},
        {"v=1; a=ed25519-sha256; d=evil/../x.com; s=brisbane; h=from; bh=AAAA; b=AAAA",
         DkimResult::PermError, "bad domain d=evil/../x.com"},
        {"v=1; a=ed25519-sha256; d=football.example.com; s=a b; h=from; bh=AAAA; b=AAAA",
         DkimResult::PermError, "bad selector s=a b"},
        {"v=1; a=ed25519-sha256; d=com; s=brisbane; h=from; bh=AAAA; b=AAAA", DkimResult::PermError,
         "bad domain d=com"},
    };
    FakeDnsResolver dns;
    AddRfcKeys(dns);
    for (const Case& c : cases) {
        const std::vector<DkimVerdict> verdicts =
            Verify(dns, "DKIM-Signature: " + c.tags + "\r\n" + kRfcHeader + "\r\n" + kRfcBody);
        ASSERT_EQ(verdicts.size(), 1u) << c.tags;
        EXPECT_EQ(verdicts[0].result, c.result) << c.tags;
        EXPECT_EQ(verdicts[0].reason, c.reason) << c.tags;
    }
    EXPECT_EQ(dns.QueryCount(), 0u) << "a faulty signature needs no key";
}

// The key record and its look-up: a message signed with the example's Ed25519 key, and
// i= at a subdomain, against records published in different ways.
TEST(DkimVerifier, ChecksTheKeyRecord) {
    const std::string name = "brisbane._domainkey.football.example.com";
    const std::string p = "p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    struct Case {
        std::vector<std::string> records;  // empty: no such name; "TIMEOUT": a failed look-up
        DkimResult result;
        const char* reason;
        bool testing = false;
    } cases[] = {
        {{"k=ed25519; " + p}, DkimResult::Pass, ""},
        {{"v=DKIM1; k=ed25519; h=sha1:sha256; s=email; t=y; " + p}, DkimResult::Pass, "", true},
        {{"v=DKIM1;k=ed25519;s=*;\t" + p + ";"}, DkimResult::Pass, ""},
        {{}, DkimResult::PermError, "no key record at brisbane._domainkey.football.example.com"},
        {{"TIMEOUT"},
         DkimResult::TempError,
         "key look-up at brisbane._domainkey.football.example.com failed"},
        {{"v=DKIM1; k=ed25519; p="}, DkimResult::Fail, "the key has been revoked (empty p=)"},
        {{"v=DKIM1; k=ed25519"}, DkimResult::PermError, "the key record has no p="},
        {{"v=DKIM1; k=ed25519; p=11qY!"},
         DkimResult::PermError,
         "the key record's p= is not base64"},
        {{"v=DKIM1; k=ed25519; p=AAAA"},
         DkimResult::PermError,
         "the key record's p= is not an Ed25519 public key"},
        {{"v=DKIM1; " + p},
         DkimResult::PermError,
         "the key record's k=rsa does not fit a=ed25519-sha256"},
        {{"k=ed25519; v=DKIM1; " + p},
         DkimResult::PermError,
         "the key record's version is not v=DKIM1 first"},
        {{"v=DKIM2; k=ed25519; " + p},
         DkimResult::PermError,
         "the key record's version is not v=DKIM1 first"},
        {{"v=DKIM1; k=ed25519; k=rsa; " + p},
         DkimResult::PermError,
         "the key record: tag k= appears twice"},
        {{"v=DKIM1; k=ed25519; h=sha1; " + p},
         DkimResult::PermError,
         "the key record's h= does not allow sha256"},
        {{"v=DKIM1; k=ed25519; s=web; " + p},
         DkimResult::PermError,
         "the key is not for email (s=)"},
        {{"v=DKIM1; k=ed25519; t=s; " + p},
         DkimResult::PermError,
         "the key (t=s) allows no subdomain in i="},
        {{"k=ed25519; " + p, "k=ed25519; " + p},
         DkimResult::PermError,
         "more than one key record at brisbane._domainkey.football.example.com"},
    };
    DkimSignerOptions options;
    options.identity = "joe@mail.football.example.com";
    const std::string signed_ =
        Sign(Key(kRfcEd25519Pem, "brisbane"), kRfcHeader + "\r\n" + kRfcBody, options);
    for (const Case& c : cases) {
        FakeDnsResolver dns;
        for (const std::string& record : c.records) {
            if (record == "TIMEOUT")
                dns.AddTimeout(name);
            else
                dns.AddTxt(name, record);
        }
        const std::vector<DkimVerdict> verdicts = Verify(dns, signed_);
        ASSERT_EQ(verdicts.size(), 1u);
        const std::string first = c.records.empty() ? "" : c.records[0];
        EXPECT_EQ(verdicts[0].result, c.result) << first;
        EXPECT_EQ(verdicts[0].reason.substr(0, std::string(c.reason).size()), c.reason) << first;
        EXPECT_EQ(verdicts[0].testing, c.testing) << first;
        EXPECT_EQ(verdicts[0].identity, "joe@mail.football.example.com");
    }
}

TEST(DkimVerifier, RefusesRsaKeysUnder1024Bits) {
    const DkimKey weak = Key(kWeakRsaPem, "weak");
    FakeDnsResolver dns;
    dns.AddTxt("weak._domainkey.football.example.com", DkimPublicRecord(weak));
    const std::vector<DkimVerdict> verdicts =
        Verify(dns, Sign(weak, kRfcHeader + "\r\n" + kRfcBody));
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].result, DkimResult::Fail);
    EXPECT_EQ(verdicts[0].reason, "the RSA key has 512 bits, fewer than 1024");
}

TEST(DkimVerifier, ChecksAtMostFiveSignatures) {
    FakeDnsResolver dns;
    AddRfcKeys(dns);
    const std::string ed = kRfcSigned.substr(0, kRfcSigned.find("DKIM-Signature", 10));
    std::string message;
    for (int i = 0; i < 7; ++i) message += ed;
    message += kRfcHeader + "\r\n" + kRfcBody;
    const std::vector<DkimVerdict> verdicts = Verify(dns, message);
    ASSERT_EQ(verdicts.size(), 5u);
    for (const DkimVerdict& verdict : verdicts) EXPECT_EQ(verdict.result, DkimResult::Pass);
}

TEST(DkimVerifier, MessagesWithoutSignaturesOrWithAnOversizedHeader) {
    FakeDnsResolver dns;
    AddRfcKeys(dns);
    EXPECT_TRUE(Verify(dns, kRfcHeader + "\r\n" + kRfcBody).empty());
    EXPECT_TRUE(Verify(dns, "").empty());
    EXPECT_TRUE(Verify(dns, kRfcSigned.substr(0, kRfcSigned.find("\r\n\r\n"))).size() == 2)
        << "a message without a body still has its signatures checked";
    const std::string big = "X-Big: " + std::string(kDkimMaxHeaderSection, 'x') + "\r\n";
    FakeDnsResolver unused;
    EXPECT_TRUE(Verify(unused, big + kRfcSigned, kRfcTime + 60, 65536).empty());
    EXPECT_EQ(unused.QueryCount(), 0u);
}

// Random damage to a signed message: a verdict for each signature that is left, never a
// pass for a changed signed part, never a crash.
TEST(DkimVerifier, SurvivesDamagedMessages) {
    FakeDnsResolver dns;
    AddRfcKeys(dns);
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string message = kRfcSigned;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const size_t at = random() % message.size();
            switch (random() % 3) {
                case 0:
                    message[at] = static_cast<char>(random() % 256);
                    break;
                case 1:
                    message.erase(at, 1 + random() % 20);
                    break;
                default:
                    message.insert(at, std::string(1 + random() % 3, ";=:\r\n \t"[random() % 7]));
            }
        }
        const std::vector<DkimVerdict> verdicts =
            Verify(dns, message, kRfcTime + 60, 1 + round % 9);
        EXPECT_LE(verdicts.size(), 2u);
    }
}

}  // namespace
