// The television's two identities: the Ed25519 device identity and the
// self-signed TLS certificate. Certificates and keys are checked by the
// openssl command line and by a real TLS handshake, not by our own parser.
// Over 600 lines: both identities share the storage fixtures and the openssl
// helpers; their cases are tables, one row per stored state.

#include "domain/app_error.h"
#include "receiver/device_identity.h"
#include "receiver/tls_identity.h"
#include "services/secure_storage.h"
#include "support/task_wait.h"

#include <QCoroTask>
#include <QDateTime>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString kPrivate = QStringLiteral("tv_identity_private_v1");
const QString kPublic = QStringLiteral("tv_identity_public_v1");
const QString kId = QStringLiteral("tv_identity_id_v1");
const QString kCert = QStringLiteral("tv_tls_certificate_v1");
const QString kKey = QStringLiteral("tv_tls_private_key_v1");

const QString kStorageFailure = QStringLiteral("the storage is unavailable");

// An in-memory store that records every operation in order and fails the one
// named in `failOn` ("read:<key>" or "write:<key>").
class RecordingStorage final : public SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        step(QStringLiteral("read:") + key);
        auto it = values.constFind(key);
        co_return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        step(QStringLiteral("write:") + key);
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        step(QStringLiteral("remove:") + key);
        values.remove(key);
        co_return;
    }

    QHash<QString, QString> values;
    QStringList log;
    QString failOn;

private:
    void step(const QString &operation)
    {
        log << operation;
        if (operation == failOn)
            throw AppError::platform(kStorageFailure);
    }
};

std::shared_ptr<RecordingStorage> storageWith(const QHash<QString, QString> &values)
{
    auto storage = std::make_shared<RecordingStorage>();
    storage->values = values;
    return storage;
}

// Tasks run to their end on a nested loop; their failures are passed on.
template <typename T>
T run(QCoro::Task<T> task)
{
    return testing::wait(std::move(task));
}

using testing::failureOf;

struct Output {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Output openssl(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return {-1, {}, "openssl did not finish"};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

#define OPENSSL(var, ...)                                                                                              \
    const Output var = openssl(__VA_ARGS__);                                                                           \
    QVERIFY2(var.exitCode == 0, var.err.constData())

QByteArray fromUrlBase64(const QString &text)
{
    return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
}

// Derives the Ed25519 public key of a seed with the openssl tool: the seed is
// wrapped in its fixed PKCS #8 frame (RFC 8410) and the public key is the tail
// of the SubjectPublicKeyInfo that comes out.
QByteArray opensslEd25519PublicKey(const QByteArray &seed)
{
    const QByteArray der = QByteArray::fromHex("302e020100300506032b657004220420") + seed;
    const Output result = openssl({"pkey", "-inform", "DER", "-pubout", "-outform", "DER"}, der);
    return result.exitCode == 0 ? result.out.right(32) : QByteArray();
}

// asn1parse output reduced to depth, form, type and value, one line each,
// with times left out so a layout can be compared exactly.
QStringList asn1Shape(const QByteArray &parsed, QStringList *times = nullptr)
{
    static const QRegularExpression line(
        QStringLiteral(R"(^\s*\d+:d=(\d+)\s+hl=\d+\s+l=\s*\d+\s+(cons|prim):\s*(.*?)\s*$)"));
    QStringList shape;
    for (const QString &text : QString::fromLatin1(parsed).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto match = line.match(text);
        if (!match.hasMatch()) {
            shape << QStringLiteral("?? ") + text;
            continue;
        }
        QString item = match.captured(3).simplified();
        // Long values (key material, dumps) are left out.
        if (item.section(QLatin1Char(':'), 1).size() > 64)
            item = item.section(QLatin1Char(':'), 0, 0);
        if (item.startsWith(QLatin1String("UTCTIME")) && times)
            *times << item.section(QLatin1Char(':'), 1);
        if (item.startsWith(QLatin1String("UTCTIME")))
            item = QStringLiteral("UTCTIME");
        shape << match.captured(1) + QLatin1Char(' ') + match.captured(2) + QLatin1Char(' ') + item;
    }
    return shape;
}

QString tempFile(const QTemporaryDir &dir, const QString &name, const QString &text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text.toUtf8());
    return path;
}

QString normalizedFingerprint(const QByteArray &opensslFingerprint)
{
    // "sha256 Fingerprint=AB:CD:…"
    return QString::fromLatin1(opensslFingerprint)
        .section(QLatin1Char('='), 1)
        .trimmed()
        .remove(QLatin1Char(':'))
        .toLower();
}

const QRegularExpression kKeyForm(QStringLiteral("^[A-Za-z0-9_-]{43}=$"));
const QRegularExpression kIdForm(QStringLiteral("^[A-Za-z0-9_-]{16}$"));

} // namespace

class IdentityTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // device identity
    void derivesRfc8032PublicKeys_data();
    void derivesRfc8032PublicKeys();
    void firstStartWritesTheUnit();
    void restartLoadsWithoutWriting();
    void missingEntryRenewsTheUnit_data();
    void missingEntryRenewsTheUnit();
    void invalidStoredBase64Fails_data();
    void invalidStoredBase64Fails();
    void identityStorageFailure_data();
    void identityStorageFailure();
    void tokens_data();
    void tokens();

    // TLS identity
    void firstStartWritesCertificateAndKey();
    void certificateContents();
    void privateKeyMatchesCertificate();
    void restartKeepsCertificate();
    void missingEntryRenewsCertificate_data();
    void missingEntryRenewsCertificate();
    void fingerprintIgnoresWhitespace_data();
    void fingerprintIgnoresWhitespace();
    void unreadableStoredCertificate();
    void usableOnlyAfterInitialize();
    void tlsStorageFailure_data();
    void tlsStorageFailure();
    void fingerprintMatchesHandshake();

private:
    // One certificate for the tests that only inspect it: RSA key generation
    // takes a noticeable part of a second.
    RecordingStorage m_tlsStorage;
    QTemporaryDir m_home;
    QTemporaryDir m_files;
};

void IdentityTest::initTestCase()
{
    QVERIFY(m_home.isValid() && m_files.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    TlsIdentity tls(std::shared_ptr<SecureStorage>(&m_tlsStorage, [](SecureStorage *) {}));
    run(tls.initialize());
    QVERIFY(m_tlsStorage.values.contains(kCert) && m_tlsStorage.values.contains(kKey));
}

// ---- device identity --------------------------------------------------------

void IdentityTest::derivesRfc8032PublicKeys_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("publicKey");
    // RFC 8032 section 7.1, tests 1 to 3.
    QTest::newRow("test 1") << QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
                            << QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    QTest::newRow("test 2") << QByteArray::fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
                            << QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    QTest::newRow("test 3") << QByteArray::fromHex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
                            << QByteArray::fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
}

void IdentityTest::derivesRfc8032PublicKeys()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, publicKey);
    QCOMPARE(DeviceIdentity::derivePublicKey(seed).toHex(), publicKey.toHex());
}

void IdentityTest::firstStartWritesTheUnit()
{
    auto storage = std::make_shared<RecordingStorage>();
    DeviceIdentity identity(storage);
    run(identity.initialize());

    const QStringList expected{"read:" + kPrivate,  "read:" + kPublic,  "read:" + kId,
                               "write:" + kPrivate, "write:" + kPublic, "write:" + kId};
    QCOMPARE(storage->log, expected);
    const QString privateText = storage->values.value(kPrivate);
    const QString publicText = storage->values.value(kPublic);
    const QString idText = storage->values.value(kId);
    QVERIFY2(kKeyForm.match(privateText).hasMatch(), qPrintable(QString::number(privateText.size())));
    QVERIFY2(kKeyForm.match(publicText).hasMatch(), qPrintable(publicText));
    QVERIFY2(kIdForm.match(idText).hasMatch(), qPrintable(idText));

    QCOMPARE(identity.id(), std::optional<QString>(idText));
    QCOMPARE(run(identity.publicKey()), publicText);
    QCOMPARE(storage->log.size(), expected.size()); // loaded: publicKey() read nothing

    // The stored seed gives the stored public key, by an independent Ed25519.
    const QByteArray seed = fromUrlBase64(privateText);
    QCOMPARE(seed.size(), 32);
    QCOMPARE(opensslEd25519PublicKey(seed).toHex(), fromUrlBase64(publicText).toHex());
}

