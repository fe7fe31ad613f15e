// The JSON forms of TvDevice and PairedTv as they travel in discovery replies,
// pairing answers and the stored pairing, and the text forms of failures.

#include "domain/app_error.h"
#include "domain/models.h"

#include <QTest>

#include <optional>

namespace {

// Spliced into the JSON inputs through toLatin1() and compared as a QString in the expected
// devices, so it must stay plain ASCII for both sides to agree.
const QString kFingerprint = QStringLiteral("3f9a0c1b2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8");

// The byte range carries the length, so no terminator is relied on. Text that is not JSON throws
// the library's own parse error, not an AppError, so a mistyped row cannot pass for a refusal in
// the tests that catch AppError.
Json parse(const QByteArray &text) { return Json::parse(text.constData(), text.constData() + text.size()); }

// The data columns hold QString, which has no "absent" state of its own, so a null string stands
// for it. An empty but non-null string would still be handed on as a host.
std::optional<QString> hostArg(const QString &host)
{
    if (host.isNull())
        return std::nullopt;
    return host;
}

// The members are filled by position: id, name, host, port, publicKey, tlsFingerprint. Reordering
// TvDevice's texts would still compile and silently swap values here and in the rows below.
TvDevice sampleDevice()
{
    return TvDevice{QStringLiteral("tv-7f3a"),
                    QStringLiteral("Rudod OZ"),
                    QStringLiteral("192.168.1.40"),
                    45873,
                    QStringLiteral("MCowBQYDK2VwAyEA1q2w3e4r5t6y7u8i9o0p"),
                    kFingerprint};
}

} // namespace

// QTest stores column values by metatype, so addColumn and QFETCH need these declarations for the
// types that travel through the data tables. They stand outside the unnamed namespace because the
// macro specialises a Qt template at global scope.
Q_DECLARE_METATYPE(TvDevice)
Q_DECLARE_METATYPE(PairedTv)
Q_DECLARE_METATYPE(AppError::Kind)

class ModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deviceFromJson_data();
    void deviceFromJson();
    void deviceFromJsonRefuses_data();
    void deviceFromJsonRefuses();
    void toJsonText_data();
    void toJsonText();
    void pairedRoundTrip_data();
    void pairedRoundTrip();
    void pairedFromJsonRefuses_data();
    void pairedFromJsonRefuses();
    void uri_data();
    void uri();
    void remoteCommandNames();
    void errorTextForms_data();
    void errorTextForms();
    void errorTextOfLibraryFailures();
};

