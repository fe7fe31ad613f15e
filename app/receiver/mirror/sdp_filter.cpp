#include "receiver/mirror/sdp_filter.h"

#include "domain/app_error.h"

#include <QList>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>

namespace mirror {

namespace {

constexpr int kPayloadTypes = 128;

// A payload type written as the whole of `text`: 0…127 in decimal.
std::optional<int> payloadType(QStringView text)
{
    if (text.isEmpty() || text.size() > 3)
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value >= kPayloadTypes)
        return std::nullopt;
    return value;
}

// What an attribute line says about one format, for "a=rtpmap:96 …",
// "a=fmtp:96 …" and "a=rtcp-fb:96 …": the text of the format ("96", "*", or
// anything else a sender wrote) and what follows it.
struct FormatLine {
    QStringView format;
    QStringView rest;
};

std::optional<FormatLine> formatLine(QStringView line)
{
    for (const QLatin1String prefix :
         {QLatin1String("a=rtpmap:"), QLatin1String("a=fmtp:"), QLatin1String("a=rtcp-fb:")}) {
        if (line.startsWith(prefix)) {
            const QStringView after = line.mid(prefix.size());
            const qsizetype space = after.indexOf(QLatin1Char(' '));
            if (space < 0)
                return FormatLine{after, {}};
            return FormatLine{after.left(space), after.mid(space + 1)};
        }
    }
    return std::nullopt;
}

// Formats that only help another one: kept while some format is, and a
// retransmission format only while the format it repeats ("apt") is.
bool isHelper(const QString &encoding)
{
    return encoding == QLatin1String("RTX") || encoding == QLatin1String("RED") || encoding == QLatin1String("ULPFEC")
           || encoding == QLatin1String("FLEXFEC-03");
}

bool playableAudio(const QString &encoding)
{
    return encoding == QLatin1String("OPUS") || encoding == QLatin1String("PCMU") || encoding == QLatin1String("PCMA");
}

enum class Kind { Video, Audio };

// Filters one media section in place; true when something playable stays.
bool filterSection(QStringList &section, Kind kind, const Decoders &decoders)
{
    const QStringList media = section.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The formats in the offer's order, each once.
    std::array<bool, kPayloadTypes> listed{};
    QList<int> formats;
    for (qsizetype f = 3; f < media.size(); ++f) {
        const std::optional<int> type = payloadType(media[f]);
        if (!type)
            throw AppError::format(QStringLiteral("the offer's media line lists \"%1\", which is not a payload type")
                                       .arg(media[f].left(16)));
        if (!listed[*type]) {
            listed[*type] = true;
            formats.append(*type);
        }
    }

    // One pass over the attributes: each format's encoding (its first
    // rtpmap) and the format a retransmission one repeats.
    std::array<QString, kPayloadTypes> encodings;
    std::array<int, kPayloadTypes> repeats;
    repeats.fill(-1);
    for (qsizetype i = 1; i < section.size(); ++i) {
        const std::optional<FormatLine> line = formatLine(section[i]);
        if (!line)
            continue;
        const std::optional<int> type = payloadType(line->format);
        if (!type)
            continue;
        if (section[i].startsWith(QLatin1String("a=rtpmap:"))) {
            if (encodings[*type].isEmpty()) {
                const QStringView name = line->rest.left(line->rest.indexOf(QLatin1Char('/')));
                encodings[*type] = name.toString().toUpper();
            }
        } else if (section[i].startsWith(QLatin1String("a=fmtp:"))) {
            const qsizetype apt = line->rest.indexOf(QLatin1String("apt="));
            if (apt >= 0) {
                QStringView value = line->rest.mid(apt + 4);
                value = value.left(value.indexOf(QLatin1Char(';'))).trimmed();
                if (const std::optional<int> repeated = payloadType(value))
                    repeats[*type] = *repeated;
            }
        }
    }

    // The static types a sender need not map.
    if (encodings[0].isEmpty())
        encodings[0] = QStringLiteral("PCMU");
    if (encodings[8].isEmpty())
        encodings[8] = QStringLiteral("PCMA");

    std::array<bool, kPayloadTypes> playable{};
    bool anyPlayable = false;
    for (const int type : formats) {
        const QString &encoding = encodings[type];
        playable[type] = kind == Kind::Video ? (decoders.vp8 && encoding == QLatin1String("VP8"))
                                                   || (decoders.h264 && encoding == QLatin1String("H264"))
                                             : playableAudio(encoding);
        anyPlayable = anyPlayable || playable[type];
    }
    if (!anyPlayable) {
        // Nothing here can be played: the sender may not send on this line.
        for (QString &line : section) {
            if (line == QLatin1String("a=sendrecv") || line == QLatin1String("a=sendonly"))
                line = QStringLiteral("a=inactive");
        }
        return false;
    }

    std::array<bool, kPayloadTypes> kept{};
    QStringList keptText = media.mid(0, 3);
    for (const int type : formats) {
        const QString &encoding = encodings[type];
        const bool helper =
            isHelper(encoding) && (encoding != QLatin1String("RTX") || (repeats[type] >= 0 && playable[repeats[type]]));
        if (playable[type] || helper) {
            kept[type] = true;
            keptText << QString::number(type);
        }
    }
    section.first() = keptText.join(QLatin1Char(' '));
    // The attributes of formats that went, go; those for every format ("*")
    // and all others stay.
    QStringList filtered;
    filtered.reserve(section.size());
    filtered << section.first();
    for (qsizetype i = 1; i < section.size(); ++i) {
        const std::optional<FormatLine> line = formatLine(section[i]);
        if (line && line->format != QLatin1String("*")) {
            const std::optional<int> type = payloadType(line->format);
            if (!type || !kept[*type])
                continue;
        }
        filtered << section[i];
    }
    section = std::move(filtered);
    return true;
}

} // namespace