void IdentityTest::restartLoadsWithoutWriting()
{
    auto storage = std::make_shared<RecordingStorage>();
    QString id;
    QString publicKey;
    {
        DeviceIdentity first(storage);
        publicKey = run(first.publicKey());
        id = *first.id();
    }
    const auto stored = storage->values;
    storage->log.clear();

    DeviceIdentity second(storage);
    QCOMPARE(run(second.publicKey()), publicKey);
    QCOMPARE(second.id(), std::optional<QString>(id));
    run(second.initialize());
    QCOMPARE(storage->log, (QStringList{"read:" + kPrivate, "read:" + kPublic, "read:" + kId}));
    QCOMPARE(storage->values, stored);

    // The public key is taken as stored, never derived again or checked
    // against the seed.
    const QString foreign = QString::fromLatin1(
        DeviceIdentity::derivePublicKey(QByteArray(32, '\x07')).toBase64(QByteArray::Base64UrlEncoding));
    storage->values.insert(kPublic, foreign);
    DeviceIdentity third(storage);
    QCOMPARE(run(third.publicKey()), foreign);
    QCOMPARE(third.id(), std::optional<QString>(id));
}

void IdentityTest::missingEntryRenewsTheUnit_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("private") << kPrivate;
    QTest::newRow("public") << kPublic;
    QTest::newRow("id") << kId;
}

void IdentityTest::missingEntryRenewsTheUnit()
{
    QFETCH(QString, missing);
    auto storage = std::make_shared<RecordingStorage>();
    run(DeviceIdentity(storage).initialize());
    const auto before = storage->values;
    storage->values.remove(missing);
    storage->log.clear();

    DeviceIdentity identity(storage);
    run(identity.initialize());
    QCOMPARE(storage->log.mid(3), (QStringList{"write:" + kPrivate, "write:" + kPublic, "write:" + kId}));
    for (const QString &key : {kPrivate, kPublic, kId})
        QVERIFY2(storage->values.value(key) != before.value(key), qPrintable(key));
    QCOMPARE(identity.id(), std::optional<QString>(storage->values.value(kId)));
    QCOMPARE(run(identity.publicKey()), storage->values.value(kPublic));
    QCOMPARE(opensslEd25519PublicKey(fromUrlBase64(storage->values.value(kPrivate))),
             fromUrlBase64(storage->values.value(kPublic)));
}

void IdentityTest::invalidStoredBase64Fails_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("private, standard alphabet")
        << kPrivate << QStringLiteral("ab+/ab+/ab+/ab+/ab+/ab+/ab+/ab+/ab+/ab+/abc=");
    QTest::newRow("private, not base64") << kPrivate << QStringLiteral("not base64!");
    QTest::newRow("public, inner padding") << kPublic << QStringLiteral("AAAA=AAA");
    QTest::newRow("public, non-ASCII") << kPublic << QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAä=");
}

void IdentityTest::invalidStoredBase64Fails()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    auto storage = std::make_shared<RecordingStorage>();
    run(DeviceIdentity(storage).initialize());
    storage->values.insert(key, value);
    const auto before = storage->values;
    storage->log.clear();

    DeviceIdentity identity(storage);
    QVERIFY(failureOf([&] { run(identity.initialize()); }).startsWith(QLatin1String("FormatException: ")));
    QCOMPARE(storage->values, before);
    QVERIFY(!storage->log.join(QLatin1Char(' ')).contains(QLatin1String("write:")));
    // Still unusable, and still not renewed, on a second try.
    QVERIFY(!failureOf([&] { run(identity.publicKey()); }).isEmpty());
    QCOMPARE(storage->values, before);
}

void IdentityTest::identityStorageFailure_data()
{
    QTest::addColumn<QString>("failOn");
    for (const QString &key : {kPrivate, kPublic, kId}) {
        QTest::addRow("read %s", qPrintable(key)) << "read:" + key;
        QTest::addRow("write %s", qPrintable(key)) << "write:" + key;
    }
}

void IdentityTest::identityStorageFailure()
{
    QFETCH(QString, failOn);
    auto storage = std::make_shared<RecordingStorage>();
    storage->failOn = failOn;
    DeviceIdentity identity(storage);
    QCOMPARE(failureOf([&] { run(identity.initialize()); }), kStorageFailure);
    QCOMPARE(storage->log.last(), failOn);
    QVERIFY(!identity.id());

    // Once the storage answers again, the identity the program uses is the
    // one the storage holds.
    storage->failOn.clear();
    const QString publicKey = run(identity.publicKey());
    QCOMPARE(publicKey, storage->values.value(kPublic));
    QCOMPARE(identity.id(), std::optional<QString>(storage->values.value(kId)));
    QCOMPARE(opensslEd25519PublicKey(fromUrlBase64(storage->values.value(kPrivate))), fromUrlBase64(publicKey));
}

