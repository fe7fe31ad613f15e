// A phone's sealed request, from its first byte: the split into key, nonce
// and box, the opening, and the inner message (header length, header JSON,
// data). Any bytes must end in a refusal or in a message whose parts are
// within their bounds; a message that parses must survive sealing, opening
// and parsing again unchanged.
#include "fuzz_support.h"
#include "receiver/phone_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace phone_seal;
    static const KeyPair tv = newKeyPair();
    static const KeyPair phone = newKeyPair();
    static const QByteArray key = sharedKey(tv.publicKey, phone.secretKey);

    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));

    // As it arrives on the wire: almost never opens, must never misbehave.
    if (const auto sealed = splitRequest(input)) {
        if (sealed->phoneKey.size() != qsizetype(kKeyBytes) || sealed->nonce.size() != qsizetype(kNonceBytes))
            fuzzing::broken("a sealed request split into parts of the wrong size");
        QByteArray box = sealed->box.toByteArray();
        if (openInPlace(box, sealed->nonce, key))
            (void)parseMessage(box);
    }

    // As the plain text inside a box that opens.
    const std::optional<Message> direct = parseMessage(input);
    // The listener's way, the message keeping the opened buffer as its data:
    // the same verdict and the same parts as a read through a view.
    const std::optional<Message> kept = parseMessage(input.toByteArray());
    if (kept.has_value() != direct.has_value()
        || (kept && (kept->header != direct->header || kept->data != direct->data)))
        fuzzing::broken("a message read in its own buffer differs from the same read through a view");
    if (direct) {
        if (!direct->header.is_object() || direct->data.size() > kMaxData)
            fuzzing::broken("a parsed message is out of its bounds");
        const QByteArray sealed = sealRequest(phone.publicKey, key, buildMessage(direct->header, direct->data));
        const auto split = splitRequest(sealed);
        if (!split && sealed.size() <= kMaxSealed)
            fuzzing::broken("a sealed message within bounds does not split");
        if (split) {
            QByteArray box = split->box.toByteArray();
            if (!openInPlace(box, split->nonce, key))
                fuzzing::broken("a message sealed with the key does not open with it");
            const auto again = parseMessage(box);
            if (!again || again->header != direct->header || again->data != direct->data)
                fuzzing::broken("a message changed through sealing and opening");
            // One flipped bit anywhere in the box is refused.
            QByteArray flipped = split->box.toByteArray();
            flipped[qsizetype(size % std::size_t(flipped.size()))] ^= 0x10;
            if (openInPlace(flipped, split->nonce, key))
                fuzzing::broken("a changed box opened");
        }
    }

    // The replay window: a number is taken once at most.
    if (size >= 16) {
        ReplayWindow window;
        for (size_t i = 0; i + 2 <= size && i < 64; i += 2) {
            const std::uint64_t n = (std::uint64_t(data[i]) << 8) | data[i + 1];
            if (window.accept(n) && window.accept(n))
                fuzzing::broken("a number was taken twice");
        }
    }
    return 0;
}
