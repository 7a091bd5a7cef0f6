/*
 * Converts bytes to Base64, Z85 and hex text and back. Both Base64 variants share one encoder and
 * one decoder and differ just in the alphabet and the treatment of padding. The Base64 and Z85
 * decoders look characters up in reverse tables built at compile time from the encoders'
 * alphabets, so the two directions cannot drift apart. Decoders check the length first, then each
 * character, and return an error instead of partial output.
 */
#include "util/encoding.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>

namespace tq::util {

namespace {

constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kZ85 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
constexpr std::string_view kHex = "0123456789abcdef";

// Cannot clash with a real digit: the largest value in any table here is 84, from Z85.
constexpr uint8_t kInvalid = 0xFF;

// Maps each byte value to its position in the alphabet. With 256 entries, a lookup by uint8_t is
// in range for any input byte.
constexpr std::array<uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<uint8_t, 256> table{};
    table.fill(kInvalid);
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return table;
}

constexpr auto kBase64StdRev = reverse_table(kBase64Std);
constexpr auto kBase64UrlRev = reverse_table(kBase64Url);
constexpr auto kZ85Rev = reverse_table(kZ85);

// Turns each three bytes into four 6-bit digits, then handles the one or two bytes left over. The
// casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other bits.
std::string base64_encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // The missing low bits are filled with zeros, which the decoder insists on. The single byte
    // 0x4D gives the digits 19 and 16, so "TQ", or "TQ==" when padded.
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded data (padding already stripped and checked by the caller).
Result<std::string> base64_decode_body(std::string_view text, const std::array<uint8_t, 256>& rev) {
    // One character beyond a multiple of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return fail("Base64 数据长度无效");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t v = rev[uint8_t(text[i])];
        if (v == kInvalid) return fail(fmt::format("Base64 数据含无效字符（位置 {}）", i));
        // Old bits may shift out of the top of `acc`, since at most the low 12 are still needed.
        // For "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4 yields 77,
        // and the 4 bits left are zero. "TR" would leave 1 there and be refused.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, otherwise two texts would decode the same.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("Base64 数据末尾位非零");
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return base64_encode_with(bytes, kBase64Std, true);
}

Result<std::string> base64_decode(std::string_view text) {
    // A whole number of quartets ties the padding to the body: stripping one or two '=' leaves a
    // remainder of 3 or 2 characters. "TQ=" fails here.
    if (text.size() % 4 != 0) return fail("Base64 数据长度无效");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    // A '=' anywhere else is refused by the alphabet check below.
    return base64_decode_body(body, kBase64StdRev);
}

std::string base64url_encode(std::string_view bytes) {
    return base64_encode_with(bytes, kBase64Url, false);
}

Result<std::string> base64url_decode(std::string_view text) {
    // '=' is not in this alphabet, so padded input is refused as an invalid character.
    return base64_decode_body(text, kBase64UrlRev);
}

Result<std::string> z85_encode(std::string_view bytes) {
    if (bytes.size() % 4 != 0) return fail("Z85 编码的数据长度须为 4 的倍数");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        // The first byte is the most significant, and z85_decode writes the bytes back in that
        // order.
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 24) | (uint32_t(uint8_t(bytes[i + 1])) << 16) |
                     (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint8_t(bytes[i + 3]);
        char block[5];
        // Division yields the lowest digit first, so the block is filled from its end. Five digits
        // always suffice, as 85^5 is above 2^32; the bytes 0, 0, 0, 1 become "00001".
        for (int k = 4; k >= 0; --k) {
            block[k] = kZ85[v % 85];
            v /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

Result<std::string> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return fail("Z85 文本长度须为 5 的倍数");
    std::string out;
    out.reserve(text.size() / 5 * 4);
    for (size_t i = 0; i < text.size(); i += 5) {
        // Needs 64 bits: five digits can reach 4437053124, which would wrap in 32 bits and escape
        // the range check below.
        uint64_t v = 0;
        for (size_t k = 0; k < 5; ++k) {
            uint8_t d = kZ85Rev[uint8_t(text[i + k])];
            if (d == kInvalid) return fail(fmt::format("Z85 文本含无效字符（位置 {}）", i + k));
            v = v * 85 + d;
        }
        // "#####" and friends overflow 32 bits.
        if (v > 0xFFFFFFFFull) return fail(fmt::format("Z85 文本块超出范围（位置 {}）", i));
        out += char((v >> 24) & 0xFF);
        out += char((v >> 16) & 0xFF);
        out += char((v >> 8) & 0xFF);
        out += char(v & 0xFF);
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that c >> 4 stays within 0..15 as an index into kHex.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

Result<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("十六进制文本长度须为偶数");
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        // When both digits are bad, the position reported is the first one's.
        if (hi < 0 || lo < 0)
            return fail(fmt::format("十六进制文本含无效字符（位置 {}）", hi < 0 ? i : i + 1));
        out += char((hi << 4) | lo);
    }
    return out;
}

}  // namespace tq::util