void IdentityTest::tokens_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("length");
    QTest::newRow("bearer token") << 24 << 32;
    QTest::newRow("identifier") << 12 << 16;
    QTest::newRow("one byte") << 1 << 2;
    QTest::newRow("two bytes") << 2 << 3;
    QTest::newRow("31 bytes") << 31 << 42;
}

void IdentityTest::tokens()
{
    QFETCH(int, bytes);
    QFETCH(int, length);
    const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]*$"));
    QSet<QString> seen;
    QSet<QChar> alphabet;
    for (int i = 0; i < 400; ++i) {
        const QString token = bytes == 24 ? DeviceIdentity::randomToken() : DeviceIdentity::_randomToken(bytes);
        QCOMPARE(token.size(), length);
        QVERIFY2(form.match(token).hasMatch(), qPrintable(token));
        seen.insert(token);
        for (QChar c : token)
            alphabet.insert(c);
    }
    if (bytes >= 12) {
        QCOMPARE(seen.size(), 400);
        // Over 400 tokens every one of the 64 characters turns up, the two
        // URL-safe ones included.
        QCOMPARE(alphabet.size(), 64);
    }
}

// ---- TLS identity -----------------------------------------------------------

void IdentityTest::firstStartWritesCertificateAndKey()
{
    QCOMPARE(m_tlsStorage.log, (QStringList{"read:" + kCert, "read:" + kKey, "write:" + kCert, "write:" + kKey}));
    const QString cert = m_tlsStorage.values.value(kCert);
    const QString key = m_tlsStorage.values.value(kKey);
    const QRegularExpression certLayout(QStringLiteral(
        "^-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/]{64}\r\n)+[A-Za-z0-9+/]{1,63}={0,2}\n-----END CERTIFICATE-----$"));
    const QRegularExpression keyLayout(QStringLiteral(
        "^-----BEGIN PRIVATE KEY-----\n([A-Za-z0-9+/]{64}\n)+[A-Za-z0-9+/]{1,63}={0,2}\n-----END PRIVATE KEY-----$"));
    QVERIFY2(certLayout.match(cert).hasMatch(), qPrintable(cert));
    QVERIFY(keyLayout.match(key).hasMatch());
}

void IdentityTest::certificateContents()
{
    const QString certPath = tempFile(m_files, QStringLiteral("cert.pem"), m_tlsStorage.values.value(kCert));

    OPENSSL(parsed, {"asn1parse", "-in", certPath});
    QStringList times;
    const QStringList shape = asn1Shape(parsed.out, &times);
    const QStringList expected{
        "0 cons SEQUENCE",
        "1 cons SEQUENCE",
        "2 cons cont [ 0 ]",
        "3 prim INTEGER :02",
        "2 prim INTEGER :01",
        "2 cons SEQUENCE",
        "3 prim OBJECT :sha256WithRSAEncryption",
        "3 prim NULL",
        "2 cons SEQUENCE",
        "3 cons SET",
        "4 cons SEQUENCE",
        "5 prim OBJECT :commonName",
        "5 prim PRINTABLESTRING :Pirve Local Receiver",
        "3 cons SET",
        "4 cons SEQUENCE",
        "5 prim OBJECT :organizationName",
        "5 prim PRINTABLESTRING :Vantiko",
        "2 cons SEQUENCE",
        "3 prim UTCTIME",
        "3 prim UTCTIME",
        "2 cons SEQUENCE",
        "3 cons SET",
        "4 cons SEQUENCE",
        "5 prim OBJECT :commonName",
        "5 prim PRINTABLESTRING :Pirve Local Receiver",
        "3 cons SET",
        "4 cons SEQUENCE",
        "5 prim OBJECT :organizationName",
        "5 prim PRINTABLESTRING :Vantiko",
        "2 cons SEQUENCE",
        "3 cons SEQUENCE",
        "4 prim OBJECT :rsaEncryption",
        "4 prim NULL",
        "3 prim BIT STRING",
        "2 cons cont [ 3 ]",
        "3 cons SEQUENCE",
        "4 cons SEQUENCE",
        "5 prim OBJECT :X509v3 Subject Alternative Name",
        // GeneralNames with the one dNSName [2] "localhost"; no critical flag.
        "5 prim OCTET STRING [HEX DUMP]:300B82096C6F63616C686F7374",
        "1 cons SEQUENCE",
        "2 prim OBJECT :sha256WithRSAEncryption",
        "2 prim NULL",
        "1 prim BIT STRING",
    };
    QCOMPARE(shape, expected);

    // UTCTime with seconds; exactly 3650 days apart, starting at creation.
    QCOMPARE(times.size(), 2);
    QDateTime validity[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{12}Z$")).match(times[i]).hasMatch(), qPrintable(times[i]));
        validity[i] = QDateTime::fromString(QStringLiteral("20") + times[i].left(12), QStringLiteral("yyyyMMddHHmmss"));
        validity[i].setTimeSpec(Qt::UTC);
        QVERIFY(validity[i].isValid());
    }
    QCOMPARE(validity[0].secsTo(validity[1]), qint64(315360000));
    QVERIFY(qAbs(validity[0].secsTo(QDateTime::currentDateTimeUtc())) < 600);

    // The same fields as another reader words them.
    OPENSSL(text, {"x509", "-in", certPath, "-noout", "-text"});
    for (const char *field :
         {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Issuer: CN = Pirve Local Receiver, O = Vantiko",
          "Subject: CN = Pirve Local Receiver, O = Vantiko", "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)",
          "X509v3 Subject Alternative Name: \n", "DNS:localhost\n", "Signature Algorithm: sha256WithRSAEncryption"})
        QVERIFY2(text.out.contains(field), field);
    QCOMPARE(text.out.count("X509v3 "), 2); // "X509v3 extensions:" and the one extension

    // The signature verifies under the certificate's own key (-check_ss_sig:
    // a trust anchor's own signature is otherwise not looked at).
    OPENSSL(verified, {"verify", "-check_ss_sig", "-CAfile", certPath, certPath});
    QCOMPARE(verified.out.trimmed(), (certPath + QStringLiteral(": OK")).toUtf8());
}