// Each row pairs a JSON object and an optional caller host with the whole device expected from it.
// Together they fix the defaults: a missing or null name reads as "Android TV", a missing or null
// port as 45873, and missing or null key texts as empty.
void ModelsTest::deviceFromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("callerHost"); // null: no host given
    QTest::addColumn<TvDevice>("expected");

    const QString sender = QStringLiteral("192.168.1.40");
    // Default-constructed and therefore null, which hostArg() turns into std::nullopt;
    // initialising it with "" would change what these rows test.
    const QString noHost;
    const QString defaultName = QStringLiteral("Android TV");

    // The raw literal stops inside an open JSON quote, the fingerprint fills it, and the last
    // literal closes quote and object.
    QTest::newRow("discovery reply: id and fingerprint only")
        << QByteArray(R"({"id":"tv-1","tlsFingerprint":")" + kFingerprint.toLatin1() + R"("})") << sender
        << TvDevice{"tv-1", defaultName, sender, 45873, "", kFingerprint};
    QTest::newRow("all members, no caller host") << QByteArray(
        R"({"id":"a","name":"Salon – Işık","host":"10.0.0.9","port":8443,"publicKey":"pk","tlsFingerprint":"fp"})")
                                                 << noHost
                                                 << TvDevice{"a", "Salon – Işık", "10.0.0.9", 8443, "pk", "fp"};
    QTest::newRow("caller host wins over the member")
        << QByteArray(R"({"id":"a","host":"10.0.0.9"})") << sender << TvDevice{"a", defaultName, sender, 45873, "", ""};
    // An array would be refused as a host if it were read, so success here proves that the member
    // is skipped when the caller gives a host.
    QTest::newRow("caller host: member of any type is not looked at")
        << QByteArray(R"({"id":"a","host":[1,2]})") << sender << TvDevice{"a", defaultName, sender, 45873, "", ""};
    QTest::newRow("host from the object") << QByteArray(R"({"id":"a","host":"10.0.0.9"})") << noHost
                                          << TvDevice{"a", defaultName, "10.0.0.9", 45873, "", ""};
    QTest::newRow("null name, port and texts take their defaults")
        << QByteArray(R"({"id":"a","name":null,"port":null,"publicKey":null,"tlsFingerprint":null})") << sender
        << TvDevice{"a", defaultName, sender, 45873, "", ""};
    QTest::newRow("fractional port is cut")
        << QByteArray(R"({"id":"a","port":45873.9})") << sender << TvDevice{"a", defaultName, sender, 45873, "", ""};
    // The expected 0 tells three behaviours apart: rounding down would give -1, and treating the
    // value as unusable would give the default 45873.
    QTest::newRow("negative fraction is cut toward zero")
        << QByteArray(R"({"id":"a","port":-0.9})") << sender << TvDevice{"a", defaultName, sender, 0, "", ""};
    // The JSON library holds 4.4e3 as a floating-point number although its value is whole, so a
    // reader that took only integer-typed numbers would refuse it.
    QTest::newRow("port in exponent form")
        << QByteArray(R"({"id":"a","port":4.4e3})") << sender << TvDevice{"a", defaultName, sender, 4400, "", ""};
    QTest::newRow("unknown members are ignored")
        << QByteArray(R"({"model":{"x":1},"id":"a","extra":[null],"name":"TV"})") << sender
        << TvDevice{"a", "TV", sender, 45873, "", ""};
    // Only null or absence brings in a default: the empty name must not turn into "Android TV",
    // and an empty id is accepted although a missing one is refused.
    QTest::newRow("empty texts stay empty") << QByteArray(R"({"id":"","name":"","publicKey":"","tlsFingerprint":""})")
                                            << sender << TvDevice{"", "", sender, 45873, "", ""};
}

// Members are compared one by one, so a failing row names the member that differs.
void ModelsTest::deviceFromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, callerHost);
    QFETCH(TvDevice, expected);

    const TvDevice device = TvDevice::fromJson(parse(json), hostArg(callerHost));
    QCOMPARE(device.id, expected.id);
    QCOMPARE(device.name, expected.name);
    QCOMPARE(device.host, expected.host);
    QCOMPARE(device.port, expected.port);
    QCOMPARE(device.publicKey, expected.publicKey);
    QCOMPARE(device.tlsFingerprint, expected.tlsFingerprint);
}

// A member of the wrong type is refused, never converted. Rows about other members pass a sender,
// so the missing host cannot be what makes them fail; rows about the host itself pass none,
// because a caller host would hide the member.
void ModelsTest::deviceFromJsonRefuses_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("callerHost");

    const QString sender = QStringLiteral("192.168.1.40");
    const QString noHost;

    QTest::newRow("id missing") << QByteArray(R"({"name":"TV"})") << sender;
    QTest::newRow("id null") << QByteArray(R"({"id":null})") << sender;
    QTest::newRow("id is a number") << QByteArray(R"({"id":7})") << sender;
    QTest::newRow("name is a number") << QByteArray(R"({"id":"a","name":5})") << sender;
    QTest::newRow("name is an array") << QByteArray(R"({"id":"a","name":["TV"]})") << sender;
    QTest::newRow("name is a boolean") << QByteArray(R"({"id":"a","name":false})") << sender;
    // The digits would convert to a valid port, so this row fails as soon as the reader becomes
    // lenient about strings.
    QTest::newRow("port is a string of digits") << QByteArray(R"({"id":"a","port":"45873"})") << sender;
    QTest::newRow("port is a boolean") << QByteArray(R"({"id":"a","port":true})") << sender;
    QTest::newRow("port is an object") << QByteArray(R"({"id":"a","port":{}})") << sender;
    QTest::newRow("publicKey is a number") << QByteArray(R"({"id":"a","publicKey":1})") << sender;
    QTest::newRow("tlsFingerprint is an array") << QByteArray(R"({"id":"a","tlsFingerprint":[]})") << sender;
    QTest::newRow("host missing, no caller host") << QByteArray(R"({"id":"a"})") << noHost;
    QTest::newRow("host null, no caller host") << QByteArray(R"({"id":"a","host":null})") << noHost;
    QTest::newRow("host is a number, no caller host") << QByteArray(R"({"id":"a","host":3232235816})") << noHost;
    // The fault is in the last member, after five good ones, so the read has to fail as a whole
    // and not return what it had gathered.
    QTest::newRow("wrong type after good members")
        << QByteArray(R"({"id":"a","name":"TV","host":"1.2.3.4","port":1,"publicKey":"k","tlsFingerprint":0})")
        << noHost;
    QTest::newRow("not an object") << QByteArray(R"(["a"])") << sender;
    QTest::newRow("null document") << QByteArray("null") << sender;
}

