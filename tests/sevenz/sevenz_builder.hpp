// Test helpers: writing 7z header bytes by hand, and wrapping a header and packed data into a whole
// archive with a correct signature header. Used to craft both valid and malformed archives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"

namespace sevenz_test {

using Bytes = std::vector<std::uint8_t>;

// Appends header fields in the 7z encodings.
struct HeaderWriter {
    Bytes bytes;

    HeaderWriter& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    HeaderWriter& raw(std::initializer_list<std::uint8_t> v) {
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    HeaderWriter& raw(const Bytes& v) {
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    HeaderWriter& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    HeaderWriter& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The variable-length NUMBER: n leading one bits announce n little-endian bytes after the first.
    HeaderWriter& num(std::uint64_t v) {
        int n = 0;
        while (n < 8 && v >= (std::uint64_t{1} << (7 * (n + 1)))) ++n;
        if (n == 8) {
            bytes.push_back(0xFF);
            return u64(v);
        }
        const std::uint8_t ones = static_cast<std::uint8_t>(0xFF00u >> n);
        const std::uint64_t high = v >> (8 * n);
        bytes.push_back(static_cast<std::uint8_t>(ones | high));
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Bits packed most significant bit first.
    HeaderWriter& bits(const std::vector<bool>& v) {
        std::uint8_t cache = 0;
        int shift = 7;
        for (bool b : v) {
            if (b) cache = static_cast<std::uint8_t>(cache | (1u << shift));
            if (--shift < 0) {
                bytes.push_back(cache);
                cache = 0;
                shift = 7;
            }
        }
        if (shift != 7) bytes.push_back(cache);
        return *this;
    }
    // A NUL-terminated UTF-16LE name.
    HeaderWriter& name(const std::u16string& s) {
        for (char16_t c : s) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return *this;
    }
};

// The kName property for the given names (external byte 0).
inline Bytes names_property(const std::vector<std::u16string>& names) {
    HeaderWriter body;
    body.u8(0);
    for (const auto& n : names) body.name(n);
    HeaderWriter w;
    w.u8(0x11).num(body.bytes.size()).raw(body.bytes);
    return w.bytes;
}

struct CopyFile {
    CopyFile(std::u16string n, Bytes d, bool is_empty = false, bool is_directory = false)
        : name(std::move(n)), data(std::move(d)), empty(is_empty), directory(is_directory) {}
    std::u16string name;
    Bytes data;  // ignored for empty entries
    bool empty;
    bool directory;
};

// A plain header (starting with kHeader) for entries stored with COPY, one block per non-empty entry,
// each block followed directly by the next in the packed area (which starts at pack_position 0).
// `packed` receives the packed area.
inline Bytes copy_header(const std::vector<CopyFile>& files, Bytes& packed) {
    std::vector<const CopyFile*> streamed;
    for (const auto& f : files) {
        if (!f.empty) streamed.push_back(&f);
    }
    packed.clear();
    HeaderWriter w;
    w.u8(0x01);  // kHeader
    if (!streamed.empty()) {
        w.u8(0x04);                                   // kMainStreamsInfo
        w.u8(0x06).num(0).num(streamed.size());       // kPackInfo, pack_position, count
        w.u8(0x09);                                   // kSize
        for (auto* f : streamed) w.num(f->data.size());
        w.u8(0x00);
        w.u8(0x07).u8(0x0B).num(streamed.size()).u8(0);  // kUnPackInfo, kFolder, count, external
        for (std::size_t i = 0; i < streamed.size(); ++i) w.num(1).u8(0x01).u8(0x00);  // one COPY coder
        w.u8(0x0C);
        for (auto* f : streamed) w.num(f->data.size());
        w.u8(0x0A).u8(1);  // kCRC, all defined
        for (auto* f : streamed) w.u32(aw::crc32_of(f->data));
        w.u8(0x00);
        w.u8(0x08).u8(0x0A).u8(1).u8(0x00);  // kSubStreamsInfo: one sub-stream per block, block CRCs lent
        w.u8(0x00);
        for (auto* f : streamed) packed.insert(packed.end(), f->data.begin(), f->data.end());
    }
    w.u8(0x05).num(files.size());  // kFilesInfo
    std::vector<bool> empty_stream, empty_file;
    bool any_empty = false;
    for (const auto& f : files) {
        empty_stream.push_back(f.empty);
        if (f.empty) {
            any_empty = true;
            empty_file.push_back(!f.directory);
        }
    }
    if (any_empty) {
        HeaderWriter es;
        es.bits(empty_stream);
        w.u8(0x0E).num(es.bytes.size()).raw(es.bytes);
        HeaderWriter ef;
        ef.bits(empty_file);
        w.u8(0x0F).num(ef.bytes.size()).raw(ef.bytes);
    }
    std::vector<std::u16string> names;
    for (const auto& f : files) names.push_back(f.name);
    w.raw(names_property(names));
    w.u8(0x00);  // end of files info
    w.u8(0x00);  // end of header
    return w.bytes;
}

struct Member {
    Member(std::u16string n, Bytes d, bool stream = true, bool without_crc = false,
           std::optional<std::uint32_t> other_crc = std::nullopt)
        : name(std::move(n)), data(std::move(d)), has_stream(stream), no_crc(without_crc), crc(other_crc) {}
    std::u16string name;
    Bytes data;
    bool has_stream;
    bool no_crc;                        // the sub-stream carries no CRC
    std::optional<std::uint32_t> crc;   // a CRC other than the data's
};

struct CopyBlock {
    std::vector<Member> members;              // entries in order; those without a stream are not sub-streams
    std::optional<std::uint32_t> block_crc;   // CRC of the block's whole output, when given
};

// A plain header for COPY blocks holding several sub-streams each (a solid layout), every block's
// packed stream following the previous one. `packed` receives the packed area.
inline Bytes copy_blocks_header(const std::vector<CopyBlock>& blocks, Bytes& packed) {
    packed.clear();
    HeaderWriter w;
    w.u8(0x01).u8(0x04);
    std::vector<Bytes> outputs;
    for (const auto& b : blocks) {
        Bytes out;
        for (const auto& m : b.members) {
            if (m.has_stream) out.insert(out.end(), m.data.begin(), m.data.end());
        }
        outputs.push_back(out);
        packed.insert(packed.end(), out.begin(), out.end());
    }
    w.u8(0x06).num(0).num(blocks.size()).u8(0x09);
    for (const auto& o : outputs) w.num(o.size());
    w.u8(0x00);
    w.u8(0x07).u8(0x0B).num(blocks.size()).u8(0);
    for (std::size_t i = 0; i < blocks.size(); ++i) w.num(1).u8(0x01).u8(0x00);
    w.u8(0x0C);
    for (const auto& o : outputs) w.num(o.size());
    std::vector<bool> has_block_crc;
    for (const auto& b : blocks) has_block_crc.push_back(b.block_crc.has_value());
    w.u8(0x0A).u8(0x00).bits(has_block_crc);
    for (const auto& b : blocks) {
        if (b.block_crc) w.u32(*b.block_crc);
    }
    w.u8(0x00);

    w.u8(0x08).u8(0x0D);
    std::vector<std::vector<const Member*>> streamed(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (const auto& m : blocks[i].members) {
            if (m.has_stream) streamed[i].push_back(&m);
        }
        w.num(streamed[i].size());
    }
    w.u8(0x09);
    for (const auto& s : streamed) {
        for (std::size_t j = 0; j + 1 < s.size(); ++j) w.num(s[j]->data.size());
    }
    std::vector<bool> defined;
    std::vector<std::uint32_t> crcs;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (streamed[i].size() == 1 && blocks[i].block_crc) continue;  // the block lends its CRC
        for (const Member* m : streamed[i]) {
            defined.push_back(!m->no_crc);
            if (!m->no_crc) crcs.push_back(m->crc.value_or(aw::crc32_of(m->data)));
        }
    }
    w.u8(0x0A).u8(0x00).bits(defined);
    for (auto c : crcs) w.u32(c);
    w.u8(0x00);
    w.u8(0x00);

    std::vector<const Member*> files;
    for (const auto& b : blocks) {
        for (const auto& m : b.members) files.push_back(&m);
    }
    w.u8(0x05).num(files.size());
    std::vector<bool> empty;
    for (const Member* m : files) empty.push_back(!m->has_stream);
    w.u8(0x0E).num(0).bits(empty);
    std::vector<std::u16string> names;
    for (const Member* m : files) names.push_back(m->name);
    w.raw(names_property(names));
    w.u8(0x00).u8(0x00);
    return w.bytes;
}

struct ArchiveOptions {
    std::uint8_t major = 0;
    std::uint8_t minor = 4;
    bool blank_start_header = false;  // CRC 0 and 20 zero bytes
    bool bad_start_crc = false;
    bool bad_next_header_crc = false;
};

// Signature header + packed area + next header.
inline Bytes make_archive(const Bytes& packed, const Bytes& next_header, const ArchiveOptions& opt = {}) {
    Bytes out = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, opt.major, opt.minor};
    HeaderWriter start;
    start.u64(packed.size()).u64(next_header.size()).u32(aw::crc32_of(next_header) ^ (opt.bad_next_header_crc ? 1u : 0u));
    std::uint32_t start_crc = aw::crc32_of(start.bytes) ^ (opt.bad_start_crc ? 1u : 0u);
    if (opt.blank_start_header) {
        start.bytes.assign(20, 0);
        start_crc = 0;
    }
    HeaderWriter crc;
    crc.u32(start_crc);
    out.insert(out.end(), crc.bytes.begin(), crc.bytes.end());
    out.insert(out.end(), start.bytes.begin(), start.bytes.end());
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), next_header.begin(), next_header.end());
    return out;
}

// An archive whose start header names an arbitrary next-header position, size and CRC.
inline Bytes make_archive_raw(const Bytes& body, std::uint64_t offset, std::uint64_t size, std::uint32_t crc) {
    Bytes out = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    HeaderWriter start;
    start.u64(offset).u64(size).u32(crc);
    HeaderWriter c;
    c.u32(aw::crc32_of(start.bytes));
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    out.insert(out.end(), start.bytes.begin(), start.bytes.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes copy_blocks_archive(const std::vector<CopyBlock>& blocks) {
    Bytes packed;
    Bytes header = copy_blocks_header(blocks, packed);
    return make_archive(packed, header);
}

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace sevenz_test