void IdentityTest::privateKeyMatchesCertificate()
{
    const QString certPath = tempFile(m_files, QStringLiteral("cert.pem"), m_tlsStorage.values.value(kCert));
    const QString keyPath = tempFile(m_files, QStringLiteral("key.pem"), m_tlsStorage.values.value(kKey));

    // PKCS #8 PrivateKeyInfo, unencrypted: version 0, rsaEncryption, NULL,
    // then the PKCS #1 key inside the octet string.
    OPENSSL(outer, {"asn1parse", "-in", keyPath});
    const QStringList outerShape = asn1Shape(outer.out);
    QCOMPARE(outerShape,
             (QStringList{"0 cons SEQUENCE", "1 prim INTEGER :00", "1 cons SEQUENCE", "2 prim OBJECT :rsaEncryption",
                          "2 prim NULL", "1 prim OCTET STRING [HEX DUMP]"}));
    const QByteArray octetLine = outer.out.trimmed().split('\n').last();
    OPENSSL(inner, {"asn1parse", "-in", keyPath, "-strparse",
                    QString::fromLatin1(octetLine.left(octetLine.indexOf(':')).trimmed())});
    const QStringList innerShape = asn1Shape(inner.out);
    QCOMPARE(innerShape.size(), 10);
    QCOMPARE(innerShape[0], QStringLiteral("0 cons SEQUENCE"));
    QCOMPARE(innerShape[1], QStringLiteral("1 prim INTEGER :00"));
    QCOMPARE(innerShape[3], QStringLiteral("1 prim INTEGER :010001"));
    for (int i = 1; i < innerShape.size(); ++i)
        QVERIFY2(innerShape[i].startsWith(QLatin1String("1 prim INTEGER")), qPrintable(innerShape[i]));

    OPENSSL(checked, {"rsa", "-in", keyPath, "-check", "-noout"});
    OPENSSL(keyModulus, {"rsa", "-in", keyPath, "-noout", "-modulus"});
    OPENSSL(certModulus, {"x509", "-in", certPath, "-noout", "-modulus"});
    QVERIFY(keyModulus.out.startsWith("Modulus="));
    QCOMPARE(keyModulus.out, certModulus.out);
}