// Only AppError is caught. Another exception type, such as one from the JSON library leaking out
// of fromJson, is not accepted as a refusal.
void ModelsTest::deviceFromJsonRefuses()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, callerHost);

    try {
        TvDevice::fromJson(parse(json), hostArg(callerHost));
        // QFAIL records the failure and returns, so a read that succeeds cannot slip past the
        // checks in the handler.
        QFAIL("the read succeeded");
    } catch (const AppError &error) {
        QCOMPARE(error.kind(), AppError::Kind::Format);
        QVERIFY2(error.text().startsWith(QLatin1String("FormatException: ")), qPrintable(error.text()));
    }
}

// The expected values are exact bytes, so member order, spacing and escaping are all part of what
// is checked. The paired text nests the device text under "device" and puts "token" after it.
void ModelsTest::toJsonText_data()
{
    QTest::addColumn<PairedTv>("paired");
    QTest::addColumn<QByteArray>("deviceText");
    QTest::addColumn<QByteArray>("pairedText");

    QTest::newRow("stored pairing")
        << PairedTv{sampleDevice(), QStringLiteral("tok_-AZaz09")}
        << QByteArray(R"({"id":"tv-7f3a","name":"Rudod OZ","host":"192.168.1.40","port":45873,)"
                      R"("publicKey":"MCowBQYDK2VwAyEA1q2w3e4r5t6y7u8i9o0p","tlsFingerprint":")"
                      + kFingerprint.toLatin1() + R"("})")
        << QByteArray(R"({"device":{"id":"tv-7f3a","name":"Rudod OZ","host":"192.168.1.40","port":45873,)"
                      R"("publicKey":"MCowBQYDK2VwAyEA1q2w3e4r5t6y7u8i9o0p","tlsFingerprint":")"
                      + kFingerprint.toLatin1() + R"("},"token":"tok_-AZaz09"})");
    // Members whose names sort differently from their order, non-ASCII text
    // written as UTF-8, empty texts written (not left out).
    QTest::newRow("unicode name, empty texts")
        << PairedTv{TvDevice{"z", "Oturma odası “TV”", "10.0.0.2", 1, "", ""}, ""}
        << QByteArray(
               R"({"id":"z","name":"Oturma odası “TV”","host":"10.0.0.2","port":1,"publicKey":"","tlsFingerprint":""})")
        << QByteArray(
               R"({"device":{"id":"z","name":"Oturma odası “TV”","host":"10.0.0.2","port":1,"publicKey":"","tlsFingerprint":""},"token":""})");
}

// dump() without arguments writes no spaces and leaves non-ASCII text as UTF-8. The member order
// has to be the order of insertion: a sorted object would begin with "host", while the expected
// text begins with "id".
void ModelsTest::toJsonText()
{
    QFETCH(PairedTv, paired);
    QFETCH(QByteArray, deviceText);
    QFETCH(QByteArray, pairedText);

    QCOMPARE(QByteArray::fromStdString(paired.device.toJson().dump()), deviceText);
    QCOMPARE(QByteArray::fromStdString(paired.toJson().dump()), pairedText);
    QVERIFY(paired.device.toJson()["port"].is_number_integer());
}

