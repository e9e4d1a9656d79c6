// The key material a save derives, shared by its reads and writes: each AES key it meets (reading its
// source, encrypting its product, reading the product back) is derived once. The operations hold one
// and pass it through the container seam without looking inside; each format's adapter takes the part
// that is its own. ZIP's WinZip AES keys are kept here (zip::AesKeyMemo, known to this header only by
// name, so that an operation on a 7z archive never includes the ZIP key code); 7z keys have a cache of
// their own inside the container.
#pragma once

#include <memory>
#include <string_view>

namespace aw {

namespace zip {
class AesKeyMemo;
}

class KeyMemo {
public:
    explicit KeyMemo(std::string_view password);
    ~KeyMemo();
    KeyMemo(const KeyMemo&) = delete;
    KeyMemo& operator=(const KeyMemo&) = delete;

    zip::AesKeyMemo& zip_aes() { return *zip_aes_; }

private:
    std::unique_ptr<zip::AesKeyMemo> zip_aes_;
};

}  // namespace aw