void IdentityTest::restartKeepsCertificate()
{
    auto storage = std::make_shared<RecordingStorage>();
    storage->values = m_tlsStorage.values;
    const auto stored = storage->values;

    TlsIdentity first(storage);
    run(first.initialize());
    const QString fingerprint = first.fingerprint();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(fingerprint).hasMatch(),
             qPrintable(fingerprint));
    QCOMPARE(first.certificatePem(), std::optional<QString>(stored.value(kCert)));
    QCOMPARE(first.privateKeyPem(), std::optional<QString>(stored.value(kKey)));

    TlsIdentity second(storage);
    run(second.initialize());
    QCOMPARE(second.fingerprint(), fingerprint);
    // Every call reads the storage again; nothing is written.
    run(second.initialize());
    QCOMPARE(storage->log, (QStringList{"read:" + kCert, "read:" + kKey, "read:" + kCert, "read:" + kKey,
                                        "read:" + kCert, "read:" + kKey}));
    QCOMPARE(storage->values, stored);

    const QString certPath = tempFile(m_files, QStringLiteral("cert.pem"), stored.value(kCert));
    OPENSSL(external, {"x509", "-in", certPath, "-noout", "-fingerprint", "-sha256"});
    QCOMPARE(fingerprint, normalizedFingerprint(external.out));
}

void IdentityTest::missingEntryRenewsCertificate_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("certificate") << kCert;
    QTest::newRow("private key") << kKey;
    // A write that failed between the two halves leaves a certificate of an
    // older key: no handshake could ever use the pair.
    QTest::newRow("key of another certificate") << QStringLiteral("mismatch");
}

void IdentityTest::missingEntryRenewsCertificate()
{
    QFETCH(QString, missing);
    auto storage = std::make_shared<RecordingStorage>();
    storage->values = m_tlsStorage.values;
    if (missing == QLatin1String("mismatch")) {
        auto other = std::make_shared<RecordingStorage>();
        run(TlsIdentity(other).initialize());
        storage->values.insert(kKey, other->values.value(kKey));
    } else {
        storage->values.remove(missing);
    }

    TlsIdentity tls(storage);
    run(tls.initialize());
    QCOMPARE(storage->log, (QStringList{"read:" + kCert, "read:" + kKey, "write:" + kCert, "write:" + kKey}));
    QVERIFY(storage->values.value(kCert) != m_tlsStorage.values.value(kCert));
    QVERIFY(storage->values.value(kKey) != m_tlsStorage.values.value(kKey));
    QCOMPARE(tls.certificatePem(), std::optional<QString>(storage->values.value(kCert)));
    QCOMPARE(tls.privateKeyPem(), std::optional<QString>(storage->values.value(kKey)));

    TlsIdentity old(storageWith(m_tlsStorage.values));
    run(old.initialize());
    QVERIFY(tls.fingerprint() != old.fingerprint());

    const QString certPath = tempFile(m_files, QStringLiteral("renewed-cert.pem"), storage->values.value(kCert));
    const QString keyPath = tempFile(m_files, QStringLiteral("renewed-key.pem"), storage->values.value(kKey));
    OPENSSL(keyModulus, {"rsa", "-in", keyPath, "-noout", "-modulus"});
    OPENSSL(certModulus, {"x509", "-in", certPath, "-noout", "-modulus"});
    QCOMPARE(keyModulus.out, certModulus.out);
}

void IdentityTest::fingerprintIgnoresWhitespace_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("line feeds only") << QStringLiteral("\r\n") << QStringLiteral("\n");
    QTest::newRow("extra blank lines") << QStringLiteral("\r\n") << QStringLiteral("\r\n\r\n\n");
    QTest::newRow("spaces and tabs") << QStringLiteral("\r\n") << QStringLiteral(" \t \r\n  ");
    QTest::newRow("one long line") << QStringLiteral("\r\n") << QString();
    QTest::newRow("break inside a line") << QStringLiteral("A") << QStringLiteral("\nA");
}

void IdentityTest::fingerprintIgnoresWhitespace()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    auto storage = std::make_shared<RecordingStorage>();
    storage->values = m_tlsStorage.values;
    TlsIdentity plain(storage);
    run(plain.initialize());
    const QString expected = plain.fingerprint();

    // Changed between the markers only, plus blanks around the whole.
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const QString end = QStringLiteral("-----END CERTIFICATE-----");
    QString body = storage->values.value(kCert).mid(begin.size());
    body.chop(end.size());
    body.replace(from, to);
    const QString changed = QStringLiteral("  \n") + begin + body + end + QStringLiteral("\n\n");
    QVERIFY(changed != storage->values.value(kCert));
    storage->values.insert(kCert, changed);
    TlsIdentity spaced(storage);
    run(spaced.initialize());
    QCOMPARE(spaced.certificatePem(), std::optional<QString>(changed)); // kept as stored
    QCOMPARE(spaced.fingerprint(), expected);
}

