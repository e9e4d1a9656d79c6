#include "sevenz/read/riscv.hpp"

#include "common/bytes.hpp"

namespace aw::sevenz {

namespace {

constexpr std::uint32_t kOpcodeMask = 0x7F;
constexpr std::uint32_t kAuipc = 0x17;
// JAL with rd = x1 or x5 has 0xEF as its first byte (opcode 0x6F, lowest rd bit set)...
constexpr std::uint8_t kJalLinkFirstByte = 0xEF;
// ...and rd bits 1, 3 and 4 (bits 0, 2, 3 of the second byte) clear.
constexpr std::uint8_t kJalLinkRdMask = 0x0D;
// The encoder marks a converted AUIPC pair by giving the AUIPC rd = x2 (the stack pointer, which real
// code practically never uses as an AUIPC destination).
constexpr std::uint32_t kSpecialRd = 2;

std::uint32_t rd_of(std::uint32_t inst) { return (inst >> 7) & 0x1F; }
std::uint32_t rs1_of(std::uint32_t inst) { return (inst >> 15) & 0x1F; }

std::uint32_t load_u32be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// JAL: the encoder stored the absolute target, bits 20..1, as a big-endian field over bytes 1..3
// (keeping the low nibble of byte 1, which holds rd bits). Put back the pc-relative J-type immediate.
void decode_jal(std::uint8_t* p, std::uint32_t pc) {
    const std::uint32_t b1 = p[1], b2 = p[2], b3 = p[3];
    const std::uint32_t addr = (((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1)) - pc;
    p[1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));                                // imm[15:12]
    p[2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));  // imm[19:16], [11], [3:1]
    p[3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));                        // imm[10:4], [20]
}

}  // namespace

std::size_t riscv_decode(std::span<std::uint8_t> buf, std::uint32_t pos) {
    if (buf.size() < kRiscvLookahead) return 0;
    const std::size_t last = buf.size() - kRiscvLookahead;
    std::uint8_t* const b = buf.data();
    std::size_t i = 0;
    // Instructions are 2-byte aligned; `i` advances by 2 unless an instruction was recognised.
    for (; i <= last; i += 2) {
        const std::uint32_t pc = pos + static_cast<std::uint32_t>(i);
        if (b[i] == kJalLinkFirstByte) {
            if ((b[i + 1] & kJalLinkRdMask) != 0) continue;
            decode_jal(b + i, pc);
            i += 4 - 2;
            continue;
        }
        std::uint32_t inst = load_u32le(b + i);
        if ((inst & kOpcodeMask) != kAuipc) continue;
        std::uint32_t inst2;
        const std::uint32_t rd = rd_of(inst);
        if (rd != 0 && rd != kSpecialRd) {
            // An AUIPC with an ordinary rd here is one the encoder made from bytes that looked like its
            // special form: it is followed by a partner whose rs1 equals rd and whose low opcode bits are
            // set. Anything else was left alone.
            inst2 = load_u32le(b + i + 4);
            if (rs1_of(inst2) != rd || (inst2 & 3) != 3) {
                i += 6 - 2;
                continue;
            }
            // Restore the original: an rd = x2 AUIPC carrying 20 low bits of the next word in its upper
            // bits, followed by that word (stored little-endian, without address conversion).
            const std::uint32_t word = (inst & 0xFFFFF000) + (inst2 >> 20);
            inst = kAuipc | (kSpecialRd << 7) | (inst2 << 12);
            inst2 = word;
        } else {
            // The special form: rd = x2, bits [31:12] hold the low 20 bits of the second instruction
            // (whose opcode's low two bits are always set, and whose rs1, bits [31:27] here, is the
            // AUIPC's original rd, never x0 or x2); the next word is the absolute target, big-endian.
            const std::uint32_t inst2_rs1 = inst >> 27;
            const bool special = rd == kSpecialRd && ((inst >> 12) & 3) == 3 && inst2_rs1 != 0 && inst2_rs1 != kSpecialRd;
            if (!special) {
                i += 4 - 2;
                continue;
            }
            const std::uint32_t addr = load_u32be(b + i + 4) - pc;
            inst2 = (inst >> 12) | (addr << 20);
            // The second instruction's 12-bit immediate is sign-extended; round the AUIPC part to match.
            inst = kAuipc | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
        }
        store_u32le(b + i, inst);
        store_u32le(b + i + 4, inst2);
        i += 8 - 2;
    }
    return i;
}

}  // namespace aw::sevenz
