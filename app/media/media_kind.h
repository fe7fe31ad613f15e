#pragma once

#include <QByteArray>
#include <QString>

// What a received file is, for the television's pages: judged by its first
// bytes, and by its name only where the bytes say nothing certain (MPEG
// audio without a tag, an Ogg stream, a container the table does not know).
enum class MediaKind { Photo, Video, Audio, Other };

// `head` is the file's start (64 bytes are enough); `name` its file name.
MediaKind mediaKindOf(const QByteArray &head, const QString &name);
// Reads the start of the file at `path`; a file that cannot be read is Other.
MediaKind mediaKindOfFile(const QString &path);
// By the name's extension alone: for listing many files without opening them.
MediaKind mediaKindByName(const QString &name);
// Whether the start is an ISO base media file of the HEIF family (HEIC, AVIF).
bool isHeifHead(const QByteArray &head);
