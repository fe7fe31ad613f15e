// Every byte a connection receives goes through the request reader, cut into
// pieces as the network happens to deliver them. Input: the pieces' sizes are
// drawn from the input itself, the rest is the byte stream. Whatever arrives
// ends in requests, in an AppError (the connection answers 400 and closes),
// or in a wait for more; never in a crash, a stall with bytes at hand, or a
// body longer or shorter than the head announced.
#include "domain/app_error.h"
#include "fuzz_support.h"
#include "receiver/http_connection.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// A connection serves requests one after the other; a few are enough to see
// the hand-over from one to the next.
constexpr int kRequestsPerInput = 6;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    QByteArray buffered; // what the connection has read and not yet used
    const auto arrive = [&]() -> bool {
        if (input.remaining_bytes() == 0)
            return false;
        const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 512);
        const std::string bytes = input.ConsumeBytesAsString(piece);
        buffered.append(bytes.data(), qsizetype(bytes.size()));
        return true;
    };

    try {
        for (int n = 0; n < kRequestsPerInput; ++n) {
            HttpRequestReader reader;
            while (!reader.headerDone()) {
                if (!buffered.isEmpty())
                    reader.feed(buffered);
                if (reader.headerDone())
                    break;
                // An unfinished head stays in the connection's buffer; past
                // the head bound the reader must have refused it.
                if (buffered.size() > qsizetype(HttpConnection::kHeaderLimit) + 512)
                    fuzzing::broken("the reader holds more than a head's worth without deciding");
                if (!arrive())
                    return 0; // waits for more, as a connection would
            }
            const HttpRequest request = reader.takeRequest();
            if (request.method.isEmpty())
                fuzzing::broken("a request without a method");
            if (request.path.contains('?'))
                fuzzing::broken("the query was not cut from the path");
            for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it)
                if (it.key() != it.key().toLower())
                    fuzzing::broken("a header name that is not lower case");

            quint64 body = 0;
            while (true) {
                body += quint64(reader.takeBody().size());
                if (reader.done())
                    break;
                const qsizetype before = buffered.size();
                if (!buffered.isEmpty())
                    reader.feed(buffered);
                if (reader.done() || buffered.size() != before)
                    continue;
                if (!arrive())
                    break; // the peer stopped mid-body
            }
            if (!reader.done())
                return 0;
            if (request.contentLength && body != *request.contentLength)
                fuzzing::broken("the body handed out differs from its announced length");
            if (!reader.keepAlive())
                return 0;
        }
    } catch (const AppError &) {
        // Not HTTP, or past a bound: answered 400 and closed.
    }
    return 0;
}
