// The codec filter of mirroring offers, on SDP text alone: what stays, what
// goes, what is refused, and offers built to make it work hard.

#include "domain/app_error.h"
#include "receiver/mirror/sdp_filter.h"

#include <QTest>

namespace {

// Checks the offer filter by comparing whole SDP texts, so line order and line ends count as much
// as content. A data row holds media sections alone; filters() puts the same session head before
// both the input and the expected text, which also shows that the head comes through unchanged.
// The expected column picks the path: text starting with "m=" is the filtered result, other text
// is the start of a failure message. hardOffers() runs the same check on rows built in loops.
const QString kSession = QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");

// Gives the refusal as text, or an empty string when the filter accepts the offer. An exception
// other than AppError is not caught here and ends the test.
QString failureOf(const mirror::SessionDescription &offer)
{
    try {
        // The result is dropped, since only a throw matters here. The decoders are the same as in
        // the accepting branch of filters(), so both kinds of row run under one setting.
        mirror::keepDecodableCodecs(offer, mirror::Decoders{true, true});
    } catch (const AppError &error) {
        return errorText(std::make_exception_ptr(error));
    }
    return {};
}

} // namespace

class SdpFilterTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each media section in, the section out (or the start of the failure).
    void filters_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("expected");
        // Formats 9, 13 and 110 leave the m= line and take their own attribute lines along. The
        // a=sendonly line names no format and stays.
        QTest::newRow("audio: what the sound branch plays, and RED")
            << "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110\r\na=rtpmap:111 opus/48000/2\r\n"
               "a=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10\r\na=rtpmap:63 red/48000/2\r\n"
               "a=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
               "a=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\na=sendonly\r\n"
            << "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 0 8\r\na=rtpmap:111 opus/48000/2\r\n"
               "a=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10\r\na=rtpmap:63 red/48000/2\r\n"
               "a=fmtp:63 111/111\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\n";
        // With no rtpmap the number alone decides: 0 stays and 3 goes.
        QTest::newRow("static audio types need no rtpmap") << "m=audio 9 RTP/AVP 0 3\r\na=sendonly\r\n"
                                                           << "m=audio 9 RTP/AVP 0\r\na=sendonly\r\n";
        // The m= line and its format stay as they were; only the direction changes from sendonly
        // to inactive. Video in the same position is refused, as the last row shows.
        QTest::newRow("audio with nothing playable goes quiet, the offer stands")
            << "m=audio 9 UDP/TLS/RTP/SAVPF 9\r\na=rtpmap:9 G722/8000\r\na=sendonly\r\n"
            << "m=audio 9 UDP/TLS/RTP/SAVPF 9\r\na=rtpmap:9 G722/8000\r\na=inactive\r\n";
        // The first mention fixes the place: 96 96 97 96 becomes 96 97.
        QTest::newRow("a payload type listed twice is kept once")
            << "m=video 9 UDP/TLS/RTP/SAVPF 96 96 97 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
               "a=fmtp:97 apt=96\r\n"
            << "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
               "a=fmtp:97 apt=96\r\n";
        // Format 99 points to 98 through apt=98, and 98 is VP9, which is dropped. The row above
        // keeps its rtx format because its apt names a kept one.
        QTest::newRow("retransmission of a dropped format goes with it")
            << "m=video 9 UDP/TLS/RTP/SAVPF 98 99 96\r\na=rtpmap:98 VP9/90000\r\na=rtpmap:99 rtx/90000\r\n"
               "a=fmtp:99 apt=98\r\na=rtpmap:96 VP8/90000\r\n"
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
        // 300 is out of range and x is no number, so both lines go, while the wildcard * speaks
        // for all formats and stays.
        QTest::newRow("attributes naming no payload type go")
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:300 nack\r\na=fmtp:x y\r\n"
               "a=rtcp-fb:* nack\r\n"
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:* nack\r\n";
        // The format on this m= line is a word, so the number check that refuses the next two rows
        // must not reach it.
        QTest::newRow("a data channel is not touched")
            << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
            << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";
        // An RTP payload type has seven bits, so 127 is the highest. One bad entry refuses the
        // whole offer, though 96 beside it is fine.
        QTest::newRow("a payload type above 127") << "m=video 9 UDP/TLS/RTP/SAVPF 96 128\r\na=rtpmap:96 VP8/90000\r\n"
                                                  << "FormatException: the offer's media line lists \"128\"";
        QTest::newRow("a format that is no number") << "m=video 9 UDP/TLS/RTP/SAVPF 96 -1\r\na=rtpmap:96 VP8/90000\r\n"
                                                    << "FormatException: the offer's media line lists \"-1\"";
        QTest::newRow("video with nothing decodable")
            << "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=rtpmap:98 VP9/90000\r\n"
            << "Bad state: the offer has no video format this television can decode (VP8, H264)";
    }
    void filters()
    {
        QFETCH(QString, section);
        QFETCH(QString, expected);
        const mirror::SessionDescription offer{QStringLiteral("offer"), kSession + section};
        if (expected.startsWith(QLatin1String("m="))) {
            const mirror::SessionDescription kept = mirror::keepDecodableCodecs(offer, mirror::Decoders{true, true});
            QCOMPARE(kept.sdp, kSession + expected);
            QCOMPARE(kept.type, QStringLiteral("offer"));
        } else {
            // An offer accepted by mistake gives an empty string here, which cannot start with the
            // expected text, so the row fails.
            const QString failure = failureOf(offer);
            QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        }
    }

    // Offers as long as a mirroring offer may be, made to cost the filter as
    // much as they can: each is filtered to what it should be, or refused.
    void hardOffers_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("expected");
        // Counted in characters: 61440, which at three for each " 96" makes 20480 entries in the
        // first row.
        const int room = 60 * 1024;
        QString repeated;
        while (repeated.size() < room)
            repeated += QStringLiteral(" 96");
        QTest::newRow("one format listed ten thousand times")
            << "m=video 9 UDP/TLS/RTP/SAVPF" + repeated + "\r\na=rtpmap:96 VP8/90000\r\n"
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
        QString feedback;
        while (feedback.size() < room)
            feedback += QStringLiteral("a=rtcp-fb:97 nack\r\n");
        QTest::newRow("thousands of lines of a dropped format")
            << "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 VP9/90000\r\n" + feedback
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
        // The line belongs to the kept format 96, so it must come out whole, not shortened.
        const QString longLine = QStringLiteral("a=fmtp:96 ") + QString(room, QLatin1Char('x'));
        QTest::newRow("one line as long as the offer")
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n" + longLine + "\r\n"
            << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n" + longLine + "\r\n";
        QString sections;
        // The <= makes one section more than the bound allows, the smallest offer that must be
        // refused.
        for (int i = 0; i <= mirror::kOfferSectionsAtMost; ++i)
            sections += QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n");
        QTest::newRow("more media sections than a mirroring needs")
            << sections
            << QStringLiteral("FormatException: the offer has more than %1 media sections")
                   .arg(mirror::kOfferSectionsAtMost);
        QString numbers;
        // Counts 0 to 127 and starts again. Only 127 has an rtpmap, so it alone is left, and once.
        for (int type = 0; numbers.size() < room; type = (type + 1) % 128)
            numbers += QLatin1Char(' ') + QString::number(type);
        QTest::newRow("every payload type, over and over")
            << "m=video 9 UDP/TLS/RTP/SAVPF" + numbers + "\r\na=rtpmap:127 H264/90000\r\n"
            << "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=rtpmap:127 H264/90000\r\n";
    }
    // Works because filters() fetches its columns by name from the running row; the names in
    // hardOffers_data() must stay "section" and "expected".
    void hardOffers() { filters(); }
};

QTEST_GUILESS_MAIN(SdpFilterTest)
#include "tst_sdp_filter.moc"