void ModelsTest::pairedRoundTrip_data()
{
    QTest::addColumn<PairedTv>("paired");

    QTest::newRow("full") << PairedTv{sampleDevice(), QStringLiteral("tok_-AZaz09")};
    QTest::newRow("other port, empty key")
        << PairedTv{TvDevice{"b", "Yatak odası", "172.16.0.3", 8443, "", kFingerprint}, QStringLiteral("t")};
    // The quote, backslash, newline, tab and U+0001 must be escaped on writing and restored on
    // reading; 65535 is the highest port, and the emoji takes a surrogate pair in QString but four
    // bytes in UTF-8.
    QTest::newRow("texts with quotes and controls")
        << PairedTv{TvDevice{"id\"x", "a\\b\n\tç", "10.1.1.1", 65535, "\u0001", ""}, QStringLiteral("🔑")};
}

void ModelsTest::pairedRoundTrip()
{
    QFETCH(PairedTv, paired);

    // Through text, as the stored pairing travels.
    const std::string text = paired.toJson().dump();
    // No caller host can be given here, so the host has to survive inside the device object
    // itself.
    const PairedTv back = PairedTv::fromJson(Json::parse(text));
    QVERIFY(back == paired);
    // Checked besides ==, so the host is covered whatever the operator compares.
    QCOMPARE(back.device.host, paired.device.host);
}

void ModelsTest::pairedFromJsonRefuses_data()
{
    QTest::addColumn<QByteArray>("json");

    // Complete by itself, host included, so the token rows built around it can fail only because
    // of the token.
    const QByteArray device = R"({"id":"a","host":"10.0.0.9"})";
    QTest::newRow("device missing") << QByteArray(R"({"token":"t"})");
    QTest::newRow("device null") << QByteArray(R"({"device":null,"token":"t"})");
    QTest::newRow("device is a string") << QByteArray(R"({"device":"{}","token":"t"})");
    QTest::newRow("device is an array") << QByteArray(R"({"device":[],"token":"t"})");
    // TvDevice::fromJson would accept this object with a caller host, but a stored pairing has no
    // sender to supply one.
    QTest::newRow("device without host") << QByteArray(R"({"device":{"id":"a"},"token":"t"})");
    QTest::newRow("device with a bad member")
        << QByteArray(R"({"device":{"id":"a","host":"h","port":"1"},"token":"t"})");
    QTest::newRow("token missing") << QByteArray(R"({"device":)" + device + "}");
    QTest::newRow("token null") << QByteArray(R"({"device":)" + device + R"(,"token":null})");
    QTest::newRow("token is a number") << QByteArray(R"({"device":)" + device + R"(,"token":12})");
    QTest::newRow("an array") << QByteArray("[1]");
    QTest::newRow("a string") << QByteArray(R"("x")");
}

// Only the exception type is checked, not its kind; the JSON library's own type errors would not
// satisfy it.
void ModelsTest::pairedFromJsonRefuses()
{
    QFETCH(QByteArray, json);
    QVERIFY_THROWS_EXCEPTION(AppError, PairedTv::fromJson(parse(json)));
}

void ModelsTest::uri_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");

    QTest::newRow("status") << "192.168.1.40" << 45873 << "/v1/status"
                            << "https://192.168.1.40:45873/v1/status";
    QTest::newRow("pair, other port") << "10.0.0.2" << 8443 << "/v1/pair"
                                      << "https://10.0.0.2:8443/v1/pair";
    QTest::newRow("a name") << "tv.local" << 45873 << "/v1/device"
                            << "https://tv.local:45873/v1/device";
}

