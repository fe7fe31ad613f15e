#pragma once

#include <QString>

// The codec filter of a mirroring offer, on the session description as text:
// no WebRTC or GStreamer here. It runs on the loop for every offer, so it
// reads the text once and keeps per-format facts in tables indexed by payload
// type: its time grows with the offer's length and nothing else.
namespace mirror {

struct SessionDescription {
    QString type; // "offer", "pranswer", "answer" or "rollback"
    QString sdp;
};

// The video codecs this machine can decode: a depayloader, and a decoder that
// decodebin would pick (rank marginal or above).
struct Decoders {
    bool vp8 = false;
    bool h264 = false;
};

// Media sections an offer may have: a screen, its sound and a data channel
// need three; every section costs the WebRTC stack a transceiver.
inline constexpr int kOfferSectionsAtMost = 16;

// The offer with every format the television cannot play removed (and the
// retransmission formats that served them), so that the answer only names
// what it decodes: video formats by `decoders`, audio formats among those
// its sound branch plays (Opus, G.711). A section left with nothing it can
// play is made inactive. Throws a format error for a media line whose formats
// are not payload types (0–127) or an offer with more than
// kOfferSectionsAtMost sections, and a state error when an offer with video
// keeps no video format at all. A payload type listed twice is kept once.
SessionDescription keepDecodableCodecs(const SessionDescription &offer, const Decoders &decoders);

} // namespace mirror
