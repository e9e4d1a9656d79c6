// Raw DEFLATE decoding of an entry's data. Internal to zip/read/.
#pragma once

#include <cstdint>
#include <memory>

#include <isa-l/igzip_lib.h>

#include "common/io.hpp"
#include "common/secure_buffer.hpp"
#include "zip/read/reader.hpp"

namespace aw::zip {

// Input buffer between the decryption layer and the DEFLATE decoder.
inline constexpr std::size_t kDeflateInputBuffer = 8192;
// Scratch buffer used to read an AES layer to its end.
inline constexpr std::size_t kDrainBuffer = 8192;

// Raw DEFLATE decoding (the ISA-L library's inflater; its state, which holds decoded bytes, lives in a
// wiped block). Input comes straight from the archive's memory when the layer below is a plain slice of
// it, else through an 8,192-byte input buffer (the decryption layer). Corrupt input: InvalidInput
// "corrupt deflate stream"; input ending before the final block: UnexpectedEof "incomplete deflate
// stream"; after the final block every read returns 0 and any bytes left in the input are ignored.
// Counts the compressed bytes the decoder consumed.
class DeflateReader final : public Reader {
public:
    DeflateReader(std::unique_ptr<Reader> inner, InflateStateStore* states)
        : inner_(std::move(inner)), slice_(dynamic_cast<SliceReader*>(inner_.get())), states_(states) {
        try {
            if (states_) state_ = states_->take();
            state_.resize(sizeof(inflate_state) + alignof(inflate_state));
            if (!slice_) input_.resize(kDeflateInputBuffer);
        } catch (const std::bad_alloc&) {
            return;
        }
        isal_inflate_init(state());
        state()->crc_flag = ISAL_DEFLATE;
        ok_ = true;
    }
    ~DeflateReader() override { release_state(); }
    DeflateReader(const DeflateReader&) = delete;
    DeflateReader& operator=(const DeflateReader&) = delete;

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        if (!ok_) return err(io_error_of(Fault::InflaterUnavailable));
        if (buf.empty() || stream_end_) return std::size_t{0};
        inflate_state* st = state();
        for (;;) {
            if (slice_) {
                auto rest = slice_->rest();
                st->next_in = const_cast<std::uint8_t*>(rest.data());
                st->avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(rest.size(), UINT32_MAX));
                if (rest.empty()) input_eof_ = true;
            } else if (st->avail_in == 0 && !input_eof_) {
                AW_TRY_ASSIGN(std::size_t n, read_retry(*inner_, input_));
                if (n == 0) input_eof_ = true;
                st->next_in = input_.data();
                st->avail_in = static_cast<std::uint32_t>(n);
            }
            const std::uint32_t out_len = static_cast<std::uint32_t>(std::min<std::size_t>(buf.size(), UINT32_MAX));
            st->next_out = buf.data();
            st->avail_out = out_len;
            const std::uint32_t in_before = st->avail_in;
            const int rc = isal_inflate(st);
            const std::uint32_t taken = in_before - st->avail_in;
            consumed_ += taken;
            if (slice_) slice_->skip(taken);
            const std::size_t produced = out_len - st->avail_out;
            if (rc < 0 || rc == ISAL_NEED_DICT) return err(io_error_of(Fault::CorruptDeflate));
            if (st->block_state == ISAL_BLOCK_FINISH) {
                // The decoder reads ahead into a bit buffer; whole bytes still in it at the end are not part
                // of the stream.
                std::uint64_t unused = static_cast<std::uint64_t>(std::max(st->read_in_length, 0)) / 8;
                consumed_ -= std::min(unused, consumed_);
                stream_end_ = true;
                return produced;
            }
            if (produced > 0) return produced;
            if (st->avail_in == 0 && input_eof_)
                return err(io_error_of(Fault::IncompleteDeflate));
            if (slice_ && taken == 0)  // all input offered and nothing taken or made: the stream is cut short
                return err(io_error_of(Fault::IncompleteDeflate));
        }
    }

    std::uint64_t consumed() const { return consumed_; }

    // Drops the decoder and reads the decryption layer to its end, discarding the bytes (this makes an
    // AES layer check its authentication code over all ciphertext).
    Result<void, IoError> finish_and_drain() {
        ok_ = false;
        release_state();
        SecureBytes scratch(kDrainBuffer);
        for (;;) {
            AW_TRY_ASSIGN(std::size_t n, read_retry(*inner_, scratch));
            if (n == 0) return {};
        }
    }

private:
    // The state goes back to the store for the next entry's decoder, or is wiped and released.
    void release_state() {
        if (states_) states_->give_back(std::move(state_));
        else SecureBytes().swap(state_);
    }

    inflate_state* state() {
        void* p = state_.data();
        std::size_t space = state_.size();
        return static_cast<inflate_state*>(std::align(alignof(inflate_state), sizeof(inflate_state), p, space));
    }

    std::unique_ptr<Reader> inner_;
    SliceReader* slice_;  // inner_ when it is a slice of memory, else null
    InflateStateStore* states_;  // may be null
    SecureBytes state_;   // the decoder's state: its history window holds decoded bytes
    SecureBytes input_;
    bool ok_ = false;
    bool input_eof_ = false;
    bool stream_end_ = false;
    std::uint64_t consumed_ = 0;
};

}  // namespace aw::zip
