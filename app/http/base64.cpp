/*
 * Turns bytes into base64 text and back by regrouping bits between 8-bit bytes and 6-bit symbols.
 * Encoding takes three bytes at a time, decoding shifts symbols through a small bit buffer, and
 * neither keeps state between calls.
 */
#include "http/base64.hpp"

namespace bme680::http {

std::string base64_encode(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = in.size() - i < 3 ? in.size() - i : 3;
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
        if (n > 1) {
            v |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
        }
        if (n > 2) {
            v |= static_cast<unsigned char>(in[i + 2]);
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[v & 63] : '=';
    }
    return out;
}

bool base64_decode(std::string_view in, std::string &out) {
    out.clear();
    unsigned bits = 0;
    int count = 0;
    for (const char c : in) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else if (c == '=') {
            break;
        } else {
            // Bytes decoded before the bad character stay in out.
            return false;
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        // Two symbols make 12 bits: the top 8 go out and 4 wait. For "TQ", 19 << 6 | 16 is 1232,
        // and 1232 >> 4 is 77, 'M'.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return true;
}

}  // namespace bme680::http
