#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Reading texts and numbers that arrive from the network. Both are strict:
// what another program might read differently is refused, not guessed at.

// `bytes` as UTF-8; nullopt when they are not valid UTF-8 (no replacement
// characters are ever made up).
std::optional<QString> decodeUtf8Strict(QByteArrayView bytes);

// A whole decimal number: one or more ASCII digits and nothing else (no sign,
// no spaces, no exponent) that fits in a qint64; nullopt otherwise.
std::optional<qint64> wholeNumber(QByteArrayView text);
