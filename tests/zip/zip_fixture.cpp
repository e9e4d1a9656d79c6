/*
 * Builds ZIP archives byte by byte, without the writer, so that tests can also produce headers
 * that are inconsistent or damaged on purpose. craft emits the parts in file order and records
 * where each one starts, which lets a test find the bytes it wants. The encryption helpers produce
 * the data an encrypted entry holds, using the program's own key and cipher classes. The rest
 * compress, read a stream to its end, or run Python.
 */
#include "zip/zip_fixture.hpp"

#include <zlib.h>

#include <stdexcept>

#include "common/crypto.hpp"
#include "zip/aes.hpp"
#include "zip/zipcrypto.hpp"

namespace ziptest {

using namespace awtest;

Bytes extra(std::uint16_t tag, const Bytes& content) {
    return extra_raw(tag, static_cast<std::uint16_t>(content.size()), content);
}

// Writes len as given, even if it disagrees with the content, so a test can make a malformed
// field. extra passes the true size.
Bytes extra_raw(std::uint16_t tag, std::uint16_t len, const Bytes& content) {
    Bytes b;
    put_u16(b, tag);
    put_u16(b, len);
    put_bytes(b, content);
    return b;
}

Bytes raw_deflate(const Bytes& plain, int level) {
    z_stream zs{};
    // Negative window bits select raw deflate without the zlib header and trailer, which is the
    // form ZIP stores.
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH must
    // reach the end of the stream.
    Bytes out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 16);
    zs.next_in = const_cast<std::uint8_t*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

Crafted craft(const std::vector<CEntry>& entries, const CraftOptions& o) {
    Crafted c;
    Bytes& b = c.bytes;
    put_bytes(b, o.prefix);
    const std::uint64_t base = o.prefix.size();
    for (const CEntry& e : entries) {
        // A stored entry needs only a payload, which then doubles as the plain data. For another
        // method the test has to supply plain too, because the CRC and uncompressed size come from
        // it.
        const Bytes& plain = (e.plain.empty() && e.method == 0) ? e.payload : e.plain;
        // Recorded even when the local part is skipped, so that local_offsets[i] still belongs to
        // entries[i] in the central loop.
        c.local_offsets.push_back(b.size());
        if (!e.write_local) continue;
        const std::string lname = e.local_name.value_or(e.name);
        put_u32(b, 0x04034b50);
        put_u16(b, 20);
        put_u16(b, e.flags);
        put_u16(b, e.method);
        put_u16(b, e.time);
        put_u16(b, e.date);
        put_u32(b, e.crc.value_or(aw::crc32_of(plain)));
        put_u32(b, static_cast<std::uint32_t>(e.payload.size()));
        put_u32(b, static_cast<std::uint32_t>(plain.size()));
        put_u16(b, static_cast<std::uint16_t>(lname.size()));
        put_u16(b, static_cast<std::uint16_t>(e.local_extra.size()));
        put_str(b, lname);
        put_bytes(b, e.local_extra);
        put_bytes(b, e.payload);
    }
    c.cd_start = b.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CEntry& e = entries[i];
        const Bytes& plain = (e.plain.empty() && e.method == 0) ? e.payload : e.plain;
        c.central_offsets.push_back(b.size());
        put_u32(b, 0x02014b50);
        put_u16(b, e.version_made_by);
        put_u16(b, 20);
        put_u16(b, e.flags);
        put_u16(b, e.method);
        put_u16(b, e.time);
        put_u16(b, e.date);
        put_u32(b, e.crc.value_or(aw::crc32_of(plain)));
        // The size overrides act on the central header alone, while a CRC override goes into both
        // headers.
        put_u32(b, e.compressed32.value_or(static_cast<std::uint32_t>(e.payload.size())));
        put_u32(b, e.uncompressed32.value_or(static_cast<std::uint32_t>(plain.size())));
        put_u16(b, static_cast<std::uint16_t>(e.name.size()));
        put_u16(b, static_cast<std::uint16_t>(e.central_extra.size()));
        put_u16(b, static_cast<std::uint16_t>(e.comment.size()));
        put_u16(b, 0);
        put_u16(b, 0);
        put_u32(b, e.external);
        // Stored offsets count from the end of the prefix, but those in Crafted count from the
        // start of the buffer. With a 10-byte prefix the first entry has local offset 10 and a
        // field of 0.
        put_u32(b, e.offset32.value_or(static_cast<std::uint32_t>(c.local_offsets[i] - base)));
        put_str(b, e.name);
        put_bytes(b, e.central_extra);
        put_bytes(b, e.comment);
    }
    const std::uint64_t cd_size = b.size() - c.cd_start;
    const std::uint64_t count = entries.size();
    if (o.zip64) {
        c.zip64_record = b.size();
        put_u32(b, 0x06064b50);
        // The size leaves out the signature and this field itself, 12 bytes: 56 - 12 = 44.
        put_u64(b, 44 + o.zip64_extensible.size());
        put_u16(b, 45);
        put_u16(b, 45);
        put_u32(b, 0);
        put_u32(b, 0);
        put_u64(b, count);
        put_u64(b, count);
        put_u64(b, cd_size);
        put_u64(b, c.cd_start - base);
        put_bytes(b, o.zip64_extensible);
        c.zip64_locator = b.size();
        put_u32(b, 0x07064b50);
        put_u32(b, 0);
        put_u64(b, c.zip64_record - base);
        put_u32(b, 1);
    }
    c.eocd = b.size();
    put_u32(b, 0x06054b50);
    put_u16(b, 0);
    put_u16(b, 0);
    // In ZIP64 form the end record holds all ones, which sends a reader to the ZIP64 record. An
    // override wins over both forms.
    const std::uint16_t n16 = o.eocd_entries_override.value_or(o.zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    put_u16(b, n16);
    put_u16(b, n16);
    put_u32(b, o.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_size));
    put_u32(b, o.eocd_offset_override.value_or(o.zip64 ? 0xFFFFFFFFu
                                                       : static_cast<std::uint32_t>(c.cd_start - base)));
    put_u16(b, static_cast<std::uint16_t>(o.archive_comment.size()));
    put_bytes(b, o.archive_comment);
    put_bytes(b, o.trailing);
    return c;
}