void IdentityTest::unreadableStoredCertificate()
{
    auto storage = std::make_shared<RecordingStorage>();
    storage->values = m_tlsStorage.values;
    storage->values.insert(kCert, QStringLiteral("-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----"));
    const auto stored = storage->values;

    // Not examined at start; noticed where the text is used, and never
    // replaced.
    TlsIdentity tls(storage);
    run(tls.initialize());
    QVERIFY(failureOf([&] { tls.fingerprint(); }).startsWith(QLatin1String("FormatException: ")));
    QVERIFY(!failureOf([&] { tls.createSecurityContext(); }).isEmpty());
    QCOMPARE(storage->values, stored);
}

void IdentityTest::usableOnlyAfterInitialize()
{
    TlsIdentity tls(std::make_shared<RecordingStorage>());
    QVERIFY(failureOf([&] { tls.fingerprint(); }).startsWith(QLatin1String("Bad state: ")));
    QVERIFY(failureOf([&] { tls.createSecurityContext(); }).startsWith(QLatin1String("Bad state: ")));
}

void IdentityTest::tlsStorageFailure_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("failOn");
    QTest::newRow("read certificate") << true << "read:" + kCert;
    QTest::newRow("read key") << true << "read:" + kKey;
    QTest::newRow("write certificate") << false << "write:" + kCert;
    QTest::newRow("write key") << false << "write:" + kKey;
}

void IdentityTest::tlsStorageFailure()
{
    QFETCH(bool, stored);
    QFETCH(QString, failOn);
    auto storage = std::make_shared<RecordingStorage>();
    if (stored)
        storage->values = m_tlsStorage.values;
    storage->failOn = failOn;

    TlsIdentity tls(storage);
    QCOMPARE(failureOf([&] { run(tls.initialize()); }), kStorageFailure);
    QCOMPARE(storage->log.last(), failOn);
    if (stored)
        QCOMPARE(storage->values, m_tlsStorage.values);
    // Half an identity is never served.
    QVERIFY(!tls.certificatePem() && !tls.privateKeyPem());
    QVERIFY(failureOf([&] { tls.fingerprint(); }).startsWith(QLatin1String("Bad state: ")));
}

void IdentityTest::fingerprintMatchesHandshake()
{
    TlsIdentity tls(storageWith(m_tlsStorage.values));
    run(tls.initialize());
    const QSslConfiguration context = tls.createSecurityContext();
    QVERIFY(context.caCertificates().isEmpty());

    QSslServer server;
    server.setSslConfiguration(context);
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    QStringList serverErrors;
    connect(&server, &QSslServer::pendingConnectionAvailable, this, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            accepted.emplace_back(socket);
    });
    connect(&server, &QSslServer::errorOccurred, this,
            [&](QSslSocket *, QAbstractSocket::SocketError) { serverErrors << QStringLiteral("socket error"); });
    connect(&server, &QSslServer::sslErrors, this, [&](QSslSocket *, const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            serverErrors << error.errorString();
    });
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    QProcess client;
    QSignalSpy finished(&client, &QProcess::finished);
    client.start(QStringLiteral("openssl"),
                 {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(server.serverPort()), "-msg"});
    client.closeWriteChannel();
    QVERIFY(finished.wait(30000));
    const QByteArray output = client.readAllStandardOutput();
    QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), size_t(1), 5000);
    QCOMPARE(serverErrors, QStringList());

    // The server presented our certificate and asked the client for none.
    QVERIFY(!output.contains("CertificateRequest"));
    const qsizetype begin = output.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype end = output.indexOf("-----END CERTIFICATE-----");
    QVERIFY2(begin >= 0 && end > begin, output.constData());
    const QByteArray received = output.mid(begin, end - begin + qsizetype(strlen("-----END CERTIFICATE-----")));
    OPENSSL(der, {"x509", "-outform", "DER"}, received);
    OPENSSL(digest, {"dgst", "-sha256", "-r"}, der.out);
    QCOMPARE(tls.fingerprint(), QString::fromLatin1(digest.out.left(64)));
}

QTEST_GUILESS_MAIN(IdentityTest)
#include "tst_identity.moc"
