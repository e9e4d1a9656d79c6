#include "src/ops/save.hpp"

#include "sevenz/aes_key.hpp"
#include "sevenz/write/aes_encoder.hpp"
#include "src/ops/decode.hpp"

namespace aw {

std::vector<sevenz::EncoderConfiguration> seven_methods(std::string_view password, bool encrypted) {
    std::vector<sevenz::EncoderConfiguration> m;
    if (encrypted)
        m.push_back(sevenz::EncoderConfiguration::aes(sevenz::AesEncoderOptions::create(sevenz::Password::from_text(password))));
    m.push_back(sevenz::EncoderConfiguration::of(sevenz::methods::COPY));
    return m;
}

Result<void, AnyError> push_seven(sevenz::ArchiveWriter& w, sevenz::ArchiveEntry entry, const ipc::RetainedBytes* data) {
    if (!data) {
        AW_TRY(w.push_archive_entry(std::move(entry), nullptr));
        return {};
    }
    SliceReader source(data->span());
    AW_TRY(w.push_archive_entry(std::move(entry), &source));
    return {};
}

Result<std::uint64_t, AnyError> verify(std::span<const std::uint8_t> produced, std::string_view password,
                                       std::uint64_t budget, const ipc::RetainedMap& expected, const char* mismatch) {
    auto request = ipc::Request::create(produced, password, budget);
    if (!request.ok()) return err(AnyError(ipc::ProtocolError{}));
    AW_TRY_ASSIGN(ipc::BatchReply check, batch_decode(request.value()));
    if (check.entries != expected) return err(other_error(mismatch));
    return check.decoded_work;
}

}  // namespace aw
