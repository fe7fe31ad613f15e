#pragma once

#include <QtGlobal>

// A folder of many small files would otherwise ask one HEAD per file before
// its body, and those questions cost both sides about as much as a file's
// megabyte. A companion asks the television once for a batch of names
// (POST kHeldNamesPath, {"names": ["<x-file-name form>", …]}) and is told,
// in the same order, how many bytes it holds under each
// ({"held": [<size>, …]}); null stands for a name the HEAD must be asked
// about itself (a target that can never be written, a name that does not
// decode, an upload of it under way). Only a route the television knows
// answers 200: any other answer leaves the companion on HEAD. A television
// that answers it takes the digest after the body, as a HEAD's offer says.
//
// Between the question and a body the answer may have gone stale (another
// file of a name stored alike came in). So a body the companion sends on
// such an answer names what it was told ("x-file-if-held: <size>"), and the
// television refuses it with 409, like an offset that does not fit, unless
// it holds exactly that and nothing is being written there: the companion
// then asks the HEAD and chooses again. Nothing the television holds is
// replaced on a stale answer.
inline constexpr char kHeldNamesPath[] = "/v1/files/held";
inline constexpr char kIfHeldHeader[] = "x-file-if-held";
// Names in one question, and the question's largest body.
inline constexpr int kHeldNamesMax = 256;
inline constexpr qsizetype kHeldNamesBodyLimit = 256 * 1024;
