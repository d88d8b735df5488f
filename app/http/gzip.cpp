/*
 * Compresses whole strings or streamed bodies with zlib, and reads from a request header whether
 * the client takes gzip. A stream is wrapped in another source that pulls pieces from the inner
 * one on demand, so the whole body is never gathered here. The wrapper owns its zlib state and its
 * memory lease, and gives both back when it is destroyed.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <cctype>

namespace bme680::http {

// Replaces what `out` held, so `data` must not point into it. On false, `out` may hold a partial
// result and is not to be used.
bool gzip(std::string_view data, int level, std::string &out) {
    z_stream z{};
    // 15 window bits plus 16: a gzip header instead of zlib's.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    // Room for the worst case, because deflate() is called just once and has to finish in that
    // call; anything but Z_STREAM_END counts as failure.
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

namespace {

// Not copyable: zlib's internal state points back to the z_stream it was set up with.
class GzipSource final : public BodySource {
public:
    GzipSource(std::shared_ptr<BodySource> inner, Budget::Lease lease)
        : inner_(std::move(inner)), lease_(std::move(lease)) {
        // 14 window bits and memory level 7: about 130 KB of state.
        ok_ = deflateInit2(&z_, 1, Z_DEFLATED, 14 + 16, 7, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipSource() override {
        if (ok_) {
            deflateEnd(&z_);
        }
    }
    GzipSource(const GzipSource &) = delete;
    GzipSource &operator=(const GzipSource &) = delete;

    // Appends to `out`; false means the end, though that last call may have added bytes too.
    bool next(std::string &out, std::size_t want) override {
        if (!ok_) {
            return false;  // the answer ends short; the client sees a broken stream
        }
        const std::size_t start = out.size();
        // Deflate may take input and give nothing yet, so this goes on until half of `want` is
        // there. With 16384 wanted it stops at 8192 or more, and at 24575 at most, as each turn
        // can add a full 16384.
        while (out.size() - start < want / 2) {
            // Refilled only once the input is used up, as next_in points into in_.
            if (z_.avail_in == 0 && more_) {
                in_.clear();
                more_ = inner_->next(in_, want);
                z_.next_in = reinterpret_cast<Bytef *>(in_.data());
                z_.avail_in = static_cast<uInt>(in_.size());
            }
            const std::size_t at = out.size();
            out.resize(at + want);
            z_.next_out = reinterpret_cast<Bytef *>(out.data() + at);
            z_.avail_out = static_cast<uInt>(want);
            const int rc = deflate(&z_, more_ ? Z_NO_FLUSH : Z_FINISH);
            out.resize(at + want - z_.avail_out);
            if (rc == Z_STREAM_END) {
                return false;
            }
            // Z_BUF_ERROR only says that no progress was possible, as when the inner source gave
            // an empty piece; the next turn goes on.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                ok_ = false;
                return false;
            }
        }
        return true;
    }

private:
    std::shared_ptr<BodySource> inner_;
    Budget::Lease lease_;
    z_stream z_{};
    std::string in_;
    bool more_ = true;
    bool ok_ = false;
};

}  // namespace

std::shared_ptr<BodySource> gzip_stream(std::shared_ptr<BodySource> inner, Budget::Lease lease) {
    return std::make_shared<GzipSource>(std::move(inner), std::move(lease));
}

// Goes through the comma-separated items and lets the first "gzip" or "*" decide. In "br,
// gzip;q=0.5" the first item is passed over and the second accepted.
bool accepts_gzip(std::string_view value) {
    std::size_t start = 0;
    while (start < value.size()) {
        const std::size_t comma = value.find(',', start);
        std::string_view item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
        start = comma == std::string_view::npos ? value.size() : comma + 1;
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())) != 0) {
            item.remove_prefix(1);
        }
        const std::size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && std::isspace(static_cast<unsigned char>(coding.back())) != 0) {
            coding.remove_suffix(1);
        }
        if (coding != "gzip" && coding != "*") {
            continue;
        }
        if (semi == std::string_view::npos) {
            return true;
        }
        // For "gzip;q=0.5" the text after the equals sign is "0.5", and its 5 makes the answer
        // true. A parameter without an equals sign counts as acceptance.
        std::string_view q = item.substr(semi + 1);
        const std::size_t eq = q.find('=');
        if (eq == std::string_view::npos) {
            return true;
        }
        q = q.substr(eq + 1);
        // q=0, q=0.0, q=0.000: refused; anything else takes it.
        return q.find_first_not_of("0. ") != std::string_view::npos;
    }
    return false;
}

}  // namespace bme680::http