aw::Result<Bytes, aw::IoError> read_all(aw::Reader& r, std::size_t chunk) {
    Bytes out;
    // chunk must be above zero, since a read of 0 bytes is taken as the end.
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        if (!n.ok()) return aw::err(std::move(n).error());
        if (n.value() == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
    }
}

std::string open_error(const Bytes& archive) {
    auto a = aw::zip::ZipArchive::open(archive);
    if (a.ok()) return "";
    return a.error().to_string();
}

bool run_python(const std::string& dir, const std::string& script) {
    write_file(dir + "/fixture.py", script);
    return run_shell("python3 fixture.py", dir) == 0;
}

// The span points into s. A string made in the call itself lives only until that full expression
// ends.
std::span<const std::uint8_t> pw(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lays out salt, verifier, ciphertext and authentication code. The code covers the ciphertext, so
// encryption has to come first. A fixed salt byte makes the result repeatable.
Bytes aes_data_area(const Bytes& payload, const std::string& password, std::uint8_t strength, std::uint8_t salt_byte) {
    Bytes salt(aw::zip::aes_salt_len(strength), salt_byte);
    auto keys = aw::zip::derive_aes_key_material(pw(password), salt, strength);
    Bytes out = salt;
    out.insert(out.end(), keys.verifier().begin(), keys.verifier().end());
    Bytes cipher = payload;
    auto ctr = aw::zip::AesCtr::create(keys.aes_key());
    ctr->apply(cipher);
    aw::zip::HmacSha1 mac(keys.hmac_key());
    mac.update(cipher);
    std::uint8_t code[aw::zip::kAesAuthCodeLen];
    mac.auth_code(code);
    out.insert(out.end(), cipher.begin(), cipher.end());
    out.insert(out.end(), code, code + sizeof code);
    return out;
}

Bytes aes_extra(std::uint16_t vendor_version, std::uint8_t strength, std::uint16_t method) {
    Bytes b;
    put_u16(b, vendor_version);
    put_u16(b, 0x4541);
    b.push_back(strength);
    put_u16(b, method);
    return b;
}

Bytes zipcrypto_data_area(const Bytes& payload, const std::string& password, std::uint8_t check) {
    auto keys = aw::zip::ZipCryptoKeys::derive(pw(password));
    // The 12-byte encryption header ends in the check byte that a reader compares after
    // decrypting. The keys change with each byte, so header and payload must pass through the same
    // object in this order.
    Bytes header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, check};
    Bytes out;
    for (auto b : header) out.push_back(keys.encrypt_byte(b));
    for (auto b : payload) out.push_back(keys.encrypt_byte(b));
    return out;
}

}  // namespace ziptest
