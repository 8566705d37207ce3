/*
 * Decodes zlib streams held in memory: the header is checked, the raw DEFLATE body is expanded
 * into a buffer sized beforehand, and the Adler-32 of the result is compared with the trailer. The
 * exact variant demands that input and output are both used up; the other accepts a shorter result
 * and finds the trailer from the number of bytes consumed.
 */
#include "util/zlib_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "util/bytes.h"
#include "util/errors.h"

namespace tvn {
namespace {

// outputFull is kept apart from invalid so that a caller can tell data that is too large from data
// that is broken.
enum class InflateEnd { finished, outputFull, invalid };

struct InflateOutcome {
    InflateEnd end = InflateEnd::invalid;
    std::size_t produced = 0;
    std::size_t consumed = 0;
};

void checkZlibHeader(const std::uint8_t* stream, std::size_t length) {
    // Two header bytes and four trailer bytes are the least there can be; this also keeps the
    // callers' length - 6 and length - 2 from wrapping.
    if (length < 6) throw ToolError("short zlib stream");
    const unsigned cmf = stream[0];
    const unsigned flg = stream[1];
    const bool windowOk = (cmf & 0x80) == 0;  // CINFO at most 7: a window of at most 32 KiB
    const bool deflate = (cmf & 0x0F) == 8;
    // The two bytes, read as one big-endian number, must divide by 31: 78 9C is 30876, or 31 *
    // 996.
    const bool checkOk = ((cmf << 8) | flg) % 31 == 0;
    // A preset dictionary would put its identifier after the header, where the callers expect the
    // body to begin.
    const bool noDictionary = (flg & 0x20) == 0;
    if (!windowOk || !deflate || !checkOk || !noDictionary)
        throw ToolError("unsupported zlib header or preset dictionary");
}

// Raw DEFLATE from input into output. Each call has its own stream: calls on
// several threads need no lock.
InflateOutcome inflateBody(std::uint8_t* output, std::size_t capacity, const std::uint8_t* input,
                           std::size_t inputLength) {
    InflateOutcome outcome;
    z_stream z{};
    // Negative window bits select raw DEFLATE: zlib then reads no header and checks no trailer,
    // which is why both are handled here.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return outcome;
    z.next_in = const_cast<Bytef*>(input);
    // zlib refuses a null output pointer even when there is no room to write.
    std::uint8_t noRoom = 0;
    z.next_out = capacity == 0 ? &noRoom : output;
    int status = Z_OK;
    // zlib counts in uInt; feed large buffers in pieces.
    std::size_t inLeft = inputLength;
    std::size_t outLeft = capacity;
    while (true) {
        // zlib advances the pointers itself, so a refill only grants the next piece of the same
        // buffer.
        if (z.avail_in == 0 && inLeft > 0) {
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
            inLeft -= z.avail_in;
        }
        if (z.avail_out == 0 && outLeft > 0) {
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT_MAX));
            outLeft -= z.avail_out;
        }
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_OK) continue;  // progress made; zlib says Z_BUF_ERROR when none is possible
        // No progress with the output full means that the stream holds more than capacity. With
        // room left, the input ended too early and the outcome stays invalid.
        if (status == Z_BUF_ERROR && z.avail_out == 0 && outLeft == 0) outcome.end = InflateEnd::outputFull;
        break;
    }
    outcome.produced = static_cast<std::size_t>(z.total_out);
    outcome.consumed = static_cast<std::size_t>(z.total_in);
    if (status == Z_STREAM_END) outcome.end = InflateEnd::finished;
    inflateEnd(&z);
    return outcome;
}

void checkTrailer(const std::vector<std::uint8_t>& output, const std::uint8_t* trailer) {
    if (adler32(output.data(), output.size()) != loadBe32(trailer)) throw ToolError("zlib checksum mismatch");
}

}  // namespace

std::uint32_t adler32(const std::uint8_t* data, std::size_t length) {
    // zlib's adler32 takes uInt lengths; adler32_z takes size_t.
    return static_cast<std::uint32_t>(::adler32_z(1, length == 0 ? Z_NULL : data, length));
}

std::vector<std::uint8_t> inflateZlib(const std::uint8_t* stream, std::size_t length,
                                      std::uint64_t expectedSize, std::uint64_t limit) {
    checkZlibHeader(stream, length);
    // A caller's limit can lower the fixed cap but not raise it, and the test comes before the
    // buffer is allocated.
    if (expectedSize > std::min(limit, kZlibExpansionLimit))
        throw ToolError("zlib expansion exceeds the reader limit");
    std::vector<std::uint8_t> output(static_cast<std::size_t>(expectedSize));
    const std::size_t bodyLength = length - 6;
    const InflateOutcome outcome = inflateBody(output.data(), output.size(), stream + 2, bodyLength);
    // The consumed count matters as well: spare bytes between the end of the DEFLATE data and the
    // trailer are refused.
    if (outcome.end != InflateEnd::finished || outcome.produced != expectedSize ||
        outcome.consumed != bodyLength)
        throw ToolError("invalid deflate data or expanded size");
    checkTrailer(output, stream + length - 4);
    return output;
}

std::vector<std::uint8_t> inflateZlibUpTo(const std::uint8_t* stream, std::size_t length,
                                          std::uint64_t maxSize, std::uint64_t limit) {
    checkZlibHeader(stream, length);
    if (maxSize > std::min(limit, kZlibExpansionLimit))
        throw ToolError("zlib expansion exceeds the reader limit");
    std::vector<std::uint8_t> output(static_cast<std::size_t>(maxSize));
    // The trailer's place is not known yet, so everything after the header is offered; inflate
    // stops by itself at the end of the DEFLATE data.
    const std::size_t bodyLength = length - 2;
    const InflateOutcome outcome = inflateBody(output.data(), output.size(), stream + 2, bodyLength);
    if (outcome.end == InflateEnd::outputFull)
        throw ToolError("deflate data expands beyond its recorded size");
    if (outcome.end != InflateEnd::finished) throw ToolError("invalid deflate data");
    // consumed is at most bodyLength, so this cannot wrap; four bytes must remain for the
    // Adler-32.
    if (bodyLength - outcome.consumed < 4) throw ToolError("invalid deflate data");
    // Must come before checkTrailer, which sums the whole vector: unused zero bytes at the end
    // would change the result.
    output.resize(outcome.produced);
    checkTrailer(output, stream + 2 + outcome.consumed);
    return output;
}

}  // namespace tvn