// The parts are compared before the whole text, so a failure shows which part went wrong. A path
// taken into the authority, for example, would show up in host() or port() first.
void ModelsTest::uri()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(QString, text);

    TvDevice device = sampleDevice();
    device.host = host;
    device.port = port;
    const QUrl url = device.uri(path);
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    QCOMPARE(url.host(), host);
    QCOMPARE(url.port(), port);
    QCOMPARE(url.path(), path);
    QCOMPARE(url.toString(), text);
}

// Walks kAllRemoteCommands, so a command added, removed or moved there changes `names` and fails
// against the fixed wire list. Each name must also lead back to the command it came from.
void ModelsTest::remoteCommandNames()
{
    const QStringList wire = {"up",   "down", "left",     "right",      "select",
                              "back", "home", "volumeUp", "volumeDown", "playPause"};
    QStringList names;
    for (RemoteCommand command : kAllRemoteCommands) {
        names << remoteCommandName(command);
        QCOMPARE(remoteCommandFromName(remoteCommandName(command)), std::optional<RemoteCommand>(command));
    }
    QCOMPARE(names, wire);
    // The lookup is exact: no case folding ("Up", "volumeup"), no trimming ("up "), and an empty
    // or unknown name gives no command instead of a default.
    for (const char *other : {"Up", "volumeup", "", "power", "up "})
        QVERIFY2(!remoteCommandFromName(QString::fromLatin1(other)), other);
}

// State and Format put their own prefix before the message; Platform passes it on as it is, so an
// empty platform message yields an empty text with nothing added.
void ModelsTest::errorTextForms_data()
{
    QTest::addColumn<AppError::Kind>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");

    QTest::newRow("state") << AppError::Kind::State << "no paired TV"
                           << "Bad state: no paired TV";
    QTest::newRow("format") << AppError::Kind::Format << "Eşleşme kodu yanlış."
                            << "FormatException: Eşleşme kodu yanlış.";
    QTest::newRow("platform, unchanged") << AppError::Kind::Platform << "Connection refused"
                                         << "Connection refused";
    QTest::newRow("platform, empty") << AppError::Kind::Platform << ""
                                     << "";
}

// Every route to the text must agree: text(), what() as UTF-8, and errorText() for a reference and
// for an exception_ptr. message() alone stays without the prefix.
void ModelsTest::errorTextForms()
{
    QFETCH(AppError::Kind, kind);
    QFETCH(QString, message);
    QFETCH(QString, text);

    const AppError error(kind, message);
    QCOMPARE(error.message(), message);
    QCOMPARE(error.text(), text);
    QCOMPARE(QString::fromUtf8(error.what()), text);
    QCOMPARE(errorText(error), text);
    QCOMPARE(errorText(std::make_exception_ptr(error)), text);
    // Caught by its base, as a catch-all handler sees it.
    try {
        throw error;
    } catch (const std::exception &caught) {
        QCOMPARE(errorText(caught), text);
    }
}

// errorText() must fall back to what() for exceptions that are not AppError. Two library failures
// of different classes are used, a parse error and a type error, and neither may gain the
// "FormatException" prefix.
void ModelsTest::errorTextOfLibraryFailures()
{
    // JSON decoding failures read as the library words them.
    try {
        const Json parsed = Json::parse("not json");
        Q_UNUSED(parsed);
        QFAIL("parsed");
    } catch (const std::exception &error) {
        QCOMPARE(errorText(error), QString::fromUtf8(error.what()));
        // std::current_exception() is null outside a handler, so this has to stay inside the catch
        // block.
        QCOMPARE(errorText(std::current_exception()), QString::fromUtf8(error.what()));
        QVERIFY(!errorText(error).startsWith(QLatin1String("FormatException")));
    }
    try {
        // Reading the number 5 as a string throws the library's type error; nothing is converted
        // implicitly.
        Json number = 5;
        (void)number.get<std::string>();
        QFAIL("converted");
    } catch (const std::exception &error) {
        QCOMPARE(errorText(std::current_exception()), QString::fromUtf8(error.what()));
    }
}

// Needs only a QCoreApplication, so the test runs without a display. The .moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ModelsTest)
#include "tst_models.moc"
