// IoError: the error of every byte stream in the project.
//
// An IoError has a kind, a message and an optional typed cause. A cause is any error value that has to
// travel through a byte-stream interface and be recognised on the other side by its type, never by its
// text: the compression-ratio refusal, a ZIP container error, a 7z container error. `cause_as<T>()`
// returns the cause when it has exactly type T, else nullptr.
//
// Display (`to_string`): the message; when the message is empty and there is a cause, the cause's text.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace aw {

enum class IoKind {
    Other,
    Interrupted,
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    Unsupported,
    NotFound,
    BrokenPipe,
};

const char* io_kind_name(IoKind kind);

// Base of a typed cause. Concrete causes are TypedCause<T>.
struct IoCause {
    virtual ~IoCause() = default;
    virtual std::string to_string() const = 0;
    virtual const std::type_info& type() const = 0;
};

// T must offer `std::string to_string() const` (free function `aw_cause_text(const T&)` is not used).
template <class T>
struct TypedCause final : IoCause {
    explicit TypedCause(T v) : value(std::move(v)) {}
    std::string to_string() const override { return value.to_string(); }
    const std::type_info& type() const override { return typeid(T); }
    T value;
};

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;
    std::shared_ptr<const IoCause> cause;

    IoError() = default;
    IoError(IoKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    // An error of `kind` whose meaning is the typed cause `value`; the message stays empty so the
    // display shows the cause's own text.
    template <class T>
    static IoError with_cause(IoKind k, T value) {
        IoError e(k, std::string());
        e.cause = std::make_shared<TypedCause<T>>(std::move(value));
        return e;
    }

    template <class T>
    const T* cause_as() const {
        if (!cause || cause->type() != typeid(T)) return nullptr;
        return &static_cast<const TypedCause<T>*>(cause.get())->value;
    }

    std::string to_string() const;

    // Frequently used fixed errors.
    static IoError unexpected_eof() { return IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"); }
    static IoError interrupted() { return IoError(IoKind::Interrupted, "operation interrupted"); }
    static IoError other(std::string msg) { return IoError(IoKind::Other, std::move(msg)); }
};

}  // namespace aw
