/*
 * Encodes a picture as a PNG held in memory. Rows go top to bottom through one zlib stream, each
 * first reduced to its difference from the row above, and the compressed bytes gather in a string.
 * Only when the whole stream has ended well are the signature and the three chunks put together,
 * so a failure gives an empty string and not a partial file.
 */
#include "platform/core/Png.h"

#include <zlib.h>

#include <vector>

namespace platform::png {
namespace {

void appendBigEndian(std::string& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// The checksum covers the type and the data but not the length, hence the start is noted after the
// length is written.
void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, std::uint32_t(data.size()));
    const std::size_t typeAt = out.size();
    out.append(type, 4);
    out += data;
    appendBigEndian(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data() + typeAt), uInt(out.size() - typeAt))));
}

}  // namespace

std::string opaqueRgb(const std::uint32_t* pixels, int width, int height, std::size_t bytesPerRow) {
    // Rows are stepped in whole pixels, so the stride must divide by 4. The width limit keeps a
    // filtered row, at most 3 * 2^24 + 1 bytes, within zlib's 32-bit counts.
    if (!pixels || width < 1 || height < 1 || width > (1 << 24) || height > (1 << 24) || bytesPerRow % 4 != 0 ||
        bytesPerRow < 4 * std::size_t(width))
        return {};
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) return {};
    std::vector<unsigned char> filtered(1 + 3 * std::size_t(width));
    filtered[0] = 2;  // Up: each byte less the one above it
    // The first row has none above it and is filtered against zeros, which leaves its bytes
    // unchanged.
    const std::vector<std::uint32_t> none(std::size_t(width), 0);
    std::vector<unsigned char> output(1 << 20);
    std::string idat;
    bool ok = true;
    for (int y = 0; y < height && ok; ++y) {
        const std::uint32_t* row = pixels + std::size_t(y) * (bytesPerRow / 4);
        const std::uint32_t* above = y ? row - bytesPerRow / 4 : none.data();
        unsigned char* out = filtered.data() + 1;
        std::uint32_t alpha = 0xff000000u;
        for (int x = 0; x < width; ++x, out += 3) {
            const std::uint32_t p = row[x], q = above[x];
            alpha &= p;
            // Differences wrap modulo 256: 0x10 below 0x20 is stored as 0xF0.
            out[0] = static_cast<unsigned char>((p >> 16) - (q >> 16));
            out[1] = static_cast<unsigned char>((p >> 8) - (q >> 8));
            out[2] = static_cast<unsigned char>(p - q);
        }
        if (alpha != 0xff000000u) {
            ok = false;
            break;
        }
        stream.next_in = filtered.data();
        stream.avail_in = uInt(filtered.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = output.data();
            stream.avail_out = uInt(output.size());
            status = deflate(&stream, flush);
            idat.append(reinterpret_cast<const char*>(output.data()), output.size() - stream.avail_out);
        } while (status == Z_OK && (stream.avail_out == 0 || stream.avail_in > 0 || flush == Z_FINISH));
        // Z_BUF_ERROR only means that a repeated call found nothing left to do, as when the
        // previous one exactly filled the output.
        ok = flush == Z_FINISH ? status == Z_STREAM_END : status == Z_OK || status == Z_BUF_ERROR;
    }
    deflateEnd(&stream);
    if (!ok) return {};
    std::string png("\x89PNG\r\n\x1a\n", 8), header;
    appendBigEndian(header, std::uint32_t(width));
    appendBigEndian(header, std::uint32_t(height));
    header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits a channel, RGB, deflate, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace platform::png