SessionDescription keepDecodableCodecs(const SessionDescription &offer, const Decoders &decoders)
{
    // Sections: the session part, then one per m-line.
    QList<QStringList> sections(1);
    QStringList all = offer.sdp.split(QLatin1Char('\n'));
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    for (QString &line : all) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1String("m="))) {
            if (sections.size() > kOfferSectionsAtMost)
                throw AppError::format(
                    QStringLiteral("the offer has more than %1 media sections").arg(kOfferSectionsAtMost));
            sections.append(QStringList());
        }
        sections.last().append(std::move(line));
    }

    bool hasVideo = false;
    bool keptVideo = false;
    for (qsizetype i = 1; i < sections.size(); ++i) {
        QStringList &section = sections[i];
        const QStringView mline = section.first();
        const Kind kind = mline.startsWith(QLatin1String("m=video ")) ? Kind::Video : Kind::Audio;
        if (kind == Kind::Audio && !mline.startsWith(QLatin1String("m=audio ")))
            continue; // a data channel, or media the television does not take
        if (mline.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() < 4)
            continue;
        const bool playable = filterSection(section, kind, decoders);
        if (kind == Kind::Video) {
            hasVideo = true;
            keptVideo = keptVideo || playable;
        }
    }
    if (hasVideo && !keptVideo) {
        QStringList decodable;
        if (decoders.vp8)
            decodable << QStringLiteral("VP8");
        if (decoders.h264)
            decodable << QStringLiteral("H264");
        throw AppError::state(QStringLiteral("the offer has no video format this television can decode (%1)")
                                  .arg(decodable.join(QStringLiteral(", "))));
    }
    QString text;
    text.reserve(offer.sdp.size() + 2);
    for (const QStringList &section : sections) {
        for (const QString &line : section) {
            text += line;
            text += QStringLiteral("\r\n");
        }
    }
    return SessionDescription{offer.type, text};
}

} // namespace mirror
