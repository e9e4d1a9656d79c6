// What a block's decoders consumed and produced. COPY, LZMA and LZMA2 decoders each keep a record of
// the packed bytes they took and the bytes they gave (`CodecConsumption`); the ratio rule for a block
// and for a packed header reads them once the block is done. The block decoder hands them back as
// values (`DecoderConsumption`), in the order the decoders were built: from the packed side.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace aw::sevenz {

enum class DecoderForm { Copy, Lzma, Lzma2, Bcj, Delta, Aes };

// The live record of one decoder, updated as it reads.
struct CodecConsumption {
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    bool finished = false;  // the decoder produced its whole declared size
};

// A record as it stood when its block was done.
struct DecoderConsumption {
    DecoderForm form = DecoderForm::Copy;
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    bool finished = false;
};

// The records of the decoders built for one block (or one packed header), in build order.
class ConsumptionRecords {
public:
    void add(DecoderForm form, std::shared_ptr<const CodecConsumption> record) {
        records_.emplace_back(form, std::move(record));
    }
    std::vector<DecoderConsumption> values() const {
        std::vector<DecoderConsumption> out;
        out.reserve(records_.size());
        for (const auto& [form, r] : records_) out.push_back({form, r->input_bytes, r->output_bytes, r->finished});
        return out;
    }

private:
    std::vector<std::pair<DecoderForm, std::shared_ptr<const CodecConsumption>>> records_;
};

}  // namespace aw::sevenz
